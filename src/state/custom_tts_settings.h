#pragma once

#include "platform/result.h"

#include <QJsonObject>
#include <QJsonValue>
#include <QString>
#include <QUuid>

namespace tegu {

// One custom HTTP speech service. Every key is required.
struct CustomTTSSettings {
    QUuid id;
    QString name;
    QString apiUrl;
    QString apiToken; // secret: never log
    QString requestBody; // template with "{{text}}" and "{{voice}}"
    QString responsePath; // dot path of the audio address; empty: the answer is the audio
    QString cnVoices; // comma-separated
    QString enVoices;

    static Result<CustomTTSSettings, QString> fromJson(const QJsonValue& value);
    QJsonObject toJson() const;
    bool operator==(const CustomTTSSettings&) const = default;
};

} // namespace tegu
