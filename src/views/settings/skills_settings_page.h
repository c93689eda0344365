#pragma once
// The skills page: the skill directories as cards (where each lies, its skills with their
// switches, reveal, download, rescan and delete), the add-directory sheet, and the download of
// one "SKILL.md" from an http or https address into a new folder of a directory.

#include "state/tool_records.h"
#include "views/settings/row_list_model.h"

#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QObject>
#include <QPointer>
#include <QUrl>
#include <QUuid>
#include <QtQml/qqmlregistration.h>
#include <optional>


namespace tegu {

class AppState;

// "下载安装技能": one fetch at a time; the file is written whole into a new folder named after
// the skill, or not at all.
class SkillDownloadDialog : public QObject {
    Q_OBJECT
    QML_ELEMENT
    QML_UNCREATABLE("made by the skills page")
    Q_PROPERTY(QString skillUrl READ skillUrl WRITE setSkillUrl NOTIFY changed)
    Q_PROPERTY(bool isDownloading READ isDownloading NOTIFY changed)
    Q_PROPERTY(QString errorMessage READ errorMessage NOTIFY changed)
    Q_PROPERTY(bool canDownload READ canDownload NOTIFY changed)

public:
    // The largest file taken; a larger one is refused while it arrives.
    static constexpr qint64 kMaxBytes = 1024 * 1024;
    // A fetch that has not ended after this long fails.
    static constexpr int kTimeoutMs = 60000;

    SkillDownloadDialog(AppState& state, const QUuid& directoryId, const QString& directoryPath,
                        QObject* parent = nullptr);

    QString skillUrl() const { return m_url; }
    void setSkillUrl(const QString& url);
    bool isDownloading() const { return m_reply != nullptr; }
    QString errorMessage() const { return m_error.value_or(QString()); }
    bool canDownload() const { return !m_url.isEmpty() && !isDownloading() && isValidURL(m_url); }

    // The text as typed (no trimming) parses as a URL whose scheme is exactly http or https.
    static bool isValidURL(const QString& text);
    // The skill's name from the front matter, "unknown" when it has none or an empty one.
    static QString extractSkillName(const QString& content);
    // Whether a name may become a folder name inside the directory: not empty, no path
    // separator, not "." or "..", no leading dot.
    static bool isSafeFolderName(const QString& name);

    // "下载安装".
    Q_INVOKABLE void downloadSkill();
    // Writes the content as "SKILL.md" into a new folder "<name>-<n>" (n from 1 to 100, one
    // whose folder does not exist yet) of the directory; downloadComplete on success, else
    // the error text.
    void saveDownloadedSkill(const QString& name, const QString& content);

signals:
    void changed();
    // The file is written: the page rescans the directory and closes the sheet.
    void downloadComplete();

private:
    void finish(QNetworkReply* reply);
    void fail(const QString& text);
    // The new folder's path inside folder, or the failure's text.
    bool writeInto(const QString& folder, const QString& name, const QString& content, QString* error);

    AppState& m_state;
    QUuid m_directoryId;
    QString m_directoryPath;
    QString m_url;
    std::optional<QString> m_error;
    QNetworkAccessManager m_network;
    QPointer<QNetworkReply> m_reply;
    bool m_tooLarge = false;
};

class SkillsSettingsPage : public QObject {
    Q_OBJECT
    QML_NAMED_ELEMENT(SkillsSettingsModel)
    // Each directory: id, path, label, skillCount, skills (a RowListModel of id, name,
    // description, isEnabled, requestNote).
    Q_PROPERTY(tegu::RowListModel* directories READ directories CONSTANT)
    Q_PROPERTY(tegu::SkillDownloadDialog* download READ download NOTIFY downloadChanged)
    // Why a download whose dialog was closed while it ran did not land ("" when none did):
    // the dialog is gone, so the page says it.
    Q_PROPERTY(QString closedDownloadError READ closedDownloadError NOTIFY downloadChanged)

public:
    // Made by the page, on the settings window's state.
    explicit SkillsSettingsPage(QObject* parent = nullptr);
    explicit SkillsSettingsPage(AppState& state, QObject* parent = nullptr);

    RowListModel* directories() { return &m_directories; }
    // "应用默认 SKills 目录" for a path ending in the caches folder's skills folder, else the path.
    static QString directoryLabel(const QString& path);
    // What a chat request carries of the skill when not all of it: its description cut, or
    // the skill left out; "" when whole.
    static QString requestNote(const Skill& skill);

    // The add sheet's "添加": a folder picked in the panel wins over the typed path.
    Q_INVOKABLE void addDirectory(const QString& path, const QUrl& pickedFolder);
    // Forgets the directory; its folder and files stay on disk.
    Q_INVOKABLE void deleteDirectory(const QString& id);
    Q_INVOKABLE void rescanDirectory(const QString& id);
    Q_INVOKABLE void setSkillEnabled(const QString& skillId, bool on);
    Q_INVOKABLE void revealDirectory(const QString& path);

    SkillDownloadDialog* download() const { return m_download; }
    QString closedDownloadError() const { return m_closedDownloadError; }
    // A fresh download dialog for the directory; its success rescans it and closes the dialog.
    Q_INVOKABLE void openDownload(const QString& directoryId);
    Q_INVOKABLE void closeDownload();

signals:
    void directoriesChanged();
    void downloadChanged();

private:
    void refresh();
    QVariantMap card(const SkillDirectory& directory);

    AppState& m_state;
    QPointer<SkillDownloadDialog> m_download;
    QString m_closedDownloadError;
    RowListModel m_directories;
    NestedRowLists<SkillDirectory> m_skills;
};

} // namespace tegu
