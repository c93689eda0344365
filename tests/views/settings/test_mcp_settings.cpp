// The MCP page without a window: the JSON editor's export and merge (round trips, repeated
// names, the import table, masked secrets, texts that are refused), the add form, the cards'
// texts, and services imported from JSON connecting to the MCP reference server in both modes.

#include "common/everything_server.h"
#include "common/test_main.h"
#include "common/wait.h"
#include "platform/log.h"
#include "platform/user_defaults.h"
#include "protocols/mcp_service_manager.h"
#include "protocols/sse_manager.h"
#include "state/app_state.h"
#include "views/settings/mcp_json.h"
#include "views/settings/mcp_settings_page.h"

#include <QJsonDocument>
#include <QJsonObject>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTimeZone>
#include <memory>

using namespace tegu;
using namespace tegu::test;

namespace {

using Headers = QMap<QString, QString>;

// Feeds JSON through the page's editor or straight into mergeMCPJSON and compares the resulting
// services, often whole, with ids, tools and connection marks. The helpers here build stored
// services with fixed times, and JSON fragments as raw bytes whose escapes are still unparsed.
// Editor cases keep one order: fill the state, open() to write the text, perhaps replace it, then
// save() to merge it back. stored() then tells whether a new start would find the same. The last
// case connects imported services to running servers, and cleanup closes connections because their
// manager is shared by all cases.
MCPService service(const QString& name, const QString& url, MCPService::MCPMode mode,
                   std::optional<Headers> headers = std::nullopt)
{
    MCPService s;
    // A new id for each call, so services that share a name can still be told apart.
    s.id = QUuid::createUuid();
    s.name = name;
    s.url = url;
    s.mode = mode;
    // A fixed whole second, so that a service still compares equal after a save and load that
    // drops fractions.
    s.createdAt = QDateTime::fromSecsSinceEpoch(1700000000, Qt::UTC);
    s.headers = std::move(headers);
    return s;
}

// Marks a service as connected without any connection being made. It works on its own copy, so the
// caller's service stays unconnected. The id must already be set, because the tools take it over
// and their own ids are made from it. An empty list gives a connected service with no tools.
MCPService connected(MCPService s, const QStringList& tools)
{
    s.isConnected = true;
    s.lastConnectionTime = QDateTime::fromSecsSinceEpoch(1700000100, Qt::UTC);
    s.sessionId = QStringLiteral("session-1");
    for (const QString& name : tools)
        s.tools.append(MCPTool{MCPTool::makeId(s.id, name), s.id, name, QStringLiteral("does ") + name, std::nullopt});
    return s;
}

// Takes the inside of the mcpServers object as text, commas included, and checks nothing. Working
// on text lets a case write the same key twice or put in broken entries, which a QJsonObject could
// not hold.
QString servers(const QByteArray& members) { return QString::fromUtf8("{\"mcpServers\": {" + members + "}}"); }

// Control characters a header may not hold, by name: as JSON escapes, and as a message naming
// a header shows them.
struct ControlCharacter {
    // Goes into the names of the table rows through the %s of QTest::addRow, which is why it is a
    // plain C string.
    const char* row;
    // The escape as written in the JSON, a backslash and letters; the real control character
    // appears only when the text is parsed.
    QByteArray json;
    QString shown;
};
QList<ControlCharacter> headerControlCharacters()
{
    // The first entry is longer than one character: a line break followed by what would be a
    // second header. Tab is absent because a value may hold it, so the tables add their tab rows
    // by hand. In messages CR and LF show as \r and \n, the others as \x and two hex digits.
    return {{"CR LF", "\\r\\nX-Injected: 1", QStringLiteral("\\r\\nX-Injected: 1")},
            {"LF", "\\n", QStringLiteral("\\n")},
            {"CR", "\\r", QStringLiteral("\\r")},
            {"NUL", "\\u0000", QStringLiteral("\\x00")},
            {"escape", "\\u001b", QStringLiteral("\\x1b")},
            {"unit separator", "\\u001f", QStringLiteral("\\x1f")},
            {"DEL", "\\u007f", QStringLiteral("\\x7f")}};
}

// Why a header named `shown` (as a message names it) is not taken.
QString badName(const QString& shown)
{
    return QStringLiteral("Header “%1” 的名称不能包含换行符等控制字符").arg(shown);
}

// A header object of one header, and an import entry with it; name and value as JSON escapes.
QByteArray headerObject(const QByteArray& name, const QByteArray& value)
{
    // Both parts are joined in as they are, so a caller has to pass text that is valid inside JSON
    // quotes.
    return "{\"" + name + "\": \"" + value + "\"}";
}
QByteArray headerEntry(const QByteArray& name, const QByteArray& value)
{
    // The address is one the import accepts, which leaves the header as the only ground for
    // refusing the entry.
    return "{\"url\": \"http://h\", \"headers\": " + headerObject(name, value) + "}";
}

} // namespace

class TestMCPSettings : public QObject {
    Q_OBJECT

    QTemporaryDir m_dir;
    // Raised before use, so every case and row opens a store file of its own.
    int m_count = 0;
    // Declared in order of dependence: on destruction the page goes first, then the manager, the
    // state and the store.
    std::unique_ptr<UserDefaults> m_store;
    std::unique_ptr<AppState> m_state;
    std::unique_ptr<MCPServiceManager> m_manager;
    std::unique_ptr<MCPSettingsPage> m_page;

    // The services as a state loaded afresh from the store finds them.
    QList<MCPService> stored()
    {
        // Loads a second state from the same store without flushing the first. A match with it
        // therefore also shows that the change had already been written.
        AppState reloaded(*m_store, AppState::Initialisation::loadOnly);
        return reloaded.mcpServices();
    }
    // A card's map, its tools as the list of their cells.
    QVariantMap card(int row)
    {
        QVariantMap card = m_page->services()->row(row);
        // The tools cell holds a nested row model as a QObject pointer. Replacing it with plain
        // rows lets a case read the tools as a list; a cell that holds no such model is left as it
        // is.
        if (auto* tools = qobject_cast<RowListModel*>(card.value("tools").value<QObject*>()))
            card["tools"] = tools->rows();
        return card;
    }

private slots:
    void init()
    {
        // Torn down from the page backwards, because replacing m_store destroys the store that the
        // old state was built on.
        m_page.reset();
        m_manager.reset();
        m_state.reset();
        m_store = std::make_unique<UserDefaults>(m_dir.filePath(QStringLiteral("s%1.sqlite3").arg(++m_count)));
        m_state = std::make_unique<AppState>(*m_store, AppState::Initialisation::loadOnly);
        m_manager = std::make_unique<MCPServiceManager>(*m_state);
        m_page = std::make_unique<MCPSettingsPage>(*m_state, m_manager.get());
    }
    void cleanup()
    {
        // The SSE manager is one object for the whole process and outlives the case. Its
        // connections are closed first, while the service manager and state still exist, and none
        // stays open into the next case.
        SSEManager::shared().disconnectAll();
        m_page.reset();
        m_manager.reset();
        m_state.reset();
        m_store.reset();
    }

