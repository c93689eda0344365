// The application's own wiring of speech: a message row's read-aloud press reaches the speech
// service on the application's state, which posts to the custom speech service (a loopback
// server) and ends the row's speaking mark.

#include "common/qt_warnings.h"
#include "common/loopback_server.h"
#include "common/records.h"
#include "common/test_main.h"
#include "state/app_state_test_support.h"

#include "app/speech_wiring.h"
#include "app/tegu_app.h"
#include "speech/tts_service.h"
#include "views/message/message_row_model.h"
#include "views/message/speech_service.h"

#include <QJsonDocument>

using namespace tegu;
using namespace tegu::test;

class TestSpeechWiring : public QObject, AppStateHarness {
    Q_OBJECT

private slots:
    void initTestCase() { tegu::test::failOnQtWarnings(); }

    void rowSpeaksThroughTheCustomService()
    {
        LoopbackServer server;
        QVERIFY(server.listen());
        server.route(QStringLiteral("/tts"), ScriptedReply::text("not audio", 200, "text/plain"));
        const Message answer = message(Message::MessageRole::assistant, QStringLiteral("Read me aloud."));
        const ChatSession s = session(QStringLiteral("s"), {answer});
        AppState& state = stateWithSessions({s}, true);
        CustomTTSSettings service{QUuid::createUuid(), QStringLiteral("本地"), server.url(QStringLiteral("/tts")), {},
                                  QStringLiteral("{\"text\": \"{{text}}\"}"), {}, {}, {}};
        state.setCustomTTSSettings({service});
        state.setTtsProvider(AppState::TTSProvider::custom);
        {
            TeguApp app(state);
            QCOMPARE(&SpeechRegistry::service(), static_cast<SpeechServiceInterface*>(&app.speech()));
            MessageRowModel row(state);
            row.setMessage(answer);
            row.setConversationId(json::uuidText(s.id));
            row.toggleSpeech();
            QVERIFY(row.isSpeaking());
            QVERIFY(server.waitForRequests(1, 30000));
            QCOMPARE(QJsonDocument::fromJson(server.lastRequest().body).object().value(QStringLiteral("text")).toString(),
                     QStringLiteral("Read me aloud."));
            // The answer is no audio: the run ends and the row is no longer marked.
            QTRY_VERIFY_WITH_TIMEOUT(!row.isSpeaking(), 30000);
            QVERIFY(!app.speech().service().isActive());
        }
        closeState();
    }
};

TEGU_TEST_GUI_MAIN(TestSpeechWiring)
#include "test_speech_wiring.moc"
