#include "common/test_main.h"
#include "common/wait.h"
#include "views/chat/suggestion_editor.h"

#include <QMetaProperty>
#include <QSignalSpy>
#include <memory>

using namespace tegu;

namespace {
SuggestionTable slashTable()
{
    return {{QStringLiteral("/"), {{"一", "first"}, {"二", "second"}, {"三", "third"}}}};
}

// An editor with a table, as the user would have typed text with the caret at its end.
struct Typed {
    SuggestionEditor editor;
    int enters = 0;
    explicit Typed(SuggestionTable table = slashTable())
    {
        editor.setSuggestionSource([table] { return table; });
        editor.setOnEnter([this] { ++enters; });
    }
    void type(const QString& text, int cursor = -1) { editor.textEdited(text, cursor < 0 ? int(text.size()) : cursor, false); }
};
} // namespace

class TestSuggestionEditor : public QObject {
    Q_OBJECT
private slots:
    void returnCallsEnterOnceAndShiftReturnIsLeftToTheField()
    {
        Typed t{SuggestionTable()};
        t.type(QStringLiteral("abc"));
        QVERIFY(t.editor.returnPressed(false));
        QCOMPARE(t.enters, 1);
        QCOMPARE(t.editor.text(), QStringLiteral("abc"));
        // Shift-Return inserts the line break in the field, which then reports the text
        QVERIFY(!t.editor.returnPressed(true));
        QCOMPARE(t.enters, 1);
        t.type(QStringLiteral("abc\n"));
        QCOMPARE(t.editor.text(), QStringLiteral("abc\n"));
        // with no list the arrows move the caret
        QVERIFY(!t.editor.upPressed());
        QVERIFY(!t.editor.downPressed());
    }

    void compositionNeverReachesTheText()
    {
        Typed t;
        QSignalSpy spy(&t.editor, &SuggestionEditor::textChanged);
        t.type(QStringLiteral("你"));
        t.editor.textEdited(QStringLiteral("你hao"), 4, true);
        QCOMPARE(t.editor.text(), QStringLiteral("你"));
        QCOMPARE(spy.count(), 1);
        // a caret report beyond the committed text (as composing fields give) closes the list
        t.type(QStringLiteral("/"));
        QVERIFY(t.editor.suggestionsShown());
        t.editor.cursorMoved(5);
        QVERIFY(!t.editor.suggestionsShown());
    }

    void ownerUpdates_data()
    {
        QTest::addColumn<QString>("shown");
        QTest::addColumn<bool>("composing");
        QTest::addColumn<int>("caret");
        QTest::addColumn<QString>("text");
        QTest::addColumn<int>("requested"); // -1: none
        QTest::addColumn<bool>("apply");
        QTest::addColumn<int>("cursor");
        QTest::newRow("equal text changes nothing") << "hello" << false << 2 << "hello" << 1 << false << -1;
        QTest::newRow("composition is left alone") << "he" << true << 2 << "other" << -1 << false << -1;
        QTest::newRow("requested caret fits") << "" << false << 0 << "hello world" << 5 << true << 5;
        QTest::newRow("requested too far: old caret") << "abcdefgh" << false << 2 << "abcd" << 5 << true << 2;
        QTest::newRow("neither fits: field decides") << "abcdefgh" << false << 7 << "abcd" << 9 << true << -1;
        QTest::newRow("a draft into the empty field: caret at its end") << "" << false << 0 << "draft abc" << -1 << true << 9;
        QTest::newRow("cleared from outside") << "sent text" << false << 9 << "" << -1 << true << -1;
        QTest::newRow("cleared, caret at start") << "sent text" << false << 0 << "" << -1 << true << 0;
        // an emoji is two code units, so the caret after it is 2
        QTest::newRow("emoji in code units") << "" << false << 0 << QStringLiteral("😀x") << 2 << true << 2;
    }
    void ownerUpdates()
    {
        QFETCH(QString, shown);
        QFETCH(bool, composing);
        QFETCH(int, caret);
        QFETCH(QString, text);
        QFETCH(int, requested);
        QFETCH(bool, apply);
        QFETCH(int, cursor);
        const auto u = SuggestionEditor::planUpdate(shown, composing, caret, text,
                                                    requested < 0 ? std::nullopt : std::optional<int>(requested));
        QCOMPARE(u.apply, apply);
        if (apply) {
            QCOMPARE(u.text, text);
            QCOMPARE(u.cursorPosition, cursor);
        }
    }

    void listOpensAtTheTriggerAndCloses()
    {
        Typed t;
        t.type(QStringLiteral("abc/"));
        QVERIFY(t.editor.suggestionsShown());
        QCOMPARE(t.editor.suggestionTitles(), (QVariantList{"一", "二", "三"}));
        QCOMPARE(t.editor.selectedIndex(), 0);
        QCOMPARE(t.editor.prefixRange(), std::make_optional(std::make_pair(3, 4)));
        // one more letter hides the list; nothing filters it
        t.type(QStringLiteral("abc/x"));
        QVERIFY(!t.editor.suggestionsShown());
        // the caret put right after a trigger anywhere opens it again
        t.editor.cursorMoved(4);
        QVERIFY(t.editor.suggestionsShown());
    }

    void arrowsWrapAround()
    {
        Typed t;
        t.type(QStringLiteral("/"));
        QVERIFY(t.editor.upPressed());
        QCOMPARE(t.editor.selectedIndex(), 2);
        QVERIFY(t.editor.downPressed());
        QCOMPARE(t.editor.selectedIndex(), 0);
    }

