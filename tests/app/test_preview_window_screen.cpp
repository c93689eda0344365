// The HTML and SVG preview windows opened from a code block of an answer, by a click on its
// preview button in the application's window, on a screen of 1280x800 whose desktop keeps a top
// bar and a dock (its free area is 668 px high): each window opens with its frame inside the
// screen's free area.

#include "common/chat_window.h"
#include "common/isolated_home.h"
#include "common/qt_warnings.h"
#include "common/quick_items.h"
#include "common/records.h"

#include "views/message/html_preview_windows.h"

#include <QApplication>
#include <QGuiApplication>
#include <QQuickItem>
#include <QQuickWindow>
#include <QScreen>
#include <QtQml/qqmlextensionplugin.h>
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <xcb/xcb.h>

Q_IMPORT_QML_PLUGIN(Tegu_AppPlugin)
Q_IMPORT_QML_PLUGIN(Tegu_MarkdownPlugin)

using namespace tegu;
using namespace tegu::test;

namespace {

// the desktop's free area: under a top bar of 32 px, over a dock of 100 px
const QRect kWorkArea(0, 32, 1280, 668);

// Sets the free area on the display's root window, as a desktop's panels have it set: read by
// the application as it starts. The connection is the caller's to close, once the application
// has its own: the display clears its root window's properties when its last client leaves.
// False: no display.
bool setWorkArea(xcb_connection_t* c, const QRect& area)
{
    if (!c || xcb_connection_has_error(c))
        return false;
    const xcb_screen_t* screen = xcb_setup_roots_iterator(xcb_get_setup(c)).data;
    const auto intern = [c](const char* name) {
        xcb_intern_atom_reply_t* reply = xcb_intern_atom_reply(c, xcb_intern_atom(c, 0, quint16(strlen(name)), name), nullptr);
        const xcb_atom_t atom = reply ? reply->atom : xcb_atom_t(XCB_ATOM_NONE);
        free(reply);
        return atom;
    };
    const xcb_atom_t workArea = intern("_NET_WORKAREA");
    const xcb_atom_t supported = intern("_NET_SUPPORTED");
    bool ok = screen != nullptr && workArea != XCB_ATOM_NONE && supported != XCB_ATOM_NONE;
    if (ok) {
        // the area, and that the desktop keeps one (else it is not read)
        const quint32 values[] = {quint32(area.x()), quint32(area.y()), quint32(area.width()), quint32(area.height())};
        xcb_change_property(c, XCB_PROP_MODE_REPLACE, screen->root, workArea, XCB_ATOM_CARDINAL, 32, 4, values);
        xcb_change_property(c, XCB_PROP_MODE_REPLACE, screen->root, supported, XCB_ATOM_ATOM, 32, 1, &workArea);
        ok = xcb_flush(c) > 0;
    }
    return ok;
}

QString idText(const QUuid& id) { return id.toString(QUuid::WithoutBraces).toUpper(); }

} // namespace

class TestPreviewWindowScreen : public QObject {
    Q_OBJECT

private slots:
    void initTestCase() { failOnQtWarnings(); }

    void aPreviewOpensInsideTheScreensFreeArea_data()
    {
        QTest::addColumn<int>("block"); // the answer's code block, from its top
        QTest::newRow("HTML") << 0;
        QTest::newRow("SVG") << 1;
    }
    void aPreviewOpensInsideTheScreensFreeArea()
    {
        QFETCH(int, block);
        QScreen* screen = QGuiApplication::primaryScreen();
        QVERIFY(screen);
        // the display this test is registered with, and the desktop's panels
        QCOMPARE(screen->geometry(), QRect(0, 0, 1280, 800));
        QCOMPARE(screen->availableGeometry(), kWorkArea);
        HTMLPreviewWindows::install();
        const ChatSession chat = session(
            QStringLiteral("preview"),
            {message(Message::MessageRole::user, QStringLiteral("a page and a drawing")),
             message(Message::MessageRole::assistant,
                     QStringLiteral("A page:\n\n```html\n<!DOCTYPE html><title>页</title><p>你好</p>\n```\n\n"
                                    "A drawing:\n\n```svg\n<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"40\" "
                                    "height=\"40\"><circle cx=\"20\" cy=\"20\" r=\"18\" fill=\"teal\"/></svg>\n```\n"))});
        ChatWindowOnState w;
        w.open(model(QStringLiteral("m")), chat);
        QVERIFY(w.ready);
        QQuickWindow* main = w.app->mainWindow();
        QVERIFY(main->frameGeometry().intersects(screen->availableGeometry()));
        // the block's preview button
        QQuickItem* row = findInWindow(main, QStringLiteral("messageRow_") + idText(chat.messages.last().id));
        QVERIFY(row);
        QList<QQuickItem*> buttons;
        QTRY_COMPARE_WITH_TIMEOUT((buttons = shownItems(row, QStringLiteral("previewButton"))).size(), 2, 10000);
        std::sort(buttons.begin(), buttons.end(), [](QQuickItem* a, QQuickItem* b) { return sceneRect(a).top() < sceneRect(b).top(); });
        QQuickItem* button = buttons.at(block);
        QVERIFY(sceneRect(main->contentItem()).contains(sceneRect(button)));
        const QWindowList before = QGuiApplication::topLevelWindows();
        QTest::mouseMove(main, sceneRect(button).center());
        QTest::mouseClick(main, Qt::LeftButton, {}, sceneRect(button).center());
        QQuickWindow* preview = nullptr;
        QTRY_VERIFY_WITH_TIMEOUT([&] {
            for (QWindow* window : QGuiApplication::topLevelWindows())
                if (auto* quick = qobject_cast<QQuickWindow*>(window); quick && !before.contains(window) && quick->isVisible())
                    return (preview = quick) != nullptr;
            return false;
        }(), 20000);
        QVERIFY(QTest::qWaitForWindowExposed(preview));
        QTest::qWait(200);
        const QRect frame = preview->frameGeometry();
        QVERIFY2(screen->availableGeometry().contains(frame),
                 qPrintable(QStringLiteral("the preview's frame %1,%2 %3x%4 is not inside the free area %5,%6 %7x%8")
                                .arg(frame.x()).arg(frame.y()).arg(frame.width()).arg(frame.height())
                                .arg(kWorkArea.x()).arg(kWorkArea.y()).arg(kWorkArea.width()).arg(kWorkArea.height())));
        // as large as the free area lets it be, up to its own size
        QCOMPARE(preview->width(), 900);
        QCOMPARE(preview->height(), qMin(700, kWorkArea.height()));
        preview->close();
        QTRY_VERIFY(!preview->isVisible());
    }
};

int main(int argc, char** argv)
{
    tegu::test::IsolatedHome isolatedHome;
    xcb_connection_t* desktop = xcb_connect(nullptr, nullptr);
    if (!setWorkArea(desktop, kWorkArea)) {
        std::fprintf(stderr, "no display to set the free area on\n");
        return 1;
    }
    // as the application starts
    HTMLPreviewWindows::prepareApplication();
    QApplication app(argc, argv);
    app.setAttribute(Qt::AA_Use96Dpi, true);
    TestPreviewWindowScreen tc;
    QTEST_SET_MAIN_SOURCE_PATH
    const int status = QTest::qExec(&tc, argc, argv);
    xcb_disconnect(desktop);
    return status;
}
#include "test_preview_window_screen.moc"
