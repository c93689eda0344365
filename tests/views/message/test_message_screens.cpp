// A conversation holding every kind of message and card, drawn in the light and the dark
// appearance (PNGs in the build folder): the pieces each row must show are there, placed
// by role, and the bubbles follow the appearance; a failed read-aloud press's line.

#include "common/quick_items.h"
#include "conversation/conversation_engine.h"
#include "common/test_main.h"
#include "common/wait.h"
#include "message_test_support.h"
#include "platform/appearance.h"
#include "platform/symbol_image_provider.h"
#include "state/cache_manager.h"
#include "views/common/message_list_model.h"
#include "views/message/message_formats.h"
#include "views/message/message_row_model.h"

#include <QClipboard>
#include <QDir>
#include <QImage>
#include <QPalette>
#include <QQmlContext>
#include <QQmlEngine>
#include <QQuickView>
#include <QTemporaryFile>

using namespace tegu;
using Role = Message::MessageRole;
using CS = Message::ToolCallInfo::ConfirmationState;
using tegu::test::findItem;
using tegu::test::RowModelsReading;
using tegu::test::showQml;
using tegu::test::sceneRect;
using tegu::test::shownItems;
using tegu::test::themePalette;

namespace {
Message::ToolCallInfo toolCall(const QString& name, const QString& query)
{
    Message::ToolCallInfo c;
    c.id = QUuid::createUuid();
    c.toolName = name;
    c.query = query;
    c.duration = 1.25;
    return c;
}

// The messages of the row models' state as rows 600 wide in a column of an 800 × 600 view;
// the root keeps the height each row had when its maker handed it over (madeHeights), as a
// list reads it. Empty when it loaded, else the errors.
QString showRowColumn(QQuickView& view)
{
    view.engine()->addImportPath(QStringLiteral("qrc:/qt/qml"));
    view.engine()->addImageProvider(QStringLiteral("symbols"), new SymbolImageProvider);
    view.setResizeMode(QQuickView::SizeRootObjectToView);
    view.resize(800, 600);
    return showQml(view, "import QtQuick\nimport Tegu.Views.Common\nimport Tegu.Views.Message\n"
                         "Item { anchors.fill: parent\n"
                         "  property var madeHeights: []\n"
                         "  MessageListModel { id: messages }\n"
                         "  Column { width: 600\n"
                         "    Repeater { model: messages\n"
                         "      onItemAdded: (index, item) => madeHeights.push(item.height)\n"
                         "      delegate: MessageRow { objectName: 'row' + index; width: 600; message: model.message;\n"
                         "        height: implicitHeight; streamingContent: model.streamingContent } } } }\n");
}

// One message alone in the row column, the row models reading its state.
struct OneRowColumn {
    test::MessageFixture fixture;
    RowModelsReading reading{fixture.state.get()};
    QQuickView view;
    QString errors = showRowColumn(view); // empty when it loaded
    QQuickItem* row = errors.isEmpty() ? findItem(view.contentItem(), QStringLiteral("row0")) : nullptr;
    explicit OneRowColumn(const Message& message) : fixture({message}) {}
};

// A command the user is asked about: long lines without a break and more lines than the
// approval area shows at once.
QString longConfirmation()
{
    QString command = QStringLiteral("for f in ") + QString(120, QLatin1Char('x')) + QStringLiteral("; do\n");
    for (int i = 0; i < 30; ++i)
        command += QStringLiteral("  echo step-%1 && cp -r /srv/data/%1 /backup/%1\n").arg(i);
    return QStringLiteral("是否允许执行命令？\n") + command + QStringLiteral("done-marker\n工作目录：/home/user");
}

// Every kind of message and card the rows show.
QList<Message> conversation(const QString& cachedImage)
{
    QList<Message> out;
    Message user = test::message(Role::user, QStringLiteral("帮我看看这个目录里有什么文件？"));
    user.images = QStringList{QStringLiteral("data:image/png;base64,not an image"), QStringLiteral("ftp://example.com/x.png")};
    out << user;

    Message answer = test::message(Role::assistant, QStringLiteral("## 结果\n\n目录里有 **3** 个文件：\n\n- a.txt\n- b.md\n- `c.py`"));
    answer.inputTokens = 1000;
    answer.outputTokens = 234;
    answer.reasoningContent = QStringLiteral("先列出目录");
    answer.usedMemories = QList<Message::UsedMemory>{{QStringLiteral("用户喜欢简洁的回答"), 0.8765}};
    answer.duration = 12.7;
    answer.status = 200;
    answer.name = QStringLiteral("小助手");
    answer.cachedImages = QList<Message::CachedImage>{{cachedImage, QString()}};
    out << answer;

    Message tools = test::message(Role::assistant, QString());
    Message::ToolCallInfo running = toolCall(QStringLiteral("命令执行"), QStringLiteral("sleep 30 && echo done"));
    running.isLoading = true;
    running.processId = 4242;
    running.infos = QMap<QString, QString>{{"startTime", QString::number(QDateTime::currentSecsSinceEpoch() - 7)},
                                           {"status", "running"}, {"waitingForCompletion", "true"},
                                           {"output", "line one\nline two\nline three"}};
    Message::ToolCallInfo finished = toolCall(QStringLiteral("命令执行"), QStringLiteral("ls -la"));
    finished.infos = QMap<QString, QString>{{"status", "stopped"}, {"output", "a.txt\nb.md"}};
    Message::ToolCallInfo aborted = finished;
    aborted.id = QUuid::createUuid();
    aborted.infos->insert("aborted", "true");
    Message::ToolCallInfo failed = toolCall(QStringLiteral("网页内容获取"), QStringLiteral("https://example.com"));
    failed.error = QStringLiteral("连接超时");
    Message::ToolCallInfo task = toolCall(QStringLiteral("创建任务"), QStringLiteral("整理"));
    Message::ToolCallInfo::TaskInfo info;
    info.taskName = QStringLiteral("整理文件");
    info.nodeCount = 2;
    info.nodes = {{QStringLiteral("列出文件"), TaskStatus::pending, QString()},
                  {QStringLiteral("分类"), TaskStatus::pending, QString()}};
    task.taskInfo = info;
    Message::ToolCallInfo search = toolCall(QStringLiteral("网络搜索"), QStringLiteral("天气"));
    search.results = QList<Message::SearchResult>{{QStringLiteral("今日天气"), QStringLiteral("晴"), QStringLiteral("https://a")}};
    Message::ToolCallInfo pendingCommand = toolCall(QStringLiteral("命令执行"), QStringLiteral("rm -r build"));
    pendingCommand.confirmationState = CS::pending;
    pendingCommand.confirmationMessage = longConfirmation();
    Message::ToolCallInfo approved = toolCall(QStringLiteral("load_skill"), QStringLiteral("pdf"));
    approved.confirmationState = CS::approved;
    Message::ToolCallInfo rejected = toolCall(QStringLiteral("网页截图"), QStringLiteral("https://example.com"));
    rejected.confirmationState = CS::rejected;
    rejected.screenshotPath = cachedImage;
    Message::ToolCallInfo rejectedCommand = toolCall(QStringLiteral("命令执行"), QStringLiteral("rm -rf cache"));
    rejectedCommand.confirmationState = CS::rejected;
    Message::ToolCallInfo failedCommand = toolCall(QStringLiteral("命令执行"), QStringLiteral("false"));
    failedCommand.confirmationState = CS::approved;
    failedCommand.error = QStringLiteral("命令执行失败: 命令返回错误代码: 1");
    Message::ToolCallInfo notify = toolCall(QStringLiteral("系统消息提示"), QStringLiteral("完成"));
    tools.toolCalls = QList<Message::ToolCallInfo>{running, finished, aborted, failed, task, search, pendingCommand,
                                                   approved, rejected, rejectedCommand, failedCommand, notify};
    tools.displayMsg = QStringLiteral("工具调用需要您的确认");
    out << tools;

    Message runs = test::message(Role::tool, QStringLiteral("委派完成"));
    ActionExecution e;
    e.id = QUuid::createUuid();
    e.actionId = QUuid::createUuid();
    e.startTime = test::at(test::kCreatedAtMs);
    e.status = ActionExecution::ExecutionStatus::success;
    runs.actions = QList<ActionExecution>{e};
    out << runs;

    Message generated = test::message(Role::assistant, QStringLiteral("生成的图片如下"));
    generated.responseImages = QStringList{QStringLiteral("https://example.com/generated.png")};
    out << generated;

    Message notice = test::message(Role::assistant, QString());
    notice.displayMsg = QStringLiteral("无内容响应（200）");
    out << notice;

    Message loading = test::message(Role::assistant, QString());
    loading.isLoading = true;
    loading.reasoningContent = QStringLiteral("正在思考这个问题的各个方面以及可能的答案");
    out << loading;
    return out;
}
} // namespace