    // --- export and the editor's round trip ----------------------------------------------------

    void emptyListRoundTrip()
    {
        // With no services the export still has to write an empty mcpServers object: a text
        // without that member is refused, so the untouched text could not be saved.
        MCPJSONEditor& editor = *m_page->jsonEditor();
        editor.open();
        QVERIFY(editor.showing());
        const QJsonObject root = QJsonDocument::fromJson(editor.text.toUtf8()).object();
        QCOMPARE(root.keys(), QStringList{"mcpServers"});
        QVERIFY(root.value("mcpServers").isObject());
        QVERIFY(root.value("mcpServers").toObject().isEmpty());
        QVERIFY(editor.text.contains('\n')); // pretty-printed
        QVERIFY(editor.save());
        QVERIFY(!editor.showing());
        QVERIFY(m_state->mcpServices().isEmpty());
    }

    void roundTripKeepsEveryService()
    {
        // The three services cover a secret beside a plain header, no headers, and an empty header
        // map. The first is also connected with tools, so comparing whole lists shows that a save
        // keeps those too.
        const QList<MCPService> before{
            connected(service("files", "http://127.0.0.1:3000/mcp", MCPService::MCPMode::httpStream,
                              Headers{{"Authorization", "Bearer sk-live-123"}, {"X-Team", "blue"}}),
                      {"read", "write"}),
            service("events", "http://127.0.0.1:3001/sse", MCPService::MCPMode::sse),
            service("empty headers", "http://127.0.0.1:3002/mcp", MCPService::MCPMode::httpStream, Headers{}),
        };
        m_state->setMCPServices(before);
        MCPJSONEditor& editor = *m_page->jsonEditor();
        editor.open();
        const QJsonObject list = QJsonDocument::fromJson(editor.text.toUtf8()).object().value("mcpServers").toObject();
        QCOMPARE(list.size(), 3);
        const QJsonObject files = list.value("files").toObject();
        QCOMPARE(files.value("type").toString(), "streamablehttp");
        QCOMPARE(files.value("url").toString(), "http://127.0.0.1:3000/mcp");
        // The secret is masked on the page; the other header is shown as it is.
        QCOMPARE(files.value("headers").toObject().value("Authorization").toString(), "***");
        QCOMPARE(files.value("headers").toObject().value("X-Team").toString(), "blue");
        QVERIFY(!editor.text.contains("sk-live-123"));
        QCOMPARE(list.value("events").toObject().value("type").toString(), "sse");
        // No headers and an empty map export alike, with the member left out. That is why the
        // empty map cannot come back as one.
        QVERIFY(!list.value("events").toObject().contains("headers"));
        QVERIFY(!list.value("empty headers").toObject().contains("headers"));

        // Saves the text untouched, so the "***" in it has to turn back into the stored "Bearer
        // sk-live-123".
        QVERIFY(editor.save());
        QList<MCPService> expected = before;
        expected[2].headers.reset(); // an empty map reads back as no headers
        QCOMPARE(m_state->mcpServices(), expected);
        QCOMPARE(stored(), expected);
    }

    // The second "dup" cannot take the key "dup (2)", as the third service is really called that,
    // so it becomes "dup (3)". No service has that name, so the save must know which id the key
    // stood for; matching by name would add a new service. The comparison at the end also shows
    // that the made key does not become the name, and that each masked X-Api-Key finds its own
    // value again.
    void repeatedNamesRoundTrip()
    {
        // Two services share a name: each keeps its own address, mode and headers.
        const QList<MCPService> before{
            service("dup", "http://127.0.0.1:4000/mcp", MCPService::MCPMode::httpStream, Headers{{"X-Api-Key", "first"}}),
            service("dup", "http://127.0.0.1:4001/sse", MCPService::MCPMode::sse, Headers{{"X-Api-Key", "second"}}),
            service("dup (2)", "http://127.0.0.1:4002/mcp", MCPService::MCPMode::httpStream),
        };
        m_state->setMCPServices(before);
        MCPJSONEditor& editor = *m_page->jsonEditor();
        editor.open();
        const QJsonObject list = QJsonDocument::fromJson(editor.text.toUtf8()).object().value("mcpServers").toObject();
        // A key made for a repeated name is never another service's name.
        QCOMPARE(list.keys(), (QStringList{"dup", "dup (2)", "dup (3)"}));
        QCOMPARE(list.value("dup (3)").toObject().value("url").toString(), before[1].url);
        QCOMPARE(list.value("dup (2)").toObject().value("url").toString(), before[2].url);
        QVERIFY(editor.save());
        QCOMPARE(m_state->mcpServices(), before);
    }

