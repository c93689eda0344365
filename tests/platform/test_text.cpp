/*
 * Checks the text helpers against tables of inputs and expected strings: counting and cutting text
 * by the characters a reader sees, trimming, formatting numbers, sizes and dates, and putting
 * network errors into Chinese. Qt Test runs a slot that has a _data partner once per row, and the
 * slot takes its row through QFETCH. The formatting slots set the process-wide default locale
 * before they call a helper, and cleanup() puts the C locale back, so no row inherits the locale
 * of another. The strings at the top are characters made of several code points, which the
 * grapheme rows combine.
 */
#include "common/test_main.h"
#include "platform/text.h"

#include <QDateTime>
#include <QLocale>
#include <QSslError>

using namespace tegu;

namespace {
// Kept as UTF-16 escapes so that the rows say exactly which code points they hold.
const QString kFamily = QString::fromUtf16(u"\U0001F468\u200D\U0001F469\u200D\U0001F467\u200D\U0001F466");
// A flag is a pair of regional indicators, and each indicator takes two UTF-16 units, so one flag
// is four units long. Two flags side by side are four indicators in a row, which have to be paired
// from the start.
const QString kFlagCN = QString::fromUtf16(u"\U0001F1E8\U0001F1F3");
const QString kFlagUS = QString::fromUtf16(u"\U0001F1FA\U0001F1F8");
// Two code points, the hand and a tone modifier, in four UTF-16 units.
const QString kThumbTone = QString::fromUtf16(u"\U0001F44D\U0001F3FD");
// Decomposed on purpose: the precomposed letter would be one code unit and could not show that a
// mark joins the letter before it.
const QString kEAcute = QString::fromUtf16(u"e\u0301");
// Begins with an ordinary ASCII digit, so code that takes a shortcut for ASCII must still look at
// what follows it.
const QString kKeycap = QString::fromUtf16(u"1\uFE0F\u20E3");
const QString kJamo = QString::fromUtf16(u"\u1100\u1161\u11A8"); // one syllable from conjoining jamo
} // namespace

class TestText : public QObject {
    Q_OBJECT
private Q_SLOTS:
    // Qt Test calls this after every data row, also after a failed one. The default locale belongs
    // to the whole process, so it would otherwise leak into the next row.
    void cleanup() { QLocale::setDefault(QLocale::c()); }

    void graphemeCount_data()
    {
        // The streamed values must have exactly the column's type. A bare 0 would be an int and Qt
        // Test would reject it, hence the qsizetype casts.
        QTest::addColumn<QString>("text");
        QTest::addColumn<qsizetype>("count");
        QTest::newRow("empty") << QString() << qsizetype(0);
        QTest::newRow("ascii") << QStringLiteral("hello") << qsizetype(5);
        QTest::newRow("combining mark") << kEAcute << qsizetype(1);
        // Four code units but three characters: the mark belongs to the c.
        QTest::newRow("ascii then combining mark") << (QStringLiteral("abc") + QChar(0x0301)) << qsizetype(3);
        // Four emoji of two units each and three joiners make eleven UTF-16 units that count as
        // one.
        QTest::newRow("zwj family") << kFamily << qsizetype(1);
        QTest::newRow("two flags") << (kFlagCN + kFlagUS) << qsizetype(2);
        QTest::newRow("skin tone") << kThumbTone << qsizetype(1);
        QTest::newRow("keycap") << kKeycap << qsizetype(1);
        QTest::newRow("cjk") << QString::fromUtf16(u"中文字符") << qsizetype(4);
        QTest::newRow("hangul jamo") << kJamo << qsizetype(1);
        // CR and LF together are one character, so these four units count as a, the line break and
        // b.
        QTest::newRow("crlf is one") << QStringLiteral("a\r\nb") << qsizetype(3);
        QTest::newRow("lone cr") << QStringLiteral("a\rb") << qsizetype(3);
        // Three for "hi ", then one each for the family, the flag, the accented e and the last
        // ideograph, which makes seven.
        QTest::newRow("mixed") << (QStringLiteral("hi ") + kFamily + kFlagCN + kEAcute + QString::fromUtf16(u"好"))
                               << qsizetype(7);
    }
    void graphemeCount()
    {
        QFETCH(QString, text);
        QFETCH(qsizetype, count);
        // The local variable does not hide the namespace of the same name: before :: the compiler
        // looks only for namespaces and types.
        QCOMPARE(text::graphemeCount(text), count);
    }

