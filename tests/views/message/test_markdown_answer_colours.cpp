// An answer holding every Markdown element, drawn in its message bubble in the light and the
// dark appearance at the window's two sizes (PNGs in the build folder): the text of each
// element stands out from what it is drawn on, and what it is drawn on is of the appearance,
// whatever the desktop's palette, also for an answer drawn before a switch of appearance
// and for one streamed in.

#include "common/quick_items.h"
#include "common/test_main.h"
#include "message_test_support.h"
#include "platform/appearance.h"
#include "platform/symbol_image_provider.h"

#include <QDeadlineTimer>
#include <QHash>
#include <QImage>
#include <QPalette>
#include <QQmlEngine>
#include <QQuickView>
#include <cmath>

using namespace tegu;
using Role = Message::MessageRole;
using tegu::test::findItem;
using tegu::test::luminance;
using tegu::test::read;
using tegu::test::Reading;
using tegu::test::RowModelsReading;
using tegu::test::sceneRect;
using tegu::test::showQml;
using tegu::test::themePalette;

namespace {

const QString kAnswer = QStringLiteral(
    "# 一级标题\n## 对比表格\n### 三级标题\n#### 四级标题\n##### 五级标题\n###### 六级标题\n\n"
    "普通文字，**粗体**，[链接](https://example.com) 和 `inline code`。\n\n"
    "- 第一项\n- 第二项\n\n1. 编号一\n2. 编号二\n\n"
    "> 引用的一段话\n\n"
    "```python\nprint(\"hello\")\n```\n\n"
    "| 名称 | 数量 |\n|---|---|\n| 苹果 | 3 |\n| 梨 | 5 |\n\n"
    "---\n\n结尾段落\n");

// How an element's text is found: a text item showing exactly that text, a run inside a
// styled text, or an item by name.
enum class Find { Text, Run, Named };
struct Element {
    const char* name;
    Find find;
    QString what;
};
const QList<Element> kElements = {
    {"heading 1", Find::Text, QStringLiteral("一级标题")},
    {"heading 2", Find::Text, QStringLiteral("对比表格")},
    {"heading 3", Find::Text, QStringLiteral("三级标题")},
    {"heading 4", Find::Text, QStringLiteral("四级标题")},
    {"heading 5", Find::Text, QStringLiteral("五级标题")},
    {"heading 6", Find::Text, QStringLiteral("六级标题")},
    {"paragraph", Find::Run, QStringLiteral("普通文字")},
    {"bold", Find::Run, QStringLiteral("粗体")},
    {"link", Find::Run, QStringLiteral("链接")},
    {"inline code", Find::Run, QStringLiteral("inline code")},
    {"bulleted item", Find::Run, QStringLiteral("第一项")},
    {"numbered item", Find::Run, QStringLiteral("编号一")},
    {"quote", Find::Named, QStringLiteral("quoteText")},
    {"code language", Find::Text, QStringLiteral("python")},
    {"code", Find::Named, QStringLiteral("codeText")},
    {"table header cell", Find::Text, QStringLiteral("名称")},
    {"table row cell", Find::Text, QStringLiteral("苹果")},
    {"table last row cell", Find::Text, QStringLiteral("梨")},
    {"paragraph after the rule", Find::Run, QStringLiteral("结尾段落")},
};

QList<QQuickItem*> visibleItems(QQuickItem* root)
{
    QList<QQuickItem*> out;
    QList<QQuickItem*> todo{root};
    while (!todo.isEmpty()) {
        QQuickItem* item = todo.takeFirst();
        if (!item->isVisible())
            continue;
        out << item;
        todo << item->childItems();
    }
    return out;
}

// The item and the part of it (in its own coordinates) that shows the element; no item when
// it is not drawn.
std::pair<QQuickItem*, QRectF> locate(QQuickItem* root, const Element& e)
{
    for (QQuickItem* item : visibleItems(root)) {
        switch (e.find) {
        case Find::Named:
            if (item->objectName() == e.what)
                return {item, QRectF(0, 0, item->width(), item->height())};
            break;
        case Find::Text:
            if ((item->inherits("QQuickText") || item->inherits("QQuickTextEdit"))
                && item->property("text").toString() == e.what)
                return {item, QRectF(0, 0, item->width(), item->height())};
            break;
        case Find::Run: {
            if (item->objectName() != QStringLiteral("markdownText"))
                break;
            QString text;
            QMetaObject::invokeMethod(item, "getText", Q_RETURN_ARG(QString, text), Q_ARG(int, 0),
                                      Q_ARG(int, item->property("length").toInt()));
            const qsizetype at = text.indexOf(e.what);
            if (at < 0)
                break;
            QRectF run;
            for (qsizetype pos = at; pos <= at + e.what.size(); ++pos) {
                QRectF cursor;
                QMetaObject::invokeMethod(item, "positionToRectangle", Q_RETURN_ARG(QRectF, cursor), Q_ARG(int, int(pos)));
                run = run.isNull() ? cursor : run.united(cursor);
            }
            return {item, run};
        }
        }
    }
    return {nullptr, {}};
}

// The answer's row in a scrolling column filling a window of the given size, as the chat
// shows it, drawn first in the appearance `dark`.
struct AnswerWindow {
    test::MessageFixture fixture;
    RowModelsReading reading{fixture.state.get()};
    QQuickView view;
    QString errors;
    QObject* messages = nullptr;
    QQuickItem* scroller = nullptr;