    // Characters that JSON may leave raw but that draw as blanks or boxes are written as
    // escapes, as the card names them; the text read back holds the same characters.
    void invisibleCharactersEscaped_data()
    {
        // Each character is placed in a service name, a header value and a header name, which is
        // why the escape is counted three times in the exported text.
        QTest::addColumn<QString>("raw");
        QTest::addColumn<QString>("escape");
        QTest::newRow("DEL") << QStringLiteral("\x7f") << "\\u007f";
        QTest::newRow("C1 next line") << QString(QChar(0x85)) << "\\u0085";
        QTest::newRow("line separator") << QString(QChar(0x2028)) << "\\u2028";
        QTest::newRow("paragraph separator") << QString(QChar(0x2029)) << "\\u2029";
    }
    void invisibleCharactersEscaped()
    {
        QFETCH(QString, raw);
        QFETCH(QString, escape);
        const QList<MCPService> before{
            service("svc" + raw, "http://127.0.0.1:3000/mcp", MCPService::MCPMode::httpStream, Headers{{"X-Value", "a" + raw + "b"}}),
            service("bad", "http://127.0.0.1:3001/mcp", MCPService::MCPMode::sse, Headers{{"X-Del" + raw, "v"}}),
        };
        m_state->setMCPServices(before);
        MCPJSONEditor& editor = *m_page->jsonEditor();
        editor.open();
        // The raw character may not appear in the text at all, whichever of the three places it
        // came from.
        QVERIFY2(!editor.text.contains(raw), qPrintable(editor.text));
        QCOMPARE(editor.text.count(escape), 3);
        QVERIFY(editor.text.contains("\"X-Del" + escape + "\": \"v\""));
        // Merges without export keys, so the first service is found only if its name reads back
        // with the same character. For DEL, which a header may not hold, the entries are refused
        // and the services keep what they had, so the comparison with the old list holds there
        // too.
        const auto merged = mergeMCPJSON(before, editor.text);
        QVERIFY(merged);
        QCOMPARE(merged->services, before);
        QVERIFY(editor.save());
        QCOMPARE(m_state->mcpServices(), before);
    }

    // Text pasted from elsewhere comes without export keys, so the entry goes by name, and the
    // first service of that name in the list takes it. The other keeps its address and headers.
    void pastedTextUpdatesTheFirstOfAName()
    {
        const QList<MCPService> before{
            service("dup", "http://a", MCPService::MCPMode::httpStream, Headers{{"X-Team", "a"}}),
            service("dup", "http://b", MCPService::MCPMode::httpStream, Headers{{"X-Team", "b"}}),
        };
        m_state->setMCPServices(before);
        const auto merged = mergeMCPJSON(before, servers(" \"dup\": {\"url\": \"http://addr-c\", \"type\": \"sse\"}"));
        QVERIFY(merged);
        QCOMPARE(merged->services.size(), 2);
        QCOMPARE(merged->services.at(0).url, "http://addr-c");
        QCOMPARE(merged->services.at(0).mode, MCPService::MCPMode::sse);
        // The entry has no headers member, and that removes the stored headers; they are not
        // carried over.
        QVERIFY(!merged->services.at(0).headers);
        QCOMPARE(merged->services.at(1), before[1]);
    }

    // Parsing into an ordinary JSON object would keep just one of the two entries. Here the first
    // takes the stored service with its id, and the second, finding no "dup" left to update,
    // becomes a new service of the same name.
    void repeatedKeyInOneText()
    {
        // The same key twice: two entries, never one service taking both.
        const QList<MCPService> before{service("dup", "http://old", MCPService::MCPMode::httpStream,
                                               Headers{{"X-Team", "kept"}})};
        const auto merged = mergeMCPJSON(
            before, servers(" \"dup\": {\"url\": \"http://addr-one\", \"headers\": {\"X-Team\": \"kept\"}}, \"dup\": {\"url\": \"http://addr-two\", \"type\": \"sse\"}"));
        QVERIFY(merged);
        QCOMPARE(merged->services.size(), 2);
        QCOMPARE(merged->services.at(0).id, before[0].id);
        QCOMPARE(merged->services.at(0).url, "http://addr-one");
        QCOMPARE(merged->services.at(0).headers, std::optional(Headers{{"X-Team", "kept"}}));
        QCOMPARE(merged->services.at(1).name, "dup");
        QCOMPARE(merged->services.at(1).url, "http://addr-two");
        QCOMPARE(merged->services.at(1).mode, MCPService::MCPMode::sse);
        // A new id shows that the second entry did not end up as a copy of the stored service.
        QVERIFY(merged->services.at(1).id != before[0].id);
        QVERIFY(!merged->services.at(1).isConnected);
    }

    // --- what one entry imports as --------------------------------------------------------------

