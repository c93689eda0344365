/*
 * Drives a MarkdownRenderer through content, cache, streaming and visibility changes, and checks
 * how often it parses, which text it takes and which JSON it reports. The fixture supplies a fake
 * clock, so the parse interval is stepped by hand, and a parser that records its calls. Appearing
 * triggers the first parse or cache decode, so what is set before appear() decides which of the
 * two happens. Texts beyond the background threshold finish later, and the tests wait for them
 * through isWorking().
 */
#include "common/test_main.h"
#include "markdown/markdown_renderer.h"
#include "markdown_test_support.h"

using namespace tegu;
using test::CountingParser;
using test::FakeClock;

namespace {

// A renderer wired to a clock and a parser the tests control. The clock is declared before the
// renderer, which gets its bare address, so it is destroyed after it. The callback captures this,
// so a Fixture has to stay where it was built.
struct Fixture {
    FakeClock clock;
    // Shared with the renderer, so a test can read the counts and texts while the renderer goes on
    // using the parser.
    std::shared_ptr<CountingParser> parser = std::make_shared<CountingParser>();
    MarkdownRenderer renderer;
    QStringList cached;

    Fixture()
    {
        // Clock and parser are set before a test can call appear(), so the first parse is already
        // counted and timed by them.
        renderer.setClock(&clock);
        renderer.setParser(parser);
        renderer.setOnMarkdownCached([this](const QString& json) { cached.append(json); });
    }
};

} // namespace

// Where a test uses plain QCOMPARE right after a call, the result has to be there on return. The
// QTRY_ macros run the event loop while they wait, which lets work from a background thread be
// delivered.
class MarkdownRendererTest : public QObject {
    Q_OBJECT
private slots:
    void finishedMessageWithValidCacheIsNotParsed()
    {
        Fixture f;
        // The content differs from the cached document, so finding the golden elements below
        // proves they came from the cache.
        f.renderer.setContent("# ignored");
        f.renderer.setCachedMarkdownJSON(std::optional<QString>(QString::fromUtf8(test::goldenJson())));
        QSignalSpy signalSpy(&f.renderer, &MarkdownRenderer::markdownCached);
        f.renderer.appear();
        QCOMPARE(f.parser->calls, 0);
        QVERIFY(f.cached.isEmpty());
        QCOMPARE(signalSpy.count(), 0);
        QVERIFY(sameDocument(f.renderer.parsedElements(), MarkdownParser().parse(test::goldenMarkdown())));
        QVERIFY(f.renderer.blocks().rowCount() > 5);
    }

    void finishedMessageWithoutCacheReportsItsJsonOnce()
    {
        Fixture f;
        f.renderer.setContent(test::goldenMarkdown());
        QSignalSpy signalSpy(&f.renderer, &MarkdownRenderer::markdownCached);
        f.renderer.appear();
        QCOMPARE(f.parser->calls, 1);
        // The JSON goes out by two ways, the callback and the signal, and each must fire exactly
        // once.
        QCOMPARE(f.cached, QStringList{QString::fromUtf8(test::goldenJson())});
        QCOMPARE(signalSpy.count(), 1);
        QCOMPARE(f.renderer.elementCountText(), QStringLiteral("解析后的元素数量: 13"));
    }

    void unreadableCacheIsParsedWithoutReport()
    {
        Fixture f;
        f.renderer.setContent("text");
        // This is valid JSON with an unknown element type. The content is parsed instead, but
        // since a cache was present, the new JSON is not reported.
        f.renderer.setCachedMarkdownJSON(std::optional<QString>("[{\"type\":\"nope\"}]"));
        f.renderer.appear();
        QCOMPARE(f.parser->calls, 1);
        QVERIFY(f.cached.isEmpty());
        QCOMPARE(f.renderer.elementCount(), 1);
    }

    void streamingMessageIgnoresItsCache()
    {
        Fixture f;
        f.renderer.setStreaming(true);
        f.renderer.setContent("partial");
        // A valid cache of no elements: had it been used, the element count below would be 0 and
        // not 1.
        f.renderer.setCachedMarkdownJSON(std::optional<QString>(QStringLiteral("[]")));
        f.renderer.appear();
        QCOMPARE(f.parser->calls, 1);
        QCOMPARE(f.renderer.elementCount(), 1);
        QVERIFY(f.cached.isEmpty());
    }

