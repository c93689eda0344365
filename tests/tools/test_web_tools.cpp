// The three web tools with scripted web services: what each asks its service for (address
// fix-up, the http/https rule, settings and the screenshot limits) and the text and record
// it answers with.

#include "executor_test_support.h"

#include <QJsonDocument>
#include <QJsonObject>
#include "platform/text.h"
#include "state/tools_config.h"
#include "tools/executors/web_tools.h"

using namespace tegu;
using namespace tegu::test;

namespace {

// Builds a search engine entry whose name simply repeats its id; the tests compare ids only, and
// the enabled flag decides whether the engine should reach the search service.
SearchEngine engine(const QString& id, bool enabled)
{
    SearchEngine e;
    e.id = id;
    e.name = id;
    e.isEnabled = enabled;
    return e;
}

WebSearchResult engineResult(const QString& engineId, int count, int from)
{
    WebSearchResult r;
    r.engine = engineId;
    for (int i = 0; i < count; ++i)
        r.results.append({QStringLiteral("T%1").arg(from + i), i == 0 ? QString() : QStringLiteral("D%1").arg(from + i),
                          QStringLiteral("https://r/%1").arg(from + i)});
    return r;
}

// Records what the scripted services received, so a test can check the request apart from the
// answer. The default values are what a test sees when no service was called.
struct Asked {
    int calls = 0;
    QString query;
    // Ids are appended on each search, not replaced, so a second search without a reset would add
    // to the first one's list.
    QStringList engines;
    int count = 0;
    QString excluded;
    QString url;
    int maxLength = 0;
    bool markdown = false;
    int width = 0;
    int height = 0;
    int scroll = 0;
    QUuid session;
};

} // namespace

// QtTest runs init before and cleanup after each test function and each data row, so every row
// starts with fresh state and scripts. A test sets the m_ members that script the answers, runs an
// executor, then compares m_asked with the expected request and the report with the expected text
// and record. QObject has to stay the first base class, as moc requires.
class TestWebTools : public QObject, AppStateHarness {
    Q_OBJECT

    Asked m_asked;
    // What the scripted services answer.
    Result<QList<WebSearchResult>, WebSearchError> m_search = QList<WebSearchResult>{};
    QString m_title;
    // Empty content stands for a page that gave no text and leads to the failure answer, so tests
    // that need a successful fetch must set it.
    QString m_content;
    QString m_failure; // why the page gave no text, where the service knows
    std::optional<QUrl> m_refuse; // a local address the page goes to, refused unless allowed
    // A value makes the screenshot service succeed with that string; without one it fails with
    // m_shotFailure.
    std::optional<QString> m_shot;
    ScreenshotFailure m_shotFailure = ScreenshotFailure::Failed; // without a shot
    // Held by pointer so that a test can end the override before its own end, as absentServices
    // does.
    std::unique_ptr<web_tools::ScopedServicesOverride> m_override;
    // Created once for the whole test object and not renewed by init. screenshotSizes checks that
    // this same id reaches the screenshot service.
    QUuid m_session = QUuid::createUuid();

    // Runs one executor on a call with the given name and raw JSON arguments and returns its
    // report. The arguments stay text so that rows can hold wrong types, nulls and missing keys. A
    // test that runs an already confirmed call uses runExecutor directly, because it must pass one
    // more id.
    ToolCallReport run(const std::function<void(const ToolCallContext&)>& executor, const QString& name,
                       const QString& arguments)
    {
        return runExecutor(executor, toolCall(name, arguments), m_state.get(), m_session);
    }