    // Each row gives the first n and the last n characters of one text. When n is more than half
    // the count the two overlap, so they need not add up to the text.
    void graphemePrefixSuffix_data()
    {
        QTest::addColumn<QString>("text");
        QTest::addColumn<qsizetype>("n");
        QTest::addColumn<QString>("prefix");
        QTest::addColumn<QString>("suffix");
        const QString a = QStringLiteral("a");
        const QString b = QStringLiteral("b");
        // Zero and negative counts give an empty string. QCOMPARE treats a null and an empty
        // QString as equal, so the rows do not fix which of them is returned.
        QTest::newRow("zero") << QStringLiteral("abc") << qsizetype(0) << QString() << QString();
        QTest::newRow("negative") << QStringLiteral("abc") << qsizetype(-3) << QString() << QString();
        QTest::newRow("more than there is") << QStringLiteral("abc") << qsizetype(5) << QStringLiteral("abc")
                                            << QStringLiteral("abc");
        QTest::newRow("ascii") << QStringLiteral("abcdef") << qsizetype(2) << QStringLiteral("ab")
                               << QStringLiteral("ef");
        // Three characters with n = 2: the family in the middle belongs to both results and has to
        // be whole in each.
        QTest::newRow("zwj family kept whole") << (a + kFamily + b) << qsizetype(2) << (a + kFamily) << (kFamily + b);
        // The cut falls between the second and third regional indicator, four code units from
        // either end.
        QTest::newRow("flags not split") << (kFlagCN + kFlagUS) << qsizetype(1) << kFlagCN << kFlagUS;
        // The text is a, b, c with its mark, and d. The first three characters are four code units
        // long, and so are the last three, counted from b.
        QTest::newRow("mark stays with ascii letter")
            << (QStringLiteral("abc") + QChar(0x0301) + QStringLiteral("d")) << qsizetype(3)
            << (QStringLiteral("abc") + QChar(0x0301)) << (QStringLiteral("bc") + QChar(0x0301) + QStringLiteral("d"));
        // Counting back two characters stops right after the mark, which must not be drawn into
        // the suffix.
        QTest::newRow("mark before suffix") << (kEAcute + QStringLiteral("xy")) << qsizetype(2) << (kEAcute + "x")
                                            << QStringLiteral("xy");
        QTest::newRow("cjk") << QString::fromUtf16(u"你好世界") << qsizetype(2) << QString::fromUtf16(u"你好")
                             << QString::fromUtf16(u"世界");
        // With n = 2 both results contain the line break, and neither may hold only its CR or only
        // its LF.
        QTest::newRow("crlf not split") << QStringLiteral("a\r\nb") << qsizetype(2) << QStringLiteral("a\r\n")
                                        << QStringLiteral("\r\nb");
        // The last character is the plain letter, while the first is four code units long, so the
        // two directions are cut at different unit lengths.
        QTest::newRow("skin tone not split") << (kThumbTone + kThumbTone + a) << qsizetype(1) << kThumbTone << a;
        // When n equals the count, both directions give the whole text.
        QTest::newRow("whole count") << (kFamily + kKeycap) << qsizetype(2) << (kFamily + kKeycap)
                                     << (kFamily + kKeycap);
    }
    void graphemePrefixSuffix()
    {
        QFETCH(QString, text);
        QFETCH(qsizetype, n);
        QFETCH(QString, prefix);
        QFETCH(QString, suffix);
        QCOMPARE(text::graphemePrefix(text, n), prefix);
        QCOMPARE(text::graphemeSuffix(text, n), suffix);
    }