class TestMessageScreens : public QObject {
    Q_OBJECT
private slots:
    void cleanup() { QGuiApplication::setPalette(QPalette()); }

    void conversation_data()
    {
        QTest::addColumn<bool>("dark");
        QTest::newRow("light") << false;
        QTest::newRow("dark") << true;
    }

    void conversation()
    {
        QFETCH(bool, dark);
        QGuiApplication::setPalette(themePalette(dark));
        QCOMPARE(Appearance::shared().isDark(), dark);

        // A cached picture inside the cache folder.
        CacheManager cache;
        const QUuid sessionId = QUuid::createUuid();
        const std::optional<QString> imgDir = cache.sessionImageDirectory(sessionId);
        QVERIFY(imgDir);
        QImage picture(160, 120, QImage::Format_RGB32);
        picture.fill(QColor(0x33, 0x99, 0x66));
        const QString cachedImage = *imgDir + QStringLiteral("/0123456789abcdef0123456789abcdef.png");
        QVERIFY(picture.save(cachedImage));

        test::MessageFixture f(::conversation(cachedImage));
        f.state->setTheme(dark ? AppState::Theme::dark : AppState::Theme::light);
        f.state->modifySession(f.session.id, AppState::SessionChange::fields, [](ChatSession& s) { s.isGroupChat = true; });
        const RowModelsReading reading(f.state.get());

        QQuickView view;
        view.engine()->addImportPath(QStringLiteral("qrc:/qt/qml"));
        view.engine()->addImageProvider(QStringLiteral("symbols"), new SymbolImageProvider);
        view.setColor(themePalette(dark).color(QPalette::Window));
        view.setResizeMode(QQuickView::SizeRootObjectToView);
        view.resize(1880, 1060);
        const QString loaded = showQml(view, "import QtQuick\nimport Tegu.Views.Common\nimport Tegu.Views.Message\n"
                  "Item { anchors.fill: parent\n"
                  "  MessageListModel { id: messages }\n"
                  "  Flow { x: 20; y: 20; width: parent.width - 40; height: parent.height - 40; flow: Flow.TopToBottom; spacing: 12\n"
                  "    Repeater { model: messages\n"
                  "      delegate: MessageRow { objectName: 'row' + index; width: 600; message: model.message;\n"
                  "        streamingContent: model.streamingContent; editAvailable: model.roleName === 'user';\n"
                  "        regenerateAvailable: model.roleName === 'user' || model.roleName === 'assistant' } } } }\n");
        QVERIFY2(loaded.isEmpty(), qPrintable(loaded));
        QQuickItem* root = view.contentItem();

        // Every piece is there: bubbles by role, the loading bubble, notices, the cards.
        QTRY_COMPARE(shownItems(root, QStringLiteral("contentBubble")).size(), 4);
        QCOMPARE(shownItems(root, QStringLiteral("loadingBubble")).size(), 1);
        QCOMPARE(shownItems(root, QStringLiteral("noticeOnly")).size(), 2); // the tool round and the empty answer
        QCOMPARE(shownItems(root, QStringLiteral("reasoningPreview")).size(), 1);
        QCOMPARE(shownItems(root, QStringLiteral("subAgentCards")).size(), 1);
        QCOMPARE(shownItems(root, QStringLiteral("loadingRow")).size(), 1);
        QCOMPARE(shownItems(root, QStringLiteral("abortButton")).size(), 1);
        QCOMPARE(shownItems(root, QStringLiteral("backgroundButton")).size(), 1); // 7 s elapsed, waited for
        QCOMPARE(shownItems(root, QStringLiteral("taskRow")).size(), 1);
        QCOMPARE(shownItems(root, QStringLiteral("allowButton")).size(), 1);
        QCOMPARE(shownItems(root, QStringLiteral("alwaysAllowButton")).size(), 1);
        QCOMPARE(shownItems(root, QStringLiteral("statusPill")).size(), 4);
        QCOMPARE(shownItems(root, QStringLiteral("errorRow")).size(), 2);
        QCOMPARE(shownItems(root, QStringLiteral("resultsButton")).size(), 1);
        QStringList labels;
        for (QQuickItem* label : shownItems(root, QStringLiteral("resultLabel")))
            labels << label->property("text").toString();
        QVERIFY2(labels.contains(QStringLiteral("命令执行已中止 \"ls -la\"")), qPrintable(labels.join('|')));
        QVERIFY(labels.contains(QStringLiteral("命令执行已完成 \"ls -la\"")));
        QVERIFY(labels.contains(QStringLiteral("已提示 \"完成\"")));
        // a refused or failed command never reads as done
        for (const QString& label : labels)
            QVERIFY2(!label.contains(QStringLiteral("rm -rf cache")) && !label.contains(QStringLiteral("\"false\"")),
                     qPrintable(label));
        QVERIFY2(labels.size() == 5, qPrintable(labels.join(QLatin1Char('|')))); // finished, aborted, search, approved skill, notification
        // the success mark only beside what succeeded: the aborted command shows a stop
        for (QQuickItem* label : shownItems(root, QStringLiteral("resultLabel"))) {
            QQuickItem* mark = findItem(label->parentItem(), QStringLiteral("resultMark"));
            QVERIFY(mark);
            const bool stopped = label->property("text").toString().contains(QStringLiteral("已中止"));
            QCOMPARE(mark->property("name").toString(),
                     stopped ? QStringLiteral("stop.fill") : QStringLiteral("checkmark.circle.fill"));
        }

        // The command waiting for approval is there whole, wrapped inside its card, and
        // scrolls: its last line can be brought into view.
        QQuickItem* question = findItem(root, QStringLiteral("confirmationQuestion"));
        QQuickItem* scroll = findItem(root, QStringLiteral("confirmationScroll"));
        QVERIFY(question && scroll);
        QCOMPARE(question->property("text").toString(), longConfirmation());
        QVERIFY2(question->property("contentWidth").toReal() <= scroll->width() + 0.5,
                 qPrintable(QString::number(question->property("contentWidth").toReal())));
        QQuickItem* card = scroll;
        while (card && !card->property("toolCallId").isValid())
            card = card->parentItem();
        QVERIFY(card);
        QVERIFY(sceneRect(scroll).right() <= sceneRect(card).right());
        QVERIFY(scroll->property("interactive").toBool());
        const qreal hidden = scroll->property("contentHeight").toReal() - scroll->height();
        QVERIFY(hidden > 0);
        scroll->setProperty("contentY", hidden);
        QCOMPARE(scroll->property("contentY").toReal(), hidden);
        // The answer's cached picture and the screenshot load from the cache folder.
        QTRY_COMPARE(shownItems(root, QStringLiteral("thumbnailButton")).size(), 2);

        QTest::qWait(300); // symbols and thumbnails load asynchronously
        const QImage img = view.grabWindow();
        QVERIFY(img.save(QStringLiteral(TEGU_BINARY_DIR "/message-rows-%1.png").arg(dark ? "dark" : "light")));
        // The user's bubble sits at the right edge, the answers at the left.
        const QList<QQuickItem*> bubbles = shownItems(root, QStringLiteral("contentBubble"));
        QQuickItem* userText = findItem(root, QStringLiteral("userText"));
        QVERIFY(userText);
        const QRect userBubble = sceneRect(userText->parentItem()->parentItem());
        const QRect firstRow = sceneRect(findItem(root, QStringLiteral("row0")));
        QVERIFY2(qAbs(userBubble.right() - firstRow.right()) <= 1, qPrintable(QString::number(userBubble.right())));
        QVERIFY(userBubble.left() > firstRow.left() + 100);
        QCOMPARE(sceneRect(bubbles.at(1)).left(), sceneRect(findItem(root, QStringLiteral("row1"))).left());

        // The answer bubble follows the appearance: dark on dark, light on light.
        const QColor answerFill = img.pixelColor(sceneRect(bubbles.at(1)).topLeft() + QPoint(6, 14));
        QVERIFY2(dark ? answerFill.lightness() < 100 : answerFill.lightness() > 180, qPrintable(answerFill.name()));
    }

