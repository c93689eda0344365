#pragma once
// What one peer (a server, an agent) may send before the call that reads it is ended.

#include <QString>
#include <QtGlobal>

namespace tegu {

// One line, and one message (an event's data, a JSON body), of a peer's output.
inline constexpr qsizetype kMaxPeerMessageBytes = qsizetype(64) * 1024 * 1024;

// The limit as error texts show it ("64 MB").
inline QString peerMessageLimitText()
{
    return QString::number(kMaxPeerMessageBytes / (1024 * 1024)) + QStringLiteral(" MB");
}

} // namespace tegu