    void importTable_data()
    {
        QTest::addColumn<QByteArray>("entry");
        QTest::addColumn<QString>("url");
        QTest::addColumn<MCPService::MCPMode>("mode");
        // The map holds plain text values; the test turns the imported headers into the same type
        // before comparing.
        QTest::addColumn<QVariantMap>("headers"); // empty: no headers
        const auto http = MCPService::MCPMode::httpStream;
        const auto sse = MCPService::MCPMode::sse;
        QTest::newRow("sse") << QByteArray("{\"url\": \"http://u\", \"type\": \"sse\"}") << "http://u" << sse << QVariantMap{};
        QTest::newRow("SSE") << QByteArray("{\"url\": \"http://u\", \"type\": \"SSE\"}") << "http://u" << sse << QVariantMap{};
        // The type counts as SSE if it contains "sse" in any case, so "legacy-Sse-v1" does too.
        QTest::newRow("sse inside") << QByteArray("{\"url\": \"http://u\", \"type\": \"legacy-Sse-v1\"}") << "http://u" << sse << QVariantMap{};
        QTest::newRow("streamablehttp") << QByteArray("{\"url\": \"http://u\", \"type\": \"streamablehttp\"}") << "http://u" << http << QVariantMap{};
        // Any type without "sse" in it gives HTTP Stream, as do a missing type and one that is not
        // text; none of them is refused.
        QTest::newRow("other text") << QByteArray("{\"url\": \"http://u\", \"type\": \"http\"}") << "http://u" << http << QVariantMap{};
        QTest::newRow("no type") << QByteArray("{\"url\": \"http://u\"}") << "http://u" << http << QVariantMap{};
        QTest::newRow("type not text") << QByteArray("{\"url\": \"http://u\", \"type\": 5}") << "http://u" << http << QVariantMap{};
        // A header value that is not text is turned into text: 3 becomes "3", 0.5 becomes "0.5",
        // true becomes "1", and an object becomes compact JSON.
        QTest::newRow("header number") << QByteArray("{\"url\": \"http://u\", \"headers\": {\"X-Count\": 3}}") << "http://u" << http
                                       << QVariantMap{{"X-Count", "3"}};
        QTest::newRow("header fraction") << QByteArray("{\"url\": \"http://u\", \"headers\": {\"X-Ratio\": 0.5}}") << "http://u" << http
                                         << QVariantMap{{"X-Ratio", "0.5"}};
        QTest::newRow("header true") << QByteArray("{\"url\": \"http://u\", \"headers\": {\"X-On\": true}}") << "http://u" << http
                                     << QVariantMap{{"X-On", "1"}};
        QTest::newRow("header object") << QByteArray("{\"url\": \"http://u\", \"headers\": {\"X-O\": {\"a\": 1}}}") << "http://u" << http
                                       << QVariantMap{{"X-O", R"({"a":1})"}};
        // An empty value is still a header: X-U stays in the map with no text.
        QTest::newRow("header text") << QByteArray("{\"url\": \"http://u\", \"headers\": {\"X-T\": \"v\", \"X-U\": \"\"}}") << "http://u" << http
                                     << QVariantMap{{"X-T", "v"}, {"X-U", ""}};
        QTest::newRow("empty headers") << QByteArray("{\"url\": \"http://u\", \"headers\": {}}") << "http://u" << http << QVariantMap{};
        // Headers given as a list are ignored, and the service is imported without any.
        QTest::newRow("headers not object") << QByteArray("{\"url\": \"http://u\", \"headers\": [\"X-T\"]}") << "http://u" << http
                                            << QVariantMap{};
        // Members the import does not know are passed over without spoiling the entry.
        QTest::newRow("other members") << QByteArray("{\"url\": \"http://u\", \"command\": \"npx\", \"env\": {\"A\": \"B\"}}") << "http://u"
                                       << http << QVariantMap{};
    }
    void importTable()
    {
        QFETCH(QByteArray, entry);
        QFETCH(QString, url);
        QFETCH(MCPService::MCPMode, mode);
        QFETCH(QVariantMap, headers);
        // Non-object entries around it are skipped.
        const auto merged = mergeMCPJSON({}, servers("\"skip1\": 1, \"new\": " + entry + ", \"skip2\": [\"x\"], \"skip3\": null"));
        // A number, a list and null stand around the entry. Were any of them taken as a service,
        // the count below would not be 1.
        QVERIFY(merged);
        QCOMPARE(merged->services.size(), 1);
        const MCPService& s = merged->services.first();
        QCOMPARE(s.name, "new");
        QCOMPARE(s.url, url);
        QCOMPARE(s.mode, mode);
        // An import without headers must leave the optional unset, not holding an empty map.
        QCOMPARE(s.headers.has_value(), !headers.isEmpty());
        if (s.headers) {
            QVariantMap got;
            for (auto it = s.headers->begin(); it != s.headers->end(); ++it)
                got.insert(it.key(), it.value());
            QCOMPARE(got, headers);
        }
        // What the text does not say starts out unset or unconnected, while the id and creation
        // time have to be made by the merge.
        QVERIFY(!s.isConnected);
        QVERIFY(s.tools.isEmpty());
        QVERIFY(!s.endpoint && !s.sessionId && !s.lastConnectionTime && !s.connectionError);
        QVERIFY(!s.id.isNull());
        QVERIFY(s.createdAt.isValid());
    }

    // A text that cannot be read is refused whole, and the sheet says why: where the text stops
    // being JSON (line and column in characters, as the editor shows them), or what it lacks.
    void refusedTexts_data()
    {
        QTest::addColumn<QString>("text");
        QTest::addColumn<QString>("problem");
        // Lines and columns both count from 1.
        const auto notJSON = [](int line, int column) {
            return QStringLiteral("文本不是有效的 JSON：第 %1 行第 %2 列附近有误，未保存任何内容").arg(line).arg(column);
        };
        const QString notTheObject = QStringLiteral("JSON 须为含有 mcpServers 对象的对象，未保存任何内容");
        // The text is 16 characters long and column 16 is its last, the brace left open.
        QTest::newRow("not JSON: an object left open") << "{\"mcpServers\": {" << notJSON(1, 16);
        QTest::newRow("empty") << "" << notJSON(1, 1);
        // The parser stumbles where the comma should have been followed by the next entry: four
        // spaces in, at the opening quote of "b".
        QTest::newRow("missing comma on line 4")
            << "{\n  \"mcpServers\": {\n    \"a\": {\"url\": \"http://a\"}\n    \"b\": {\"url\": \"http://b\"}\n  }\n}"
            << notJSON(4, 5);
        // the column counts characters, not bytes
        QTest::newRow("trailing comma after a Chinese name")
            << QStringLiteral("{\"mcpServers\": {\"服务\": {\"url\": \"http://a\"},}}") << notJSON(1, 43);
        QTest::newRow("a Chinese character where a value belongs")
            << QStringLiteral("{\"mcpServers\": {\"服务\": 服}}") << notJSON(1, 23);
        QTest::newRow("more after the object") << "{\"mcpServers\": {}}\n}" << notJSON(2, 1);
        // The text has 18 characters, so column 19 lies just past its end, where the closing quote
        // is missing.
        QTest::newRow("a string left open") << "{\"mcpServers\": {\"a" << notJSON(1, 19);
        // From here on the texts are valid JSON of the wrong shape. There is no place to point at,
        // so the message says what is needed instead.
        QTest::newRow("array") << "[{\"mcpServers\": {}}]" << notTheObject;
        QTest::newRow("no mcpServers") << "{\"servers\": {}}" << notTheObject;
        QTest::newRow("mcpServers array") << "{\"mcpServers\": []}" << notTheObject;
        QTest::newRow("mcpServers text") << "{\"mcpServers\": \"x\"}" << notTheObject;
        QTest::newRow("mcpServers null") << "{\"mcpServers\": null}" << notTheObject;
    }
    void refusedTexts()
    {
        QFETCH(QString, text);
        QFETCH(QString, problem);
        // Put into the state only. The store is still empty after this, so the later check on
        // stored() can show that the refused save wrote nothing.
        const QList<MCPService> before{service("kept", "http://k", MCPService::MCPMode::sse)};
        m_state->setMCPServices(before);
        MCPJSONEditor& editor = *m_page->jsonEditor();
        editor.open();
        editor.text = text;
        // Watches from before the save, since a refused text must not even announce a change.
        QSignalSpy changes(m_state.get(), &AppState::mcpServicesChanged);
        LogCapture log;
        QVERIFY(!editor.save());
        QVERIFY(log.contains("Failed to import MCP JSON"));
        QVERIFY(editor.showing()); // stays open with the text as typed
        QCOMPARE(editor.text, text);
        QCOMPARE(editor.resultText(), problem);
        QCOMPARE(changes.count(), 0);
        QCOMPARE(m_state->mcpServices(), before);
        QVERIFY(stored().isEmpty()); // nothing was saved

        // After a save that took some entries and refused one, an unreadable text replaces what
        // that save said (it no longer holds: nothing of this text was saved); a readable text
        // saved next takes the words away.
        editor.text = servers("\"ok\": {\"url\": \"http://ok\"}, \"bad\": {\"url\": \"ftp://bad\"}");
        // Returns true although one entry was refused: false is kept for a text that cannot be
        // read as a whole.
        QVERIFY(editor.save());
        QVERIFY(editor.resultText().startsWith(QStringLiteral("以下 1 项未导入，其余已保存")));
        const QList<MCPService> saved = m_state->mcpServices();
        // The service kept from the start plus "ok"; "bad" added nothing.
        QCOMPARE(saved.size(), 2);
        editor.text = text;
        QVERIFY(!editor.save());
        QCOMPARE(editor.resultText(), problem);
        QCOMPARE(m_state->mcpServices(), saved);
        QCOMPARE(stored(), saved);
        // "ok" now names a stored service, so this updates it, refuses nothing and closes the
        // sheet.
        editor.text = servers("\"ok\": {\"url\": \"http://ok\"}");
        QVERIFY(editor.save());
        QCOMPARE(editor.resultText(), QString());
        QVERIFY(!editor.showing());
    }