    // The arrows move the highlight only: the rows' change is not told, so the list's rows are
    // not read and set again from the whole list (a press cost 60 ms with 10,000 phrases).
    void arrowsTellTheHighlightNotTheRows()
    {
        Typed t;
        const auto notifier = [&](const char* property) {
            const QMetaObject* meta = t.editor.metaObject();
            const QMetaProperty p = meta->property(meta->indexOfProperty(property));
            return std::make_unique<QSignalSpy>(&t.editor, p.notifySignal());
        };
        t.type(QStringLiteral("/"));
        const auto titles = notifier("suggestionTitles");
        const auto rowCount = notifier("shownRowCount");
        const auto selected = notifier("selectedIndex");
        QVERIFY(t.editor.downPressed());
        QVERIFY(t.editor.downPressed());
        QVERIFY(t.editor.upPressed());
        QCOMPARE(t.editor.selectedIndex(), 1);
        QCOMPARE(selected->count(), 3);
        QCOMPARE(titles->count(), 0);
        QCOMPARE(rowCount->count(), 0);
        // accepting hides the list: the rows go and the highlight is back at the top
        QVERIFY(t.editor.returnPressed(false));
        QCOMPARE(t.editor.text(), QStringLiteral("second"));
        QCOMPARE(titles->count(), 1);
        QCOMPARE(t.editor.selectedIndex(), 0);
        QCOMPARE(selected->count(), 4);
        // the same list found again where it stood (the caret's report after the text's) is
        // no new list; the highlight starts at the top
        t.type(QStringLiteral("second/"));
        t.editor.downPressed();
        QCOMPARE(titles->count(), 2);
        t.editor.cursorMoved(7);
        QCOMPARE(titles->count(), 2);
        QCOMPARE(t.editor.selectedIndex(), 0);
    }

    void returnAcceptsTheHighlightedRow()
    {
        Typed t;
        t.type(QStringLiteral("abc/"));
        t.editor.downPressed();
        QVERIFY(t.editor.returnPressed(false));
        QCOMPARE(t.enters, 0);
        QCOMPARE(t.editor.text(), QStringLiteral("abcsecond"));
        QCOMPARE(t.editor.targetCursorPosition(), 9);
        QVERIFY(!t.editor.suggestionsShown());
        // the caret request is withdrawn a tenth of a second later
        QTRY_COMPARE(t.editor.targetCursorPosition(), 0);
    }

    void clickedRowReplacesOnlyTheTrigger()
    {
        Typed t;
        t.type(QStringLiteral("foo / bar"), 5);
        QVERIFY(t.editor.suggestionsShown());
        t.editor.acceptSuggestion(2);
        QCOMPARE(t.editor.text(), QStringLiteral("foo third bar"));
        QCOMPARE(t.editor.targetCursorPosition(), 9);
    }

    void acceptingAfterTheTextShrankChangesNothing()
    {
        Typed t;
        t.type(QStringLiteral("abc/"));
        // an outside change shortens the text while the list shows
        t.editor.setText(QStringLiteral("ab"));
        t.editor.acceptSuggestion(0);
        QCOMPARE(t.editor.text(), QStringLiteral("ab"));
        QVERIFY(!t.editor.suggestionsShown());
        QCOMPARE(t.editor.targetCursorPosition(), 0);
    }

    void emptyValueAtTheStartRequestsNoCaret()
    {
        Typed t(SuggestionTable{{QStringLiteral("@"), {{"@x", ""}}}});
        t.type(QStringLiteral("@"));
        t.editor.acceptSuggestion(0);
        QCOMPARE(t.editor.text(), QString());
        QCOMPARE(t.editor.targetCursorPosition(), 0);
    }

    void emptyListShowsNothing()
    {
        Typed t(SuggestionTable{{QStringLiteral("/"), {}}});
        t.type(QStringLiteral("/"));
        QVERIFY(!t.editor.suggestionsShown());
        QVERIFY(!t.editor.upPressed());
        QVERIFY(t.editor.returnPressed(false));
        QCOMPARE(t.enters, 1);
    }

    // The list rises above the caret by the rows it shows at once: all of a short list, eight
    // of a long one (the others scroll within it).
    void listRisesAboveTheCaret_data()
    {
        QTest::addColumn<int>("suggestions");
        QTest::addColumn<int>("shown");
        QTest::newRow("three") << 3 << 3;
        QTest::newRow("eight") << 8 << 8;
        QTest::newRow("three hundred") << 300 << 8;
    }
    void listRisesAboveTheCaret()
    {
        QFETCH(int, suggestions);
        QFETCH(int, shown);
        QList<Suggestion> rows;
        for (int i = 0; i < suggestions; ++i)
            rows << Suggestion{QStringLiteral("t%1").arg(i), QStringLiteral("v%1").arg(i)};
        Typed t(SuggestionTable{{QStringLiteral("/"), rows}});
        QCOMPARE(t.editor.shownRowCount(), 0);
        t.editor.setCursorRect(QRectF(40, 30, 1, 17));
        t.type(QStringLiteral("/"));
        QCOMPARE(t.editor.shownRowCount(), shown);
        QCOMPARE(t.editor.listOffset(8), QPointF(48, 16 + 30 - 10 - 28 * shown));
    }
};

TEGU_TEST_MAIN(TestSuggestionEditor)
#include "test_suggestion_editor.moc"
