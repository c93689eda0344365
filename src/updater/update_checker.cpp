/*
 * Finds out whether the feed offers a newer version and leads the user through the alerts that
 * follow. A check goes from autoCheckForUpdates through fetchFeed to handleUpdateResponse, which
 * decodes the bytes and compares versions; a newer one comes back through the event loop as an
 * alert. The alerts share one list whose first entry is the visible one. Pressing a button takes
 * that entry out and then runs its action, which may open a web address or go on to downloadUpdate
 * or installUpdate in update_install.cpp.
 */
#include "updater/update_checker.h"

#include "platform/dispatch.h"
#include "platform/log.h"
#include "platform/text.h"
#include "state/app_state.h"
#include "updater/update_settings.h"

#include <QCoreApplication>
#include <QDesktopServices>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QTimer>

namespace tegu {

namespace {

const QString kTag = QStringLiteral("[UpdateChecker] ");
// Domain of the errors made here: -1 for the address, -2 for no data, -3 for no running version.
// Decoder errors carry the domain UpdateJSON with code 0, network errors QNetworkReply with Qt's
// own code.
const QString kDomain = QStringLiteral("UpdateChecker");
// The feed is a few hundred bytes; anything far larger is not one.
constexpr qint64 kMaxFeedBytes = 1 << 20;
// Used twice per request: as the limit on time without any transfer and as the limit on the whole
// request.
constexpr int kFeedDeadlineMs = 60000;
constexpr int kNotesLength = 200;

// A version's numbers: the part before the first "-" cut at ".", the pieces that read as
// signed 64-bit decimals.
QList<qint64> versionNumbers(const QString& version)
{
    const QStringList pieces = version.split(QLatin1Char('-'), Qt::SkipEmptyParts);
    // The pieces are empty only when the version is empty or nothing but hyphens; no numbers come
    // out of it then.
    const QString base = pieces.isEmpty() ? version : pieces.first();
    QList<qint64> numbers;
    for (const QString& piece : base.split(QLatin1Char('.'), Qt::SkipEmptyParts)) {
        qsizetype i = 0;
        if (piece.startsWith(QLatin1Char('+')) || piece.startsWith(QLatin1Char('-')))
            i = 1;
        // False for a lone sign, which has no digit after it. The check by hand is stricter than
        // toLongLong, which would also accept surrounding spaces.
        bool digits = i < piece.size();
        for (qsizetype j = i; j < piece.size(); ++j)
            digits = digits && piece.at(j) >= QLatin1Char('0') && piece.at(j) <= QLatin1Char('9');
        if (!digits)
            continue;
        bool ok = false;
        const qint64 n = piece.toLongLong(&ok, 10);
        // A number beyond 64 bits fails the conversion and is left out, like a piece that is not a
        // number.
        if (ok)
            numbers.append(n);
    }
    return numbers;
}

// Text order by Unicode scalar values; a beginning sorts first.
bool sortsBefore(const QString& a, const QString& b)
{
    // Comparing QStrings directly goes by UTF-16 units and orders some characters differently:
    // U+1F600 starts with the unit D83D and would sort before U+FF01, though its scalar value is
    // larger.
    const QList<uint> x = a.toUcs4();
    const QList<uint> y = b.toUcs4();
    return std::lexicographical_compare(x.begin(), x.end(), y.begin(), y.end());
}

} // namespace

UpdateChecker& UpdateChecker::shared()
{
    // Owned by the application object, so it goes before the application does.
    static QPointer<UpdateChecker> instance;
    // The QPointer turns null when the application object deletes the checker, so no call gets a
    // dangling instance.
    if (!instance)
        instance = new UpdateChecker(QCoreApplication::instance());
    return *instance;
}


bool UpdateChecker::shouldAutoCheck(const std::optional<QDateTime>& lastUpdateCheckDate, bool enabled,
                                    const QDateTime& now)
{
    if (!enabled)
        return false;
    if (!lastUpdateCheckDate || !lastUpdateCheckDate->isValid())
        return true;
    // Days are compared, not hours: a check at 23:59 makes another due at 00:01, while one at
    // 00:01 holds until midnight. A last date in the future also differs from today and makes a
    // check due.
    return lastUpdateCheckDate->toLocalTime().date() != now.toLocalTime().date();
}

bool UpdateChecker::compareVersions(const QString& currentVersion, const QString& feedVersion)
{
    const QList<qint64> current = versionNumbers(currentVersion);
    const QList<qint64> feed = versionNumbers(feedVersion);
    // The numbers are compared as integers from the left, a missing one as 0. So 1.9 is older than
    // 1.10 because 9 < 10, and 1.2 equals 1.2.0, which leaves the decision to the suffixes below.
    for (qsizetype i = 0; i < std::max(current.size(), feed.size()); ++i) {
        const qint64 a = current.value(i, 0);
        const qint64 b = feed.value(i, 0);
        if (a != b)
            return a < b;
    }
    // From here the numbers are equal and a hyphen marks a pre-release. With 1.2.0 running, a feed
    // of 1.2.0-beta is not newer; with 1.2.0-beta running, a feed of 1.2.0 is.
    const bool currentPre = currentVersion.contains(QLatin1Char('-'));
    const bool feedPre = feedVersion.contains(QLatin1Char('-'));
    if (!currentPre)
        return false;
    if (!feedPre)
        return true;
    const QStringList a = currentVersion.split(QLatin1Char('-'), Qt::SkipEmptyParts);
    const QStringList b = feedVersion.split(QLatin1Char('-'), Qt::SkipEmptyParts);
    // A version whose hyphen leads to no second piece has no suffix to compare: not newer.
    if (a.size() < 2 || b.size() < 2)
        return false;
    // Both are pre-releases of the same numbers, so the text after the hyphen decides: beta.1
    // running and beta.2 in the feed gives true, two equal suffixes give false.
    return sortsBefore(a.at(1), b.at(1));
}

UpdateChecker::CheckResult UpdateChecker::handleUpdateResponse(const std::optional<QByteArray>& data,
                                                               const std::optional<ErrorInfo>& error)
{
    // The error is looked at first, so data passed along with one is ignored.
    if (error)
        return makeErr(*error);
    if (!data)
        return makeErr(ErrorInfo{kDomain, -2, QStringLiteral("无数据返回")});
    auto feed = UpdateJSON::decode(*data);
    if (feed.isErr())
        return makeErr(ErrorInfo{QStringLiteral("UpdateJSON"), 0, feed.error()});
    const QString current = update::runningVersion();
    if (current.isEmpty())
        return makeErr(ErrorInfo{kDomain, -3, QStringLiteral("无法获取当前版本信息")});
    const UpdateJSON& f = feed.value();
    const UpdateDownloadInfo& download = f.download(update::processorTag());
    UpdateInfo info;
    info.version = f.version;
    info.currentVersion = current;
    info.releaseNotes = f.releaseNotes;
    info.downloadUrl = download.url;
    info.sha256 = download.sha256;
    info.signature = download.signature;
    // A feed that is not newer is still a successful result; callers have to look at this flag
    // before they offer anything.
    info.isUpdateAvailable = compareVersions(current, f.version);
    return info;
}

ErrorInfo UpdateChecker::invalidURLError() { return {kDomain, -1, QStringLiteral("无效的 API URL")}; }

std::optional<QUrl> UpdateChecker::feedURL() const
{
    const QUrl url(m_updateJSONURL, QUrl::StrictMode);
    // No configured feed and an address that is refused both give none. autoCheckForUpdates tests
    // for the empty address itself, to log the two differently.
    if (m_updateJSONURL.isEmpty() || !update::isAcceptedAddress(url))
        return std::nullopt;
    return url;
}

void UpdateChecker::fetchFeed(const QUrl& url, CheckCompletion completion)
{
    QNetworkRequest request(url);
    // Redirects are followed, but not from https down to http.
    request.setAttribute(QNetworkRequest::RedirectPolicyAttribute, QNetworkRequest::NoLessSafeRedirectPolicy);
    request.setTransferTimeout(kFeedDeadlineMs);
    QNetworkReply* reply = m_network->get(request);
    // Shared by the copies of finish, so that completion runs at most once.
    auto done = std::make_shared<bool>(false);
    auto finish = [reply, done, completion](const CheckResult& result) {
        if (*done)
            return;
        *done = true;
        // Deferred because finish runs inside a signal of this very reply; deleting it directly
        // would pull it away under its own emit.
        reply->deleteLater();
        completion(result);
    };
    auto tooLarge = std::make_shared<bool>(false);
    connect(reply, &QNetworkReply::readyRead, this, [reply, tooLarge] {
        // Nothing is read before the request finishes, so bytesAvailable() is the whole body
        // received so far. The flag is set before abort(), since that leads to finished, whose
        // handler picks the message by it.
        if (reply->bytesAvailable() > kMaxFeedBytes) {
            *tooLarge = true;
            reply->abort();
        }
    });
    // A total deadline beside the transfer's idle one.
    QTimer::singleShot(kFeedDeadlineMs, reply, [reply] { reply->abort(); });
    connect(reply, &QNetworkReply::finished, this, [reply, finish, tooLarge] {
        // An HTTP status is not looked at: its body goes to the decoder like any other.
        const bool answered = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).isValid();
        // A 404 is an error with a status, so its body still goes on to the decoder. Without a
        // status there was no answer at all. A cancelled request counts as failed even when a
        // status had arrived, because abort() and the timeouts leave only part of a body.
        if (reply->error() != QNetworkReply::NoError && (!answered || reply->error() == QNetworkReply::OperationCanceledError)) {
            finish(makeErr(ErrorInfo{QStringLiteral("QNetworkReply"), int(reply->error()),
                                     *tooLarge ? QStringLiteral("返回的数据过大")
                                               : text::networkErrorText(reply->error(), reply->errorString())}));
            return;
        }
        const QByteArray body = reply->readAll();
        finish(handleUpdateResponse(body, std::nullopt));
    });
}