    // An entry the add dialog would not take is refused with its reason, and the others are
    // saved; a service the refused entry stood for keeps what it had.
    void refusedEntries_data()
    {
        QTest::addColumn<QByteArray>("entry");
        QTest::addColumn<QString>("reason");
        // One reason covers every fault of the address, a missing url and one that is not text
        // included.
        const QString address = QStringLiteral("地址必须是 http:// 或 https:// 开头的网址");
        QTest::newRow("file address") << QByteArray("{\"url\": \"file:///etc/passwd\"}") << address;
        QTest::newRow("javascript address") << QByteArray(R"({"url": "javascript:alert(1);"})") << address;
        QTest::newRow("no scheme") << QByteArray(R"({"url": "u"})") << address;
        QTest::newRow("no host") << QByteArray("{\"url\": \"http://\"}") << address;
        QTest::newRow("no url") << QByteArray(R"({"type": "sse"})") << address;
        QTest::newRow("url not text") << QByteArray(R"({"url": 42})") << address;
        QTest::newRow("empty header name") << QByteArray("{\"url\": \"http://h\", \"headers\": {\"\": \"v\"}}")
                                           << QStringLiteral("Header 名称不能为空");
        // Every control character but a tab inside a value: a line break ends the header on the
        // wire, a NUL cuts it.
        const QString badValue = QStringLiteral("Header “X-A” 的值不能包含换行符等控制字符");
        // Gives two rows for each character. A bad value is reported under the header's plain
        // name, while a bad name is itself shown with escapes, so the message never holds the raw
        // character.
        for (const auto& [row, json, shown] : headerControlCharacters()) {
            QTest::addRow("%s in a header value", row) << headerEntry("X-A", "a" + json + "b") << badValue;
            QTest::addRow("%s in a header name", row) << headerEntry("X" + json + "A", "v") << badName("X" + shown + "A");
        }
        // A tab is refused in a name although a value may hold it.
        QTest::newRow("tab in a header name") << headerEntry("X\\tA", "v") << badName("X\\tA");
    }
    void refusedEntries()
    {
        QFETCH(QByteArray, entry);
        QFETCH(QString, reason);
        // Shares its name with the refused entry and has an address, mode and headers of its own,
        // so any part taken over from the entry would show.
        const MCPService kept = service("bad", "http://kept", MCPService::MCPMode::sse, Headers{{"X-Team", "a"}});
        m_state->setMCPServices({kept});
        MCPJSONEditor& editor = *m_page->jsonEditor();
        editor.open();
        // The refused entry stands between two good ones, to show that the merge goes on after it.
        editor.text = servers("\"first\": {\"url\": \"https://one\"}, \"bad\": " + entry
                              + ", \"last\": {\"url\": \"http://two\", \"type\": \"sse\"}");
        QVERIFY(editor.save());
        QVERIFY(editor.showing()); // open with what was refused
        QCOMPARE(editor.resultText(), QStringLiteral("以下 1 项未导入，其余已保存：\n“bad”：") + reason);
        const QList<MCPService> now = m_state->mcpServices();
        QCOMPARE(now.size(), 3);
        // The stored service keeps its place at the front, and the new ones follow in the order of
        // the text.
        QCOMPARE(now[0], kept);
        QCOMPARE(now[1].name, "first");
        QCOMPARE(now[1].url, "https://one");
        QCOMPARE(now[2].name, "last");
        QCOMPARE(now[2].url, "http://two");
        QCOMPARE(stored(), now);

        // The entry corrected, the next save takes it and updates the others in place.
        editor.text = servers("\"first\": {\"url\": \"https://one\"}, \"bad\": {\"url\": \"http://fixed\"}, \"last\": {\"url\": \"http://two\", \"type\": \"sse\"}");
        QVERIFY(editor.save());
        QVERIFY(!editor.showing());
        QCOMPARE(editor.resultText(), QString());
        // Still three: "first" and "last" are now found by name, and "bad" takes the corrected
        // address under its old id.
        QCOMPARE(m_state->mcpServices().size(), 3);
        QCOMPARE(m_state->mcpServices()[0].url, "http://fixed");
        QCOMPARE(m_state->mcpServices()[0].id, kept.id);
    }