    void burstWhileStreamingParsesOnceMore()
    {
        Fixture f;
        f.renderer.setStreaming(true);
        f.renderer.appear(); // parses the empty text
        // Moves well past the interval opened by the parse of the empty text, so the next change
        // is parsed at once. The reset makes the counts below start from zero.
        f.clock.advance(1000);
        f.parser->reset();

        f.renderer.setContent("c0"); // first change after a quiet period
        QCOMPARE(f.parser->calls, 1);
        // Ten changes 10 ms apart bring the clock to 100 ms after the parse of c0. They must share
        // one timer; if each change restarted it, a steady stream would never be shown.
        for (int i = 1; i <= 10; ++i) {
            f.clock.advance(10);
            f.renderer.setContent(QStringLiteral("c%1").arg(i));
        }
        QCOMPARE(f.parser->calls, 1);
        QCOMPARE(f.clock.liveTimers(), 1);
        f.clock.advance(99); // 199 ms after the first parse
        QCOMPARE(f.parser->calls, 1);
        // At 200 ms after the first parse the timer fires and takes the text as it is then, c10.
        // The texts c1 to c9 are never parsed.
        f.clock.advance(1);
        QCOMPARE(f.parser->calls, 2);
        QCOMPARE(f.parser->texts(), (QStringList{"c0", "c10"}));
        f.clock.advance(1000);
        QCOMPARE(f.parser->calls, 2);
        QVERIFY(f.cached.isEmpty()); // nothing is cached while streaming
    }

    void endOfStreamingParsesAtOnceAndCancelsTheTimer()
    {
        Fixture f;
        f.renderer.setStreaming(true);
        f.renderer.appear();
        f.renderer.setContent("a");
        f.clock.advance(50);
        f.renderer.setContent("ab");
        QVERIFY(f.renderer.hasPendingTimer());
        // The count is taken here because appear() has already parsed the empty text; what matters
        // is the one parse that ending adds.
        const int before = f.parser->calls;
        f.renderer.setStreaming(false);
        QCOMPARE(f.parser->calls, before + 1);
        QCOMPARE(f.parser->texts().last(), QStringLiteral("ab"));
        QVERIFY(!f.renderer.hasPendingTimer());
        // The JSON is reported when streaming ends, and for the final text alone.
        QCOMPARE(f.cached, QStringList{QStringLiteral("[{\"type\":\"line\",\"items\":[{\"type\":\"text\",\"text\":\"ab\"}]}]")});
        f.clock.advance(1000);
        QCOMPARE(f.parser->calls, before + 1);
    }

    void endOfStreamingWithCacheReportsNothing()
    {
        Fixture f;
        f.renderer.setStreaming(true);
        f.renderer.setCachedMarkdownJSON(std::optional<QString>(QStringLiteral("[]")));
        f.renderer.appear();
        f.renderer.setStreaming(false);
        // One parse is of the empty text on appearing, the other is at the end of streaming. The
        // cache is not decoded in place of either, but its presence keeps the new JSON from being
        // reported.
        QCOMPARE(f.parser->calls, 2);
        QVERIFY(f.cached.isEmpty());
    }

    void disappearedViewNeverParsesFromItsTimer()
    {
        Fixture f;
        f.renderer.setStreaming(true);
        f.renderer.appear();
        f.renderer.setContent("a");
        f.clock.advance(20);
        f.renderer.setContent("ab");
        const int before = f.parser->calls;
        // The change at 20 ms came inside the interval, so a timer is pending; disappearing must
        // stop it from parsing.
        f.renderer.disappear();
        f.clock.advance(1000);
        QCOMPARE(f.parser->calls, before);
        f.renderer.setContent("abc"); // not shown: no parse either
        QCOMPARE(f.parser->calls, before);
    }

    void finishedContentChangeParsesAtOnce()
    {
        Fixture f;
        f.renderer.setContent("a");
        f.renderer.appear();
        // The clock has not moved since appear(), so a parse here shows that the interval does not
        // hold back a finished message. Each of the two texts reports its own JSON.
        f.renderer.setContent("b");
        QCOMPARE(f.parser->calls, 2);
        QCOMPARE(f.cached.size(), 2);
    }

    void otherModesNeverParse_data()
    {
        QTest::addColumn<int>("mode");
        QTest::newRow("raw") << int(MarkdownRenderer::Raw);
        QTest::newRow("debug") << int(MarkdownRenderer::Debug);
    }
    void otherModesNeverParse()
    {
        QFETCH(int, mode);
        Fixture f;
        f.renderer.setRenderMode(MarkdownRenderer::RenderMode(mode));
        f.renderer.setContent("a");
        f.renderer.appear();
        // Goes through the remaining triggers in turn: a change while streaming, the end of
        // streaming, and a timer that might have been left over.
        f.renderer.setStreaming(true);
        f.renderer.setContent("ab");
        f.renderer.setStreaming(false);
        f.clock.advance(1000);
        QCOMPARE(f.parser->calls, 0);
        QVERIFY(f.cached.isEmpty());
    }

