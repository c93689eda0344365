/*
 * Limits how many requests per origin run at once and queues the rest in order of arrival. acquire
 * runs its callback at once or queues it; release frees the place and gives a freed slot to the
 * front of the queue. The state is shared, so posted grants and releasers hold weak references and
 * do nothing once the owner is gone. There is no lock, so calls belong on the main thread.
 */
#include "model_client/origin_slots.h"

#include "platform/dispatch.h"

#include <QSet>
#include <algorithm>

namespace tegu::detail {

struct OriginSlots::Queue {
    QSet<Ticket> running;
    std::deque<std::pair<Ticket, std::function<void()>>> waiting;
};

struct OriginSlots::State : std::enable_shared_from_this<State> {
    int perOrigin = 1;
    QHash<QString, Queue> origins;
    QHash<Ticket, QString> tickets; // every ticket not released, running or waiting
    Ticket next = 1;

    void release(Ticket ticket)
    {
        const auto found = tickets.constFind(ticket);
        if (found == tickets.cend())
            return;
        // Copied before the erase, which ends the iterator's validity; the name is needed again
        // below.
        const QString origin = *found;
        tickets.erase(found);
        Queue& queue = origins[origin];
        if (queue.running.remove(ticket))
            grantNext(queue);
        else
            std::erase_if(queue.waiting, [ticket](const auto& w) { return w.first == ticket; });
        // Drops an idle origin, so the map does not keep an entry for each one ever used. The
        // queue reference is dead after this.
        if (queue.running.isEmpty() && queue.waiting.empty())
            origins.remove(origin);
    }

    void grantNext(Queue& queue)
    {
        if (queue.waiting.empty() || queue.running.size() >= perOrigin)
            return;
        auto [ticket, go] = std::move(queue.waiting.front());
        queue.waiting.pop_front();
        // Counted before the callback runs, so that an acquire in between cannot take the same
        // slot.
        queue.running.insert(ticket);
        // Not inside the release: that is the end of another request, still under way.
        std::weak_ptr<State> alive = weak_from_this();
        postToMain([alive, ticket, go = std::move(go)] {
            // The ticket may be released between the post and this turn; its slot has then been
            // passed on already.
            const auto state = alive.lock();
            if (state && state->tickets.contains(ticket))
                go();
        });
    }
};

OriginSlots::OriginSlots(int perOrigin) : m_state(std::make_shared<State>())
{
    // With a limit of 0 nothing would ever run, and so nothing would be released to start the
    // queue.
    m_state->perOrigin = std::max(1, perOrigin);
}

OriginSlots::~OriginSlots() = default;

int OriginSlots::perOrigin() const { return m_state->perOrigin; }

OriginSlots::Ticket OriginSlots::acquire(const QString& origin, std::function<void()> go)
{
    const Ticket ticket = m_state->next++;
    m_state->tickets.insert(ticket, origin);
    Queue& queue = m_state->origins[origin];
    if (queue.waiting.empty() && queue.running.size() < m_state->perOrigin) {
        queue.running.insert(ticket);
        // The callback may call back into this class and change the map, so the queue reference is
        // not used after it.
        go();
    } else {
        queue.waiting.emplace_back(ticket, std::move(go));
    }
    return ticket;
}

void OriginSlots::release(Ticket ticket) { m_state->release(ticket); }

std::function<void()> OriginSlots::releaser(Ticket ticket) const
{
    std::weak_ptr<State> alive = m_state;
    return [alive, ticket] {
        if (const auto state = alive.lock())
            state->release(ticket);
    };
}

bool OriginSlots::holdsSlot(Ticket ticket) const
{
    const auto found = m_state->tickets.constFind(ticket);
    if (found == m_state->tickets.cend())
        return false;
    const auto queue = m_state->origins.constFind(*found);
    return queue != m_state->origins.cend() && queue->running.contains(ticket);
}

int OriginSlots::running(const QString& origin) const
{
    const auto queue = m_state->origins.constFind(origin);
    return queue == m_state->origins.cend() ? 0 : int(queue->running.size());
}

int OriginSlots::waiting(const QString& origin) const
{
    const auto queue = m_state->origins.constFind(origin);
    return queue == m_state->origins.cend() ? 0 : int(queue->waiting.size());
}

} // namespace tegu::detail
