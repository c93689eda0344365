/*
 * Owns the one agent picker that may be open and tells the view through selectorChanged when it
 * comes or goes. open builds it, and its dismissRequested signal ends it.
 */
#include "views/catalogues/agent_selector_presenter.h"

namespace tegu {

AgentSelectorPresenter::AgentSelectorPresenter(std::function<AgentService&()> service, CacheManager& cache,
                                               AgentSelectorViewModel::OnSelectAgent onSelectAgent, QObject* parent)
    : QObject(parent), m_service(std::move(service)), m_cache(cache), m_onSelectAgent(std::move(onSelectAgent))
{
}

void AgentSelectorPresenter::open()
{
    if (m_selector)
        return;
    auto* selector = new AgentSelectorViewModel(m_service(), m_cache, m_onSelectAgent, this);
    connect(selector, &AgentSelectorViewModel::dismissRequested, this, [this, selector] {
        // deleteLater leaves a closed picker alive until the event loop runs, so a repeated
        // dismiss can still arrive and must not touch a newer picker.
        if (m_selector != selector)
            return;
        m_selector = nullptr;
        // the sheet goes first (its loader lets go on the signal), then its view model
        emit selectorChanged();
        selector->deleteLater();
    });
    m_selector = selector;
    emit selectorChanged();
}

} // namespace tegu
