/*
 * Shows the skill directories with their skills as cards, and fetches a single skill file from a
 * web address into one of those directories. The page rebuilds its rows when AppState reports a
 * change, and its edits go to AppState under the save policy's `now` timing. A download has an
 * object of its own that runs from the fetch through the checks on size and encoding to a newly
 * numbered folder, and then signals completion, on which the page scans the directory again. That
 * object can outlive its sheet: closed during a fetch, it carries on and is deleted once the fetch
 * has ended.
 */
#include "views/settings/skills_settings_page.h"

#include "platform/file_manager.h"
#include "platform/log.h"
#include "state/app_state.h"
#include "state/json_codec.h"
#include "state/save_policy.h"
#include "state/skill_manager.h"
#include "tools/skills/skill_operations.h"
#include "views/settings/settings_view_model.h"
#include "platform/text.h"

#include <QDir>
#include <QFileInfo>
#include <QNetworkReply>
#include <QRandomGenerator>
#include <QSaveFile>
#include <QStringDecoder>

namespace tegu {

namespace {
const QString kTag = QStringLiteral("[SkillDownload] ");
// Matched against the end of a path, so what comes before it does not matter.
const QString kDefaultFolderEnding = QStringLiteral("/com.tegu/skills");
} // namespace

// --- the download -----------------------------------------------------------------------------

SkillDownloadDialog::SkillDownloadDialog(AppState& state, const QUuid& directoryId, const QString& directoryPath,
                                         QObject* parent)
    : QObject(parent), m_state(state), m_directoryId(directoryId), m_directoryPath(directoryPath)
{
}

void SkillDownloadDialog::setSkillUrl(const QString& url)
{
    m_url = url;
    emit changed();
}

bool SkillDownloadDialog::isValidURL(const QString& text)
{
    const QUrl url(text, QUrl::StrictMode);
    if (!url.isValid() || text.contains(QLatin1Char(' ')))
        return false;
    // The scheme as typed: the parser would lower-case it.
    const QString scheme = text.left(text.indexOf(QLatin1Char(':')));
    // The comparison respects letter case, so a scheme typed as HTTPS is refused although QUrl
    // itself would accept it.
    return scheme == QLatin1String("http") || scheme == QLatin1String("https");
}

// The fallback is an acceptable folder name, so a file without a name in its front matter is still
// saved, for example as unknown-37.
QString SkillDownloadDialog::extractSkillName(const QString& content)
{
    const std::optional<QString> name = parseSkillFrontMatter(content).name;
    return name && !name->isEmpty() ? *name : QStringLiteral("unknown");
}

// The name becomes one component of a path. A separator would put the folder somewhere else, a
// leading dot covers "." and ".." as well as hidden folders, and a null character cannot be part
// of a file name.
bool SkillDownloadDialog::isSafeFolderName(const QString& name)
{
    return !name.isEmpty() && !name.startsWith(QLatin1Char('.')) && !name.contains(QLatin1Char('/'))
           && !name.contains(QLatin1Char('\\')) && !name.contains(QChar(0));
}

void SkillDownloadDialog::fail(const QString& text)
{
    m_error = text;
    emit changed();
}

void SkillDownloadDialog::downloadSkill()
{
    if (!canDownload())
        return;
    // Clears what an earlier attempt left, so that finish() judges this one alone.
    m_error.reset();
    m_tooLarge = false;
    QNetworkRequest request{QUrl(m_url)};
    // Qt aborts the transfer when no bytes move for this long, so a silent server also ends in
    // finished(), with an error.
    request.setTransferTimeout(kTimeoutMs);
    QNetworkReply* reply = m_network.get(request);
    m_reply = reply;
    // Refused while it arrives once it is larger than the cap.
    connect(reply, &QNetworkReply::readyRead, this, [this, reply] {
        // Nothing is read before the end, so the bytes available are all that have arrived so far.
        // A body of exactly kMaxBytes still passes.
        if (reply->bytesAvailable() > kMaxBytes) {
            // Set before abort(), which itself emits finished(): finish() must already find the
            // flag.
            m_tooLarge = true;
            reply->abort();
        }
    });
    connect(reply, &QNetworkReply::finished, this, [this, reply] { finish(reply); });
    emit changed();
}

void SkillDownloadDialog::finish(QNetworkReply* reply)
{
    reply->deleteLater();
    m_reply = nullptr;
    // No error is set yet at this point; a failure signals a second time through fail(). Someone
    // who asks for the dialog's deletion on this first signal still hears the second, because
    // deleteLater() waits for the event loop.
    emit changed();
    // Tested before the reply's own error, because the abort leaves one too and would hide the
    // real reason.
    if (m_tooLarge) {
        fail(QStringLiteral("下载失败: 文件超过 1 MB"));
        return;
    }
    if (reply->error() != QNetworkReply::NoError) {
        // An error status is a failure too: its page is no skill.
        fail(QStringLiteral("下载失败: ") + text::networkErrorText(reply->error(), reply->errorString()));
        return;
    }
    const QByteArray body = reply->readAll();
    // Stateless treats the body as complete, so a character cut off at its end is an error and not
    // a wait for more bytes.
    QStringDecoder decoder(QStringDecoder::Utf8, QStringDecoder::Flag::Stateless);
    // The decoding happens when the result is turned into a QString. With `auto` here, hasError()
    // would be asked before anything had been decoded.
    const QString content = decoder.decode(body);
    if (decoder.hasError()) {
        fail(QStringLiteral("下载内容无效"));
        return;
    }
    saveDownloadedSkill(extractSkillName(content), content);
}

bool SkillDownloadDialog::writeInto(const QString& folder, const QString& name, const QString& content,
                                    QString* error)
{
    // A folder of a number not taken yet: an existing skill is never overwritten.
    QList<int> free;
    // Example: if notes-1 and notes-2 exist, the list holds 3 to 100, which is 98 numbers. The
    // draw below gives an index from 0 to 97, and index 0 stands for notes-3.
    for (int n = 1; n <= 100; ++n)
        if (!QFileInfo::exists(folder + QLatin1Char('/') + name + QLatin1Char('-') + QString::number(n)))
            free.append(n);
    if (free.isEmpty()) {
        *error = QStringLiteral("技能文件夹 ") + name + QStringLiteral("-1 到 -100 都已存在");
        return false;
    }
    const int n = free.at(QRandomGenerator::system()->bounded(int(free.size())));
    const QString skillFolder = folder + QLatin1Char('/') + name + QLatin1Char('-') + QString::number(n);
    QDir parent(folder);
    // The directory itself must exist and is not created. mkdir() fails on a folder that is
    // already there, so one that appeared since the check above is not reused.
    if (!parent.exists() || !parent.mkdir(QFileInfo(skillFolder).fileName())) {
        *error = QStringLiteral("无法创建文件夹 ") + skillFolder;
        return false;
    }
    // QSaveFile writes to a temporary file and puts it in place on commit(), so a SKILL.md that
    // was only partly written never appears under that name.
    QSaveFile file(skillFolder + QStringLiteral("/SKILL.md"));
    if (!file.open(QIODevice::WriteOnly) || file.write(content.toUtf8()) < 0 || !file.commit()) {
        *error = file.errorString();
        return false;
    }
    return true;
}

void SkillDownloadDialog::saveDownloadedSkill(const QString& name, const QString& content)
{
    if (!isSafeFolderName(name) || name == QLatin1String("..")) {
        logLine(kTag + QStringLiteral("Refused skill name: ") + escapedForLog(name));
        fail(QStringLiteral("保存失败: 技能名称无效: ") + name);
        return;
    }
    QString error;
    bool written = false;
    // The outcome is left in `written` and `error`, because the return value of
    // resolveSkillDirectoryAccess() only decides whether to fall back on the plain path.
    auto write = [&](const QString& folder) { written = writeInto(folder, name, content, &error); };
    // The folder reached as the directory is reached: the default one directly, another one
    // through its bookmark when it has one.
    const bool isDefault = m_directoryPath.endsWith(kDefaultFolderEnding);
    if (isDefault || m_directoryId.isNull() || !m_state.resolveSkillDirectoryAccess(m_directoryId, write))
        write(m_directoryPath);
    if (!written) {
        fail(QStringLiteral("保存失败: ") + error);
        return;
    }
    // Emitted only once the file is in place, since the page answers by scanning the directory.
    emit downloadComplete();
}

// --- the page -------------------------------------------------------------------------------

namespace {
void fillSkills(RowListModel& rows, const SkillDirectory& directory)
{
    rows.setRecords(directory.skills, [](const Skill& s) {
        return QVariantMap{{QStringLiteral("id"), json::uuidText(s.id)},
                           {QStringLiteral("name"), s.name},
                           {QStringLiteral("description"), s.description},
                           {QStringLiteral("isEnabled"), s.isEnabled},
                           {QStringLiteral("requestNote"), SkillsSettingsPage::requestNote(s)}};
    });
}
} // namespace

// An empty text means there is nothing to tell. The numbers come from the same constants the
// skills code declares, so the notes follow when a limit changes. The return after the switch
// covers values outside the enumeration.
QString SkillsSettingsPage::requestNote(const Skill& skill)
{
    switch (skills::requestForm(skill)) {
    case skills::RequestForm::Whole:
        return {};
    case skills::RequestForm::DescriptionCut:
        return QStringLiteral("描述过长，对话请求中只带前 %1 个字符").arg(skills::kMaxRequestDescriptionChars);
    case skills::RequestForm::LeftOut:
        return QStringLiteral("名称超过 %1 个字符，未列入对话请求").arg(skills::kMaxRequestNameChars);
    }
    return {};
}

SkillsSettingsPage::SkillsSettingsPage(QObject* parent)
    : SkillsSettingsPage(SettingsViewModel::appState(), parent)
{
}

SkillsSettingsPage::SkillsSettingsPage(AppState& state, QObject* parent)
    : QObject(parent), m_state(state), m_skills(this, fillSkills)
{
    connect(&m_state, &AppState::skillDirectoriesChanged, this, [this] {
        refresh();
        emit directoriesChanged();
    });
    refresh();
}

// Only the label is replaced; the card carries the real path beside it.
QString SkillsSettingsPage::directoryLabel(const QString& path)
{
    return path.endsWith(kDefaultFolderEnding) ? QStringLiteral("应用默认 SKills 目录") : path;
}

void SkillsSettingsPage::refresh()
{
    // Goes first, because card() asks m_skills for the rows of each directory and those must
    // already match the new list.
    m_skills.follow(m_state.skillDirectories());
    m_directories.setRecords(m_state.skillDirectories(), [this](const SkillDirectory& d) { return card(d); });
}

QVariantMap SkillsSettingsPage::card(const SkillDirectory& d)
{
    return QVariantMap{{QStringLiteral("id"), json::uuidText(d.id)},
                       {QStringLiteral("path"), d.path},
                       {QStringLiteral("label"), directoryLabel(d.path)},
                       {QStringLiteral("skillCount"), int(d.skills.size())},
                       {QStringLiteral("skills"), QVariant::fromValue<QObject*>(m_skills.of(d))}};
}

void SkillsSettingsPage::addDirectory(const QString& path, const QUrl& pickedFolder)
{
    m_state.savePolicy().apply(SavePolicy::Timing::now, [&] {
        // A picked folder wins over a typed path. With neither, nothing is added.
        if (pickedFolder.isValid() && !pickedFolder.isEmpty())
            skills::addSkillDirectoryFromURL(m_state, pickedFolder);
        else if (!path.isEmpty())
            m_state.addSkillDirectory(path);
    });
}

void SkillsSettingsPage::deleteDirectory(const QString& id)
{
    const QUuid uuid(id);
    QList<SkillDirectory> list = m_state.skillDirectories();
    // Only the entry in the list goes; nothing here touches the folder on disk. An unknown id
    // removes nothing.
    list.removeIf([&](const SkillDirectory& d) { return d.id == uuid; });
    m_state.savePolicy().apply(SavePolicy::Timing::now, [&] { m_state.setSkillDirectories(std::move(list)); });
}

void SkillsSettingsPage::rescanDirectory(const QString& id)
{
    m_state.savePolicy().apply(SavePolicy::Timing::now, [&] { m_state.refreshSkillDirectory(QUuid(id)); });
}

void SkillsSettingsPage::setSkillEnabled(const QString& skillId, bool on)
{
    m_state.savePolicy().apply(SavePolicy::Timing::now, [&] { skills::setSkillEnabled(m_state, QUuid(skillId), on); });
}

void SkillsSettingsPage::revealDirectory(const QString& path) { revealInFileManager(path); }

// The earlier download is closed and its message cleared before the directory is looked up, so
// this happens even when the id is unknown or its path is empty and no new dialog opens.
void SkillsSettingsPage::openDownload(const QString& directoryId)
{
    closeDownload();
    m_closedDownloadError.clear();
    const QUuid id(directoryId);
    QString path;
    for (const SkillDirectory& d : m_state.skillDirectories())
        if (d.id == id) {
            path = d.path;
            break;
        }
    if (path.isEmpty())
        return;
    auto* dialog = new SkillDownloadDialog(m_state, id, path, this);
    // The directory is scanned whether or not the sheet is still open. The comparison keeps a late
    // success of a closed dialog from closing a newer one; the old one then only needs deleting.
    connect(dialog, &SkillDownloadDialog::downloadComplete, this, [this, dialog, directoryId] {
        rescanDirectory(directoryId);
        if (m_download == dialog)
            closeDownload();
        else
            dialog->deleteLater();
    });
    m_download = dialog;
    emit downloadChanged();
}

// The slot is emptied and announced before the object is deleted, so that QML lets go of it first.
// With a fetch under way, the deletion is left to a listener that has the dialog as its context
// and so ends with it.
void SkillsSettingsPage::closeDownload()
{
    SkillDownloadDialog* dialog = m_download;
    if (!dialog)
        return;
    m_download = nullptr;
    emit downloadChanged();
    // A fetch under way goes on: its success still lands in the directory, and its failure
    // (a download or a save that did not work) is said on the page.
    if (dialog->isDownloading())
        connect(dialog, &SkillDownloadDialog::changed, dialog, [this, dialog] {
            // changed() is also emitted when the address is edited; only the end of the fetch
            // counts here.
            if (dialog->isDownloading())
                return;
            if (!dialog->errorMessage().isEmpty()) {
                // The sheet that showed the address is gone, so the message names it to tell which
                // download failed.
                m_closedDownloadError = dialog->errorMessage() + QStringLiteral("（") + dialog->skillUrl()
                                        + QStringLiteral("）");
                emit downloadChanged();
            }
            // A failure passes here twice, once before the error is set and once after; asking for
            // the deletion again does no harm.
            dialog->deleteLater();
        });
    else
        dialog->deleteLater();
}

} // namespace tegu