    AnswerWindow(const Message& answer, QSize size, bool dark) : fixture({answer})
    {
        choose(dark);
        view.engine()->addImportPath(QStringLiteral("qrc:/qt/qml"));
        view.engine()->addImageProvider(QStringLiteral("symbols"), new SymbolImageProvider);
        view.setResizeMode(QQuickView::SizeRootObjectToView);
        view.resize(size);
        errors = showQml(view, "import QtQuick\nimport Tegu.Views.Common\nimport Tegu.Views.Message\n"
                               "Item { anchors.fill: parent\n"
                               "  property alias messages: messages\n"
                               "  MessageListModel { id: messages }\n"
                               "  Flickable { objectName: 'scroller'; anchors.fill: parent; anchors.margins: 20\n"
                               "    contentHeight: rows.height; clip: true\n"
                               "    Column { id: rows; width: parent.width\n"
                               "      Repeater { model: messages\n"
                               "        delegate: MessageRow { width: rows.width; message: model.message;\n"
                               "          streamingContent: model.streamingContent } } } } }\n");
        if (!errors.isEmpty())
            return;
        messages = qvariant_cast<QObject*>(view.rootObject()->property("messages"));
        scroller = findItem(view.contentItem(), QStringLiteral("scroller"));
    }

    // The app's choice of appearance, as its settings make it: the shared appearance the
    // views draw by and the state the bubbles are coloured by; the window is black or white.
    void choose(bool dark)
    {
        Appearance::shared().setPreferredDark(dark);
        fixture.state->setTheme(dark ? AppState::Theme::dark : AppState::Theme::light);
        view.setColor(dark ? Qt::black : Qt::white);
    }

    // What is wrong with the drawn answer: elements missing, unreadable, or on a background of
    // the other appearance. Each element is scrolled into view to be read; the grabs are
    // saved under `tag` when asked.
    QStringList faults(bool dark, const QString& tag = QString())
    {
        QStringList out;
        QHash<int, QImage> grabs; // by scroll position
        const qreal room = scroller->height();
        for (const Element& e : kElements) {
            auto [item, part] = locate(scroller, e);
            if (!item) {
                out << QStringLiteral("%1 not drawn").arg(QLatin1String(e.name));
                continue;
            }
            QRect r = item->mapRectToScene(part).toAlignedRect();
            const qreal top = scroller->mapToScene(QPointF(0, 0)).y();
            if (r.top() < top || r.bottom() > top + room) {
                const qreal most = qMax<qreal>(0, scroller->property("contentHeight").toReal() - room);
                const qreal y = scroller->property("contentY").toReal() + r.top() - top - 10;
                scroller->setProperty("contentY", qBound<qreal>(0, y, most));
                r = item->mapRectToScene(part).toAlignedRect();
            }
            const int at = qRound(scroller->property("contentY").toReal());
            if (!grabs.contains(at))
                grabs.insert(at, view.grabWindow());
            const Reading seen = read(grabs.value(at), r);
            const QString how = QStringLiteral("%1: %2 on %3 (%4:1)")
                                    .arg(QLatin1String(e.name), seen.ink.name(), seen.background.name())
                                    .arg(seen.ratio, 0, 'f', 2);
            if (seen.ratio < 4.5)
                out << how + QStringLiteral(" unreadable");
            // dark is below the luminance of (60,60,60); light above that of (200,200,200)
            const double bg = luminance(seen.background);
            if (dark ? bg > 0.045 : bg < 0.58)
                out << how + (dark ? QStringLiteral(" on a light background") : QStringLiteral(" on a dark background"));
        }
        scroller->setProperty("contentY", 0);
        if (!tag.isEmpty())
            for (auto it = grabs.cbegin(); it != grabs.cend(); ++it)
                it.value().save(QStringLiteral(TEGU_BINARY_DIR "/markdown-answer-%1-%2.png").arg(tag).arg(it.key()));
        return out;
    }