    // Changes one tool's settings by copying the list, editing the matching row and storing the
    // whole list again. Row ids are written with hyphens ("web-content") while the calls name the
    // tool with underscores, so mixing them up matches no row and quietly leaves the settings as
    // they were.
    void setRow(const QString& id, const std::function<void(Tool&)>& change)
    {
        QList<Tool> tools = m_state->tools();
        for (Tool& tool : tools) {
            if (tool.id == id)
                change(tool);
        }
        m_state->setTools(tools);
    }

private slots:
    void init()
    {
        startState({}, AppState::Initialisation::complete);
        // One test object serves all tests, so each scripted answer and the record go back to
        // their defaults here. A new scripted member needs its reset here too, or its value leaks
        // into the next row.
        m_asked = {};
        m_search = QList<WebSearchResult>{};
        m_title.clear();
        m_content.clear();
        m_failure.clear();
        m_refuse.reset();
        m_shot.reset();
        m_shotFailure = ScreenshotFailure::Failed;
        web_tools::Services s;
        // Each answers on a later turn of the event loop, as the real services do.
        s.search = [this](const QString& q, const QList<SearchEngine>& engines, int count, const QString& excluded,
                          SearchCompletion done, const LocalAccess&) {
            ++m_asked.calls;
            m_asked.query = q;
            for (const SearchEngine& e : engines)
                m_asked.engines.append(e.id);
            m_asked.count = count;
            m_asked.excluded = excluded;
            // The answer is copied when the call is made, so a later change to m_search does not
            // alter a reply already on its way. done is copied as well, because it runs after this
            // lambda has returned.
            postToMain([done, r = m_search] { done(r); });
        };
        s.fetchContent = [this](const QString& url, int maxLength, bool markdown,
                                std::function<void(const QString&, const QString&, const QString&)> done,
                                const LocalAccess& access) {
            ++m_asked.calls;
            // The address is recorded before the refusal check, so a test can see what was asked
            // for even when the page is refused.
            m_asked.url = url;
            m_asked.maxLength = maxLength;
            m_asked.markdown = markdown;
            // Plays a page that ends up at the address in m_refuse, whatever address was asked
            // for. The fetch goes through only if the access given to this call covers that
            // address.
            if (m_refuse && !access.covers(*m_refuse)) {
                // The refusal is reported before the empty answer is posted, so it is already
                // known when done runs. Otherwise the empty strings would look like an ordinary
                // page without text.
                access.refused(*m_refuse);
                postToMain([done] { done(QString(), QString(), QString()); });
                // Leaving here keeps done to a single call; falling through would post a second
                // answer with the page's content.
                return;
            }
            postToMain([done, t = m_title, c = m_content, f = m_failure] { done(t, c, f); });
        };
        s.captureScreenshot = [this](const QString& url, int w, int h, int scroll, const QUuid& session,
                                     std::function<void(ScreenshotResult)> done, const LocalAccess&) {
            ++m_asked.calls;
            m_asked.url = url;
            m_asked.width = w;
            m_asked.height = h;
            m_asked.scroll = scroll;
            m_asked.session = session;
            postToMain([done, p = m_shot, failure = m_shotFailure] {
                // Success and failure travel in the same result type: m_shot's string if there is
                // one, else an error holding m_shotFailure.
                done(p ? ScreenshotResult(*p) : ScreenshotResult(makeErr(failure)));
            });
        };
        // The scripted services stay in place for as long as this object lives.
        m_override = std::make_unique<web_tools::ScopedServicesOverride>(s);
    }
    void cleanup()
    {
        // Harmless after absentServices, which has already emptied the pointer.
        m_override.reset();
        closeState();
    }

