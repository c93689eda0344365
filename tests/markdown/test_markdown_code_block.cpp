/*
 * Tests the model behind a code block's view: its line count, shortened display, expand button,
 * copy action and HTML or SVG preview. Text goes in through the setters and comes out through
 * getters such as displayedCode(), while copying and previewing leave the model through two static
 * hooks, the clipboard writer and the registered preview handler. The tests put recorders into
 * those hooks. Since the hooks are shared by every model and the recorders refer to locals of one
 * test, each has to be reset when its test is over. The state that depends on time runs on a fake
 * clock.
 */
#include "common/test_main.h"
#include "markdown/code_block_model.h"
#include "markdown/code_preview_handler.h"
#include "markdown_test_support.h"

#include <QScopeGuard>

using namespace tegu;

namespace {

// Records each request and holds on to the latest onClosed without calling it, so a preview counts
// as open until the test itself calls close().
class FakePreviewHandler final : public CodePreviewHandler {
public:
    void presentPreview(const CodePreviewRequest& request, std::function<void()> onClosed) override
    {
        requests.append(request);
        close = std::move(onClosed);
    }
    QList<CodePreviewRequest> requests;
    std::function<void()> close;
};

QString lines(int n, bool trailingNewline = false)
{
    QStringList l;
    for (int i = 1; i <= n; ++i)
        l.append(QStringLiteral("line %1").arg(i));
    return l.join(u'\n') + (trailingNewline ? QStringLiteral("\n") : QString());
}

} // namespace

class CodeBlockModelTest : public QObject {
    Q_OBJECT
private slots:
    // Qt Test runs this after each test function and data row, failed ones included, so a pointer
    // to a handler on one test's stack does not reach the next test.
    void cleanup() { CodePreviewHandler::setRegistered(nullptr); }

    void collapseAndExpand()
    {
        CodeBlockModel m;
        m.setCode(lines(5));
        QCOMPARE(m.lineCount(), 5);
        QVERIFY(!m.showsExpandButton());
        QCOMPARE(m.displayedCode(), lines(5));

        // Five lines is the most that shows without a button. The sixth brings the button and cuts
        // the display to the first five plus "\n...".
        m.setCode(lines(6));
        QVERIFY(m.showsExpandButton());
        QCOMPARE(m.displayedCode(), lines(5) + QStringLiteral("\n..."));
        QCOMPARE(m.expandText(), QStringLiteral("展开（共6行）"));
        QCOMPARE(m.expandSymbol(), QStringLiteral("chevron.down"));
        m.toggleExpanded();
        QCOMPARE(m.displayedCode(), lines(6));
        QCOMPARE(m.expandText(), QStringLiteral("收起"));
        QCOMPARE(m.expandSymbol(), QStringLiteral("chevron.up"));

        m.setCode(lines(5, true)); // a final line feed adds a line
        QCOMPARE(m.lineCount(), 6);
    }

    // A block the view draws in part (its code the first part of the whole): its count, copy
    // and preview are of the whole; its display shows the part drawn and that it goes on.
    void aBlockDrawnInPartIsCountedCopiedAndPreviewedWhole_data()
    {
        QTest::addColumn<QString>("drawn");
        QTest::addColumn<QString>("collapsed");
        const QString whole = lines(5000);
        QTest::newRow("1,000 lines drawn") << whole.left(lines(1000).size() + 3) << lines(5) + QStringLiteral("\n...");
        // Fewer than five lines are drawn, so collapsing cuts nothing, yet the dots follow because
        // the whole goes on.
        QTest::newRow("three lines drawn") << lines(3) << lines(3) + QStringLiteral("\n...");
        QTest::newRow("half a line drawn") << QStringLiteral("li") << QStringLiteral("li\n...");
    }
    void aBlockDrawnInPartIsCountedCopiedAndPreviewedWhole()
    {
        QFETCH(QString, drawn);
        QFETCH(QString, collapsed);
        const QString whole = lines(5000);
        QStringList clipboard;
        CodeBlockModel::setClipboardWriter([&](const QString& t) { clipboard.append(t); });
        // The writer captures the local clipboard list by reference. The guard replaces it on
        // every way out, including the early return a failed QCOMPARE makes.
        const auto restore = qScopeGuard([] { CodeBlockModel::setClipboardWriter([](const QString&) {}); });
        FakePreviewHandler handler;
        CodePreviewHandler::setRegistered(&handler);
        CodeBlockModel m;
        m.setLanguage(QStringLiteral("html"));
        m.setCode(drawn);
        m.setWholeCode(whole);
        QCOMPARE(m.lineCount(), 5000);
        // This holds even for the drawn "li", a single line, because the button goes by the
        // whole's 5000 lines.
        QVERIFY(m.showsExpandButton());
        QCOMPARE(m.expandText(), QStringLiteral("展开（共5000行）"));
        QCOMPARE(m.displayedCode(), collapsed);
        m.toggleExpanded();
        // Expanding can show no more than what is drawn, so the dots stay here, unlike in an
        // expanded block that is drawn whole.
        QCOMPARE(m.displayedCode(), drawn + QStringLiteral("\n..."));
        m.copyCode();
        QCOMPARE(clipboard.size(), 1);
        // A failure prints the size copied instead of thousands of lines.
        QVERIFY2(clipboard.first() == whole, qPrintable(QString::number(clipboard.first().size())));
        m.showHTMLPreview();
        QCOMPARE(handler.requests.size(), 1);
        QVERIFY(handler.requests.first().content == whole);
        // drawn whole again: as any block
        m.setWholeCode(QString());
        // The toggle above still holds, so all eight lines show rather than five and the dots.
        m.setCode(lines(8));
        QCOMPARE(m.lineCount(), 8);
        QCOMPARE(m.displayedCode(), lines(8));
        m.copyCode();
        QCOMPARE(clipboard.last(), lines(8));
    }