    void blocksKeepTheirRowsWhileTextGrows()
    {
        Fixture f;
        f.renderer.setContent("```\ncode\n```\ntext");
        f.renderer.appear();
        auto* model = &const_cast<MarkdownBlockModel&>(f.renderer.blocks());
        QSignalSpy inserted(model, &QAbstractItemModel::rowsInserted);
        QSignalSpy changed(model, &QAbstractItemModel::dataChanged);
        QSignalSpy reset(model, &QAbstractItemModel::modelReset);
        // The two rows, code and text, become four: code, the longer text, a line break and a
        // header. The two new rows must arrive in a single insertion, and row 0 must stay
        // untouched so that its view is kept.
        f.renderer.setContent("```\ncode\n```\ntext more\n\n# h");
        QCOMPARE(model->rowCount(), 4);
        QCOMPARE(inserted.count(), 1);
        QCOMPARE(changed.count(), 1); // only the grown text block
        QCOMPARE(reset.count(), 0);
        QCOMPARE(model->data(model->index(0), MarkdownBlockModel::KindRole).toString(), QStringLiteral("code"));
    }

    // Only the blocks after the last unchanged one are folded again; whatever the change,
    // the rows must equal a folding of the whole document.
    void changedTextGivesTheBlocksOfAWholeFolding_data()
    {
        QTest::addColumn<QStringList>("texts"); // shown one after another
        // Gives each beginning of the text, from the empty string to the whole, which imitates an
        // answer that arrives one character at a time.
        const auto prefixes = [](const QString& text) {
            QStringList out;
            for (qsizetype n = 0; n <= text.size(); ++n)
                out.append(text.left(n));
            return out;
        };
        for (const auto& [name, text] : test::renderStressInputs())
            QTest::newRow(name) << prefixes(text);
        QStringList shrinking = prefixes(test::goldenMarkdown());
        // Played backwards, the document loses one character at a time, so blocks must also be
        // removed and go back to earlier kinds.
        std::reverse(shrinking.begin(), shrinking.end());
        QTest::newRow("golden document shrinking") << shrinking;
        QStringList edits;
        // Each input is shown whole, with a header put before it, with a tail added, and then cut
        // to its second half. The changes thus fall at the start and at the end, and hardly
        // anything stays in common after the cut.
        for (const auto& [name, text] : test::renderStressInputs())
            edits << text << QStringLiteral("# head\n\n") + text << text + QStringLiteral("\n\ntail") << text.mid(text.size() / 2);
        QTest::newRow("edits anywhere") << edits;
        // The line of dashes makes a table out of the text line above it, so a block that is
        // already shown has to change its kind. The later texts undo that, and then put a line
        // before the table.
        QTest::newRow("table forms under its header") << QStringList{"a | b", "a | b\n", "a | b\n-", "a | b\n---\n| 1 | 2",
                                                                     "a | b\nx", "intro\na | b\n---"};
        // An image added to the last line ends a text block that had been open, and removing it
        // must join things up again.
        QTest::newRow("image splits the text above") << QStringList{"a\nb\nc", "a\nb\nc ![i](u)", "a\nb\nc ![i](u) d\ne",
                                                                    "a\n\nb ![i](u)", "a\n\nb"};
    }
    void changedTextGivesTheBlocksOfAWholeFolding()
    {
        QFETCH(QStringList, texts);
        Fixture f;
        f.renderer.setStreaming(true);
        f.renderer.appear();
        for (const QString& text : texts) {
            // A full interval passes before each text, so it is parsed inside setContent() and the
            // blocks can be compared at once.
            f.clock.advance(MarkdownRenderer::kMinParseIntervalMs);
            f.renderer.setContent(text);
            const auto whole = MarkdownRenderer::blockMaps(markdown_render::buildRenderBlocks(MarkdownParser().parse(text)), false);
            QCOMPARE(f.renderer.blocks().blocks(), whole);
        }
        // The appearance changes without a new text, so the maps of all rows have to be made
        // again, including those that partial folding would leave alone.
        f.renderer.setDarkAppearance(true);
        QCOMPARE(f.renderer.blocks().blocks(),
                 MarkdownRenderer::blockMaps(markdown_render::buildRenderBlocks(MarkdownParser().parse(texts.last())), true));
    }