    // A session title: the first 20 characters of the message without blanks and line breaks around it.
    void titleOfTrimmedMessage()
    {
        QString body;
        // Even positions hold the ideograph and odd ones the family. Character 20 has index 19 and
        // is therefore a family, so a cut at the wrong unit would show in the last character.
        for (int i = 0; i < 41; ++i)
            body += (i % 2) ? kFamily : QString::fromUtf16(u"字");
        // The newline stands between two blanks at the end, so trimming blanks alone would stop at
        // it.
        const QString message = QStringLiteral("   ") + body + QStringLiteral(" \n ");
        const QString title = text::graphemePrefix(text::trimWhitespaceAndNewlines(message), 20);
        // Ten ideographs of one unit and ten families of eleven make 120 UTF-16 units for 20
        // characters.
        QCOMPARE(text::graphemeCount(title), qsizetype(20));
        // Fails if a leading blank survived the trim, since the title would then begin with it.
        QVERIFY(body.startsWith(title));
        QVERIFY(title.endsWith(kFamily));
    }

    // The two result columns belong to the two trims. They differ only in rows that have line
    // breaks at an end.
    void trimming_data()
    {
        QTest::addColumn<QString>("text");
        QTest::addColumn<QString>("whitespace");
        QTest::addColumn<QString>("whitespaceAndNewlines");
        QTest::newRow("empty") << QString() << QString() << QString();
        QTest::newRow("spaces and tabs") << QStringLiteral(" \t a b \t ") << QStringLiteral("a b")
                                         << QStringLiteral("a b");
        // No-break, ideographic and em spaces are blanks to both trims, not just the ASCII space
        // and tab.
        QTest::newRow("nbsp and ideographic space")
            << QString::fromUtf16(u"\u00A0\u3000x\u2003\u00A0") << QStringLiteral("x") << QStringLiteral("x");
        // The blank trim takes the outer spaces and stops at the first line break from each side,
        // so CR and LF both stay.
        QTest::newRow("newlines kept by blank trim")
            << QStringLiteral(" \nx\r\n ") << QStringLiteral("\nx\r\n") << QStringLiteral("x");
        // These three count as line breaks, not as blanks: only the wider trim removes them.
        QTest::newRow("vertical tab, form feed, NEL")
            << QString::fromUtf16(u"\u000B\u000C\u0085x\u0085") << QString::fromUtf16(u"\u000B\u000C\u0085x\u0085")
            << QStringLiteral("x");
        QTest::newRow("line and paragraph separators")
            << QString::fromUtf16(u"\u2028x\u2029") << QString::fromUtf16(u"\u2028x\u2029") << QStringLiteral("x");
        // U+200B stays in both results, while the ordinary space after the x goes.
        QTest::newRow("zero width space is no blank")
            << QString::fromUtf16(u"\u200Bx ") << QString::fromUtf16(u"\u200Bx") << QString::fromUtf16(u"\u200Bx");
        // From the front the blank trim takes one space, from the back a space and a tab. The
        // newline between them stops both.
        QTest::newRow("only blanks and breaks") << QStringLiteral(" \n\t ") << QStringLiteral("\n")
                                                << QString();
        QTest::newRow("inner blanks stay") << QStringLiteral("a \t\n b") << QStringLiteral("a \t\n b")
                                           << QStringLiteral("a \t\n b");
    }
    void trimming()
    {
        QFETCH(QString, text);
        QFETCH(QString, whitespace);
        QFETCH(QString, whitespaceAndNewlines);
        QCOMPARE(text::trimWhitespace(text), whitespace);
        QCOMPARE(text::trimWhitespaceAndNewlines(text), whitespaceAndNewlines);
    }