    // The text for the model stops at ten entries while its heading gives the full count, and the
    // record keeps all twelve. Disabled engines are dropped before the service is asked.
    void searchListsTenAndKeepsAll()
    {
        m_state->setSearchEngines({engine("bing", true), engine("baidu", false), engine("exa", true)});
        m_state->setSearchResultCount(7);
        m_state->setSearchExcludedHostnames("a.com\nb.com");
        // Seven and five results, numbered 1 to 12 across both engines. The eighth entry is
        // therefore exa's first, and the cut after ten falls inside exa's results.
        m_search = QList<WebSearchResult>{engineResult("bing", 7, 1), engineResult("exa", 5, 8)};

        const ToolCallReport r = run(executeWebSearchTool, "web_search", R"({"query":"猫 品种"})");
        QCOMPARE(m_asked.query, QString("猫 品种"));
        QCOMPARE(m_asked.engines, (QStringList{"bing", "exa"}));
        QCOMPARE(m_asked.count, 7);
        QCOMPARE(m_asked.excluded, QString("a.com\nb.com"));

        const QString text = contentOf(r);
        // T1 has no description, so its link follows the title directly, with no blank line in
        // between; T2 shows the form with one.
        QVERIFY2(text.startsWith("找到 12 条搜索结果:\n"
                                 "1. T1\n   链接: https://r/1\n\n"
                                 "2. T2\n   D2\n   链接: https://r/2\n\n"),
                 qPrintable(text));
        QVERIFY(text.contains("8. T8\n   链接: https://r/8\n\n")); // an engine's first item has no description
        QVERIFY(text.endsWith("10. T10\n   D10\n   链接: https://r/10\n\n"));
        QVERIFY(!text.contains("T11"));
        QCOMPARE(r.message->name, QString("web_search"));
        QCOMPARE(r.message->toolCallId, QString("call_1"));
        QCOMPARE(r.info.toolName, QString("网络搜索"));
        QCOMPARE(r.info.query, QString("猫 品种"));
        QCOMPARE(r.info.results->size(), 12);
        QCOMPARE(r.info.results->last().url, QString("https://r/12"));
        QVERIFY(!r.info.error);
        QVERIFY(!r.info.isLoading);
        QVERIFY(r.info.duration && *r.info.duration >= 0);
        QVERIFY(!r.info.args);
    }

    // The error kind travels through the table as an int and is cast back in the test.
    void searchFailures_data()
    {
        QTest::addColumn<int>("kind");
        QTest::addColumn<QString>("expected");
        QTest::newRow("no enabled engine") << int(WebSearchError::Kind::NoEnabledEngines) << "搜索失败: 没有启用的搜索引擎";
        QTest::newRow("time-out") << int(WebSearchError::Kind::Timeout) << "搜索失败: 搜索超时";
    }
    void searchFailures()
    {
        QFETCH(int, kind);
        QFETCH(QString, expected);
        m_search = Err<WebSearchError>{WebSearchError::of(WebSearchError::Kind(kind))};
        const ToolCallReport r = run(executeWebSearchTool, "web_search", R"({"query":"x"})");
        QCOMPARE(contentOf(r), expected);
        QCOMPARE(r.info.error, std::optional<QString>(expected));
        // A failed search leaves an empty result list in the record, not an absent one. A failed
        // screenshot differs: it leaves the list out.
        QCOMPARE(r.info.results, std::optional<QList<Message::SearchResult>>(QList<Message::SearchResult>{}));
    }

    // An absent key, a number, an empty object and a null all count as a missing text argument and
    // give the same message, which names the expected key.
    void missingArguments_data()
    {
        QTest::addColumn<QString>("name");
        QTest::addColumn<QString>("arguments");
        QTest::addColumn<QString>("key");
        QTest::newRow("search without query") << "web_search" << R"({"q":"x"})" << "query";
        QTest::newRow("query not a text") << "web_search" << R"({"query":5})" << "query";
        QTest::newRow("page without url") << "fetch_web_content" << "{}" << "url";
        QTest::newRow("screenshot url null") << "web_screenshot" << R"({"url":null,"width":5})" << "url";
    }
    void missingArguments()
    {
        QFETCH(QString, name);
        QFETCH(QString, arguments);
        QFETCH(QString, key);
        const std::function<void(const ToolCallContext&)> executor =
            name == "web_search" ? executeWebSearchTool
            : name == "fetch_web_content" ? executeWebContentTool : executeScreenshotTool;
        const ToolCallReport r = run(executor, name, arguments);
        // The arguments are checked before any service is asked, so a bad call must load nothing.
        QCOMPARE(m_asked.calls, 0);
        QCOMPARE(contentOf(r), QString("参数无法解析: 缺少文本参数 \"%1\"").arg(key));
        QCOMPARE(r.info.error, std::optional<QString>(contentOf(r)));
        QVERIFY(!r.info.isLoading);
    }