    void longTextsParseOffTheMainThread()
    {
        Fixture f;
        // One line has 22 characters, so the 20 lines make 440, well over this threshold.
        f.renderer.setBackgroundThreshold(100);
        const QString longText = QStringLiteral("段落 paragraph **bold**\n").repeated(20);
        f.renderer.setContent(longText);
        f.renderer.appear();
        QVERIFY(f.renderer.isWorking());
        QTRY_VERIFY(!f.renderer.isWorking());
        // Twenty lines give twenty elements: the newline at the very end adds none.
        QCOMPARE(f.renderer.elementCount(), 20);
        QCOMPARE(f.cached.size(), 1);
        // The JSON must be the same as that of a parse on this thread.
        QCOMPARE(f.cached.first(), QString::fromUtf8(test::jsonOf(MarkdownParser().parse(longText))));
    }

    void newerParseDropsAnOlderBackgroundResult()
    {
        Fixture f;
        f.renderer.setBackgroundThreshold(100);
        f.renderer.setStreaming(true);
        f.renderer.appear();
        f.clock.advance(1000);
        // 30 * 9 = 270 characters exceed the threshold of 100, so this parse is still open when
        // "short" arrives.
        f.renderer.setContent(QStringLiteral("old line\n").repeated(30)); // background
        f.clock.advance(1000);
        f.renderer.setContent(QStringLiteral("short")); // at once, on this thread
        QCOMPARE(f.renderer.elementCount(), 1);
        QTRY_VERIFY(!f.renderer.isWorking());
        // Compared a second time because the older result may arrive during the wait; its 30
        // elements must not replace the newer one.
        QCOMPARE(f.renderer.elementCount(), 1);
        QCOMPARE(f.renderer.parsedElements().first().line.items.first().text, QStringLiteral("short"));
    }

    // Texts that change faster than their parses end: one parse runs at a time, and the
    // one after it takes the newest text, skipping those between.
    void oneBackgroundParseAtATimeThenTheNewestText_data()
    {
        QTest::addColumn<bool>("streaming");
        QTest::newRow("streaming") << true;
        QTest::newRow("ended") << false;
    }
    void oneBackgroundParseAtATimeThenTheNewestText()
    {
        QFETCH(bool, streaming);
        Fixture f;
        f.renderer.setBackgroundThreshold(100);
        f.renderer.setStreaming(streaming);
        f.renderer.appear(); // the empty text, parsed at once
        f.parser->reset();
        f.cached.clear();
        // Holds the first parse back, so that the three later texts arrive while it is still
        // running.
        f.parser->closeGate();
        QStringList texts;
        for (int i = 1; i <= 4; ++i) {
            // The lengths grow from 220 to 880 characters, all above the threshold, and each text
            // differs from the others.
            texts << QStringLiteral("段落 paragraph **bold**\n").repeated(10 * i);
            f.clock.advance(MarkdownRenderer::kMinParseIntervalMs);
            f.renderer.setContent(texts.last());
        }
        QTRY_COMPARE(f.parser->running(), 1);
        QVERIFY(f.renderer.isWorking());
        f.parser->openGate();
        QTRY_VERIFY(!f.renderer.isWorking());
        // The second and third texts were overtaken while the first parse was held, so they must
        // not appear here.
        QCOMPARE(f.parser->texts(), (QStringList{texts.first(), texts.last()}));
        QCOMPARE(f.parser->mostAtOnce(), 1);
        QVERIFY(sameDocument(f.renderer.parsedElements(), MarkdownParser().parse(texts.last())));
        // an ended text stores the JSON of the text it shows last only
        const QStringList stored{QString::fromUtf8(test::jsonOf(MarkdownParser().parse(texts.last())))};
        QCOMPARE(f.cached, streaming ? QStringList() : stored);
    }

