#pragma once
// One model of the model picker: its name and the small badges of what it can do.

#include "catalogues/model_catalogue.h"

#include <QList>
#include <QString>
#include <QVariantList>

namespace tegu {

class ModelRow {
public:
    struct Badge {
        QString symbol;
        QString text;
    };

    // In their fixed order: text input, image input, context length, tool calls, reasoning.
    static QList<Badge> badges(const ChatModelInfo& model);
    // The same badges as QML reads them: maps with "symbol" and "text".
    static QVariantList badgeList(const ChatModelInfo& model);
    // "128K" for 131072, "1M" for 1000000, "1000" for 1000: K is 1024, M is 1000000.
    static QString formatContextLength(qint64 length);
};

} // namespace tegu