    void previewKinds_data()
    {
        QTest::addColumn<QString>("language");
        QTest::addColumn<QString>("code");
        QTest::addColumn<bool>("html");
        QTest::addColumn<bool>("svg");
        QTest::newRow("empty") << "" << "x" << false << false;
        QTest::newRow("HTML") << "HTML" << "x" << true << false;
        QTest::newRow("xhtml") << "xhtml" << "x" << true << false;
        QTest::newRow("htm") << "htm" << "x" << true << false;
        // The code alone can make a block HTML, whatever its language. Whitespace before the
        // doctype does not matter, but its letter case does, as the next row shows.
        QTest::newRow("doctype in code") << "text" << "  \n<!DOCTYPE html><p>" << true << false;
        QTest::newRow("lower-case doctype") << "text" << "<!doctype html>" << false << false;
        QTest::newRow("body") << "" << "<body></body>" << true << false;
        QTest::newRow("svg in xml") << "xml" << "\n <svg xmlns='x'/>" << false << true;
        // The svg tag has to come first apart from whitespace: after an XML declaration the same
        // tag no longer counts.
        QTest::newRow("xml declaration first") << "xml" << "<?xml version='1.0'?><svg/>" << false << false;
        QTest::newRow("svg language") << "SVG" << "" << false << true;
        // The two kinds do not exclude each other, and the language decides both here, as the code
        // is empty.
        QTest::newRow("both") << "html+svg" << "" << true << true;
    }
    void previewKinds()
    {
        QFETCH(QString, language);
        QFETCH(QString, code);
        QFETCH(bool, html);
        QFETCH(bool, svg);
        CodeBlockModel m;
        m.setLanguage(language);
        m.setCode(code);
        QCOMPARE(m.isHTML(), html);
        QCOMPARE(m.isSVG(), svg);
    }

    void copyPutsTheWholeCodeAndResets()
    {
        QStringList clipboard;
        CodeBlockModel::setClipboardWriter([&](const QString& t) { clipboard.append(t); });
        // Declared before the model, so the clock is destroyed after the model that was given its
        // address.
        test::FakeClock clock;
        CodeBlockModel m;
        m.setClock(&clock);
        m.setCode(lines(8));
        QCOMPARE(m.copySymbol(), QStringLiteral("doc.on.doc"));
        m.copyCode();
        QCOMPARE(clipboard, QStringList{lines(8)}); // not the shortened display
        QVERIFY(m.copied());
        QCOMPARE(m.copySymbol(), QStringLiteral("checkmark"));
        // In milliseconds, the presses fall at 0 and 600. The flag clears at 600 + 599 + 1 = 1200,
        // which is 1.2 s after the first press.
        clock.advance(600);
        m.copyCode(); // copies again; the first clearing keeps its time
        QCOMPARE(clipboard.size(), 2);
        clock.advance(599);
        QVERIFY(m.copied());
        clock.advance(1);
        QVERIFY(!m.copied());
        // This third press is at 1200 and its own clearing would be due at 2400, but the one from
        // the press at 600 is still pending and clears the flag at 1800.
        m.copyCode();
        clock.advance(599);
        QVERIFY(m.copied());
        clock.advance(1); // the second press's clearing, 1.2 s after it
        QVERIFY(!m.copied());
        CodeBlockModel::setClipboardWriter([](const QString&) {});
    }

    void noPreviewWithoutTheSheet()
    {
        // Needs no handler to be registered, which cleanup() sees to after each earlier test. The
        // request must then leave the showing flag unset, as nothing could ever report the preview
        // closed.
        CodeBlockModel m;
        m.setLanguage("html");
        m.setCode("<p>x</p>");
        QVERIFY(!m.previewAvailable());
        m.showHTMLPreview();
        QVERIFY(!m.showingHTMLPreview());
    }

    void previewOpensTheRegisteredSheet()
    {
        FakePreviewHandler handler;
        CodePreviewHandler::setRegistered(&handler);
        CodeBlockModel m;
        m.setLanguage("svg");
        m.setCode(lines(7));
        m.setSessionId("8C1F6E52-0B8A-4C1B-9C1E-3A1B2C3D4E5F");
        QVERIFY(m.previewAvailable());
        m.showSVGPreview();
        QVERIFY(m.showingSVGPreview());
        QCOMPARE(handler.requests.size(), 1);
        QCOMPARE(handler.requests[0].content, lines(7));
        QCOMPARE(handler.requests[0].contentType, PreviewContentType::SVG);
        // The session id goes in as a string and arrives as a parsed QUuid. The message id was not
        // set, so it arrives as an empty optional rather than a null id.
        QCOMPARE(handler.requests[0].sessionId, std::optional<QUuid>(QUuid("8C1F6E52-0B8A-4C1B-9C1E-3A1B2C3D4E5F")));
        QVERIFY(!handler.requests[0].messageId.has_value());
        // The flag follows the handler: running the stored callback is what clears it.
        handler.close();
        QVERIFY(!m.showingSVGPreview());
    }
};

TEGU_TEST_MAIN(CodeBlockModelTest)
#include "test_markdown_code_block.moc"