    // Large lists merge entry by entry as small ones do (the merge is linear; the benchmark
    // bench_mcp_import measures it): updates by the export's keys, by name with a repeated
    // name taking its services in order, new entries appended, refused ones listed.
    void largeImport()
    {
        constexpr int n = 20000;
        QList<MCPService> before;
        // With n = 20000 the names run from s0 to s9999 twice, so services i and i + 10000 share
        // one.
        for (int i = 0; i < n; ++i)
            before.append(service(QStringLiteral("s%1").arg(i % (n / 2)), QStringLiteral("http://old/%1").arg(i),
                                  MCPService::MCPMode::sse));
        const MCPJSONExport exported = exportMCPJSON(before);
        // One key for each service, although there are only half as many names.
        QCOMPARE(exported.ids.size(), n);
        // Every stored service once by its export key, then as many new ones, one refused in ten.
        QByteArray members;
        // Runs in the order of the key map, not of the list. Each address carries the id its key
        // stands for, so the check below can tell whether every entry reached the right service.
        for (auto it = exported.ids.cbegin(); it != exported.ids.cend(); ++it)
            members += "\"" + it.key().toUtf8() + "\": {\"url\": \"http://new/" + it.value().toByteArray(QUuid::WithoutBraces) + "\"},";
        for (int i = 0; i < n; ++i)
            members += "\"n" + QByteArray::number(i) + "\": {\"url\": \"" + (i % 10 == 0 ? "file:///x" : "https://n")
                       + "\"},";
        // Drops the last comma, which would make the whole text unreadable.
        members.chop(1);
        const auto merged = mergeMCPJSON(before, servers(members), exported.ids);
        QVERIFY(merged);
        // 20000 updated plus 20000 new less 2000 refused makes 38000.
        QCOMPARE(merged->services.size(), n + n - n / 10);
        QCOMPARE(merged->refused.size(), n / 10);
        // Updating leaves the list order alone. The mode changes from SSE to HTTP Stream because
        // these entries give no type.
        for (int i = 0; i < n; ++i) {
            QCOMPARE(merged->services[i].id, before[i].id);
            QCOMPARE(merged->services[i].url, QStringLiteral("http://new/") + before[i].id.toString(QUuid::WithoutBraces));
            QCOMPARE(merged->services[i].mode, MCPService::MCPMode::httpStream);
        }
        // Entry 19999 is not a multiple of ten, so it was taken and stands last.
        QCOMPARE(merged->services.last().name, QStringLiteral("n%1").arg(n - 1));

        // Pasted by name only (no export keys): each repeated name updates its services in list order.
        QByteArray byName;
        // Entry 10000 is "s0" for the second time. The first "s0" has already been taken, so it
        // goes to service 10000, and in general entry i goes to service i.
        for (int i = 0; i < n; ++i)
            byName += "\"s" + QByteArray::number(i % (n / 2)) + "\": {\"url\": \"http://p/" + QByteArray::number(i) + "\"},";
        byName.chop(1);
        const auto pasted = mergeMCPJSON(before, servers(byName));
        QVERIFY(pasted);
        QCOMPARE(pasted->services.size(), n);
        for (int i = 0; i < n; ++i)
            QCOMPARE(pasted->services[i].url, QStringLiteral("http://p/%1").arg(i));
    }

    // --- merging into stored services ------------------------------------------------------------

    void mergeNeverConnectsOrRemoves()
    {
        // Marked as connected, with a tool, so that a merge which reset or reconnected it would
        // show.
        const MCPService live = connected(service("live", "http://old", MCPService::MCPMode::httpStream), {"echo"});
        const MCPService other = service("other", "http://other", MCPService::MCPMode::sse);
        m_state->setMCPServices({live, other});
        MCPJSONEditor& editor = *m_page->jsonEditor();
        editor.open();
        // "other" is missing from this text and must stay all the same. "renamed" matches no
        // stored name, so it becomes a new service.
        editor.text = servers(" \"live\": {\"url\": \"http://addr-new\", \"type\": \"sse\"}, \"renamed\": {\"url\": \"http://addr-r\"}");
        QVERIFY(editor.save());
        const QList<MCPService> now = m_state->mcpServices();
        QCOMPARE(now.size(), 3);
        // Still marked connected with its tools: the new address counts from the next connection.
        MCPService expectedLive = live;
        expectedLive.url = "http://addr-new";
        expectedLive.mode = MCPService::MCPMode::sse;
        QCOMPARE(now[0], expectedLive);
        QCOMPARE(now[1], other);
        QCOMPARE(now[2].name, "renamed");
        QVERIFY(!now[2].isConnected);
        // The unmentioned and the updated service are in the store as well as the new one.
        QCOMPARE(stored(), now);
    }

    void maskedSecretsKeepTheirValues_data()
    {
        QTest::addColumn<QByteArray>("headers");
        QTest::addColumn<QVariantMap>("expected");
        // The mask stands for the value stored under the same header name.
        QTest::newRow("unchanged") << QByteArray(R"({"Authorization": "***", "X-Team": "blue"})")
                                   << QVariantMap{{"Authorization", "Bearer sk-live-123"}, {"X-Team", "blue"}};
        // Any text other than the mask is a new value and replaces the secret.
        QTest::newRow("new secret") << QByteArray(R"({"Authorization": "Bearer other", "X-Team": "blue"})")
                                    << QVariantMap{{"Authorization", "Bearer other"}, {"X-Team", "blue"}};
        // Leaving the header out removes it; a hidden secret is not kept by default.
        QTest::newRow("secret removed") << QByteArray(R"({"X-Team": "blue"})") << QVariantMap{{"X-Team", "blue"}};
        // Masked under a name the service does not hold: nothing to stand for, taken as typed.
        QTest::newRow("unknown masked") << QByteArray(R"({"X-Api-Key": "***"})") << QVariantMap{{"X-Api-Key", "***"}};
        // A header that is not secret is never masked, so "***" there is a value.
        QTest::newRow("plain stars") << QByteArray(R"({"Authorization": "***", "X-Team": "***"})")
                                     << QVariantMap{{"Authorization", "Bearer sk-live-123"}, {"X-Team", "***"}};
    }
    void maskedSecretsKeepTheirValues()
    {
        QFETCH(QByteArray, headers);
        QFETCH(QVariantMap, expected);
        // Holds one header that counts as secret and one that does not, the difference the rows
        // turn on.
        const MCPService s = service("files", "http://f", MCPService::MCPMode::httpStream,
                                     Headers{{"Authorization", "Bearer sk-live-123"}, {"X-Team", "blue"}});
        const auto merged = mergeMCPJSON({s}, servers("\"files\": {\"url\": \"http://f\", \"headers\": " + headers + "}"));
        QVERIFY(merged);
        QCOMPARE(merged->services.size(), 1);
        QVERIFY(merged->services.first().headers);
        // Copied into a QVariantMap, the type of the expected column, so that the two can be
        // compared.
        QVariantMap got;
        for (auto it = merged->services.first().headers->begin(); it != merged->services.first().headers->end(); ++it)
            got.insert(it.key(), it.value());
        QCOMPARE(got, expected);
    }

