// A code block drawn in the light and the dark appearance (PNGs in the build folder): its
// expand control in the link colour of that appearance, below the code, its symbols and its
// code in the palette's text colour; tables and code with a scrollbar only when wider than their area.

#include "common/quick_items.h"
#include "common/test_main.h"
#include "platform/appearance.h"
#include "platform/symbol_image_provider.h"

#include <QDeadlineTimer>
#include <QPalette>
#include <QQmlContext>
#include <QQmlEngine>
#include <QQuickItem>
#include <QQuickView>
#include <QTemporaryFile>
#include <QtQml/qqmlextensionplugin.h>

Q_IMPORT_QML_PLUGIN(Tegu_MarkdownPlugin)

using tegu::test::colorDistance;
using tegu::test::findItem;
using tegu::test::showQml;
using tegu::test::sceneRect;
using tegu::test::themePalette;

namespace {

// The pixel of `r` that differs most from its top-left corner (the background): the core of
// whatever is drawn there, however small and smoothed.
QColor inkiest(const QImage& img, QRect r)
{
    r = r.intersected(img.rect());
    const QColor background = img.pixelColor(r.topLeft());
    QColor ink = background;
    for (int y = r.top(); y <= r.bottom(); ++y)
        for (int x = r.left(); x <= r.right(); ++x) {
            const QColor c = img.pixelColor(x, y);
            if (colorDistance(c, background) > colorDistance(ink, background))
                ink = c;
        }
    return ink;
}

// Drawn in `color` rather than in `other`: its ink is near `color` and nearer to it than to `other`.
bool inkedIn(const QImage& img, const QRect& r, const QColor& color, const QColor& other)
{
    const QColor ink = inkiest(img, r);
    return colorDistance(ink, color) <= 90 && colorDistance(ink, color) < colorDistance(ink, other);
}

QString describe(const QImage& img, const QRect& r)
{
    return inkiest(img, r).name();
}

// Markdown rendered 400 wide in a view of the given appearance.
struct ShownMarkdown {
    QQuickView view;
    QTemporaryFile qml{QDir::tempPath() + QStringLiteral("/markdown-XXXXXX.qml")};

    bool show(const QString& content, bool dark)
    {
        QGuiApplication::setPalette(themePalette(dark));
        view.engine()->addImportPath(QStringLiteral("qrc:/qt/qml"));
        view.engine()->addImageProvider(QStringLiteral("symbols"), new tegu::SymbolImageProvider);
        view.rootContext()->setContextProperty(QStringLiteral("markdownContent"), content);
        view.setColor(themePalette(dark).color(QPalette::Window));
        view.setResizeMode(QQuickView::SizeViewToRootObject);
        if (!qml.open())
            return false;
        qml.write("import QtQuick\nimport Tegu.Markdown\n"
                  "Item { width: 420; height: 300\n"
                  "    MarkdownView { x: 10; y: 10; width: 400; content: markdownContent }\n"
                  "}\n");
        qml.close();
        view.setSource(QUrl::fromLocalFile(qml.fileName()));
        if (view.status() != QQuickView::Ready)
            return false;
        view.show();
        return QTest::qWaitForWindowExposed(&view);
    }
    QQuickItem* item(const char* name) const { return findItem(view.contentItem(), QString::fromLatin1(name)); }
};

} // namespace

class CodeBlockThemeTest : public QObject {
    Q_OBJECT
private slots:
    void cleanup() { QGuiApplication::setPalette(QPalette()); }