    // A list places a row by the height it has when it is made; a row that grows a frame
    // later pushes the rows after it away, and the list loses the place it was asked for.
    // So a row has its final height when made, whatever it shows.
    void rowsHaveTheirHeightWhenMade_data()
    {
        QTest::addColumn<Message>("message");
        QString code;
        for (int i = 0; i < 12; ++i)
            code += QStringLiteral("    total = total + values[%1]\n").arg(i);
        QTest::newRow("markdown with code and a table")
            << test::message(Role::assistant, QStringLiteral("## 结果\n\n下面是代码：\n\n```python\n") + code
                                                 + QStringLiteral("```\n\n| 名称 | 数量 |\n|---|---:|\n| a | 1 |\n| b | 22 |\n\n**完成**。"));
        QString paragraphs;
        for (int i = 0; i < 40; ++i)
            paragraphs += QStringLiteral("第 %1 行：这是一段很长的回答，用来检查滚动。\n\n").arg(i);
        QTest::newRow("long answer") << test::message(Role::assistant, paragraphs);
        QTest::newRow("short answer") << test::message(Role::assistant, QStringLiteral("好的。"));
        QTest::newRow("user's message")
            << test::message(Role::user, QStringLiteral("一个很长的问题，").repeated(12));
        Message tools = test::message(Role::assistant, QStringLiteral("命令已经运行完毕。"));
        Message::ToolCallInfo command = toolCall(QStringLiteral("命令执行"), QStringLiteral("ls -la"));
        command.infos = QMap<QString, QString>{{"status", "stopped"}, {"output", "a.txt"}};
        tools.toolCalls = QList<Message::ToolCallInfo>{command};
        QTest::newRow("answer with a tool card") << tools;
    }

