/*
 * Backs the about page with version and address texts, one switch row bound to the application
 * state, and a manual update check. A check raises the busy flag, fetches the feed asynchronously
 * and ends in handleUpdateCheckResult, which lowers the flag and reports through the checker. The
 * checker is held weakly, so it is tested before use.
 */
#include "views/settings/about_settings_page.h"

#include "state/app_state.h"
#include "updater/update_settings.h"
#include "views/settings/settings_view_model.h"


namespace tegu {

AboutSettingsPage::AboutSettingsPage(QObject* parent)
    : AboutSettingsPage(SettingsViewModel::appState(), UpdateChecker::shared(), UpdateChecker::shared().installLocation(),
                     parent)
{
}

// The rows model takes this page as its parent, so Qt deletes it together with the page.
AboutSettingsPage::AboutSettingsPage(AppState& state, UpdateChecker& checker, const InstallLocation& install, QObject* parent)
    : QObject(parent), m_checker(&checker), m_install(install),
      m_rows(new SettingsPage(state,
                              {SettingRow::toggle(QStringLiteral("update"), QStringLiteral("checkForUpdatesEnabled"),
                                                  QStringLiteral("自动检查"),
                                                  stateSetting(state, "checkForUpdatesEnabled"))},
                              this))
{
}

QString AboutSettingsPage::versionText() const
{
    const QString version = update::runningVersion();
    return version.isEmpty() ? QString() : QStringLiteral("版本 ") + version;
}

QString AboutSettingsPage::websiteAddress() const { return update::websiteAddress(); }

bool AboutSettingsPage::hasFeedbackAddress() const { return !update::feedbackAddress().isEmpty(); }

void AboutSettingsPage::setChecking(bool on)
{
    if (m_isCheckingUpdate == on)
        return;
    m_isCheckingUpdate = on;
    emit isCheckingUpdateChanged();
}

void AboutSettingsPage::checkForUpdates()
{
    // While one check is running, further requests are dropped, so at most one fetch started here
    // is pending.
    if (m_isCheckingUpdate || !m_checker)
        return;
    // Tested before the busy flag is raised, so this early return has nothing to reset.
    if (m_checker->updateJSONURL().isEmpty()) {
        // A build without a feed address has nowhere to look: not a failed check.
        m_checker->showMessageAlert(QStringLiteral("无法检查更新"), QStringLiteral("此版本未配置更新源，无法检查更新。"),
                                    QStringLiteral("informational"));
        return;
    }
    setChecking(true);
    const auto url = m_checker->feedURL();
    if (!url) {
        // An unusable address takes the same path as a failed fetch, which also clears the busy
        // flag.
        handleUpdateCheckResult(makeErr(UpdateChecker::invalidURLError()));
        return;
    }
    // The page may be destroyed before the reply arrives; the weak pointer then turns the callback
    // into a no-op.
    QPointer<AboutSettingsPage> self(this);
    m_checker->fetchFeed(*url, [self](const UpdateChecker::CheckResult& result) {
        if (self)
            self->handleUpdateCheckResult(result);
    });
}

void AboutSettingsPage::handleUpdateCheckResult(const UpdateChecker::CheckResult& result)
{
    // Cleared before any return below, so the page leaves its busy state even when the checker is
    // gone or the fetch failed.
    setChecking(false);
    if (!m_checker)
        return;
    if (result.isErr()) {
        m_checker->showMessageAlert(QStringLiteral("检查更新失败"), result.error().text, QStringLiteral("critical"));
        return;
    }
    const UpdateInfo& info = result.value();
    if (info.isUpdateAvailable)
        m_checker->notifyUpdateAvailable(info);
    else
        m_checker->showMessageAlert(QStringLiteral("已是最新版本"),
                                    QStringLiteral("当前版本 ") + info.currentVersion + QStringLiteral(" 已经是最新版本"),
                                    QStringLiteral("informational"));
}

void AboutSettingsPage::openWebsite() { UpdateChecker::openWebAddress(update::websiteAddress()); }

void AboutSettingsPage::openFeedback() { UpdateChecker::openWebAddress(update::feedbackAddress()); }

} // namespace tegu
