#pragma once
// The application object: holds the process's one AppState, builds the main window
// (ContentView in a frameless window with its own controls), wires the menu commands,
// and runs the start-up sequence once, when the window is first shown.

#include "app/start_up_sequence.h"
#include "updater/install_locator.h"

#include <QObject>
#include <QPointer>
#include <QQuickWindow>
#include <QString>
#include <memory>

class QQmlApplicationEngine;
class QQmlComponent;

namespace tegu {

class AppSpeech;
class AgentSelectorPresenter;
class AppState;
class ChatViewState;
class ContentViewModel;
class GroupChatService;
class ConversationEngine;
class MenuCommands;
class SaveStatus;
class WindowController;

class TeguApp : public QObject {
    Q_OBJECT
public:
    explicit TeguApp(AppState& state, QObject* parent = nullptr);
    ~TeguApp() override;

    AppState& appState() const { return m_state; }
    ContentViewModel& contentViewModel() const { return *m_contentViewModel; }
    MenuCommands& menuCommands() const { return *m_menuCommands; }
    WindowController& windowController() const { return *m_windowController; }
    // The agent picker that the chat screen's agent button shows over the window.
    AgentSelectorPresenter& agentSelector() const { return *m_agentSelector; }
    // The chat tab's conversation engine on this state, made when first asked for.
    ConversationEngine& chatEngine();
    // What the window says about saves that cannot land, and the quit's question about them.
    SaveStatus& saveStatus() const { return *m_saveStatus; }
    // What the message rows and the audio page speak through.
    AppSpeech& speech() const { return *m_speech; }

    // At quit, before the services stop: replies and tool rounds still running are stored
    // as interrupted, and nothing more is sent. The closing window parses none of the texts
    // this changes (nor any other).
    void interruptConversations();

    // Filled before the window is shown; an empty slot skips its step.
    StartUpServices& startUpServices() { return m_services; }
    // The running install, where the previous self-update's backup is looked for.
    void setInstallLocation(const InstallLocation& install) { m_install = install; }

    // The main window's QML engine with its component compiled and nothing made yet. It needs
    // no state, so the start-up prepares it while the store is still being read.
    struct PreparedWindow {
        PreparedWindow();
        PreparedWindow(PreparedWindow&&) noexcept;
        PreparedWindow& operator=(PreparedWindow&&) noexcept;
        ~PreparedWindow();
        std::unique_ptr<QQmlApplicationEngine> engine;
        // Holds the compiled types in the engine's cache until the window is made from them.
        std::unique_ptr<QQmlComponent> component;
    };
    static PreparedWindow prepareWindow();

    // Loads the main window (hidden), on a prepared engine when given. False when it could
    // not be built.
    bool createWindow(PreparedWindow prepared = {});
    QQuickWindow* mainWindow() const { return m_window; }
    // Shows the main window; its first showing runs the start-up sequence.
    void show();
    bool hasStartedUp() const { return m_startUp != nullptr; }

signals:
    void startedUp();

private:
    void onWindowShown();
    // Stores the shown window's place and size for the next start.
    void keepFrame();

    AppState& m_state;
    ContentViewModel* m_contentViewModel;
    WindowController* m_windowController;
    MenuCommands* m_menuCommands;
    AgentSelectorPresenter* m_agentSelector;
    SaveStatus* m_saveStatus;
    StartUpServices m_services;
    InstallLocation m_install;
    // Before the chat engine, which reaches it through its port.
    std::shared_ptr<GroupChatService> m_groupChat;
    std::unique_ptr<ChatViewState> m_chatViewState;
    std::unique_ptr<ConversationEngine> m_chatEngine;
    std::unique_ptr<AppSpeech> m_speech;
    std::unique_ptr<QQmlApplicationEngine> m_engine;
    QPointer<QQuickWindow> m_window;
    StartUpSequence* m_startUp = nullptr;
};

} // namespace tegu