    void controlsFollowTheAppearance_data()
    {
        QTest::addColumn<bool>("dark");
        QTest::addColumn<QColor>("link");
        QTest::addColumn<QColor>("otherLink");
        QTest::newRow("light") << false << QColor(0x00, 0x60, 0xdf) << QColor(0x4d, 0xa3, 0xff);
        QTest::newRow("dark") << true << QColor(0x4d, 0xa3, 0xff) << QColor(0x00, 0x60, 0xdf);
    }
    void controlsFollowTheAppearance()
    {
        QFETCH(bool, dark);
        QFETCH(QColor, link);
        QFETCH(QColor, otherLink);
        QGuiApplication::setPalette(themePalette(dark));
        QCOMPARE(tegu::Appearance::shared().isDark(), dark);
        const QPalette palette = themePalette(dark);

        QQuickView view;
        view.engine()->addImportPath(QStringLiteral("qrc:/qt/qml"));
        view.engine()->addImageProvider(QStringLiteral("symbols"), new tegu::SymbolImageProvider);
        view.rootContext()->setContextProperty(
            QStringLiteral("codeContent"),
            QStringLiteral("```python\nimport sys\n\ndef main():\n    print(sys.argv)\n    return 0\n\nmain()\n```\n"));
        view.setColor(palette.color(QPalette::Window));
        view.setResizeMode(QQuickView::SizeViewToRootObject);
        const QString loaded = showQml(view, "import QtQuick\nimport Tegu.Markdown\n"
                  "Item { width: 420; height: 260\n"
                  "    MarkdownView { x: 10; y: 10; width: 400; content: codeContent }\n"
                  "}\n");
        QVERIFY2(loaded.isEmpty(), qPrintable(loaded));

        QQuickItem* expandText = nullptr;
        QQuickItem* expandSymbol = nullptr;
        QQuickItem* copyButton = nullptr;
        QQuickItem* codeText = nullptr;
        QTRY_VERIFY((expandText = findItem(view.contentItem(), QStringLiteral("expandText")))
                    && (expandSymbol = findItem(view.contentItem(), QStringLiteral("expandSymbol")))
                    && (copyButton = findItem(view.contentItem(), QStringLiteral("copyButton")))
                    && (codeText = findItem(view.contentItem(), QStringLiteral("codeText"))));

        // The symbols load asynchronously: wait until the chevron shows in the link colour.
        QImage img;
        QDeadlineTimer deadline(5000);
        do {
            QTest::qWait(50);
            img = view.grabWindow();
        } while (!inkedIn(img, sceneRect(expandSymbol), link, otherLink) && !deadline.hasExpired());
        QVERIFY(img.save(QStringLiteral(TEGU_BINARY_DIR "/code-block-%1.png").arg(dark ? "dark" : "light")));

        // The expand text and chevron in this appearance's link colour, not in the other's.
        QVERIFY2(inkedIn(img, sceneRect(expandSymbol), link, otherLink), qPrintable(describe(img, sceneRect(expandSymbol))));
        QVERIFY2(inkedIn(img, sceneRect(expandText), link, otherLink), qPrintable(describe(img, sceneRect(expandText))));
        // The copy symbol and the code in the palette's text colour, not in the other appearance's.
        const QColor text = palette.color(QPalette::WindowText);
        const QColor otherText = themePalette(!dark).color(QPalette::WindowText);
        QVERIFY2(inkedIn(img, sceneRect(copyButton), text, otherText), qPrintable(describe(img, sceneRect(copyButton))));
        QVERIFY2(inkedIn(img, sceneRect(codeText), text, otherText), qPrintable(describe(img, sceneRect(codeText))));
    }

    // The fold control of a long block stands below its last shown line, covering no code.
    void foldControlCoversNoCode_data()
    {
        QTest::addColumn<bool>("dark");
        QTest::newRow("light") << false;
        QTest::newRow("dark") << true;
    }
    void foldControlCoversNoCode()
    {
        QFETCH(bool, dark);
        ShownMarkdown shown;
        QVERIFY(shown.show(QStringLiteral("```text\nline 1\nline 2\nline 3\nline 4\nline 5\nline 6\nline 7\nline 8\n"
                                          "line 9\nline 10\nline 11\nline 12\n```\n"),
                           dark));
        QQuickItem* button = nullptr;
        QQuickItem* code = nullptr;
        QQuickItem* label = nullptr;
        QTRY_VERIFY((label = shown.item("expandText")) && (code = shown.item("codeText"))
                    && (button = shown.item("expandButton")));
        QVERIFY(button->isVisible());
        const int foldedHeight = qRound(code->height());
        for (int expanded = 0; expanded < 2; ++expanded) {
            QTest::qWait(100);
            const QRect shownCode = sceneRect(code);
            // the lines end where the text's bottom padding begins
            const int lastLineBottom = shownCode.top() + qRound(code->property("topPadding").toReal()
                                                                + code->property("contentHeight").toReal());
            QVERIFY2(sceneRect(button).top() >= lastLineBottom,
                     qPrintable(QStringLiteral("control at %1, code to %2").arg(sceneRect(button).top()).arg(lastLineBottom)));
            QVERIFY(shown.view.grabWindow().save(QStringLiteral(TEGU_BINARY_DIR "/code-block-fold-%1-%2.png")
                                                     .arg(expanded ? "open" : "folded", dark ? "dark" : "light")));
            // a click on the control folds the code open, and the next one folds it again
            QTest::mouseClick(&shown.view, Qt::LeftButton, {}, sceneRect(button).center());
            if (expanded == 0)
                QTRY_VERIFY(qRound(code->height()) > foldedHeight);
            else
                QTRY_COMPARE(qRound(code->height()), foldedHeight);
        }
    }

