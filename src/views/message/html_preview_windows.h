#pragma once
// Opens HTML/SVG preview windows: for a code block's text (the Markdown code block's
// preview entry) and for a session's HTML files (the chat screen's files panel). Every
// window loads through the preview scheme, in one of two off-the-record profiles, so that a
// page may read files or reach remote addresses, never both: a code block's page reaches
// the web and reads no folder; a session file's page reads its folder and reaches nothing
// remote.

#include "markdown/code_preview_handler.h"
#include "views/message/html_preview_model.h"

#include <QObject>
#include <QPointer>
#include <QString>
#include <QtQml/qqmlregistration.h>
#include <functional>
#include <memory>

class QJSEngine;
class QQmlEngine;
class QQuickWebEngineProfile;
class QQuickWindow;

namespace tegu {

class CacheManager;
class PreviewRequestGuard;
class PreviewSchemeHandler;

class HTMLPreviewWindows : public QObject, public CodePreviewHandler {
    Q_OBJECT
    QML_ELEMENT
    QML_SINGLETON

public:
    static HTMLPreviewWindows& shared();
    static HTMLPreviewWindows* create(QQmlEngine*, QJSEngine*);

    // Runs before the application object exists: declares the preview scheme, chooses the
    // raster renderer where there is no GPU, and else sets up the web engine's shared GL
    // contexts for QML web views.
    static void prepareApplication();
    // Makes the windows the code blocks' preview.
    static void install();

    explicit HTMLPreviewWindows(CacheManager& cache, QObject* parent = nullptr);
    ~HTMLPreviewWindows() override;

    // Opens and shows a window; onClosed runs once when it closes. Null when the window
    // could not be made.
    QQuickWindow* open(HTMLPreviewModel::Input input, std::function<void()> onClosed = {});
    void presentPreview(const CodePreviewRequest& request, std::function<void()> onClosed) override;

    // An HTML file of a session (sessionId as text, may be empty). Its page may read the
    // session folder when the file lies in it, else only the file's own folder.
    Q_INVOKABLE bool openFile(const QString& path, const QString& sessionId = QString());

    // Created on first use: for pages that read a folder, or for pages that reach the web.
    QQuickWebEngineProfile* profile(bool readsFolder);

signals:
    // A window that openFile opened was closed.
    void fileClosed(const QString& path);

private:
    QQmlEngine* engine();
    QUrl pageFor(const HTMLPreviewModel::Input& input);

    struct Kind {
        PreviewSchemeHandler* handler = nullptr;
        PreviewRequestGuard* guard = nullptr;
        QQuickWebEngineProfile* profile = nullptr;
    };
    Kind& kind(bool readsFolder) { return readsFolder ? m_folderPages : m_webPages; }

    CacheManager& m_cache;
    Kind m_folderPages;
    Kind m_webPages;
    std::unique_ptr<QQmlEngine> m_engine;
};

} // namespace tegu