void UpdateChecker::autoCheckForUpdates(AppState& state)
{
    if (!shouldAutoCheck(state.lastUpdateCheckDate(), state.checkForUpdatesEnabled()))
        return;
    // From here the day counts as checked, whatever the request gives.
    state.setLastUpdateCheckDate(QDateTime::currentDateTime());
    state.saveData();
    if (m_updateJSONURL.isEmpty()) {
        logLine(kTag + QStringLiteral("未配置更新源地址，不发送更新检查"));
        return;
    }
    const auto url = feedURL();
    if (!url) {
        logLine(QStringLiteral("自动更新检查失败: ") + invalidURLError().text);
        return;
    }
    // The completion may run long after this returns, so it holds the checker weakly.
    QPointer<UpdateChecker> self(this);
    fetchFeed(*url, [self](const CheckResult& result) {
        if (self)
            self->handleAutoUpdateCheckResult(result);
    });
}

void UpdateChecker::handleAutoUpdateCheckResult(const CheckResult& result)
{
    // A failed automatic check is only logged and raises no alert. The text is escaped because it
    // can quote what the feed sent.
    if (result.isErr()) {
        logLine(QStringLiteral("自动更新检查失败: ") + escapedForLog(result.error().text));
        return;
    }
    if (result.value().isUpdateAvailable)
        notifyUpdateAvailable(result.value());
}