    // isInteger chooses which of the two number columns is formatted; the other one holds a zero
    // as filler.
    void plainNumber_data()
    {
        QTest::addColumn<QString>("localeName");
        QTest::addColumn<bool>("isInteger");
        QTest::addColumn<qint64>("integer");
        QTest::addColumn<double>("number");
        QTest::addColumn<QString>("expected");
        QTest::newRow("port") << "en_US" << true << qint64(8080) << 0.0 << "8080";
        // Too large for a double to hold exactly: it would become 123456789012345680, so integers
        // must not pass through one.
        QTest::newRow("large integer no grouping") << "en_US" << true << qint64(123456789012345678) << 0.0
                                                   << "123456789012345678";
        QTest::newRow("negative integer") << "en_US" << true << qint64(-42) << 0.0 << "-42";
        QTest::newRow("integer in german") << "de_DE" << true << qint64(1234567) << 0.0 << "1234567";
        QTest::newRow("whole double") << "en_US" << false << qint64(0) << 3.0 << "3";
        QTest::newRow("whole double large") << "en_US" << false << qint64(0) << 1234567.0 << "1234567";
        QTest::newRow("half") << "en_US" << false << qint64(0) << 0.5 << "0.5";
        QTest::newRow("tenth") << "en_US" << false << qint64(0) << 0.1 << "0.1";
        QTest::newRow("fraction no grouping") << "en_US" << false << qint64(0) << 1234567.25 << "1234567.25";
        // The sum is not the double nearest to 0.3 and needs 17 significant digits to be told
        // apart from it.
        QTest::newRow("shortest digits") << "en_US" << false << qint64(0) << (0.1 + 0.2) << "0.30000000000000004";
        // Small numbers are written out in full, never with an exponent.
        QTest::newRow("small fraction fixed") << "en_US" << false << qint64(0) << 1.5e-7 << "0.00000015";
        // With 20 decimals the digits 125 are cut after the 2, and the 5 that follows rounds it up
        // to 13.
        QTest::newRow("twenty digits at most") << "en_US" << false << qint64(0) << 1.25e-19 << "0.00000000000000000013";
        QTest::newRow("below twenty digits") << "en_US" << false << qint64(0) << 1e-25 << "0";
        // What rounds to zero loses its sign too, so "-0" is not shown.
        QTest::newRow("tiny negative is zero") << "en_US" << false << qint64(0) << -1e-25 << "0";
        QTest::newRow("negative fraction") << "en_US" << false << qint64(0) << -2.75 << "-2.75";
        // Only the decimal sign follows the locale; the thousands stay ungrouped, where German
        // text would otherwise put dots.
        QTest::newRow("german decimal comma") << "de_DE" << false << qint64(0) << 1234567.5 << "1234567,5";
        QTest::newRow("french decimal comma") << "fr_FR" << false << qint64(0) << 0.25 << "0,25";
        QTest::newRow("chinese") << "zh_CN" << false << qint64(0) << 12345.5 << "12345.5";
    }
    void plainNumber()
    {
        QFETCH(QString, localeName);
        QFETCH(bool, isInteger);
        QFETCH(qint64, integer);
        QFETCH(double, number);
        QFETCH(QString, expected);
        // Must come before the call below, whose result depends on the default locale in force at
        // that moment.
        QLocale::setDefault(QLocale(localeName));
        QCOMPARE(isInteger ? text::formatPlainNumber(integer) : text::formatPlainNumber(number), expected);
    }

    // Passes plain int literals. With overloads for qint64 and double alone such a call would be
    // ambiguous, because an int converts equally well to either.
    void plainNumberOfInt()
    {
        QLocale::setDefault(QLocale(QStringLiteral("en_US")));
        QCOMPARE(text::formatPlainNumber(8080), QStringLiteral("8080"));
        QCOMPARE(text::formatPlainNumber(65535), QStringLiteral("65535"));
    }

