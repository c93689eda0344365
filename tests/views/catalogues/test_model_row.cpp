// The badges of a model row and its short context length (K is 1024, M is 1,000,000).

#include "common/test_main.h"
#include "views/catalogues/model_row.h"

using namespace tegu;

// Calls only static functions of ModelRow, so no row item or window is built.
class TestModelRow : public QObject {
    Q_OBJECT
private slots:
    // Below 1024 the number stands as it is, from 1024 it is divided by 1024, and from 1,000,000
    // by 1,000,000. Both divisions drop the remainder.
    void contextLength_data()
    {
        QTest::addColumn<qint64>("length");
        QTest::addColumn<QString>("text");
        QTest::newRow("0") << qint64(0) << "0";
        QTest::newRow("negative") << qint64(-5) << "-5";
        QTest::newRow("1000 is not a K") << qint64(1000) << "1000";
        QTest::newRow("1023") << qint64(1023) << "1023";
        QTest::newRow("1024") << qint64(1024) << "1K";
        QTest::newRow("2047 rounds down") << qint64(2047) << "1K";
        // 8000 / 1024 is 7.8, so a length given in round thousands reads lower than its maker
        // would write it.
        QTest::newRow("8000") << qint64(8000) << "7K";
        QTest::newRow("131072") << qint64(131072) << "128K";
        QTest::newRow("200000") << qint64(200000) << "195K";
        // 999999 / 1024 is 976.6, so the text goes from 976K straight to 1M and 1000K is not
        // reached.
        QTest::newRow("999999") << qint64(999999) << "976K";
        QTest::newRow("1000000 is already M") << qint64(1000000) << "1M";
        QTest::newRow("1048576") << qint64(1048576) << "1M";
        // Rules out 1,048,576 as the divisor, which would give 1.9 and so 1M.
        QTest::newRow("2000000") << qint64(2000000) << "2M";
    }
    void contextLength()
    {
        QFETCH(qint64, length);
        QFETCH(QString, text);
        QCOMPARE(ModelRow::formatContextLength(length), text);
    }

    void badges_data()
    {
        QTest::addColumn<QStringList>("supports");
        QTest::addColumn<std::optional<bool>>("toolCall");
        QTest::addColumn<std::optional<bool>>("reasoning");
        QTest::addColumn<std::optional<qint64>>("context");
        QTest::addColumn<QStringList>("texts");
        QTest::addColumn<QStringList>("symbols");
        // The image kind is given first but the text badge still comes first: the order is the
        // row's own, not the input's.
        QTest::newRow("all five, in order")
            << QStringList{"image", "text"} << std::optional<bool>(true) << std::optional<bool>(true)
            << std::optional<qint64>(131072) << QStringList{"文本", "图片", "128K", "工具", "思考"}
            << QStringList{"text.alignleft", "photo", "doc.text", "wrench.fill", "lightbulb"};
        // The capital in Text keeps it from matching text, and audio has no badge. The empty
        // optionals add none either.
        QTest::newRow("kinds compare exactly") << QStringList{"Text", "audio"} << std::optional<bool>()
                                               << std::optional<bool>() << std::optional<qint64>() << QStringList{}
                                               << QStringList{};
        QTest::newRow("false flags give nothing")
            << QStringList{"text"} << std::optional<bool>(false) << std::optional<bool>(false)
            << std::optional<qint64>() << QStringList{"文本"} << QStringList{"text.alignleft"};
        // Whether the length badge shows depends on a value being present, not on its size: 0
        // gives a badge, an empty optional gives none.
        QTest::newRow("a zero length still shows") << QStringList{} << std::optional<bool>() << std::optional<bool>()
                                                   << std::optional<qint64>(0) << QStringList{"0"}
                                                   << QStringList{"doc.text"};
    }
    void badges()
    {
        QFETCH(QStringList, supports);
        QFETCH(std::optional<bool>, toolCall);
        QFETCH(std::optional<bool>, reasoning);
        QFETCH(std::optional<qint64>, context);
        QFETCH(QStringList, texts);
        QFETCH(QStringList, symbols);
        // Filled by position. toolCall and reasoning have the same type, so swapping them would
        // still compile and only the badges would tell.
        const ChatModelInfo model{"m", "M", supports, toolCall, reasoning, context};
        QStringList gotTexts, gotSymbols;
        for (const ModelRow::Badge& b : ModelRow::badges(model)) {
            gotTexts << b.text;
            gotSymbols << b.symbol;
        }
        // Whole lists are compared, so a missing, extra or misplaced badge fails as well as a
        // wrong one.
        QCOMPARE(gotTexts, texts);
        QCOMPARE(gotSymbols, symbols);
        // QML reads the same badges.
        const QVariantList list = ModelRow::badgeList(model);
        // The sizes must agree before the loop, which uses the same index for both lists.
        QCOMPARE(list.size(), texts.size());
        for (int i = 0; i < list.size(); ++i)
            QCOMPARE(list[i].toMap().value("text").toString(), texts[i]);
    }
};

TEGU_TEST_MAIN(TestModelRow)
#include "test_model_row.moc"