void UpdateChecker::notifyUpdateAvailable(const UpdateInfo& info)
{
    // info is copied into the call, so the caller's may be gone by the time it runs. If the
    // checker is destroyed first, Qt drops the queued call.
    QMetaObject::invokeMethod(this, [this, info] { showUpdateAlert(info); }, Qt::QueuedConnection);
}

// --- alerts ---------------------------------------------------------------------------------

QString UpdateChecker::updateAlertText(const UpdateInfo& info)
{
    QString notes;
    if (info.releaseNotes.isEmpty())
        notes = QStringLiteral("查看更新详情");
    else if (text::graphemeCount(info.releaseNotes) > kNotesLength)
        notes = text::graphemePrefix(info.releaseNotes, kNotesLength) + QStringLiteral("...");
    else
        notes = info.releaseNotes;
    return QStringLiteral("当前版本: ") + info.currentVersion + QStringLiteral("\n最新版本: ") + info.version
        + QStringLiteral("\n\n") + notes;
}

void UpdateChecker::showUpdateAlert(const UpdateInfo& info)
{
    // The action gets the index into the button list, so 0 is the button that does something here
    // and in the alerts below. Any other button only closes the alert.
    pushAlert({QStringLiteral("发现新版本"), updateAlertText(info), QStringLiteral("informational"),
               {QStringLiteral("下载并安装"), QStringLiteral("稍后提醒")}, [this, info](int button) {
                   if (button == 0)
                       downloadUpdate(info);
               }});
}

