#pragma once
// The about page: the application's name and version, the links to the maker's website and
// problem page, the manual update check with its busy state and outcome, and the switch of
// the automatic check (a row of the settings page model).

#include "updater/install_locator.h"
#include "updater/update_checker.h"
#include "views/settings/settings_page.h"

#include <QObject>
#include <QPointer>
#include <QtQml/qqmlregistration.h>

namespace tegu {

class AppState;

class AboutSettingsPage : public QObject {
    Q_OBJECT
    QML_NAMED_ELEMENT(AboutSettingsModel)
    Q_PROPERTY(QString appName READ appName CONSTANT)
    // "版本 " and the running version; empty when the build has none.
    Q_PROPERTY(QString versionText READ versionText CONSTANT)
    Q_PROPERTY(QString websiteAddress READ websiteAddress CONSTANT)
    Q_PROPERTY(bool hasFeedbackAddress READ hasFeedbackAddress CONSTANT)
    Q_PROPERTY(bool isCheckingUpdate READ isCheckingUpdate NOTIFY isCheckingUpdateChanged)
    // Why this install is updated by the package manager; empty when it updates itself.
    Q_PROPERTY(QString selfUpdateNote READ selfUpdateNote CONSTANT)
    Q_PROPERTY(tegu::SettingsPage* rows READ rows CONSTANT)

public:
    // Made by the settings window, on the application's state and update checker.
    explicit AboutSettingsPage(QObject* parent = nullptr);
    AboutSettingsPage(AppState& state, UpdateChecker& checker, const InstallLocation& install, QObject* parent = nullptr);

    QString appName() const { return QStringLiteral("Tegu"); }
    QString versionText() const;
    QString websiteAddress() const;
    bool hasFeedbackAddress() const;
    bool isCheckingUpdate() const { return m_isCheckingUpdate; }
    QString selfUpdateNote() const { return m_install.canSelfUpdate() ? QString() : m_install.reason; }
    SettingsPage* rows() { return m_rows; }

    // "检查更新": one request to the feed; the outcome comes back as an alert.
    Q_INVOKABLE void checkForUpdates();
    void handleUpdateCheckResult(const UpdateChecker::CheckResult& result);
    Q_INVOKABLE void openWebsite();
    Q_INVOKABLE void openFeedback();

signals:
    void isCheckingUpdateChanged();

private:
    void setChecking(bool on);

    QPointer<UpdateChecker> m_checker;
    InstallLocation m_install;
    SettingsPage* m_rows;
    bool m_isCheckingUpdate = false;
};

} // namespace tegu
