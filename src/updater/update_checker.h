#pragma once
// The update checker: fetches the feed (once a day at start-up, or when the about page
// asks), compares its version with the running one, and takes the user from the update
// alert through the download, its verification and the installation to the relaunch.
// Lives on the main thread; the alerts it wants shown are its current alert, which the
// main window shows modally, one at a time.

#include "platform/result.h"
#include "updater/install_locator.h"
#include "updater/update_feed.h"

#include <QDateTime>
#include <QObject>
#include <QPointer>
#include <QStringList>
#include <functional>
#include <optional>

class QNetworkAccessManager;

namespace tegu {

class AppState;
class InstallJob;

class UpdateChecker : public QObject {
    Q_OBJECT
    Q_PROPERTY(bool alertVisible READ alertVisible NOTIFY alertChanged)
    Q_PROPERTY(QString alertTitle READ alertTitle NOTIFY alertChanged)
    Q_PROPERTY(QString alertText READ alertText NOTIFY alertChanged)
    // "informational", "warning", "critical", or "progress" (no buttons, a spinner).
    Q_PROPERTY(QString alertStyle READ alertStyle NOTIFY alertChanged)
    Q_PROPERTY(QStringList alertButtons READ alertButtons NOTIFY alertChanged)

public:
    using CheckResult = Result<UpdateInfo, ErrorInfo>;
    using CheckCompletion = std::function<void(const CheckResult&)>;

    // The process's checker, made at first use (which fixes the feed address of the run).
    static UpdateChecker& shared();
    explicit UpdateChecker(QObject* parent = nullptr);
    ~UpdateChecker() override;

    // The feed's address with "?t=" and the Unix time at which this checker was made;
    // empty when the build names no feed.
    QString updateJSONURL() const { return m_updateJSONURL; }

    // --- the check ----------------------------------------------------------------------
    // The once-a-day rule: enabled, and not yet on now's calendar day (local time).
    static bool shouldAutoCheck(const std::optional<QDateTime>& lastUpdateCheckDate, bool enabled,
                                const QDateTime& now = QDateTime::currentDateTime());
    // True when the feed's version is newer than the running one.
    static bool compareVersions(const QString& currentVersion, const QString& feedVersion);
    // What a finished feed request gave: its error, else its bytes (none: no data at all).
    static CheckResult handleUpdateResponse(const std::optional<QByteArray>& data,
                                            const std::optional<ErrorInfo>& error);
    // The -1 error object: the feed's address is no address this checker fetches.
    static ErrorInfo invalidURLError();
    // The feed's address as a URL the checker may fetch; none when it is no such address.
    std::optional<QUrl> feedURL() const;

    // One GET of url; completion runs once, on the main thread, after this returns.
    void fetchFeed(const QUrl& url, CheckCompletion completion);
    // The automatic check at start-up.
    void autoCheckForUpdates(AppState& state);
    void handleAutoUpdateCheckResult(const CheckResult& result);
    // Shows the update alert from the main thread's event loop; callable from any thread.
    void notifyUpdateAvailable(const UpdateInfo& info);

    // --- the alerts -----------------------------------------------------------------------
    static QString updateAlertText(const UpdateInfo& info);
    void showUpdateAlert(const UpdateInfo& info);
    void showDownloadFailedAlert(const QString& message, const QString& downloadURL);
    void confirmInstall(const QString& artefactPath, const UpdateInfo& info);
    void showErrorAlert(const QString& message);
    // Opens a web address (http or https) with the default browser; anything else stays closed.
    static bool openWebAddress(const QString& address);
    // An alert of someone else's (the about page's), with one button "确定".
    void showMessageAlert(const QString& title, const QString& text, const QString& style);

    bool alertVisible() const { return !m_alerts.isEmpty(); }
    QString alertTitle() const;
    QString alertText() const;
    QString alertStyle() const;
    QStringList alertButtons() const;
    // The current alert's button at index was pressed: the alert closes and its action runs.
    Q_INVOKABLE void respondToAlert(int index);

    // --- download and installation ------------------------------------------------------
    void downloadUpdate(const UpdateInfo& info);
    // Verifies, unpacks and puts the artefact in place of the running install, off the main
    // thread behind the progress alert; then relaunches.
    void installUpdate(const QString& artefactPath, const UpdateInfo& info);
    // Starts the new binary once this process has exited, then quits.
    void relaunchApplication(const QString& executable);

    // Where the running application is installed (the executable's install by default).
    InstallLocation installLocation() const;
    void setInstallLocation(const InstallLocation& location) { m_location = location; }
    // What quitting means; the application's ordinary quit by default.
    void setQuitHandler(std::function<void()> quit) { m_quit = std::move(quit); }
    // The process the relaunch waits for (this one by default).
    void setWaitedProcessId(qint64 pid) { m_waitedPid = pid; }

    // The folder the last download went to (private, removed with the next one or at exit).
    QString downloadFolder() const;

signals:
    void alertChanged();
    // A download or installation step ended with the given alert or relaunch (tests wait on it).
    void installStepFinished();

private:
    struct Alert {
        QString title;
        QString text;
        QString style;
        QStringList buttons;
        std::function<void(int)> action;
    };
    void pushAlert(Alert alert);
    void setProgress(const QString& text);
    void clearProgress();
    void finishDownload(const UpdateInfo& info, const QString& target, const QString& failure);

    QString m_updateJSONURL;
    QNetworkAccessManager* m_network;
    QList<Alert> m_alerts;
    std::optional<InstallLocation> m_location;
    std::function<void()> m_quit;
    qint64 m_waitedPid = 0;
    struct Download;
    std::unique_ptr<Download> m_download;
    bool m_installing = false;
};

} // namespace tegu