    // What reaches the page service: the fix-up, and only http and https after it.
    void addresses_data()
    {
        QTest::addColumn<QString>("given");
        QTest::addColumn<QString>("loaded"); // empty: refused
        QTest::newRow("no scheme") << "example.com/a?b=1" << "https://example.com/a?b=1";
        // The scheme is recognised in any case, but the address is passed on unchanged, capitals
        // included.
        QTest::newRow("scheme in capitals kept") << "HTTPS://Example.com/X" << "HTTPS://Example.com/X";
        QTest::newRow("http kept") << "http://127.0.0.1:8080/" << "http://127.0.0.1:8080/";
        QTest::newRow("host beginning with http gets nothing") << "httpbin.org/get" << "";
        QTest::newRow("other scheme after http letters") << "httpx://evil/" << "";
        // One slash instead of two: the scheme is right, but there is no host, so the address is
        // refused.
        QTest::newRow("http without host") << "http:/etc/passwd" << "";
        QTest::newRow("javascript") << "javascript:alert(1)" << "";
        QTest::newRow("empty") << "" << "";
    }
    void addresses()
    {
        QFETCH(QString, given);
        QFETCH(QString, loaded);
        m_content = "text";
        // Built through QJsonObject so that any characters in the address are escaped correctly.
        const QString arguments = QJsonDocument(QJsonObject{{"url", given}}).toJson(QJsonDocument::Compact);
        // Page and screenshot tools must follow the same address rules, so each row goes through
        // both. No shot is scripted, so the screenshot itself fails, which does not matter: only
        // the address asked for is compared.
        for (const bool screenshot : {false, true}) {
            // Without this reset the second pass would count the first one's call and read 2
            // instead of 1.
            m_asked = {};
            const ToolCallReport r = screenshot ? run(executeScreenshotTool, "web_screenshot", arguments)
                                                : run(executeWebContentTool, "fetch_web_content", arguments);
            if (loaded.isEmpty()) {
                QCOMPARE(m_asked.calls, 0);
                QVERIFY2(contentOf(r).startsWith("不支持的网址（URL: "), qPrintable(contentOf(r)));
                QVERIFY(r.info.error);
            } else {
                QCOMPARE(m_asked.calls, 1);
                QCOMPARE(m_asked.url, loaded);
            }
        }
    }

    void pageSettings_data()
    {
        QTest::addColumn<std::optional<qint64>>("maxLength");
        QTest::addColumn<QString>("markdownAttr"); // "-": no attrs
        QTest::addColumn<int>("askedLength");
        QTest::addColumn<bool>("askedMarkdown");
        QTest::newRow("row's length, flag on") << std::optional<qint64>(1234) << "true" << 1234 << true;
        // Only the exact lower-case "true" switches markdown on, so "TRUE" leaves it off. A row
        // without a length falls back to 5000.
        QTest::newRow("no length, capitals") << std::optional<qint64>() << "TRUE" << 5000 << false;
        QTest::newRow("no attrs") << std::optional<qint64>(10) << "-" << 10 << false;
        QTest::newRow("other value") << std::optional<qint64>(10) << "yes" << 10 << false;
    }
    void pageSettings()
    {
        QFETCH(std::optional<qint64>, maxLength);
        QFETCH(QString, markdownAttr);
        QFETCH(int, askedLength);
        QFETCH(bool, askedMarkdown);
        setRow("web-content", [&](Tool& t) {
            t.maxContentLength = maxLength;
            // The "-" marker removes the attributes altogether, which is a different case from
            // having the key with another value.
            if (markdownAttr == "-")
                t.attrs.reset();
            else
                t.attrs = QMap<QString, QString>{{"markdownForAgents", markdownAttr}};
        });
        m_content = "x";
        run(executeWebContentTool, "fetch_web_content", R"({"url":"a.org"})");
        QCOMPARE(m_asked.maxLength, askedLength);
        QCOMPARE(m_asked.markdown, askedMarkdown);
    }

