#pragma once
// The most the model client takes from a peer: the one limit of every reader of a peer.

#include "platform/peer_limits.h"

#include <QtGlobal>

namespace tegu {

// One reply body kept whole (plain chat, embeddings, task replies), and one line of a stream.
inline constexpr qint64 kMaxMessageBytes = kMaxPeerMessageBytes;
// Everything one stream may send.
inline constexpr qint64 kMaxStreamBytes = 4 * kMaxPeerMessageBytes;
// What a reply buffers of its answer ahead of its owner (Qt's read bound).
inline constexpr qint64 kReplyReadBufferBytes = 1 << 20;
// An answer's status line and header fields, as much as the MCP client reads of a head: past it
// the answer is refused as soon as its head is in, rather than waited out.
inline constexpr qint64 kMaxHeadBytes = 256000;
// Redirects one request follows at most where the client follows them itself (task polls).
inline constexpr int kMaxRedirectHops = 10;

} // namespace tegu
