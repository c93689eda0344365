// The provider login dialog with a loopback login page and key page: the two steps, the key
// rule (trimmed, at least 8 characters), cancel, the host in the title row, and pages that
// are not https refused with a note; no key reaches the log.

#include "catalogues/catalogue_addresses.h"
#include "views/catalogues/auth_web_view_dialog.h"
#include "web/web_test_support.h"

#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QElapsedTimer>
#include <QToolButton>
#include <QWebEngineLoadingInfo>
#include <QWebEngineView>
#include <optional>

using namespace tegu;
using tegu::test::ScriptedReply;
using tegu::test::spinUntil;

class TestAuthWebViewDialog : public QObject {
    Q_OBJECT

    test::LoopbackServer m_server;
    std::unique_ptr<WebPageHost> m_host;

    AuthProviderInfo provider(const QString& login, const QString& keys) const
    {
        return AuthProviderInfo{"demo", "Demo AI", login, keys, {"demo-chat"}, "https://api.demo.example/v1"};
    }
    static QString loadedPath(AuthWebViewDialog& d)
    {
        QWebEngineView* view = d.webViewManager()->webView;
        return view && !view->page()->isLoading() ? view->url().path() : QString();
    }

private slots:
    void initTestCase()
    {
        QVERIFY(m_server.listen());
        m_server.route("/login", ScriptedReply::text("<html><body><h1>Sign in</h1></body></html>", 200, "text/html"));
        m_server.route("/keys", ScriptedReply::text("<html><body><h1>API keys</h1></body></html>", 200, "text/html"));
        catalogues::allowLoopbackLoginPagesForTesting(true);
        m_host = std::make_unique<WebPageHost>();
    }
    void cleanupTestCase()
    {
        m_host.reset();
        catalogues::allowLoopbackLoginPagesForTesting(false);
    }

    void stepsAndKey()
    {
        QStringList keys;
        int cancels = 0;
        LogCapture log;
        AuthWebViewDialog dialog(provider(m_server.url("/login"), m_server.url("/keys")), *m_host,
                                 [&](const QString& k) { keys << k; }, [&] { ++cancels; });
        dialog.show();
        auto* step1 = dialog.findChild<QToolButton*>("authStep1");
        auto* step2 = dialog.findChild<QToolButton*>("authStep2");
        auto* input = dialog.findChild<QLineEdit*>("authKeyInput");
        auto* done = dialog.findChild<QPushButton*>("authDoneButton");
        QCOMPARE(dialog.currentStep(), 1);
        QVERIFY(!step1->isEnabled());
        QVERIFY(step2->isEnabled());
        QVERIFY(!input->isVisible());
        QVERIFY(dialog.findChild<QLabel*>("authTitle")->text().contains("127.0.0.1"));
        QVERIFY(dialog.refusalText().isEmpty());
        QVERIFY(spinUntil([&] { return loadedPath(dialog) == "/login"; }, 60000));

        step2->click();
        QCOMPARE(dialog.currentStep(), 2);
        QVERIFY(step1->isEnabled());
        QVERIFY(!step2->isEnabled());
        QVERIFY(input->isVisible());
        QVERIFY(spinUntil([&] { return loadedPath(dialog) == "/keys"; }, 60000));
        QVERIFY(QTest::qWaitForWindowExposed(&dialog));
        QDir().mkpath(TEGU_BINARY_DIR "/screenshots");
        input->setText("sk-live-abcdef123");
        QVERIFY(dialog.grab().save(TEGU_BINARY_DIR "/screenshots/auth_login_dialog.png"));

        // seven characters with spaces around them are not a key; eight are
        input->setText("  abcdefg \n");
        QVERIFY(!done->isEnabled());
        done->click();
        QVERIFY(keys.isEmpty());
        input->setText(" abcdefgh\n");
        QVERIFY(done->isEnabled());
        done->click();
        QCOMPARE(keys, QStringList{"abcdefgh"});
        QCOMPARE(dialog.currentStep(), 2); // the dialog stays as it was

        // back to step 1: the key row hides, the key stays
        step1->click();
        QVERIFY(!input->isVisible());
        QCOMPARE(input->text(), " abcdefgh\n");
        QVERIFY(spinUntil([&] { return loadedPath(dialog) == "/login"; }, 60000));

        dialog.findChild<QToolButton*>("authCancelButton")->click();
        QCOMPARE(cancels, 1);
        QCOMPARE(keys.size(), 1);
        for (const QString& line : log.lines())
            QVERIFY2(!line.contains("abcdefgh") && !line.contains("sk-live"), qPrintable(line));
    }