    void pageResults_data()
    {
        QTest::addColumn<QString>("title");
        QTest::addColumn<QString>("content");
        QTest::addColumn<QString>("itemTitle");
        QTest::addColumn<QString>("itemDescription");
        QTest::newRow("ten characters stay whole") << "0123456789" << "short" << "0123456789" << "short";
        // The record's title keeps 10 characters and its description 20, with three dots added
        // only when something was cut. The 11-character title loses its A and the 21-character
        // content its X.
        QTest::newRow("eleven are cut") << "0123456789A" << "12345678901234567890X" << "0123456789..."
                                        << "12345678901234567890...";
        // Each thumb with its skin tone is four UTF-16 units but one visible character, so the
        // content counts as 8: two thumbs, a space and five letters. An empty title is replaced by
        // a fixed one.
        QTest::newRow("no title, emoji counted once") << "" << "👍🏽👍🏽 héllo" << "无标题" << "👍🏽👍🏽 héllo";
    }
    void pageResults()
    {
        QFETCH(QString, title);
        QFETCH(QString, content);
        QFETCH(QString, itemTitle);
        QFETCH(QString, itemDescription);
        m_title = title;
        m_content = content;
        const ToolCallReport r = run(executeWebContentTool, "fetch_web_content", R"({"url":"www.example.com/page"})");
        const QString address = "https://www.example.com/page";
        // The model gets the whole content and its count in visible characters; shortening applies
        // to the record alone.
        QCOMPARE(contentOf(r), "网页内容（来自 " + address + "，共 " + QString::number(text::graphemeCount(content))
                                   + " 字符）:\n\n" + content);
        QCOMPARE(r.info.toolName, QString("网页内容获取"));
        QCOMPARE(r.info.query, QString("https://ww..."));
        QCOMPARE(r.info.results->size(), 1);
        QCOMPARE(r.info.results->first().title, itemTitle);
        QCOMPARE(r.info.results->first().description, itemDescription);
        QCOMPARE(r.info.results->first().url, address);
        QVERIFY(!r.info.error);
    }

    // No text: the service's reason where it knows one, else the usual guess.
    void emptyPage_data()
    {
        QTest::addColumn<QString>("failure");
        QTest::addColumn<QString>("text");
        // Both kinds of answer share the same opening with the address; only the part after the
        // comma changes, to the service's reason or to the general guess.
        QTest::newRow("reason unknown") << "" << "无法获取网页内容（URL: https://a.b），可能是超时或网页无法访问";
        QTest::newRow("certificate not trusted")
            << "安全连接（TLS）失败：证书是自签名的，不受信任"
            << "无法获取网页内容（URL: https://a.b），安全连接（TLS）失败：证书是自签名的，不受信任";
        QTest::newRow("refused") << "无法连接到服务器（连接被拒绝）"
                                 << "无法获取网页内容（URL: https://a.b），无法连接到服务器（连接被拒绝）";
    }
    void emptyPage()
    {
        QFETCH(QString, failure);
        QFETCH(QString, text);
        m_failure = failure;
        const ToolCallReport r = run(executeWebContentTool, "fetch_web_content", "{\"url\":\"https://a.b\"}");
        QCOMPARE(contentOf(r), text);
        QCOMPARE(r.info.error, std::optional<QString>(text));
        QCOMPARE(r.info.results, std::optional<QList<Message::SearchResult>>(QList<Message::SearchResult>{}));
        QCOMPARE(r.info.query, QString("https://a...."));
    }

    // Approved, a call loads the address its card named, as the card showed it: a query, user
    // name or fragment that a page put there does not go along; the call's own address does whole.
    void approvedRunLoadsTheAddressItsCardShowed_data()
    {
        QTest::addColumn<QString>("url");     // the call's
        QTest::addColumn<QString>("refused"); // where its page went, which the card names
        QTest::addColumn<QString>("loaded");  // by the approved run
        QTest::newRow("a public page's way to a local address")
            << "https://a.b/x" << "http://u:p@127.0.0.1:9/admin?do=delete#f" << "http://127.0.0.1:9/admin";
        // Here the refused address is the one the call gave, so nothing in it came from a page and
        // it is loaded whole, query and fragment included.
        QTest::newRow("the call's own local address")
            << "http://127.0.0.1:9/s?q=1#top" << "http://127.0.0.1:9/s?q=1#top" << "http://127.0.0.1:9/s?q=1#top";
    }
    void approvedRunLoadsTheAddressItsCardShowed()
    {
        QFETCH(QString, url);
        QFETCH(QString, refused);
        QFETCH(QString, loaded);
        // Stays set for both runs, so the second succeeds only because its access now covers this
        // address. In the first row the access must cover the full address although the stripped
        // one is loaded.
        m_refuse = QUrl(refused);
        m_content = "text";
        const QString arguments = QString::fromUtf8(QJsonDocument(QJsonObject{{"url", url}}).toJson(QJsonDocument::Compact));
        // The first run ends waiting for confirmation, and its report carries the id that the
        // approved run needs.
        const ToolCallReport asked = run(executeWebContentTool, "fetch_web_content", arguments);
        QVERIFY(asked.isAwaitingConfirmation());
        QCOMPARE(m_asked.url, url);
        // Same call and same arguments; passing the first report's id is what makes this the
        // approved run of that request.
        const ToolCallReport approved = runExecutor(executeWebContentTool, toolCall("fetch_web_content", arguments),
                                                    m_state.get(), m_session, 10000, asked.info.id);
        // The second fetch has overwritten the recorded address, so this is what the approved run
        // asked for.
        QCOMPARE(m_asked.url, loaded);
        QVERIFY2(!approved.info.error, qPrintable(approved.info.error.value_or(QString())));
        QVERIFY2(contentOf(approved).contains(loaded), qPrintable(contentOf(approved)));
    }

