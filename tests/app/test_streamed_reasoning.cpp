// A reasoning of megabytes streamed in pieces into the application's window, as the engine
// streams it (each piece appended to the loading message): the row's preview follows every
// piece, and memory stays near the size of the text, whatever the number of pieces. Each
// piece used to leave the whole reasoning behind, held by a script object for the row.

#include "common/qt_warnings.h"
#include "common/quick_items.h"
#include "common/records.h"
#include "common/resident_memory.h"
#include "common/test_main.h"

#include "app/tegu_app.h"
#include "conversation/chat_view_state.h"
#include "conversation/conversation_engine.h"
#include "platform/user_defaults.h"
#include "state/app_state.h"

#include <QQuickItem>
#include <QQuickStyle>
#include <QQuickWindow>
#include <QTemporaryDir>
#include <QtQml/qqmlextensionplugin.h>
#include <memory>

Q_IMPORT_QML_PLUGIN(Tegu_AppPlugin)
Q_IMPORT_QML_PLUGIN(Tegu_MarkdownPlugin)

using namespace tegu;
using Role = Message::MessageRole;

class TestStreamedReasoning : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void initTestCase()
    {
        test::failOnQtWarnings();
        QQuickStyle::setStyle(QStringLiteral("Basic"));
    }

    void aLongReasoningStreamsInBoundedMemory()
    {
        QTemporaryDir dir;
        UserDefaults store(dir.filePath(QStringLiteral("defaults.sqlite3")));
        AppState state(store, AppState::Initialisation::loadOnly);
        const ChatSession s = test::session(QStringLiteral("s"), {test::message(Role::user, QStringLiteral("想一想"))});
        state.setChatSessions({s});
        state.setCurrentSessionId(s.id);
        auto app = std::make_unique<TeguApp>(state);
        QVERIFY(app->createWindow());
        app->mainWindow()->resize(1000, 700);
        app->show();
        QVERIFY(QTest::qWaitForWindowExposed(app->mainWindow()));

        state.addMessage(Role::assistant, QString(), std::nullopt, true);
        const QUuid placeholder = state.findSession(s.id)->messages.last().id;
        ChatViewState& view = *app->chatEngine().state();
        view.setStreaming(placeholder, QString());
        QTest::qWait(200);

        // 5.4 M characters (11 MB) in 120 pieces, a turn of the event loop after each
        constexpr int kPieces = 120;
        const QString piece = QStringLiteral("先想一想。Think first. ").repeated(2'500);
        const qint64 before = test::residentBytes();
        qint64 peak = before;
        const QString rowName = QStringLiteral("messageRow_") + placeholder.toString(QUuid::WithoutBraces).toUpper();
        QQuickItem* preview = nullptr;
        for (int i = 0; i < kPieces; ++i) {
            state.appendReasoningToLastMessage(s.id, piece + QString::number(i).rightJustified(4, QLatin1Char('0')),
                                               placeholder);
            QTest::qWait(2);
            peak = std::max(peak, test::residentBytes());
            if (!preview)
                if (QQuickItem* row = test::findItem(app->mainWindow()->contentItem(), rowName))
                    preview = test::findItem(row, QStringLiteral("reasoningPreview"));
        }
        QVERIFY(preview);
        // the row read the last piece
        QTRY_VERIFY2(preview->property("text").toString().endsWith(QStringLiteral("0%1").arg(kPieces - 1)),
                     qPrintable(preview->property("text").toString()));
        const qint64 reasoningBytes = state.findSession(s.id)->messages.last().reasoningContent->size() * 2;
        const qint64 grown = peak - before;
        qInfo() << "reasoning" << reasoningBytes / 1e6 << "MB, resident memory grew by" << grown / 1e6 << "MB";
        // a few copies of the text at most; a copy per piece is gigabytes
        QVERIFY2(grown < 8 * reasoningBytes + test::kSanitizerHeldBytes, qPrintable(QStringLiteral("%1 MB").arg(grown / 1e6)));

        view.setStreaming(std::nullopt, QString());
        app.reset();
    }
};

TEGU_TEST_GUI_MAIN(TestStreamedReasoning)
#include "test_streamed_reasoning.moc"
