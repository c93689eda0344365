#pragma once
// The HTML/SVG preview window's rules: the size shown in its header, saving the previewed
// text into the session folder (never over an existing file), revealing the saved file,
// and the alerts that follow a save.

#include "markdown/code_preview_handler.h"

#include <QObject>
#include <QString>
#include <QUrl>
#include <QUuid>
#include <QtQml/qqmlregistration.h>
#include <optional>

namespace tegu {

class CacheManager;

class HTMLPreviewModel : public QObject {
    Q_OBJECT
    QML_ELEMENT
    QML_UNCREATABLE("made by the preview windows")
    Q_PROPERTY(bool isSVG READ isSVG CONSTANT)
    Q_PROPERTY(QString sizeText READ sizeText CONSTANT)
    Q_PROPERTY(QUrl pageURL READ pageURL CONSTANT)
    Q_PROPERTY(bool saved READ saved NOTIFY savedChanged)
    Q_PROPERTY(QString savedFilePath READ savedFilePath NOTIFY savedChanged)
    Q_PROPERTY(QString saveButtonSymbol READ saveButtonSymbol NOTIFY savedChanged)
    Q_PROPERTY(QString saveButtonText READ saveButtonText NOTIFY savedChanged)
    Q_PROPERTY(QString saveButtonHelp READ saveButtonHelp NOTIFY savedChanged)
    Q_PROPERTY(bool alertVisible READ alertVisible NOTIFY alertChanged)
    Q_PROPERTY(QString alertTitle READ alertTitle NOTIFY alertChanged)
    Q_PROPERTY(QString alertText READ alertText NOTIFY alertChanged)
    Q_PROPERTY(bool alertOffersFolder READ alertOffersFolder NOTIFY alertChanged)

public:
    struct Input {
        std::optional<QString> content;
        std::optional<QString> localFilePath;
        PreviewContentType contentType = PreviewContentType::HTML;
        std::optional<QUuid> sessionId;
        std::optional<QUuid> messageId;
    };

    HTMLPreviewModel(Input input, CacheManager& cache, QObject* parent = nullptr);

    // "<6 characters of the message id, else the session id>-<characters of content>.<html|svg>";
    // empty without either id.
    static QString fileNameFor(const QString& content, PreviewContentType type, const std::optional<QUuid>& sessionId,
                               const std::optional<QUuid>& messageId);
    // The header's size: the text's UTF-8 bytes, else the file's size, else its name; "0 B"
    // with neither.
    static QString sizeTextFor(const std::optional<QString>& content, const std::optional<QString>& localFilePath);
    // How previewed text is served to the web view.
    static QByteArray mimeTypeFor(PreviewContentType type);

    const Input& input() const { return m_input; }
    bool isSVG() const { return m_input.contentType == PreviewContentType::SVG; }
    QString sizeText() const { return m_sizeText; }
    QUrl pageURL() const { return m_pageURL; }
    void setPageURL(const QUrl& url) { m_pageURL = url; }
    bool saved() const { return !m_savedFilePath.isEmpty(); }
    QString savedFilePath() const { return m_savedFilePath; }
    QString saveButtonSymbol() const;
    QString saveButtonText() const;
    QString saveButtonHelp() const;
    bool alertVisible() const { return m_alert != Alert::None; }
    QString alertTitle() const;
    QString alertText() const { return m_alertText; }
    bool alertOffersFolder() const { return m_alert == Alert::Saved; }

    // The save button: reveals the saved file once there is one, else saves the text.
    Q_INVOKABLE void saveToSessionDirectory();
    // Closes the alert; openFolder is its "打开目录" button.
    Q_INVOKABLE void closeAlert(bool openFolder);

signals:
    void savedChanged();
    void alertChanged();

private:
    enum class Alert { None, Saved, Failed };
    void reveal();
    void showAlert(Alert alert, const QString& text);

    Input m_input;
    CacheManager& m_cache;
    QString m_sizeText;
    QUrl m_pageURL;
    QString m_savedFilePath;
    Alert m_alert = Alert::None;
    QString m_alertText;
};

} // namespace tegu
