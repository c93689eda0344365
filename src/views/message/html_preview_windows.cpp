#include "views/message/html_preview_windows.h"

#include "platform/graphics_choice.h"
#include "platform/log.h"
#include "platform/symbol_image_provider.h"
#include "state/cache_manager.h"
#include "views/message/preview_scheme_handler.h"
#include "web/web_engine_sandbox.h"

#include <QCoreApplication>
#include <QDir>
#include <QGuiApplication>
#include <QScreen>
#include <QFileInfo>
#include <QJSEngine>
#include <QQmlComponent>
#include <QQmlEngine>
#include <QQuickWebEngineProfile>
#include <QQuickWindow>
#include <QtWebEngineQuick/qtwebenginequickglobal.h>

namespace tegu {

namespace {
const QString kTag = QStringLiteral("[HTMLPreview] ");
const QUrl kWindowSource(QStringLiteral("qrc:/qt/qml/Tegu/Views/Message/HTMLPreviewWindow.qml"));

// Sized and placed inside the free area of the screen the user works on (that of the window with
// the keyboard, else the primary one), frame and all: left to the window system, a window of
// 900x700 on a screen of 800 px opened with its bottom off the screen. The frame is taken as
// that of the window the user works in (the window's own is known once it is shown).
void fitOnScreen(QWindow* window)
{
    QWindow* beside = QGuiApplication::focusWindow();
    QScreen* screen = beside && beside->screen() ? beside->screen() : QGuiApplication::primaryScreen();
    if (!screen)
        return;
    const QRect area = screen->availableGeometry();
    const QMargins frame = beside ? beside->frameMargins() : QMargins();
    const QSize room = area.size().shrunkBy(frame);
    const QSize size = window->size().boundedTo(room);
    window->setScreen(screen);
    window->setMinimumSize(window->minimumSize().boundedTo(size));
    window->resize(size);
    const QSize outer = size.grownBy(frame);
    window->setFramePosition(area.topLeft() + QPoint((area.width() - outer.width()) / 2, (area.height() - outer.height()) / 2));
}
} // namespace

HTMLPreviewWindows& HTMLPreviewWindows::shared()
{
    static HTMLPreviewWindows* const instance = new HTMLPreviewWindows(CacheManager::shared());
    return *instance;
}

HTMLPreviewWindows* HTMLPreviewWindows::create(QQmlEngine*, QJSEngine*)
{
    QJSEngine::setObjectOwnership(&shared(), QJSEngine::CppOwnership);
    return &shared();
}

void HTMLPreviewWindows::prepareApplication()
{
    web_engine::prepareSandbox();
    PreviewSchemeHandler::registerScheme();
    if (preferSoftwareSceneGraph()) {
        // Web pages composite in software under the raster renderer. Nothing draws with
        // OpenGL then, and the display connection's GL set-up alone would load the emulated
        // driver and its compiler (about 50 MB resident) for nothing.
        QQuickWindow::setGraphicsApi(QSGRendererInterface::Software);
        if (!qEnvironmentVariableIsSet("QT_XCB_GL_INTEGRATION"))
            qputenv("QT_XCB_GL_INTEGRATION", "none");
        return;
    }
    // Web pages share GL contexts with the window.
    QCoreApplication::setAttribute(Qt::AA_ShareOpenGLContexts);
    QtWebEngineQuick::initialize();
}

void HTMLPreviewWindows::install()
{
    CodePreviewHandler::setRegistered(&shared());
}

HTMLPreviewWindows::HTMLPreviewWindows(CacheManager& cache, QObject* parent) : QObject(parent), m_cache(cache)
{
    m_folderPages.handler = new PreviewSchemeHandler(this);
    m_folderPages.guard = new PreviewRequestGuard(false, this);
    m_webPages.handler = new PreviewSchemeHandler(this);
    m_webPages.guard = new PreviewRequestGuard(true, this);
}

HTMLPreviewWindows::~HTMLPreviewWindows()
{
    if (CodePreviewHandler::registered() == this)
        CodePreviewHandler::setRegistered(nullptr);
    // Windows go before the engine and the profile their views use.
    m_engine.reset();
}

QQuickWebEngineProfile* HTMLPreviewWindows::profile(bool readsFolder)
{
    Kind& k = kind(readsFolder);
    if (!k.profile) {
        // No storage name: off the record, nothing kept on disk.
        k.profile = new QQuickWebEngineProfile(this);
        k.profile->setHttpCacheType(QQuickWebEngineProfile::MemoryHttpCache);
        k.profile->setPersistentCookiesPolicy(QQuickWebEngineProfile::NoPersistentCookies);
        k.profile->installUrlSchemeHandler(PreviewSchemeHandler::kScheme, k.handler);
        k.profile->setUrlRequestInterceptor(k.guard);
    }
    return k.profile;
}

QQmlEngine* HTMLPreviewWindows::engine()
{
    if (!m_engine) {
        m_engine = std::make_unique<QQmlEngine>();
        m_engine->addImportPath(QStringLiteral("qrc:/qt/qml"));
        m_engine->addImageProvider(QStringLiteral("symbols"), new SymbolImageProvider);
    }
    return m_engine.get();
}

QUrl HTMLPreviewWindows::pageFor(const HTMLPreviewModel::Input& input)
{
    if (input.localFilePath) {
        const QString file = *input.localFilePath;
        QString root = QFileInfo(file).absolutePath();
        if (input.sessionId) {
            const std::optional<QString> sessionFolder = m_cache.sessionCacheDirectory(*input.sessionId);
            if (sessionFolder && !PreviewSchemeHandler::pathBelow(*sessionFolder, file).isEmpty())
                root = *sessionFolder;
        }
        QUrl url = m_folderPages.handler->addSite(root);
        const QString relative = PreviewSchemeHandler::pathBelow(root, file);
        url.setPath(QLatin1Char('/') + (relative.isEmpty() ? QFileInfo(file).fileName() : relative));
        return url;
    }
    if (input.content) {
        // A code block's page reaches the web: it reads no folder.
        return m_webPages.handler->addSite(QString(), input.content->toUtf8(),
                                           HTMLPreviewModel::mimeTypeFor(input.contentType));
    }
    return QUrl();
}

QQuickWindow* HTMLPreviewWindows::open(HTMLPreviewModel::Input input, std::function<void()> onClosed)
{
    QQmlComponent component(engine(), kWindowSource);
    // The profile and the page are in place before the bindings first run: a web view
    // cannot take a missing profile.
    QObject* object = component.beginCreate(engine()->rootContext());
    auto* window = qobject_cast<QQuickWindow*>(object);
    if (!window) {
        logLine(kTag + QStringLiteral("预览窗口创建失败: ") + component.errorString());
        if (object)
            component.completeCreate();
        delete object;
        return nullptr;
    }
    auto* model = new HTMLPreviewModel(std::move(input), m_cache, window);
    model->setPageURL(pageFor(model->input()));
    const bool readsFolder = model->input().localFilePath.has_value();
    window->setProperty("profile", QVariant::fromValue(profile(readsFolder)));
    window->setProperty("model", QVariant::fromValue(model));
    component.completeCreate();
    fitOnScreen(window);
    window->show();
    // Closing hides the window; it goes with its page's site.
    connect(window, &QWindow::visibleChanged, this,
            [this, window, model, readsFolder, onClosed = std::move(onClosed)](bool visible) {
        if (visible)
            return;
        window->disconnect(this);
        kind(readsFolder).handler->removeSite(model->pageURL());
        window->deleteLater();
        if (onClosed)
            onClosed();
    });
    window->raise();
    window->requestActivate();
    return window;
}

void HTMLPreviewWindows::presentPreview(const CodePreviewRequest& request, std::function<void()> onClosed)
{
    HTMLPreviewModel::Input input;
    input.content = request.content;
    input.contentType = request.contentType;
    input.sessionId = request.sessionId;
    input.messageId = request.messageId;
    if (!open(std::move(input), onClosed) && onClosed)
        onClosed(); // nothing shown: the code block's button comes back
}

bool HTMLPreviewWindows::openFile(const QString& path, const QString& sessionId)
{
    if (path.isEmpty())
        return false;
    HTMLPreviewModel::Input input;
    input.localFilePath = path;
    const QUuid id(sessionId);
    if (!id.isNull())
        input.sessionId = id;
    return open(std::move(input), [this, path] { emit fileClosed(path); }) != nullptr;
}

} // namespace tegu