    // Waits for the answer to be drawn right (the renderer redraws a frame or two after a
    // change); what is still wrong after a while.
    QStringList settledFaults(bool dark, const QString& tag)
    {
        QStringList found;
        QDeadlineTimer deadline(3000);
        do {
            QTest::qWait(50);
            found = faults(dark);
        } while (!found.isEmpty() && !deadline.hasExpired());
        faults(dark, tag); // the pictures of what was checked last
        return found;
    }
};

QString fileTag()
{
    return QString::fromLatin1(QTest::currentDataTag()).replace(QLatin1Char(' '), QLatin1Char('-')).remove(QLatin1Char(','));
}

} // namespace

class TestMarkdownAnswerColours : public QObject {
    Q_OBJECT
private slots:
    void cleanup()
    {
        Appearance::shared().setPreferredDark(std::nullopt);
        QGuiApplication::setPalette(QPalette());
    }

    // How the answer comes to be shown in the appearance `dark`: drawn in it, drawn in the
    // other and then switched, or streamed in piece by piece.
    void everyElementReadable_data()
    {
        QTest::addColumn<bool>("dark");
        QTest::addColumn<bool>("desktopDark"); // the application palette, which the app's choice may overrule
        QTest::addColumn<QString>("how");
        QTest::addColumn<QSize>("size");
        const QSize standard(1100, 720);
        const QSize smallest(900, 600);
        QTest::newRow("light") << false << false << QStringLiteral("drawn") << standard;
        QTest::newRow("light on a dark desktop, smallest") << false << true << QStringLiteral("drawn") << smallest;
        QTest::newRow("dark on a light desktop") << true << false << QStringLiteral("drawn") << standard;
        QTest::newRow("dark on a light desktop, smallest") << true << false << QStringLiteral("drawn") << smallest;
        QTest::newRow("dark on a dark desktop") << true << true << QStringLiteral("drawn") << standard;
        QTest::newRow("switched to dark") << true << false << QStringLiteral("switched") << standard;
        QTest::newRow("switched to dark, smallest") << true << false << QStringLiteral("switched") << smallest;
        QTest::newRow("switched to light") << false << true << QStringLiteral("switched") << standard;
        QTest::newRow("streamed in dark") << true << false << QStringLiteral("streamed") << standard;
        QTest::newRow("streamed in dark, smallest") << true << false << QStringLiteral("streamed") << smallest;
    }
    void everyElementReadable()
    {
        QFETCH(bool, dark);
        QFETCH(bool, desktopDark);
        QFETCH(QString, how);
        QFETCH(QSize, size);
        QGuiApplication::setPalette(themePalette(desktopDark));

        Message answer = test::message(Role::assistant, how == QStringLiteral("streamed") ? QString() : kAnswer);
        answer.isLoading = how == QStringLiteral("streamed");
        const bool switched = how == QStringLiteral("switched");
        AnswerWindow window(answer, size, switched ? !dark : dark);
        QVERIFY2(window.errors.isEmpty(), qPrintable(window.errors));
        QVERIFY(window.messages && window.scroller);

        if (switched) {
            const QStringList before = window.settledFaults(!dark, fileTag() + QStringLiteral("-before"));
            QVERIFY2(before.isEmpty(), qPrintable(before.join(QLatin1Char('\n'))));
            window.choose(dark);
        }
        if (how == QStringLiteral("streamed")) {
            // a few lines at a time, as a model's answer comes
            window.messages->setProperty("streamingMessageId", answer.id.toString());
            const QStringList lines = kAnswer.split(QLatin1Char('\n'));
            QString shown;
            for (qsizetype i = 0; i < lines.size(); ++i) {
                shown += lines.at(i) + QLatin1Char('\n');
                if (i % 4 == 3 || i + 1 == lines.size()) {
                    window.messages->setProperty("streamingContent", shown);
                    QTest::qWait(30);
                }
            }
        }
        const QStringList found = window.settledFaults(dark, fileTag());
        QVERIFY2(found.isEmpty(), qPrintable(found.join(QLatin1Char('\n'))));
    }
};

TEGU_TEST_GUI_MAIN(TestMarkdownAnswerColours)
#include "test_markdown_answer_colours.moc"