    void rowsHaveTheirHeightWhenMade()
    {
        QFETCH(Message, message);
        const OneRowColumn column(message);
        QVERIFY2(column.errors.isEmpty(), qPrintable(column.errors));
        const QVariantList made = column.view.rootObject()->property("madeHeights").toList();
        QCOMPARE(made.size(), 1);
        QQuickItem* row = column.row;
        QVERIFY(row);
        QTest::qWait(200); // symbols load, frames pass
        QVERIFY2(row->height() > 30, qPrintable(QString::number(row->height())));
        QCOMPARE(made.first().toReal(), row->height());
    }

    // A card's full output opens in a sheet that has the keyboard at once: Escape closes it
    // before any click.
    void outputSheetClosesOnEscape()
    {
        Message tools = test::message(Role::assistant, QStringLiteral("命令已经运行完毕。"));
        Message::ToolCallInfo command = toolCall(QStringLiteral("命令执行"), QStringLiteral("ls -la"));
        command.infos = QMap<QString, QString>{{"status", "stopped"}, {"output", "a.txt"}};
        tools.toolCalls = QList<Message::ToolCallInfo>{command};
        OneRowColumn column(tools);
        QVERIFY2(column.errors.isEmpty(), qPrintable(column.errors));
        QQuickView& view = column.view;
        view.requestActivate();
        QVERIFY(QTest::qWaitForWindowActive(&view));
        QQuickItem* root = view.contentItem();
        QQuickItem* output = nullptr;
        QVERIFY(test::waitUntil([&] { return (output = test::findShownText(root, QStringLiteral("输出"))) != nullptr; }));
        while (output && !output->inherits("QQuickAbstractButton"))
            output = output->parentItem();
        QVERIFY(output && QMetaObject::invokeMethod(output, "clicked"));
        QVERIFY(test::waitUntil([&] { return test::findShownText(root, QStringLiteral("关闭")) != nullptr; }));
        QTest::keyClick(&view, Qt::Key_Escape);
        QVERIFY(test::waitUntil([&] { return test::findShownText(root, QStringLiteral("关闭")) == nullptr; }));
    }