    // A page that never finishes loading is stopped at the load's deadline, also when the
    // engine has not yet reported the load as started by then (on a busy machine it reports
    // late); the step buttons still load the other page afterwards.
    void stalledPageStoppedAtDeadline_data()
    {
        QTest::addColumn<int>("deadlineMs");
        QTest::newRow("the page stalls") << 2000;
        QTest::newRow("the load not yet under way") << 0;
    }
    void stalledPageStoppedAtDeadline()
    {
        QFETCH(int, deadlineMs);
        m_server.clear();
        m_server.route("/login", ScriptedReply::text("<html><body><h1>Sign in</h1>", 200, "text/html").stalled());
        m_server.route("/keys", ScriptedReply::text("<html><body><h1>API keys</h1></body></html>", 200, "text/html"));
        LogCapture log;
        AuthWebViewDialog dialog(provider(m_server.url("/login"), m_server.url("/keys")), *m_host, nullptr, nullptr);
        AuthWebViewManager* manager = dialog.webViewManager();
        const auto defaultDeadline = manager->loadDeadline;
        QCOMPARE(defaultDeadline, std::chrono::seconds(60));
        manager->loadDeadline = std::chrono::milliseconds(deadlineMs);
        dialog.show();
        dialog.showStep(1);
        QWebEnginePage* page = manager->webView->page();
        QVERIFY(spinUntil([&] { return log.contains("page load stopped after its deadline: " + m_server.url("/login")); }));
        QVERIFY(spinUntil([&] { return !page->isLoading(); }));
        // The next page has the whole default deadline: a busy machine renders it late, not never.
        manager->loadDeadline = defaultDeadline;
        dialog.showStep(2);
        QVERIFY(spinUntil([&] { return loadedPath(dialog) == "/keys"; }, 60000));
        QVERIFY(!log.contains("page load stopped after its deadline: " + m_server.url("/keys")));
    }

    // A step pressed while the other page loads: the new page keeps a deadline of its own
    // whatever order the engine reports the two loads in, also when the replaced page's
    // finish comes after the new load began but before the engine reports it (here the
    // engine's own finish of the login page, delivered late); the new page's finish ends it.
    void replacedLoadLeavesTheNewDeadline_data()
    {
        QTest::addColumn<QString>("order");
        QTest::addColumn<bool>("keysStall");
        for (const bool stall : {true, false}) {
            const char* keys = stall ? "the key page stalls" : "the key page loads";
            QTest::addRow("replaced before it began, %s", keys) << "at once" << stall;
            QTest::addRow("replaced while loading, %s", keys) << "while loading" << stall;
            QTest::addRow("the replaced finish late, %s", keys) << "late finish" << stall;
        }
    }
    void replacedLoadLeavesTheNewDeadline()
    {
        QFETCH(QString, order);
        QFETCH(bool, keysStall);
        m_server.clear();
        ScriptedReply login = ScriptedReply::text("<html><body><h1>Sign in</h1></body></html>", 200, "text/html");
        ScriptedReply keys = ScriptedReply::text("<html><body><h1>API keys</h1></body></html>", 200, "text/html");
        m_server.route("/login", order == "while loading" ? login.stalled() : login);
        m_server.route("/keys", keysStall ? keys.stalled() : keys);
        LogCapture log;
        AuthWebViewDialog dialog(provider(m_server.url("/login"), m_server.url("/keys")), *m_host, nullptr, nullptr);
        AuthWebViewManager* manager = dialog.webViewManager();
        QWebEnginePage* page = manager->webView->page();
        std::optional<QWebEngineLoadingInfo> loginFinish;
        connect(page, &QWebEnginePage::loadingChanged, &dialog, [&](const QWebEngineLoadingInfo& info) {
            if (info.status() != QWebEngineLoadingInfo::LoadStartedStatus && info.url().path() == "/login")
                loginFinish = info;
        });
        dialog.show();
        if (order == "while loading")
            QVERIFY(spinUntil([&] { return !m_server.requestsTo("/login").isEmpty() && page->isLoading(); }, 60000));
        else if (order == "late finish")
            QVERIFY(spinUntil([&] { return loginFinish && !page->isLoading(); }, 60000));
        // long enough for a page that loads on a busy machine, short for one that stalls
        const std::chrono::milliseconds deadline(keysStall ? 1500 : 8000);
        manager->loadDeadline = deadline;
        QElapsedTimer sinceStep;
        sinceStep.start();
        dialog.showStep(2);
        if (order == "late finish") {
            QVERIFY(!page->isLoading()); // the key page's load not reported yet
            emit page->loadFinished(true);
            emit page->loadingChanged(*loginFinish);
        }
        const QString stopped = "page load stopped after its deadline: " + m_server.url("/keys");
        if (keysStall) {
            QVERIFY2(spinUntil([&] { return log.contains(stopped); }), "the stalled key page was not stopped");
            QVERIFY(spinUntil([&] { return !page->isLoading(); }));
            return;
        }
        QVERIFY(spinUntil([&] { return loadedPath(dialog) == "/keys"; }, 60000));
        QVERIFY2(sinceStep.elapsed() < deadline.count(), "the key page loaded after its deadline");
        QTest::qWait(int(deadline.count() - sinceStep.elapsed()) + 500);
        QVERIFY2(!log.contains(stopped), "the loaded key page was stopped");
    }

