/*
 * Checks three pure helpers: the choice of a context length, the cut to the most recent messages,
 * and the filling of date placeholders, which the memory text also goes through. The first two are
 * table-driven: a _data slot lays out the rows, and the slot of the same name runs once for each
 * row. Expected times come from fixed instants passed in, so the results do not depend on the
 * clock, except in one check that leaves the instant out.
 */
#include "common/test_main.h"
#include "model_client/context_helpers.h"

using namespace tegu;

// QTest stores column values through Qt's meta-type system, so the role list is declared to it
// here, at global scope and ahead of its use in recent_data.
Q_DECLARE_METATYPE(QList<tegu::Message::MessageRole>)

namespace {
Message m(Message::MessageRole role, const QString& content = {})
{
    Message x;
    x.role = role;
    x.content = content;
    return x;
}
Memory memory(const QString& content)
{
    Memory x;
    x.content = content;
    return x;
}
using R = Message::MessageRole;
} // namespace

class TestContextHelpers : public QObject {
    Q_OBJECT
private Q_SLOTS:
    void effectiveLength_data()
    {
        QTest::addColumn<bool>("hasModel");
        QTest::addColumn<qint64>("contextLength"); // 0: not set
        QTest::addColumn<qint64>("requested");
        QTest::addColumn<qint64>("expected");
        // The LL suffix matters: QTest checks each streamed value against its column's type, and a
        // plain int would not match qint64.
        QTest::newRow("smaller request") << true << 8000LL << 4000LL << 4000LL;
        QTest::newRow("larger request") << true << 8000LL << 16000LL << 8000LL;
        QTest::newRow("no request") << true << 8000LL << 0LL << 8000LL;
        QTest::newRow("negative request") << true << 8000LL << -5LL << 8000LL;
        QTest::newRow("model without length") << true << 0LL << 4000LL << 4000LL;
        QTest::newRow("no model") << false << 0LL << 4000LL << 4000LL;
        QTest::newRow("nothing") << false << 0LL << 0LL << 0LL;
    }
    void effectiveLength()
    {
        QFETCH(bool, hasModel);
        QFETCH(qint64, contextLength);
        QFETCH(qint64, requested);
        QFETCH(qint64, expected);
        AIModel model;
        // For 0 the field keeps its default, so "model without length" passes a real model with no
        // length set, while "no model" passes a null pointer.
        if (contextLength > 0)
            model.contextLength = contextLength;
        QCOMPARE(effectiveContextLength(hasModel ? &model : nullptr, requested), expected);
    }

    void recent_data()
    {
        QTest::addColumn<QList<R>>("roles");
        QTest::addColumn<int>("n");
        QTest::addColumn<int>("kept"); // from the end
        const QList<R> conv{R::user, R::assistant, R::user, R::assistant, R::tool, R::assistant};
        // The cut falls on the nth user message from the end. With n=1 that is index 2 of 6, so 4
        // messages stay, the tool reply among them.
        QTest::newRow("n=1") << conv << 1 << 4;
        QTest::newRow("n=2") << conv << 2 << 6;
        QTest::newRow("n=5") << conv << 5 << 6;
        QTest::newRow("n=0 acts like 1") << conv << 0 << 4;
        QTest::newRow("n=-3 acts like 1") << conv << -3 << 4;
        // With no user message to stop at, the walk runs to the start and keeps everything.
        QTest::newRow("no user messages") << QList<R>{R::system, R::assistant, R::tool} << 1 << 3;
        QTest::newRow("empty") << QList<R>{} << 3 << 0;
        QTest::newRow("leading system dropped") << QList<R>{R::system, R::user, R::assistant, R::user} << 1 << 1;
        QTest::newRow("leading system kept when the walk reaches it") << QList<R>{R::system, R::user, R::assistant, R::user} << 3 << 4;
        QTest::newRow("n equal to the user count stops at the first user") << QList<R>{R::system, R::user, R::assistant, R::user} << 2 << 3;
    }
    void recent()
    {
        QFETCH(QList<R>, roles);
        QFETCH(int, n);
        QFETCH(int, kept);
        QList<Message> msgs;
        // Each message's content is its index, which makes messages of the same role
        // distinguishable below.
        for (int i = 0; i < roles.size(); ++i)
            msgs.append(m(roles[i], QString::number(i)));
        const QList<Message> out = recentMessages(msgs, n);
        // A failed QCOMPARE returns from the slot, so the loop below never indexes past a short
        // result.
        QCOMPARE(out.size(), qsizetype(kept));
        for (int i = 0; i < kept; ++i)
            QCOMPARE(out[i].content, msgs[msgs.size() - kept + i].content);
    }

    void datePlaceholders()
    {
        const QDateTime now(QDate(2024, 3, 9), QTime(7, 5, 3), Qt::LocalTime);
        QCOMPARE(replaceDatePlaceholders("d={date} t={datetime}", now), QString("d=2024-03-09 t=2024-03-09 07:05:03"));
        QCOMPARE(replaceDatePlaceholders("{date}{date} {date}", now), QString("2024-03-092024-03-09 2024-03-09"));
        QCOMPARE(replaceDatePlaceholders("{Date} { date } {DATETIME}", now), QString("{Date} { date } {DATETIME}"));
        QCOMPARE(replaceDatePlaceholders("plain", now), QString("plain"));
        const QString today = QDate::currentDate().toString("yyyy-MM-dd");
        // Only the "yyyy-MM-" prefix is compared, so a change of day between the two clock
        // readings within a month does no harm.
        QVERIFY(replaceDatePlaceholders("{date}").startsWith(today.left(8))); // the clock, when no instant is given
    }

    void memoryContext()
    {
        const MemoryContext none = buildMemoryContext({});
        QCOMPARE(none.text, QString());
        QVERIFY(!none.usedMemories);

        const QDateTime now(QDate(2025, 1, 2), QTime(3, 4, 5), Qt::LocalTime);
        const MemoryContext one = buildMemoryContext({{memory("X"), 0.82}}, now);
        QCOMPARE(one.text, QString("# 相关记忆\n\n以下是可能与当前对话相关的记忆内容，请参考这些信息来更好地理解上下文：\n\n1. X\n\n---\n"));
        QCOMPARE(one.usedMemories->size(), 1);
        // The extra parentheses keep the preprocessor from splitting the braced initializer at its
        // comma.
        QCOMPARE(one.usedMemories->first(), (Message::UsedMemory{"X", 0.82}));

        const MemoryContext two = buildMemoryContext({{memory("A\nline"), 0.9}, {memory("on {date}"), 0.5}}, now);
        QCOMPARE(two.text, QString("# 相关记忆\n\n以下是可能与当前对话相关的记忆内容，请参考这些信息来更好地理解上下文：\n\n"
                                   "1. A\nline\n\n2. on 2025-01-02\n\n---\n"));
        QCOMPARE(two.usedMemories->at(1).content, QString("on {date}")); // stored text, unfilled
    }
};


TEGU_TEST_MAIN(TestContextHelpers)
#include "test_context_helpers.moc"