    // Sizes count in thousands, not in 1024s. Kilobytes have no decimals, megabytes at most one
    // and gigabytes at most two, and trailing zeros are dropped.
    void fileSize_data()
    {
        QTest::addColumn<QString>("localeName");
        QTest::addColumn<qint64>("bytes");
        QTest::addColumn<QString>("expected");
        QTest::newRow("zero") << "en_US" << qint64(0) << "0 KB";
        // 400 bytes are 0.4 KB, which rounds down to zero.
        QTest::newRow("under a kilobyte") << "en_US" << qint64(400) << "0 KB";
        QTest::newRow("kilobytes") << "en_US" << qint64(532'400) << "532 KB";
        // 999.6 KB rounds to 1000, and that moves on to the next unit instead of showing "1000
        // KB".
        QTest::newRow("kilobytes round into megabytes") << "en_US" << qint64(999'600) << "1 MB";
        QTest::newRow("megabytes one digit") << "en_US" << qint64(1'234'567) << "1.2 MB";
        QTest::newRow("whole megabytes") << "en_US" << qint64(5'000'000) << "5 MB";
        // 3.456789012 rounded to two decimals is 3.46.
        QTest::newRow("gigabytes two digits") << "en_US" << qint64(3'456'789'012) << "3.46 GB";
        QTest::newRow("gigabytes trailing zero dropped") << "en_US" << qint64(2'500'000'000) << "2.5 GB";
        QTest::newRow("german") << "de_DE" << qint64(1'234'567) << "1,2 MB";
    }
    void fileSize()
    {
        QFETCH(QString, localeName);
        QFETCH(qint64, bytes);
        QFETCH(QString, expected);
        QLocale::setDefault(QLocale(localeName));
        QCOMPARE(text::formatFileSize(bytes), expected);
    }
    // Unlike formatPlainNumber, this form keeps ".0" on whole numbers and changes to an exponent
    // for very small and very large values.
    void doubleDescription_data()
    {
        QTest::addColumn<double>("value");
        QTest::addColumn<QString>("text");
        QTest::newRow("fraction") << 0.3 << "0.3";
        QTest::newRow("whole keeps .0") << 1.0 << "1.0";
        QTest::newRow("negative") << -2.5 << "-2.5";
        QTest::newRow("zero") << 0.0 << "0.0";
        QTest::newRow("shortest digits") << 0.1 + 0.2 << "0.30000000000000004";
        QTest::newRow("1e-4 is still plain") << 0.0001 << "0.0001";
        // An exponent has at least two digits, so 1e-5 is written 1e-05.
        QTest::newRow("below 1e-4: exponent") << 0.00001 << "1e-05";
        QTest::newRow("exponent with digits") << 1.5e-7 << "1.5e-07";
        QTest::newRow("large plain") << 123456.0 << "123456.0";
        // Sixteen digits before the point are still written out; the next power of ten, 1e16, gets
        // the exponent.
        QTest::newRow("last plain") << 1234567890123456.0 << "1234567890123456.0";
        QTest::newRow("1e16: exponent") << 1e16 << "1e+16";
        QTest::newRow("three exponent digits") << 1e300 << "1e+300";
        QTest::newRow("nan") << qQNaN() << "nan";
        QTest::newRow("-inf") << -qInf() << "-inf";
    }

    void doubleDescription()
    {
        QFETCH(double, value);
        QFETCH(QString, text);
        QLocale::setDefault(QLocale(QLocale::German)); // never the locale's separator
        QCOMPARE(text::formatDoubleDescription(value), text);
    }

    // One Chinese form whatever the locale the system runs in.
    void dates_data()
    {
        QTest::addColumn<QLocale>("locale");
        QTest::newRow("English") << QLocale(QLocale::English, QLocale::UnitedStates);
        QTest::newRow("German") << QLocale(QLocale::German);
        QTest::newRow("Chinese") << QLocale(QLocale::Chinese, QLocale::China);
    }

    void dates()
    {
        QFETCH(QLocale, locale);
        QLocale::setDefault(locale);
        // Month and day are shown without padding, as in 12月4日, while the hour, minute and second
        // are padded to two digits.
        const QDateTime when(QDate(2026, 12, 4), QTime(5, 3, 55), Qt::LocalTime);
        QCOMPARE(text::formatDate(when), QStringLiteral("2026年12月4日"));
        QCOMPARE(text::formatDateTime(when), QStringLiteral("2026年12月4日 05:03:55"));
        QCOMPARE(text::formatDateTime(when.toUTC()), QStringLiteral("2026年12月4日 05:03:55")); // shown in local time
        // An invalid date gives an empty string instead of a made-up day.
        QVERIFY(text::formatDate(QDateTime()).isEmpty());
    }

    // The code picks the basic wording. The detail can add a name or address to it, and in some
    // rows it replaces the wording altogether.
    void networkErrors_data()
    {
        QTest::addColumn<int>("code");
        QTest::addColumn<QString>("detail");
        QTest::addColumn<QString>("shown");
        QTest::newRow("refused") << 1 << "Connection refused" << "无法连接到服务器（连接被拒绝）";
        QTest::newRow("not found")
            << 203 << "Error transferring http://h/x - server replied: Not Found" << "服务器上找不到该内容：http://h/x";
        // The host name is lifted out of the English sentence; the next row has no name in it, so
        // the colon goes as well.
        QTest::newRow("host not found") << 3 << "Host api.example.com not found" << "找不到服务器：api.example.com";
        QTest::newRow("host not found, no host named") << 3 << "Host not found" << "找不到服务器";
        QTest::newRow("proxy refused") << 101 << "Connection to proxy refused" << "代理服务器连接失败";
        // The proxy wording in the detail decides here, although the code alone would not tell
        // that a proxy was involved.
        QTest::newRow("proxy as unknown failure") << 99 << "Connection to proxy refused" << "代理服务器连接失败";
        // A detail already in Chinese is shown unchanged, whereas the English details in this
        // table are translated or left out.
        QTest::newRow("already in words") << 4 << "请求超时。" << "请求超时。";
        QTest::newRow("closed, the system's words") << 2 << "The remote host closed the connection" << "服务器关闭了连接";
        QTest::newRow("closed mid-answer, the system's words") << 2 << "Connection closed" << "服务器关闭了连接";
        QTest::newRow("closed, in our own words") << 2 << "服务器在响应完成前关闭了连接" << "服务器在响应完成前关闭了连接";
        QTest::newRow("no detail") << 3 << "" << "找不到服务器";
        QTest::newRow("cancelled") << 5 << "Operation canceled" << "请求已取消";
        // A code without its own wording gives the general message, and the English detail is not
        // shown.
        QTest::newRow("code without words") << 1000 << "Something odd" << "网络请求失败";
        // The TLS layer's own text for a certificate, as a network reply and a socket carry it.
        const auto tls = [](QSslError::SslError kind) { return QSslError(kind).errorString(); };
        // The English text comes from the Qt in use instead of being typed in, so the row fails if
        // Qt's wording no longer matches what the helper recognises.
        QTest::newRow("self-signed, reply")
            << 6 << "SSL handshake failed: " + tls(QSslError::SelfSignedCertificate)
            << "安全连接（TLS）失败：证书是自签名的，不受信任";
        QTest::newRow("self-signed, socket") << 6 << tls(QSslError::SelfSignedCertificate)
                                             << "安全连接（TLS）失败：证书是自签名的，不受信任";
        // The problems arrive one per line and are joined with a Chinese semicolon in the same
        // order.
        QTest::newRow("two problems, in their order")
            << 6 << tls(QSslError::CertificateExpired) + "\n" + tls(QSslError::HostNameMismatch)
            << "安全连接（TLS）失败：证书已过期；证书上的名称与服务器地址不符";
        QTest::newRow("local issuer not found")
            << 6 << "SSL handshake failed: " + tls(QSslError::UnableToGetLocalIssuerCertificate)
            << "安全连接（TLS）失败：找不到签发该证书的机构证书";
        // The layer's words for an unknown problem ("Unknown error", which it gives a revoked
        // certificate too) name none.
        QTest::newRow("an unknown problem")
            << 6 << "SSL handshake failed: " + tls(QSslError::UnspecifiedError) << "安全连接（TLS）失败";
        // A handshake that failed with no certificate to blame: the TLS library's reason.
        QTest::newRow("a plain HTTP port answering the hello")
            << 6 << "Error during SSL handshake: error:0A00010B:SSL routines::wrong version number"
            << "安全连接（TLS）失败：服务器的应答不是 TLS（可能是普通 HTTP 端口）";
        QTest::newRow("closed during the handshake, reply")
            << 6 << "SSL handshake failed: error:0A000126:SSL routines::unexpected eof while reading"
            << "安全连接（TLS）失败：服务器在安全连接建立前关闭了连接";
        QTest::newRow("no common version")
            << 6 << "Error during SSL handshake: error:0A00042E:SSL routines::tlsv1 alert protocol version"
            << "安全连接（TLS）失败：服务器与本机没有共同支持的 TLS 版本";
        // Without wording for the reason, only the general TLS message remains and the library's
        // text is dropped.
        QTest::newRow("a handshake problem without words of ours")
            << 6 << "Error during SSL handshake: error:0A000086:SSL routines::certificate verify failed"
            << "安全连接（TLS）失败";
    }

    void networkErrors()
    {
        QFETCH(int, code);
        QFETCH(QString, detail);
        QFETCH(QString, shown);
        QCOMPARE(text::networkErrorText(code, detail), shown);
    }
};

// The class with Q_OBJECT is defined in a .cpp file, so its generated meta-object code has to be
// included here, after the class.
TEGU_TEST_MAIN(TestText)
#include "test_text.moc"
