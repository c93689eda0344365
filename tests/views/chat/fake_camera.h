#pragma once
// A camera the tests drive: whether it exists, whether it opens, and what it was asked.

#include "views/chat/camera_backend.h"

#include <QImage>

namespace tegu::test {

struct FakeCamera : CameraBackend {
    bool exists = true;
    bool opens = true;
    mutable int asks = 0;
    int configures = 0, starts = 0, stops = 0;
    bool hasDefaultCamera() const override
    {
        ++asks;
        return exists;
    }
    bool configure() override
    {
        ++configures;
        return opens;
    }
    void start() override { ++starts; }
    void stop() override { ++stops; }
    void capture() override
    {
        QImage photo(4, 3, QImage::Format_RGB32);
        photo.fill(Qt::red);
        deliverPhoto(photo);
    }
};

} // namespace tegu::test
