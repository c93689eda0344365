#pragma once
// The session files panel: the files of the session's working directory and its cached
// images, each opened by kind (an image in a preview window, an HTML page in the preview
// dialog, anything else as text in the viewer).

#include <QObject>
#include <QString>
#include <QStringList>
#include <QVariantList>
#include <QtQml/qqmlregistration.h>
#include <functional>
#include <optional>

namespace tegu {

class AppState;

class SessionFilesPanel : public QObject {
    Q_OBJECT
    QML_ELEMENT
    QML_UNCREATABLE("part of the chat screen")
    // [{path, name, symbol}] in the screen's order
    Q_PROPERTY(QVariantList rows READ rows NOTIFY rowsChanged)
    Q_PROPERTY(QString countText READ countText NOTIFY rowsChanged)

public:
    enum class Kind { image, html, text };

    // files: the screen's list of the session's files (paths).
    SessionFilesPanel(AppState& state, std::function<QStringList()> files, QObject* parent = nullptr);

    static Kind kindOf(const QString& path);
    // "photo" for images, "doc" for everything else.
    static QString symbolFor(const QString& path);
    // The path below the directory without its leading "/"; absent when it is not below it.
    static std::optional<QString> relativePath(const QString& file, const QString& directory);
    // What a row shows: the path relative to the session's directory, else the file's name.
    static QString displayName(const QString& file, const std::optional<QString>& directory);

    // A text file as the viewer shows it.
    struct TextFile {
        QString name;
        QString sizeText;
        QString content;
        bool operator==(const TextFile&) const = default;
    };
    // Reads the whole file as UTF-8, else UTF-16, else Latin 1; an unreadable file shows a notice.
    static TextFile readTextFile(const QString& path);

    QVariantList rows() const;
    QString countText() const;
    // The screen's file list changed.
    void refresh() { emit rowsChanged(); }

    // A row clicked: one of the three signals follows (an image after it was decoded off
    // the main thread; an image that does not decode opens nothing).
    Q_INVOKABLE void openFile(const QString& path);

signals:
    void rowsChanged();
    void imageOpened(const QString& path);
    void htmlOpened(const QString& path);
    void textOpened(const QString& path, const QString& name, const QString& sizeText, const QString& content);

private:
    AppState& m_state;
    std::function<QStringList()> m_files;
};

} // namespace tegu