    // The reasoning sheet shows the first part of a reasoning of megabytes; its copy button,
    // clicked, puts the whole reasoning on the clipboard and says it did. Drawn light and dark.
    void reasoningSheetCopiesTheWhole_data()
    {
        QTest::addColumn<bool>("dark");
        QTest::newRow("light") << false;
        QTest::newRow("dark") << true;
    }
    void reasoningSheetCopiesTheWhole()
    {
        QFETCH(bool, dark);
        QGuiApplication::setPalette(themePalette(dark));
        Message answer = test::message(Role::assistant, QStringLiteral("答案"));
        answer.reasoningContent = QStringLiteral("先想一想这个问题，再一步步推下去。\n").repeated(200'000) + QStringLiteral("最后的结论");
        OneRowColumn column(answer);
        QVERIFY2(column.errors.isEmpty(), qPrintable(column.errors));
        column.fixture.state->setTheme(dark ? AppState::Theme::dark : AppState::Theme::light);
        QQuickView& view = column.view;
        view.setColor(themePalette(dark).color(QPalette::Window));
        view.requestActivate();
        QVERIFY(QTest::qWaitForWindowActive(&view));
        QQuickItem* opener = nullptr;
        QVERIFY(test::waitUntil([&] {
            const QList<QQuickItem*> found = shownItems(column.row, QStringLiteral("reasoningButton"));
            opener = found.isEmpty() ? nullptr : found.first();
            return opener != nullptr;
        }));
        QTest::mouseClick(&view, Qt::LeftButton, {}, sceneRect(opener).center());
        QQuickItem* copy = nullptr;
        QVERIFY(test::waitUntil([&] { return (copy = test::findInWindow(&view, QStringLiteral("copyReasoning"))) && copy->isVisible(); }));
        QCOMPARE(copy->property("text").toString(), QStringLiteral("复制全部"));
        // the sheet shows the first part and says where the whole is
        QQuickItem* sheet = copy;
        while (sheet->parentItem() && sheet->parentItem()->parentItem())
            sheet = sheet->parentItem(); // the overlay's child that holds the sheet
        QQuickItem* said = nullptr;
        QVERIFY(test::waitUntil([&] {
            said = test::findShownText(sheet, message_formats::shownReasoning(*answer.reasoningContent));
            return said != nullptr;
        }));
        QVERIFY(said->property("text").toString().endsWith(QStringLiteral("“复制全部”取得）")));

        QTest::qWait(300); // laid out and drawn
        QVERIFY(view.grabWindow().save(QStringLiteral(TEGU_BINARY_DIR "/reasoning-sheet-%1.png").arg(dark ? "dark" : "light")));
        QClipboard* clipboard = QGuiApplication::clipboard();
        clipboard->setText(QStringLiteral("before the click"));
        QTest::mouseClick(&view, Qt::LeftButton, {}, sceneRect(copy).center());
        QVERIFY(test::waitUntil([&] { return clipboard->text() != QStringLiteral("before the click"); }));
        const QString copied = clipboard->text();
        QVERIFY2(copied == *answer.reasoningContent, qPrintable(QStringLiteral("%1 characters copied of %2")
                                                                     .arg(copied.size()).arg(answer.reasoningContent->size())));
        QCOMPARE(copy->property("text").toString(), QStringLiteral("已复制"));
        QVERIFY(view.grabWindow().save(QStringLiteral(TEGU_BINARY_DIR "/reasoning-sheet-copied-%1.png").arg(dark ? "dark" : "light")));
        QVERIFY(test::waitUntil([&] { return copy->property("text").toString() == QStringLiteral("复制全部"); }));
    }

    // A popover opened with a press takes the keyboard: Escape closes it before any click
    // inside it, and the next press opens it again.
    void popoverClosesOnEscape_data()
    {
        QTest::addColumn<Message>("message");
        QTest::addColumn<QString>("button");
        QTest::addColumn<QString>("shown"); // a text of the open popover

        Message tools = test::message(Role::assistant, QStringLiteral("搜索完成。"));
        Message::ToolCallInfo search = toolCall(QStringLiteral("网络搜索"), QStringLiteral("天气"));
        search.results = QList<Message::SearchResult>{{QStringLiteral("今日天气"), QStringLiteral("晴"), QStringLiteral("https://a")}};
        tools.toolCalls = QList<Message::ToolCallInfo>{search};
        QTest::newRow("search results") << tools << QStringLiteral("resultsButton") << QStringLiteral("今日天气");

        Message answer = test::message(Role::assistant, QStringLiteral("答案"));
        answer.inputTokens = 1000;
        answer.outputTokens = 234;
        answer.usedMemories = QList<Message::UsedMemory>{{QStringLiteral("用户喜欢简洁的回答"), 0.8765}};
        QTest::newRow("tokens") << answer << QStringLiteral("tokenButton") << QStringLiteral("Token 消耗");
        QTest::newRow("memories") << answer << QStringLiteral("memoryButton") << QStringLiteral("使用的记忆");
    }
    void popoverClosesOnEscape()
    {
        QFETCH(Message, message);
        QFETCH(QString, button);
        QFETCH(QString, shown);
        OneRowColumn column(message);
        QVERIFY2(column.errors.isEmpty(), qPrintable(column.errors));
        QQuickView& view = column.view;
        view.requestActivate();
        QVERIFY(QTest::qWaitForWindowActive(&view));
        QQuickItem* root = view.contentItem();
        QQuickItem* opener = nullptr;
        QVERIFY(test::waitUntil([&] {
            const QList<QQuickItem*> found = shownItems(column.row, button);
            opener = found.isEmpty() ? nullptr : found.first();
            return opener != nullptr;
        }));
        QVERIFY(!test::findShownText(root, shown));
        QTest::mouseClick(&view, Qt::LeftButton, {}, sceneRect(opener).center());
        QVERIFY(test::waitUntil([&] { return test::findShownText(root, shown) != nullptr; }));
        QTest::keyClick(&view, Qt::Key_Escape);
        QVERIFY(test::waitUntil([&] { return test::findShownText(root, shown) == nullptr; }));
        // Closed as a press outside closes it: the next press opens it again.
        QTest::mouseClick(&view, Qt::LeftButton, {}, sceneRect(opener).center());
        QVERIFY(test::waitUntil([&] { return test::findShownText(root, shown) != nullptr; }));
    }

    // An error or a notice is drawn as the text it is: a key masked with "***" (and any other
    // markup a peer's reply brings) shows as it stands, not as emphasis or markup.
    void errorsAndNoticesAsTheyStand_data()
    {
        QTest::addColumn<Message>("message");
        QTest::addColumn<QString>("shown");
        const QString reply = QStringLiteral("Incorrect API key provided: sk-ab***cd. You can find *your* key at `<b>here</b>`.");
        const QString error = ConversationEngine::kErrorPrefix + reply + ConversationEngine::kErrorSuffix;
        QTest::newRow("an error in the answer") << test::message(Role::assistant, error) << error;
        Message notice = test::message(Role::assistant, QString());
        notice.displayMsg = reply;
        QTest::newRow("a notice") << notice << reply;
        Message inBubble = test::message(Role::assistant, QStringLiteral("答案"));
        inBubble.displayMsg = reply;
        QTest::newRow("a notice in the bubble") << inBubble << reply;
    }
    void errorsAndNoticesAsTheyStand()
    {
        QFETCH(Message, message);
        QFETCH(QString, shown);
        const OneRowColumn column(message);
        QVERIFY2(column.errors.isEmpty(), qPrintable(column.errors));
        QQuickItem* row = column.row;
        QVERIFY(row);
        // Some visible text of the row holds the whole text as plain text (format 0 for both
        // Text and TextEdit); what Markdown or rich text would draw is not that.
        const auto plainTexts = [&] {
            QStringList out;
            QList<QQuickItem*> items{row};
            while (!items.isEmpty()) {
                QQuickItem* item = items.takeFirst();
                if (!item->isVisible())
                    continue;
                items << item->childItems();
                const QVariant format = item->property("textFormat");
                if (format.isValid() && format.toInt() == 0)
                    out << item->property("text").toString();
            }
            return out;
        };
        QTRY_VERIFY2(plainTexts().contains(shown), qPrintable(plainTexts().join(QStringLiteral(" | "))));
    }

    // A read-aloud press that fails says why under the answer's bubble, in the row's width, in
    // either appearance; the next press takes the line away.
    void speechFailureLineUnderTheBubble_data()
    {
        QTest::addColumn<bool>("dark");
        QTest::newRow("light") << false;
        QTest::newRow("dark") << true;
    }
    void speechFailureLineUnderTheBubble()
    {
        QFETCH(bool, dark);
        QGuiApplication::setPalette(themePalette(dark));
        const QString line = QStringLiteral("朗读失败：speech-dispatcher 断开了连接");
        test::FakeSpeech speech;
        test::SpeechRegistration registration(&speech);
        OneRowColumn column(test::message(Role::assistant, QStringLiteral("一段要朗读的回答。")));
        QVERIFY2(column.errors.isEmpty(), qPrintable(column.errors));
        column.fixture.state->setTheme(dark ? AppState::Theme::dark : AppState::Theme::light);
        column.view.setColor(themePalette(dark).color(QPalette::Window));
        auto* model = qvariant_cast<MessageRowModel*>(column.row->property("viewModel"));
        QVERIFY(model);
        QQuickItem* failure = findItem(column.row, QStringLiteral("speechFailure"));
        QVERIFY(failure && !failure->isVisible());
        model->toggleSpeech();
        speech.speaking = false;
        speech.onFail(line);
        QTRY_VERIFY(failure->isVisible());
        QCOMPARE(failure->property("text").toString(), line);
        QTRY_VERIFY(column.row->height() >= sceneRect(failure).bottom() - sceneRect(column.row).top());
        QQuickItem* bubble = findItem(column.row, QStringLiteral("contentBubble"));
        QVERIFY(bubble);
        // The column places it on its next layout.
        QTRY_VERIFY2(sceneRect(failure).top() >= sceneRect(bubble).bottom(),
                     qPrintable(QStringLiteral("%1 %2").arg(sceneRect(failure).top()).arg(sceneRect(bubble).bottom())));
        QVERIFY(sceneRect(failure).right() <= sceneRect(column.row).right());
        QTest::qWait(200);
        QVERIFY(column.view.grabWindow().save(
            QStringLiteral(TEGU_BINARY_DIR "/message-speech-failure-%1.png").arg(dark ? "dark" : "light")));
        model->toggleSpeech();
        QVERIFY(!failure->isVisible());
    }

    // The speaker button's help, shown while the pointer rests on it, says what a press does
    // now, whenever the press and its failure came: before the help shows (after its delay) or
    // while it shows.
    void speakerHelpFollowsThePress_data()
    {
        QTest::addColumn<bool>("helpShownFirst");
        QTest::addColumn<bool>("failsAtOnce");
        QTest::newRow("pressed while the help shows") << true << false;
        QTest::newRow("pressed before the help shows") << false << false;
        QTest::newRow("pressed and failed before the help shows") << false << true;
    }
    void speakerHelpFollowsThePress()
    {
        QFETCH(bool, helpShownFirst);
        QFETCH(bool, failsAtOnce);
        const QString play = QStringLiteral("播放语音");
        const QString stop = QStringLiteral("停止播放");
        test::FakeSpeech speech;
        test::SpeechRegistration registration(&speech);
        OneRowColumn column(test::message(Role::assistant, QStringLiteral("一段要朗读的回答。")));
        QVERIFY2(column.errors.isEmpty(), qPrintable(column.errors));
        column.view.show();
        QVERIFY(QTest::qWaitForWindowExposed(&column.view));
        auto* model = qvariant_cast<MessageRowModel*>(column.row->property("viewModel"));
        QQuickItem* button = findItem(column.row, QStringLiteral("speakerButton"));
        QVERIFY(model && button);
        QTRY_VERIFY(button->isVisible());
        // The help texts shown in the window.
        auto shownHelp = [&] {
            QList<QQuickItem*> items{column.view.contentItem()};
            QStringList out;
            while (!items.isEmpty()) {
                QQuickItem* item = items.takeFirst();
                if (!item || !item->isVisible())
                    continue;
                items << item->childItems();
                const QString text = item->property("text").toString();
                if (text == play || text == stop)
                    out << text;
            }
            return out;
        };
        const QPoint centre = sceneRect(button).center();
        // From outside the button: the pointer may rest where the last row's test left it.
        QTest::mouseMove(&column.view, QPoint(1, 1));
        QTest::mouseMove(&column.view, centre);
        QTRY_VERIFY(button->property("hovered").toBool());
        if (helpShownFirst)
            QTRY_COMPARE(shownHelp(), QStringList{play});
        QTest::mouseClick(&column.view, Qt::LeftButton, {}, centre);
        QVERIFY(model->isSpeaking());
        auto fail = [&] {
            speech.speaking = false;
            speech.onFail(QStringLiteral("没有音频输出设备，无法朗读"));
            QTRY_VERIFY(!model->isSpeaking());
        };
        if (failsAtOnce) {
            fail();
        } else {
            QTRY_COMPARE(shownHelp(), QStringList{stop});
            fail();
        }
        QTRY_COMPARE(shownHelp(), QStringList{play});
        // It stays so.
        QTest::qWait(800);
        QCOMPARE(shownHelp(), QStringList{play});
    }
};

TEGU_TEST_GUI_MAIN(TestMessageScreens)
#include "test_message_screens.moc"