void UpdateChecker::showDownloadFailedAlert(const QString& message, const QString& downloadURL)
{
    // downloadURL is passed on as the feed gave it, even when downloadUpdate has refused it;
    // openWebAddress does its own check on the press.
    pushAlert({QStringLiteral("下载失败"), message + QStringLiteral("\n\n您可以点击下方按钮手动打开下载链接进行下载。"),
               QStringLiteral("warning"), {QStringLiteral("手动下载"), QStringLiteral("取消")},
               [downloadURL](int button) {
                   if (button == 0)
                       openWebAddress(downloadURL);
               }});
}

void UpdateChecker::confirmInstall(const QString& artefactPath, const UpdateInfo& info)
{
    // Declining leaves the file in the download folder, which goes with the next download or with
    // the checker.
    pushAlert({QStringLiteral("下载完成"),
               QStringLiteral("新版本 ") + info.version + QStringLiteral(" 已下载到临时目录。\n\n是否立即更新并重启 TEGU？"),
               QStringLiteral("informational"), {QStringLiteral("更新并重启"), QStringLiteral("稍后更新")},
               [this, artefactPath, info](int button) {
                   if (button == 0)
                       installUpdate(artefactPath, info);
               }});
}

bool UpdateChecker::openWebAddress(const QString& address)
{
    const QUrl url(address, QUrl::StrictMode);
    const QString scheme = url.scheme().toLower();
    // The address can come from the feed, and the desktop would hand other schemes, such as file,
    // to whatever program is registered for them.
    if (!url.isValid() || url.host().isEmpty() || (scheme != QLatin1String("https") && scheme != QLatin1String("http")))
        return false;
    return QDesktopServices::openUrl(url);
}

void UpdateChecker::showErrorAlert(const QString& message)
{
    pushAlert({QStringLiteral("错误"), message, QStringLiteral("critical"), {QStringLiteral("确定")}, {}});
}

void UpdateChecker::showMessageAlert(const QString& title, const QString& text, const QString& style)
{
    pushAlert({title, text, style, {QStringLiteral("确定")}, {}});
}

void UpdateChecker::pushAlert(Alert alert)
{
    m_alerts.append(std::move(alert));
    // Only the first alert is visible, so one that queues up behind it changes nothing on show. It
    // is announced when the alerts before it are gone.
    if (m_alerts.size() == 1)
        emit alertChanged();
}

void UpdateChecker::setProgress(const QString& text)
{
    // The progress alert goes in front of any waiting one and has no buttons.
    m_alerts.prepend({QStringLiteral("正在更新"), text, QStringLiteral("progress"), {}, {}});
    emit alertChanged();
}

void UpdateChecker::clearProgress()
{
    // pushAlert only appends, so the progress alert stays first until it is cleared here. The
    // style check keeps a call without one from removing an ordinary alert.
    if (!m_alerts.isEmpty() && m_alerts.first().style == QLatin1String("progress")) {
        m_alerts.removeFirst();
        emit alertChanged();
    }
}

// With no alert these give empty values, so bindings can read them at any time.
QString UpdateChecker::alertTitle() const { return m_alerts.isEmpty() ? QString() : m_alerts.first().title; }
QString UpdateChecker::alertText() const { return m_alerts.isEmpty() ? QString() : m_alerts.first().text; }
QString UpdateChecker::alertStyle() const { return m_alerts.isEmpty() ? QString() : m_alerts.first().style; }
QStringList UpdateChecker::alertButtons() const { return m_alerts.isEmpty() ? QStringList() : m_alerts.first().buttons; }

void UpdateChecker::respondToAlert(int index)
{
    // A progress alert has no buttons, so every index is out of range and it cannot be dismissed
    // this way.
    if (m_alerts.isEmpty() || index < 0 || index >= m_alerts.first().buttons.size())
        return;
    // The alert leaves the list before its action runs. The action may push the next alert, which
    // pushAlert announces only when it finds the list empty, and the local copy keeps the running
    // action alive while the list changes.
    const Alert alert = m_alerts.takeFirst();
    emit alertChanged();
    if (alert.action)
        alert.action(index);
}

} // namespace tegu