    void acceptedKey_data()
    {
        QTest::addColumn<QString>("input");
        QTest::addColumn<QString>("key"); // empty: refused
        QTest::newRow("7") << "abcdefg" << "";
        QTest::newRow("8") << "abcdefgh" << "abcdefgh";
        QTest::newRow("trimmed") << " \tabcd efgh\n" << "abcd efgh";
        QTest::newRow("8 with inner space") << "abc efgh" << "abc efgh";
        QTest::newRow("blank") << "          " << "";
    }
    void acceptedKey()
    {
        QFETCH(QString, input);
        QFETCH(QString, key);
        QCOMPARE(AuthWebViewDialog::acceptedKey(input).value_or(QString()), key);
    }

    // Pages of another kind are not opened: the dialog says so and nothing is requested.
    void nonHttpsPagesRefused_data()
    {
        QTest::addColumn<QString>("login");
        QTest::newRow("http elsewhere") << "http://login.demo.example/login";
        QTest::newRow("file") << "file:///etc/passwd";
        QTest::newRow("javascript") << "javascript:alert(1)";
    }
    void nonHttpsPagesRefused()
    {
        QFETCH(QString, login);
        m_server.clear();
        m_server.route("/keys", ScriptedReply::text("<html>keys</html>", 200, "text/html"));
        AuthWebViewDialog dialog(provider(login, m_server.url("/keys")), *m_host, nullptr, nullptr);
        dialog.show();
        QVERIFY(!dialog.refusalText().isEmpty());
        QVERIFY(!dialog.webViewManager()->load(login));
        dialog.showStep(2);
        QVERIFY(dialog.refusalText().isEmpty());
        QVERIFY(spinUntil([&] { return loadedPath(dialog) == "/keys"; }, 60000));
        QVERIFY(m_server.requestsTo("/login").isEmpty());
    }

    // Opened as its own window: it closes itself after answering; closing the window cancels.
    void openedWindowClosesAfterAnswer()
    {
        QString key;
        int cancels = 0;
        QPointer<AuthWebViewDialog> first = AuthWebViewDialog::open(
            provider(m_server.url("/login"), m_server.url("/keys")), *m_host, [&](const QString& k) { key = k; },
            [&] { ++cancels; });
        QVERIFY(first);
        first->showStep(2);
        first->findChild<QLineEdit*>("authKeyInput")->setText("abcdefgh12");
        first->findChild<QPushButton*>("authDoneButton")->click();
        QCOMPARE(key, "abcdefgh12");
        QTRY_VERIFY(first.isNull());
        QCOMPARE(cancels, 0);

        QPointer<AuthWebViewDialog> second = AuthWebViewDialog::open(
            provider(m_server.url("/login"), m_server.url("/keys")), *m_host, [&](const QString& k) { key = k; },
            [&] { ++cancels; });
        second->reject(); // Escape, or the window's close button
        QCOMPARE(cancels, 1);
        QTRY_VERIFY(second.isNull());
    }

    void loopbackHttpOnlyWhenAllowed()
    {
        catalogues::allowLoopbackLoginPagesForTesting(false);
        QVERIFY(!catalogues::acceptedLoginPage(m_server.url("/login")));
        QVERIFY(catalogues::acceptedLoginPage("https://login.demo.example/x"));
        catalogues::allowLoopbackLoginPagesForTesting(true);
        QVERIFY(catalogues::acceptedLoginPage(m_server.url("/login")));
        QVERIFY(!catalogues::acceptedLoginPage("https://user:pw@login.demo.example/x"));
    }
};

TEGU_WEB_TEST_MAIN(TestAuthWebViewDialog)
#include "test_auth_web_view_dialog.moc"