    // --- the add form and the cards ------------------------------------------------------------

    void addForm()
    {
        MCPServiceForm& form = *m_page->form();
        QCOMPARE(form.modeIndex(), 1); // "HTTP Stream"
        // A name and an address are both needed: with the name alone the form still cannot save.
        QVERIFY(!form.canSave());
        form.name = " ";
        QVERIFY(!form.canSave());
        form.url = " ";
        QVERIFY(form.canSave()); // spaces count as typed
        // Cancel keeps what was typed.
        form.setShowing(true);
        form.cancel();
        QVERIFY(!form.showing());
        QCOMPARE(form.name, " ");

        form.name = "local";
        form.url = "http://127.0.0.1:3000/mcp";
        // Index 0 is SSE, not the starting choice, so the check after the save can see the form go
        // back to 1.
        form.setModeIndex(0);
        // Headers that are not JSON do not stop the save. The service is stored without headers
        // and the log says why.
        form.headers = "{not json";
        form.setShowing(true);
        LogCapture log;
        form.save();
        QVERIFY(log.contains("[MCP] 解析自定义 Header 失败: "));
        QVERIFY(!form.showing());
        // Unlike a cancel, a save puts the fields and the mode back to their starting values.
        QCOMPARE(form.name, QString());
        QCOMPARE(form.url, QString());
        QCOMPARE(form.headers, QString());
        QCOMPARE(form.modeIndex(), 1);
        const QList<MCPService> saved = stored();
        QCOMPARE(saved.size(), 1);
        QCOMPARE(saved[0].name, "local");
        QCOMPARE(saved[0].mode, MCPService::MCPMode::sse);
        QVERIFY(!saved[0].headers);
        QVERIFY(!saved[0].isConnected);
    }

    // Headers the add form would store but could not send keep it from saving; a tab inside a
    // value is allowed, as HTTP allows it.
    void addFormHeaderCharacters_data()
    {
        QTest::addColumn<QByteArray>("headers");
        QTest::addColumn<QString>("problem"); // empty: saved
        // The same characters as in refusedEntries and the same wording, so the form and the
        // import are held to one rule.
        for (const auto& [row, json, shown] : headerControlCharacters()) {
            QTest::addRow("%s in a value", row) << headerObject("X-A", "a" + json + "b")
                                               << QStringLiteral("Header “X-A” 的值不能包含换行符等控制字符");
            QTest::addRow("%s in a name", row) << headerObject("X" + json + "A", "v") << badName("X" + shown + "A");
        }
        QTest::newRow("tab in a name") << headerObject("X\\tA", "v") << badName("X\\tA");
        QTest::newRow("tab in a value") << headerObject("X-A", "a\\tb") << QString();
        QTest::newRow("plain") << headerObject("X-A", "a b") << QString();
    }
    void addFormHeaderCharacters()
    {
        QFETCH(QByteArray, headers);
        QFETCH(QString, problem);
        MCPServiceForm& form = *m_page->form();
        // Name and address are filled in, which leaves the headers to decide whether the form can
        // save.
        form.name = "local";
        form.url = "http://127.0.0.1:3000/mcp";
        form.headers = QString::fromUtf8(headers);
        form.setShowing(true);
        QCOMPARE(form.headerProblem(), problem);
        QCOMPARE(form.canSave(), problem.isEmpty());
        // Called even when canSave() is false: save() has to refuse by itself and not rely on a
        // disabled button.
        form.save();
        const QList<MCPService> saved = stored();
        if (!problem.isEmpty()) {
            QVERIFY(saved.isEmpty());
            QVERIFY(form.showing()); // open with what was typed
            QCOMPARE(form.headers, QString::fromUtf8(headers));
            return;
        }
        QCOMPARE(saved.size(), 1);
        QVERIFY(saved[0].headers);
        // The expected value goes through the JSON parser too, so the tab row compares a real tab
        // and not its escape.
        QCOMPARE(saved[0].headers->value("X-A"), QJsonDocument::fromJson(headers).object().value("X-A").toString());
    }

    void cards()
    {
        QVERIFY(!m_page->hasServices());
        // Connected with an empty tool list, which has to read as 0 tools.
        MCPService sse = connected(service("sse", "http://s", MCPService::MCPMode::sse), {});
        sse.endpoint = "http://s/messages?session=1";
        sse.connectionError = "连接已断开，正在尝试重连...";
        MCPService http = service("http", "http://h", MCPService::MCPMode::httpStream);
        // Set on a service that is not SSE, so the empty endpoint on its card shows that the mode
        // decides.
        http.endpoint = "http://h/ignored";
        MCPService tools = connected(service("tools", "http://t", MCPService::MCPMode::httpStream), {"echo", "add"});
        // Leaves a tool without a description, whose cell must then hold empty text.
        tools.tools[1].description.clear();
        m_state->setMCPServices({sse, http, tools});
        QVERIFY(m_page->hasServices());

        QCOMPARE(card(0).value("mode").toString(), "SSE");
        QCOMPARE(card(0).value("isConnected").toBool(), true);
        QCOMPARE(card(0).value("toolCount").toString(), "0 个工具");
        QCOMPARE(card(0).value("endpoint").toString(), "http://s/messages?session=1");
        QCOMPARE(card(0).value("error").toString(), "连接已断开，正在尝试重连...");
        // The stored time is in UTC and the card shows local time, so the expected text is
        // converted the same way and holds in any time zone.
        QCOMPARE(card(0).value("lastConnection").toString(),
                 "最后连接: " + sse.lastConnectionTime->toLocalTime().toString("yyyy年M月d日 HH:mm:ss"));
        QVERIFY(card(0).value("tools").toList().isEmpty());

        QCOMPARE(card(1).value("mode").toString(), "HTTP Stream");
        QCOMPARE(card(1).value("endpoint").toString(), QString()); // only an SSE service shows one
        QCOMPARE(card(1).value("lastConnection").toString(), QString());
        QCOMPARE(card(1).value("error").toString(), QString());

        const QVariantList toolCells = card(2).value("tools").toList();
        QCOMPARE(toolCells.size(), 2);
        QCOMPARE(toolCells[0].toMap().value("name").toString(), "echo");
        QCOMPARE(toolCells[0].toMap().value("description").toString(), "does echo");
        QCOMPARE(toolCells[1].toMap().value("description").toString(), QString());
        QCOMPARE(card(2).value("toolCount").toString(), "2 个工具");

        // Delete is at once and without confirmation.
        m_page->deleteService(card(1).value("id").toString());
        QCOMPARE(m_state->mcpServices().size(), 2);
        QCOMPARE(stored().size(), 2);
    }

