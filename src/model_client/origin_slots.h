#pragma once
// Requests to one origin that are out at once; the others wait here, in order, until one of
// those ends. A waiting request has not been sent: its deadlines start when it goes out, and
// its wait has a bound of its own.
//
// Embeddings come in bursts (a round of memory writes asks for a hundred at once). Sent all at
// once they open as many connections, more than a server takes at a time: the rest stall in
// its accept queue, unseen, while their deadlines run. A few at a time reuse their connections.

#include <QHash>
#include <QString>
#include <deque>
#include <functional>
#include <memory>

namespace tegu::detail {

class OriginSlots {
public:
    explicit OriginSlots(int perOrigin);
    ~OriginSlots();
    OriginSlots(const OriginSlots&) = delete;
    OriginSlots& operator=(const OriginSlots&) = delete;

    using Ticket = quint64;
    // Takes a slot of origin for `go` (main thread). With one free, go runs before this
    // returns; else it runs later on the main thread, once a slot frees up and those queued
    // before it have gone. The ticket holds the slot, or the place in the queue, until it is
    // released.
    Ticket acquire(const QString& origin, std::function<void()> go);
    // Gives the ticket's slot to the next waiting request, or takes it out of the queue.
    // Unknown and released tickets are ignored.
    void release(Ticket ticket);
    // The same as a call that outlives these slots may keep: it does nothing once they are gone.
    std::function<void()> releaser(Ticket ticket) const;
    // Whether the ticket holds a slot (its request is out).
    bool holdsSlot(Ticket ticket) const;

    int perOrigin() const;
    int running(const QString& origin) const;
    int waiting(const QString& origin) const;

private:
    struct Queue;
    struct State;

    std::shared_ptr<State> m_state; // posted grants and releasers check that it is still there
};

} // namespace tegu::detail
