#include "app/menu_commands.h"

#include "app/content_view_model.h"
#include "app/window_controller.h"
#include "state/app_state.h"

namespace tegu {

MenuCommands::MenuCommands(AppState& state, WindowController& windows, QObject* parent)
    : QObject(parent), m_state(state), m_windows(windows)
{
}

void MenuCommands::openAboutCommand()
{
    m_state.setRequestedTabIndex(qint64(ContentViewModel::Tab::Settings));
    m_state.setRequestedSettingsSection(QStringLiteral("about"));
    m_windows.bringMainWindowToFront();
}

void MenuCommands::openSettingsCommand()
{
    m_state.setRequestedTabIndex(qint64(ContentViewModel::Tab::Settings));
    m_windows.bringMainWindowToFront();
}

} // namespace tegu
