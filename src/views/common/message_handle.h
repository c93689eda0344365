#pragma once
// A row's message by reference: what a message list hands its rows through QML in place of a
// copy of the message. A copy wrapped for the script engine lives until the collector runs,
// and the collector does not count the strings inside it: a reasoning of megabytes streamed
// in pieces left a whole copy of itself behind for every piece.

#include "state/message.h"

#include <QMetaType>
#include <QObject>
#include <QPointer>
#include <QString>

namespace tegu {

class MessageSource {
public:
    virtual ~MessageSource() = default;
    // The message of that key as it is now, or null; `hint` is its row when it was handed out.
    virtual const Message* messageForKey(const QString& key, qsizetype hint) const = 0;
};

struct MessageHandle {
    QPointer<QObject> owner; // the source as an object: null once it is gone
    const MessageSource* source = nullptr;
    QString key;
    qsizetype hint = 0;
    // Each handle handed out is another value, so that a row asked to read again does.
    quint64 serial = 0;

    const Message* message() const { return owner && source ? source->messageForKey(key, hint) : nullptr; }
    friend bool operator==(const MessageHandle& a, const MessageHandle& b)
    {
        return a.serial == b.serial && a.source == b.source;
    }
};

} // namespace tegu

Q_DECLARE_METATYPE(tegu::MessageHandle)