    void screenshotSizes_data()
    {
        QTest::addColumn<QString>("arguments");
        QTest::addColumn<int>("width");
        QTest::addColumn<int>("height");
        QTest::addColumn<int>("scroll");
        // Settings: 1280 by 600.
        QTest::newRow("settings") << R"({"url":"a.b"})" << 1280 << 600 << 0;
        QTest::newRow("width from the model") << R"({"url":"a.b","width":800})" << 800 << 600 << 0;
        // A number written as text is not converted; the setting applies as if the key were
        // absent.
        QTest::newRow("width as text ignored") << R"({"url":"a.b","width":"800"})" << 1280 << 600 << 0;
        // A fraction is ignored, not rounded, so the height stays at the 600 from the settings.
        // The next row shows that 700.0 is a whole number and is used.
        QTest::newRow("fraction ignored") << R"({"url":"a.b","height":700.5})" << 1280 << 600 << 0;
        QTest::newRow("whole number written as a fraction") << R"({"url":"a.b","height":700.0})" << 1280 << 700 << 0;
        // Sizes are capped at 4096 on each side. 1e300 does not fit an int, so the limit has to be
        // applied before the conversion, whose result would otherwise be undefined.
        QTest::newRow("too large") << R"({"url":"a.b","width":100000,"height":1e300})" << 4096 << 4096 << 0;
        // Numbers below the range are raised to 1; they do not fall back to the settings as values
        // of the wrong type do.
        QTest::newRow("zero and negative") << R"({"url":"a.b","width":0,"height":-20})" << 1 << 1 << 0;
        QTest::newRow("scrolling") << R"({"url":"a.b","scroll_distance":900})" << 1280 << 600 << 900;
        // Scrolling has a lower limit of 0, so -50 means the top of the page.
        QTest::newRow("scrolling up is none") << R"({"url":"a.b","scroll_distance":-50})" << 1280 << 600 << 0;
    }
    void screenshotSizes()
    {
        QFETCH(QString, arguments);
        QFETCH(int, width);
        QFETCH(int, height);
        QFETCH(int, scroll);
        // Both sizes differ from the 1024 by 768 used without a row, so a test that missed the
        // settings would fail.
        setRow("web-screenshot", [](Tool& t) {
            t.screenshotWidth = 1280;
            t.screenshotHeight = 600;
        });
        run(executeScreenshotTool, "web_screenshot", arguments);
        QCOMPARE(m_asked.calls, 1);
        QCOMPARE(m_asked.width, width);
        QCOMPARE(m_asked.height, height);
        QCOMPARE(m_asked.scroll, scroll);
        QCOMPARE(m_asked.session, m_session);
    }

    void screenshotWithoutSettingsRow()
    {
        // With no tool rows at all the executor still runs and uses its own default size.
        m_state->setTools({});
        run(executeScreenshotTool, "web_screenshot", R"({"url":"a.b"})");
        QCOMPARE(m_asked.width, 1024);
        QCOMPARE(m_asked.height, 768);
    }

