// Integers in stored records: every 64-bit value comes back exactly, and a number that is
// no 64-bit integer fails its record.

#include "common/test_main.h"
#include "state/json_codec.h"
#include "state/model_records.h"
#include "state/tool_records.h"

#include <limits>

using namespace tegu;

// Guards against integers passing through a double on their way to or from stored text. Each _data
// slot fills the rows for the slot of the same name, which Qt Test runs once per row.
class TestJsonCodec : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void integersRoundTrip_data()
    {
        QTest::addColumn<qint64>("value");
        QTest::newRow("zero") << qint64(0);
        // A double has 53 bits of precision, so 2^53 + 1 is the first positive integer it cannot
        // hold: it would come back as 9007199254740992.
        QTest::newRow("negative") << qint64(-1);
        QTest::newRow("2^53") << (qint64(1) << 53);
        QTest::newRow("2^53 + 1") << (qint64(1) << 53) + 1;
        QTest::newRow("2^54") << (qint64(1) << 54);
        QTest::newRow("a port of 17 digits") << qint64(12345678901234567);
        QTest::newRow("largest") << std::numeric_limits<qint64>::max();
        QTest::newRow("smallest") << std::numeric_limits<qint64>::min();
    }
    // Through whole stored lists, as a save and the next start see them: a switched-off tool
    // with a huge limit stays off, a gateway with a huge port stays in its list.
    void integersRoundTrip()
    {
        QFETCH(qint64, value);
        Tool tool;
        tool.id = QStringLiteral("web-search");
        tool.name = QStringLiteral("search");
        tool.isEnabled = false;
        tool.maxContentLength = value;
        // Looking for the digits in the text before decoding pins the written form itself, so that
        // writer and reader cannot both be wrong in ways that cancel out.
        const QByteArray toolText = json::encodeList(QList<Tool>{tool});
        QVERIFY2(toolText.contains(QByteArray::number(value)), toolText.constData());
        const auto tools = json::decodeList<Tool>(toolText);
        QVERIFY2(tools.isOk(), qPrintable(tools.isOk() ? QString() : tools.error()));
        QCOMPARE(tools.value().at(0).maxContentLength, std::optional<qint64>(value));
        QCOMPARE(tools.value().at(0).isEnabled, false);

        ModelGateway gateway;
        gateway.id = QUuid::createUuid();
        gateway.modelId = QUuid::createUuid();
        gateway.title = QStringLiteral("g");
        gateway.port = value;
        const auto gateways = json::decodeList<ModelGateway>(json::encodeList(QList<ModelGateway>{gateway}));
        QVERIFY(gateways.isOk());
        QCOMPARE(gateways.value(), QList<ModelGateway>{gateway});
    }

    void integerReadFromText_data()
    {
        QTest::addColumn<QByteArray>("number");
        QTest::addColumn<bool>("accepted");
        QTest::addColumn<qint64>("value");
        QTest::newRow("largest") << QByteArray("9223372036854775807") << true << std::numeric_limits<qint64>::max();
        QTest::newRow("smallest") << QByteArray("-9223372036854775808") << true << std::numeric_limits<qint64>::min();
        // QJsonDocument keeps this number as the double 2^63, which is whole but one past the
        // range. Checking only for a missing fraction would let it through to an overflowing cast.
        QTest::newRow("one past the largest") << QByteArray("9223372036854775808") << false << qint64(0);
        QTest::newRow("whole with an exponent") << QByteArray("1e3") << true << qint64(1000);
        QTest::newRow("whole with a fraction part") << QByteArray("42.0") << true << qint64(42);
        QTest::newRow("fraction") << QByteArray("1.5") << false << qint64(0);
        QTest::newRow("past the largest with an exponent") << QByteArray("1e19") << false << qint64(0);
        QTest::newRow("text") << QByteArray("\"7\"") << false << qint64(0);
    }
    void integerReadFromText()
    {
        QFETCH(QByteArray, number);
        QFETCH(bool, accepted);
        QFETCH(qint64, value);
        // The number is spliced in as raw text so that the parser sees its exact spelling; the
        // "text" row therefore brings its own quotes.
        const QByteArray text = "{\"n\":" + number + "}";
        const QJsonValue parsed = QJsonDocument::fromJson(text).object();
        json::Reader r(parsed, QStringLiteral("T"));
        const qint64 read = r.integer("n");
        QCOMPARE(r.ok(), accepted);
        // A refused row's value column is only a filler, so the error text is checked instead.
        if (accepted)
            QCOMPARE(read, value);
        else
            QVERIFY(r.error().contains(QStringLiteral("integer")));
    }
};

TEGU_TEST_MAIN(TestJsonCodec)
#include "test_json_codec.moc"