    // While an answer streams, each round parses the text as it then is, never the same text
    // twice; the view's blocks are those of the whole text, and the whole text is parsed once
    // more when it has ended (its JSON stored).
    void streamedTextIsParsedAsItGrows_data()
    {
        QTest::addColumn<QString>("text");
        QString paragraphs;
        for (int i = 0; paragraphs.size() < 600'000; ++i)
            paragraphs += QStringLiteral("第 %1 段 paragraph with **bold** and `code`.\n\n").arg(i);
        QTest::newRow("paragraphs") << paragraphs;
        QString code = QStringLiteral("```cpp\n");
        while (code.size() < 600'000)
            code += QStringLiteral("    int value = compute(x, y); // 计算\n");
        QTest::newRow("one code block") << code;
    }
    void streamedTextIsParsedAsItGrows()
    {
        QFETCH(QString, text);
        Fixture f;
        f.renderer.setStreaming(true);
        f.renderer.appear();
        constexpr qsizetype kPiece = 50'000;
        // The bound lets n pass the end once, and left() then returns the whole text. With 600,010
        // characters the last n is 650,000; with exactly 600,000 it is 600,000, so the full text
        // is not set twice.
        for (qsizetype n = kPiece; n < text.size() + kPiece; n += kPiece) {
            f.clock.advance(MarkdownRenderer::kMinParseIntervalMs);
            f.renderer.setContent(text.left(n));
            // Waiting in each round keeps a piece from being skipped because the parse before it
            // is still running.
            QTRY_VERIFY(!f.renderer.isWorking());
        }
        const QStringList parsed = f.parser->texts();
        // A set drops duplicates, so equal sizes mean that no text was parsed twice.
        QCOMPARE(QSet<QString>(parsed.cbegin(), parsed.cend()).size(), parsed.size());
        for (const QString& p : parsed)
            QVERIFY(text.startsWith(p));
        QCOMPARE(parsed.last(), text);

        // the view shows what it shows of the whole text
        FakeClock clock;
        // A separate renderer that gets the finished text in one go serves as the reference. It
        // does not use the fixture's parser, so the recorded texts stay those of the stream.
        MarkdownRenderer whole;
        whole.setClock(&clock);
        whole.setContent(text);
        whole.appear();
        QTRY_VERIFY(!whole.isWorking());
        QCOMPARE(f.renderer.blocks().blocks(), whole.blocks().blocks());

        f.renderer.setStreaming(false);
        QTRY_VERIFY(!f.renderer.isWorking());
        // Skipping the texts recorded so far leaves what the end of streaming added: exactly one
        // parse of the whole text, although the same text was the last one parsed.
        QCOMPARE(f.parser->texts().mid(parsed.size()), QStringList{text});
        QVERIFY(sameDocument(f.renderer.parsedElements(), MarkdownParser().parse(text)));
        QCOMPARE(f.cached, QStringList{QString::fromUtf8(test::jsonOf(MarkdownParser().parse(text)))});
    }

    void longCacheDecodesOffTheMainThread()
    {
        Fixture f;
        f.renderer.setBackgroundThreshold(100);
        f.renderer.setContent("ignored");
        // The content is just 7 characters long, so it is the length of the cached JSON that
        // passes the threshold.
        f.renderer.setCachedMarkdownJSON(std::optional<QString>(QString::fromUtf8(test::goldenJson())));
        f.renderer.appear();
        QTRY_VERIFY(!f.renderer.isWorking());
        QCOMPARE(f.parser->calls.load(), 0);
        QCOMPARE(f.renderer.elementCount(), 13);

        Fixture g;
        // The cached JSON has 17 characters and the content 4, so with a threshold of 10 the cache
        // is decoded in the background. Its failure must still lead to a parse of the content,
        // again without a report.
        g.renderer.setBackgroundThreshold(10);
        g.renderer.setContent("text");
        g.renderer.setCachedMarkdownJSON(std::optional<QString>(QStringLiteral("[{\"type\":\"nope\"}]")));
        g.renderer.appear();
        QTRY_VERIFY(!g.renderer.isWorking());
        QCOMPARE(g.parser->calls.load(), 1);
        QVERIFY(g.cached.isEmpty());
    }

    void linksOpenOnlyForAllowedSchemes()
    {
        QList<QUrl> opened;
        // The opener is static and so shared by all renderers. This one refers to the local list,
        // so it must be replaced before the test returns.
        MarkdownRenderer::setLinkOpener([&](const QUrl& u) {
            opened.append(u);
            return true;
        });
        MarkdownRenderer r;
        QVERIFY(r.openLink("https://example.com"));
        QVERIFY(r.openLink("mailto:a@b.c"));
        QVERIFY(!r.openLink("javascript:alert(1)"));
        QVERIFY(!r.openLink("file:///etc/passwd"));
        // Refused links must not reach the opener at all, besides returning false; the two allowed
        // ones arrive in order.
        QCOMPARE(opened, (QList<QUrl>{QUrl("https://example.com"), QUrl("mailto:a@b.c")}));
        // Leaves an opener that captures nothing, so a later call cannot touch the list that is
        // gone by then.
        MarkdownRenderer::setLinkOpener([](const QUrl&) { return false; });
    }
};

TEGU_TEST_MAIN(MarkdownRendererTest)
#include "test_markdown_renderer.moc"
