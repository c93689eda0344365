#pragma once
// Shows the agent picker over the window when the chat screen asks for it: a new picker for
// each showing, let go when it closes.

#include "views/catalogues/agent_selector_view_model.h"

#include <QObject>
#include <QtQml/qqmlregistration.h>
#include <functional>

namespace tegu {

class AgentService;
class CacheManager;

class AgentSelectorPresenter : public QObject {
    Q_OBJECT
    QML_ELEMENT
    QML_UNCREATABLE("made by the application")
    Q_PROPERTY(tegu::AgentSelectorViewModel* selector READ selector NOTIFY selectorChanged)

public:
    // `service` is asked for on the first showing, so the catalogue service is made by its
    // first use; `onSelectAgent` gets the agent "开始聊天" hands over.
    AgentSelectorPresenter(std::function<AgentService&()> service, CacheManager& cache,
                           AgentSelectorViewModel::OnSelectAgent onSelectAgent, QObject* parent = nullptr);

    AgentSelectorViewModel* selector() const { return m_selector; }
    // Shows the picker; nothing when it is already shown.
    Q_INVOKABLE void open();

signals:
    void selectorChanged();

private:
    std::function<AgentService&()> m_service;
    CacheManager& m_cache;
    AgentSelectorViewModel::OnSelectAgent m_onSelectAgent;
    AgentSelectorViewModel* m_selector = nullptr;
};

} // namespace tegu