    // A table or code that fits its area shows no scrollbar and leaves no room for one; a wide
    // one has it, below its rows.
    void scrollbarOnlyWhenWide_data()
    {
        QTest::addColumn<QString>("content");
        QTest::addColumn<bool>("scrolls");
        QTest::addColumn<bool>("dark");
        const QString narrow = QStringLiteral("| 名称 | 数量 |\n|---|---|\n| 苹果 | 3 |\n| 梨 | 5 |\n");
        const QString wide = QStringLiteral("| a | b | c | d | e | f |\n|---|---|---|---|---|---|\n| 1 | 2 | 3 | 4 | 5 | 6 |\n");
        for (bool dark : {false, true}) {
            QTest::addRow("table fits %s", dark ? "dark" : "light") << narrow << false << dark;
            QTest::addRow("table wide %s", dark ? "dark" : "light") << wide << true << dark;
        }
        QTest::addRow("code fits") << QStringLiteral("```\nshort = 1\n```\n") << false << false;
        QTest::addRow("code wide") << QStringLiteral("```\nwide = \"%1\"\n```\n").arg(QString(80, QLatin1Char('x'))) << true
                                   << false;
    }
    void scrollbarOnlyWhenWide()
    {
        QFETCH(QString, content);
        QFETCH(bool, scrolls);
        QFETCH(bool, dark);
        ShownMarkdown shown;
        QVERIFY(shown.show(content, dark));
        std::function<QQuickItem*(QQuickItem*, const char*)> find = [&](QQuickItem* item, const char* type) -> QQuickItem* {
            if (item->inherits(type))
                return item;
            for (QQuickItem* child : item->childItems())
                if (QQuickItem* found = find(child, type))
                    return found;
            return nullptr;
        };
        QQuickItem* area = nullptr;
        QTRY_VERIFY((area = find(shown.view.contentItem(), "QQuickFlickable")) != nullptr);
        QTRY_VERIFY(area->property("contentWidth").toReal() > 0);
        QTest::qWait(100);
        // the bar is made only for a table that needs one
        QQuickItem* bar = find(shown.view.contentItem(), "QQuickScrollBar");
        QCOMPARE(bar != nullptr && bar->isVisible() && bar->opacity() > 0, scrolls);
        // and only then the area has room for it below the rows
        const qreal rows = area->property("contentHeight").toReal();
        if (scrolls) {
            QCOMPARE(area->height(), rows + bar->height());
            const QRect b = sceneRect(bar);
            const QRect a = sceneRect(area);
            QVERIFY2(b.top() >= a.top() + rows - 1 && b.bottom() <= a.bottom() + 1 && b.width() >= a.width() - 2,
                     qPrintable(QStringLiteral("bar %1,%2 %3 wide; area %4,%5 %6 wide, rows to %7")
                                    .arg(b.top()).arg(b.bottom()).arg(b.width()).arg(a.top()).arg(a.bottom()).arg(a.width())
                                    .arg(a.top() + rows)));
        } else {
            QCOMPARE(area->height(), rows);
        }
        QVERIFY(shown.view.grabWindow().save(QStringLiteral(TEGU_BINARY_DIR "/scroll-%1.png")
                                                 .arg(QString::fromLatin1(QTest::currentDataTag()).replace(QLatin1Char(' '), QLatin1Char('-')))));
    }
};

TEGU_TEST_GUI_MAIN(CodeBlockThemeTest)
#include "test_code_block_theme.moc"
