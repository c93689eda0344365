/*
 * Drives the chat configuration form directly, without a window: numbers go in through load(), the
 * setters, slide() and commitText(), and come back through the getters and the display texts. Each
 * test builds its own form; where one loads a test session, the numbers of that session are the
 * starting values the checks count on. The tests of typed numbers and field texts change the
 * default locale of the whole process, so they keep the old one and set it back as their last
 * step.
 */
#include "common/records.h"
#include "common/test_main.h"
#include "views/chat/chat_config_form.h"

#include <QLocale>

using namespace tegu;
using Field = ChatConfigForm::Field;

class TestChatConfigForm : public QObject {
    Q_OBJECT
private slots:
    void saveNeedsATitleBeyondBlanks_data()
    {
        QTest::addColumn<QString>("title");
        QTest::addColumn<bool>("canSave");
        // This title is a space, a line break and a tab: not empty as a string, so canSave() has
        // to disregard white space to refuse it.
        QTest::newRow("blanks and breaks") << " \n\t " << false;
        QTest::newRow("empty") << "" << false;
        QTest::newRow("text") << "  a " << true;
    }
    void saveNeedsATitleBeyondBlanks()
    {
        QFETCH(QString, title);
        QFETCH(bool, canSave);
        ChatConfigForm f;
        f.setTitle(title);
        QCOMPARE(f.canSave(), canSave);
        QCOMPARE(f.title(), title); // handed over untrimmed
    }

    void currentTexts()
    {
        ChatConfigForm f;
        f.load(test::session("t"));
        // The whole number 1 is shown as 1.0, with one decimal; the other three texts show what
        // the loaded session holds.
        f.setTemperature(1);
        QCOMPARE(f.currentText(Field::Temperature), QStringLiteral("当前：1.0"));
        QCOMPARE(f.currentText(Field::ContextCount), QStringLiteral("当前：3"));
        QCOMPARE(f.currentText(Field::MemorySimilarityThreshold), QStringLiteral("当前：0.3"));
        QCOMPARE(f.currentText(Field::MaxMemoryCount), QStringLiteral("当前：5"));
    }

    void slidersTruncateIntegers()
    {
        ChatConfigForm f;
        f.slide(Field::ContextCount, 100.0);
        QCOMPARE(f.contextCount(), 100);
        f.slide(Field::ContextCount, 1.0);
        QCOMPARE(f.contextCount(), 1);
        // The fraction is cut off, not rounded: 7.9 gives 7, where rounding would give 8. The
        // temperature below keeps its fraction.
        f.slide(Field::MaxMemoryCount, 7.9);
        QCOMPARE(f.maxMemoryCount(), 7);
        f.slide(Field::MaxMemoryCount, 0.0);
        QCOMPARE(f.maxMemoryCount(), 0);
        f.slide(Field::Temperature, 1.3);
        QCOMPARE(f.temperature(), 1.3);
    }

    void typedNumbersAreStrictAndLocal_data()
    {
        QTest::addColumn<QString>("locale");
        QTest::addColumn<int>("field");
        QTest::addColumn<QString>("typed");
        QTest::addColumn<bool>("taken");
        QTest::addColumn<double>("value");
        QTest::newRow("out of range kept") << "en_US" << int(Field::ContextCount) << "150" << true << 150.0;
        // A refused text leaves the loaded number standing, so the value expected in such a row is
        // the session's own, here 3.
        QTest::newRow("leading blank") << "en_US" << int(Field::ContextCount) << " 5" << false << 3.0;
        QTest::newRow("trailing blank") << "en_US" << int(Field::ContextCount) << "5 " << false << 3.0;
        QTest::newRow("not a number") << "en_US" << int(Field::Temperature) << "abc" << false << 0.7;
        QTest::newRow("fraction for an integer") << "en_US" << int(Field::MaxMemoryCount) << "2.5" << false << 5.0;
        QTest::newRow("point decimal") << "en_US" << int(Field::Temperature) << "1.5" << true << 1.5;
        QTest::newRow("comma decimal in German") << "de_DE" << int(Field::Temperature) << "1,5" << true << 1.5;
        QTest::newRow("point is no decimal in German") << "de_DE" << int(Field::MemorySimilarityThreshold) << "0.5"
                                                       << false << 0.3;
    }
    void typedNumbersAreStrictAndLocal()
    {
        QFETCH(QString, locale);
        QFETCH(int, field);
        QFETCH(QString, typed);
        QFETCH(bool, taken);
        QFETCH(double, value);
        // A default-constructed QLocale is the current default, so it must be taken before
        // setDefault() replaces it.
        const QLocale saved;
        QLocale::setDefault(QLocale(locale));
        ChatConfigForm f;
        f.load(test::session("t"));
        QCOMPARE(f.commitText(Field(field), typed), taken);
        QCOMPARE(f.sliderValue(Field(field)), value);
        QLocale::setDefault(saved);
    }

    void fieldTextFollowsTheLocale()
    {
        const QLocale saved;
        QLocale::setDefault(QLocale("de_DE"));
        ChatConfigForm f;
        f.load(test::session("t"));
        QCOMPARE(f.fieldText(Field::Temperature), QStringLiteral("0,7"));
        // the header always writes a point
        QCOMPARE(f.currentText(Field::Temperature), QStringLiteral("当前：0.7"));
        QLocale::setDefault(saved);
    }
};

TEGU_TEST_MAIN(TestChatConfigForm)
#include "test_chat_config_form.moc"