    // Headers stored before the check (an older store, a backup, a hand edit) are not sent;
    // the card names each one left out and why.
    void cardNamesTheHeadersLeftOut()
    {
        // Authorization is fine and is not named. The other two come in key order, and a carriage
        // return sorts before "-", so the header with the line break in its name is first.
        // Escaping that break keeps each header on one line.
        const MCPService bad = service("bad", "http://b", MCPService::MCPMode::httpStream,
                                       Headers{{"Authorization", "Bearer ok"}, {"X\r\nEvil", "v"}, {"X-B", "1\r\nX-Injected: 1"}});
        // A tab in a value is allowed, so this card reports nothing.
        const MCPService good = service("good", "http://g", MCPService::MCPMode::sse, Headers{{"X-Tab", "a\tb"}});
        m_state->setMCPServices({bad, good});
        QCOMPARE(card(0).value("headerProblem").toString(),
                 QStringLiteral("未发送的 Header：\nHeader “X\\r\\nEvil” 的名称不能包含换行符等控制字符\n"
                                "Header “X-B” 的值不能包含换行符等控制字符"));
        QCOMPARE(card(1).value("headerProblem").toString(), QString());
    }

    // Each header left out is named on a line of its own; a store with very many names the
    // first hundred and counts the others.
    void cardListsTheHeadersLeftOut_data()
    {
        QTest::addColumn<int>("count");
        QTest::addColumn<int>("named");
        QTest::newRow("six") << 6 << 6;
        // Exactly at the limit: all are named and no line counting the others follows.
        QTest::newRow("a hundred") << 100 << 100;
        QTest::newRow("a thousand") << 1000 << 100;
    }
    void cardListsTheHeadersLeftOut()
    {
        QFETCH(int, count);
        QFETCH(int, named);
        // A good header among the bad ones, which must be neither named nor counted.
        Headers headers{{"X-Fine", "1"}};
        for (int i = 0; i < count; ++i)
            headers.insert(QStringLiteral("X-Bad-%1\x7f").arg(i, 4, 10, QChar('0')), "v");
        m_state->setMCPServices({service("many", "http://m", MCPService::MCPMode::httpStream, headers)});
        const QStringList lines = card(0).value("headerProblem").toString().split('\n');
        QCOMPARE(lines.first(), "未发送的 Header：");
        // A heading, the named headers, and a last line only when some are left over: 7 lines for
        // six, 101 for a hundred, 102 for a thousand.
        QCOMPARE(lines.size(), 1 + named + (count > named ? 1 : 0));
        for (int i = 0; i < named; ++i)
            QCOMPARE(lines[1 + i], badName(QStringLiteral("X-Bad-%1\\x7f").arg(i, 4, 10, QChar('0'))));
        if (count > named)
            QCOMPARE(lines.last(), QStringLiteral("……另有 %1 个").arg(count - named));
    }

    // --- imported services against the reference server ------------------------------------------

    void importedServicesConnect()
    {
        // Missing packages fail this case with a hint on installing them; it is not skipped.
        QVERIFY2(everythingInstalled(), "the npm peers are missing: run tests/protocols/peers/install.sh");
        // Each server gets a port of its own, so the two can run side by side.
        EverythingServer http("streamableHttp", freePort());
        EverythingServer sse("sse", freePort());
        QVERIFY(http.start());
        QVERIFY(sse.start());
        MCPJSONEditor& editor = *m_page->jsonEditor();
        editor.open();
        // The type "streamableHttp" contains no "sse" and so gives HTTP Stream. The addresses come
        // from the running servers.
        editor.text = QStringLiteral(R"({"mcpServers": {
            "everything-http": {"type": "streamableHttp", "url": "%1", "headers": {"X-Test-Header": "t"}},
            "everything-sse": {"type": "sse", "url": "%2"}}})")
                          .arg(http.url(), sse.url());
        QVERIFY(editor.save());
        QCOMPARE(m_state->mcpServices().size(), 2);
        QVERIFY(!m_state->mcpServices()[0].isConnected); // the import connects nothing

        // Both connections are started before waiting, and the wait below covers the two together,
        // up to 60 seconds.
        for (int row = 0; row < 2; ++row)
            m_page->connectService(card(row).value("id").toString());
        QVERIFY(waitUntil([&] { return card(0).value("isConnected").toBool() && card(1).value("isConnected").toBool(); },
                          60000));
        for (int row = 0; row < 2; ++row) {
            QStringList names;
            for (const QVariant& t : card(row).value("tools").toList())
                names << t.toMap().value("name").toString();
            QVERIFY2(names.contains("echo"), qPrintable(names.join(',')));
            // The count on the card has to agree with the tools listed on it, whatever number the
            // server offers.
            QCOMPARE(card(row).value("toolCount").toString(), QString::number(names.size()) + " 个工具");
            QVERIFY(card(row).value("lastConnection").toString().startsWith("最后连接: "));
        }
        QCOMPARE(card(0).value("mode").toString(), "HTTP Stream");
        QCOMPARE(card(1).value("mode").toString(), "SSE");
        // The import gave no endpoint, so for the SSE service it can only have come with the
        // connection.
        QVERIFY(!card(1).value("endpoint").toString().isEmpty());

        // A JSON round trip while connected keeps both connected with their tools.
        const QList<MCPService> live = m_state->mcpServices();
        editor.open();
        QVERIFY(editor.save());
        QCOMPARE(m_state->mcpServices(), live);

        // Disconnecting needs no wait: the mark and the tools are gone as soon as the call
        // returns.
        m_page->disconnectService(card(1).value("id").toString());
        QVERIFY(!card(1).value("isConnected").toBool());
        QVERIFY(card(1).value("tools").toList().isEmpty());
    }
};

TEGU_TEST_MAIN(TestMCPSettings)
#include "test_mcp_settings.moc"