    // Goes through four outcomes in one test: a shot, a failure without a reason, a failure with a
    // reason, and no free page. The scripts are changed between runs, so the order of the blocks
    // matters.
    void screenshotResults()
    {
        const auto info = ToolsConfig::toolInfo("web-screenshot");
        QVERIFY(info);
        m_shot = QStringLiteral("/cache/img/shot.png");
        // The address itself contains the placeholder's text. It must come through as plain text,
        // both in the answer and in the record's query and description.
        ToolCallReport r = run(executeScreenshotTool, "web_screenshot", R"({"url":"a.b/{{url}}"})");
        const QString address = "https://a.b/{{url}}";
        QCOMPARE(contentOf(r), ToolsConfig::fillPlaceholders(info->successPrompt, {{"url", address}}));
        QVERIFY(contentOf(r).contains(address));
        QCOMPARE(r.info.toolName, QString("网页截图"));
        QCOMPARE(r.info.query, address);
        // The service's string is stored as the screenshot data, while the path field stays unset.
        QCOMPARE(r.info.screenshotData, m_shot);
        QVERIFY(!r.info.screenshotPath);
        QCOMPARE(r.info.results->size(), 1);
        QCOMPARE(r.info.results->first().title, QString("网页截图"));
        QCOMPARE(r.info.results->first().description, address);
        QVERIFY(!r.info.error);

        // From here on the service fails; m_shotFailure still has init's value, which carries no
        // reason, so the tool's configured failure prompt is used.
        m_shot.reset();
        r = run(executeScreenshotTool, "web_screenshot", R"({"url":"a.b"})");
        const QString failed = ToolsConfig::fillPlaceholders(info->failPrompt, {{"url", "https://a.b"}});
        QCOMPARE(contentOf(r), failed);
        QCOMPARE(r.info.error, std::optional<QString>(failed));
        QVERIFY(!r.info.results); // left out, not an empty list
        QVERIFY(!r.info.screenshotData);

        // The page failed for a known reason: the model hears it, not the guess.
        m_shotFailure = ScreenshotFailure(ScreenshotFailure::Failed, QStringLiteral("找不到服务器：a.b"));
        r = run(executeScreenshotTool, "web_screenshot", R"({"url":"a.b"})");
        QCOMPARE(contentOf(r), QStringLiteral("截图失败（URL: https://a.b），找不到服务器：a.b"));
        QCOMPARE(r.info.error, std::optional<QString>(contentOf(r)));
        QVERIFY(!r.info.screenshotData);

        // No page came free in time: the model hears that nothing was loaded, not that the
        // page may be unreachable.
        m_shotFailure = ScreenshotFailure::NoFreePage;
        r = run(executeScreenshotTool, "web_screenshot", R"({"url":"a.b"})");
        // The expected text comes from the same function the program offers, so the literal
        // fragments below also pin its meaning: the address is named, and the page is said not to
        // have been loaded.
        QCOMPARE(contentOf(r), web_tools::noFreePageText("https://a.b"));
        QVERIFY(contentOf(r).contains("https://a.b"));
        QVERIFY(contentOf(r).contains("页面未加载"));
        QVERIFY(!contentOf(r).contains("网页无法访问"));
        QCOMPARE(r.info.error, std::optional<QString>(contentOf(r)));
        QVERIFY(!r.info.screenshotData);
    }

    // Without the override and before the application installed the web services.
    void absentServices()
    {
        m_override.reset();
        ToolCallReport r = run(executeWebSearchTool, "web_search", R"({"query":"x"})");
        QCOMPARE(contentOf(r), QString("搜索失败: 网络搜索服务不可用"));
        r = run(executeWebContentTool, "fetch_web_content", R"({"url":"a.b"})");
        // Only the opening is compared, so the reason given after the address is left open.
        QVERIFY(contentOf(r).startsWith("无法获取网页内容（URL: https://a.b）"));
        r = run(executeScreenshotTool, "web_screenshot", R"({"url":"a.b"})");
        QVERIFY(r.info.error);
    }
};

// The moc output is included after the class because a Q_OBJECT class defined in a .cpp file needs
// its generated code in the same translation unit.
TEGU_TEST_MAIN(TestWebTools)
#include "test_web_tools.moc"
