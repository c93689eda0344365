#pragma once
// The most the model client takes from a peer.

#include <QtGlobal>

namespace tegu {

// One reply body kept whole (plain chat, embeddings, task replies), and one line of a stream.
inline constexpr qint64 kMaxMessageBytes = 64LL * 1000 * 1000;
// Everything one stream may send.
inline constexpr qint64 kMaxStreamBytes = 256LL * 1000 * 1000;

} // namespace tegu
