/*
 * Checks how a stored proxy setting becomes the proxy for a request, along with small helpers for
 * colours, digests, addresses and numbers. The proxy tests start with host matching and JSON
 * decoding, go on to the rule that combines the setting with a URL, and end with a setting read
 * from a real store and turned into a QNetworkProxy. Most tests are tables whose rows spell out
 * the edge cases. The default locale is the one piece of process-wide state changed here, and it
 * is put back after each test.
 */
#include "common/records.h"
#include "common/test_main.h"
#include "state/helpers.h"
#include "platform/user_defaults.h"
#include "state/network_proxy.h"
#include "state/proxy_rule.h"

#include <QFile>
#include <QJsonDocument>
#include <QLocale>
#include <QTemporaryDir>

using namespace tegu;

namespace {

// Stops the whole run when the file cannot be opened. An empty object would also fail to decode,
// so proxyFailures would pass without testing the key it names.
QJsonObject proxyFixture()
{
    QFile f(QStringLiteral(TEGU_TEST_DATA_DIR "/proxy_socks.json"));
    if (!f.open(QIODevice::ReadOnly))
        qFatal("missing proxy fixture");
    return QJsonDocument::fromJson(f.readAll()).object();
}

} // namespace

class TestProxyHelpers : public QObject {
    Q_OBJECT
private Q_SLOTS:
    // Qt Test calls this after each data row, even a failed one, so the locale set by formatNumber
    // cannot leak into later tests.
    void cleanup() { QLocale::setDefault(QLocale::c()); }

    // --- NetworkProxy ---------------------------------------------------------------------

    void shouldBypass_data()
    {
        QTest::addColumn<QString>("ignoreList");
        QTest::addColumn<QString>("host");
        QTest::addColumn<bool>("bypass");
        const QString list = QStringLiteral("localhost, 127.0.0.1, *.local");
        // An empty list bypasses nothing, not even an empty host: empty pieces between commas do
        // not count as entries, as the row with only commas confirms.
        QTest::newRow("empty list") << "" << "localhost" << false;
        QTest::newRow("empty list, empty host") << "" << "" << false;
        QTest::newRow("host in capitals") << list << "LOCALHOST" << true;
        QTest::newRow("address") << list << "127.0.0.1" << true;
        // "*.local" covers the bare name "local" and names at any depth below it. The dot is part
        // of the match, which is why "mylocal" stays proxied.
        QTest::newRow("wildcard suffix itself") << list << "local" << true;
        QTest::newRow("wildcard subdomain") << list << "printer.local" << true;
        QTest::newRow("wildcard deeper subdomain") << list << "a.b.local" << true;
        QTest::newRow("longer name") << list << "localhost.com" << false;
        QTest::newRow("suffix without dot") << list << "mylocal" << false;
        QTest::newRow("other address") << list << "127.0.0.2" << false;
        QTest::newRow("entry in capitals") << "*.Example.COM" << "api.example.com" << true;
        // Without the asterisk a leading dot has no special meaning: the entry is compared as a
        // whole and matches only a host spelled the same way.
        QTest::newRow("dot entry matches only itself") << ".example.com" << "api.example.com" << false;
        QTest::newRow("dot entry spelled exactly") << ".example.com" << ".example.com" << true;
        // Entries are compared with the host alone, so one that carries a port never equals
        // "localhost".
        QTest::newRow("entry with a port") << "localhost:8080" << "localhost" << false;
        // An asterisk works only as part of a leading "*."; elsewhere, or standing alone, it is an
        // ordinary character and matches no real host.
        QTest::newRow("asterisk not leading") << "api.*.com" << "api.x.com" << false;
        QTest::newRow("bare asterisk") << "*" << "example.com" << false;
        QTest::newRow("empty pieces and a blank one") << ",, ,a.com" << "a.com" << true;
        QTest::newRow("blank piece matches no real host") << ",, ,a.com" << "b.com" << false;
        // The comma is the only separator, so this list is a single entry with a line break inside
        // it.
        QTest::newRow("line breaks are not separators") << "a.com\nb.com" << "a.com" << false;
        // Trimming takes tabs and no-break spaces off an entry but not line breaks, so the first
        // entry here remains "a.com" plus a line break and does not match.
        QTest::newRow("line break stays in entry") << "a.com\n, b.com" << "a.com" << false;
        QTest::newRow("tabs and no-break spaces trimmed") << QStringLiteral("\ta.com\u00A0,b.com") << "a.com" << true;
        QTest::newRow("only commas") << ",,," << "" << false;
    }
    void shouldBypass()
    {
        QFETCH(QString, ignoreList);
        QFETCH(QString, host);
        QFETCH(bool, bypass);
        NetworkProxy p;
        p.isEnabled = true;
        p.ignoreList = ignoreList;
        QCOMPARE(p.shouldBypass(host), bypass);
    }

    void proxyStartsOff()
    {
        const NetworkProxy p;
        QCOMPARE(p.isEnabled, false);
        QCOMPARE(p.proxyType, NetworkProxy::ProxyType::http);
        QVERIFY(p.address.isEmpty() && p.port.isEmpty() && p.ignoreList.isEmpty());
        // All five keys are written even when their values are empty. fromJson depends on this,
        // since it refuses an object that lacks one of them.
        QCOMPARE(p.toJson(), QJsonObject({{"isEnabled", false}, {"proxyType", "HTTP"}, {"address", ""},
                                          {"port", ""}, {"ignoreList", ""}}));
    }

    void proxyRoundTrip()
    {
        const QJsonObject stored = proxyFixture();
        auto r = NetworkProxy::fromJson(stored);
        QVERIFY(r.isOk());
        QCOMPARE(r.value().proxyType, NetworkProxy::ProxyType::socks5);
        QCOMPARE(r.value().port, QStringLiteral("1080"));
        // Equality in this direction means the fixture may hold only keys that toJson writes; an
        // additional key in the file would fail here.
        QCOMPARE(r.value().toJson(), stored);
        // Unknown keys are ignored on reading, so a record with more fields still decodes to an
        // equal value.
        QJsonObject extra = stored;
        extra["unknownKey"] = 1;
        QCOMPARE(NetworkProxy::fromJson(extra).value(), r.value());
    }

    void proxyFailures_data()
    {
        QTest::addColumn<QString>("key");
        QTest::addColumn<QJsonValue>("value");
        for (const char* key : {"isEnabled", "proxyType", "address", "port", "ignoreList"}) {
            // Undefined cannot be stored in a JSON object, so it serves as the row's marker for
            // removing the key; null is really stored and must fail as well.
            QTest::addRow("missing %s", key) << QString::fromLatin1(key) << QJsonValue(QJsonValue::Undefined);
            QTest::addRow("null %s", key) << QString::fromLatin1(key) << QJsonValue(QJsonValue::Null);
        }
        // Raw type names are matched with their case, so only "SOCKS5" is read, never "socks5".
        QTest::newRow("type in lower case") << "proxyType" << QJsonValue("socks5");
        QTest::newRow("type unknown") << "proxyType" << QJsonValue("SOCKS4");
        // The port is kept as text, and a JSON number is refused rather than converted.
        QTest::newRow("port as number") << "port" << QJsonValue(1080);
        QTest::newRow("isEnabled as text") << "isEnabled" << QJsonValue("true");
    }
    void proxyFailures()
    {
        QFETCH(QString, key);
        QFETCH(QJsonValue, value);
        QJsonObject o = proxyFixture();
        if (value.isUndefined())
            o.remove(key);
        else
            o[key] = value;
        QVERIFY(NetworkProxy::fromJson(o).isErr());
    }

    void proxyTypeRawValues()
    {
        QStringList raws;
        for (auto t : NetworkProxy::allProxyTypes()) {
            raws << NetworkProxy::rawValue(t);
            QCOMPARE(NetworkProxy::proxyTypeFromRaw(NetworkProxy::rawValue(t)), std::optional(t));
        }
        // This pins the order of allProxyTypes as well as the spellings. The spellings are what
        // stored settings contain, so changing one would make existing settings unreadable.
        QCOMPARE(raws, QStringList({"HTTP", "HTTPS", "SOCKS5"}));
        QVERIFY(!NetworkProxy::proxyTypeFromRaw(QStringLiteral("http")));
    }

    // --- colorFromHex ---------------------------------------------------------------------

    void colorFromHex_data()
    {
        QTest::addColumn<QString>("text");
        QTest::addColumn<int>("r");
        QTest::addColumn<int>("g");
        QTest::addColumn<int>("b");
        QTest::addColumn<int>("a");
        QTest::newRow("FFF is white") << "FFF" << 255 << 255 << 255 << 255;
        // Each digit of the short form is repeated: a becomes 0xAA, which is 10 * 17 = 170.
        QTest::newRow("short form doubles digits") << "#abc" << 0xAA << 0xBB << 0xCC << 255;
        QTest::newRow("six digits with #") << "#00FF80" << 0 << 255 << 128 << 255;
        QTest::newRow("lower-case digits") << "#00ff80" << 0 << 255 << 128 << 255;
        // With eight digits the first pair is alpha: 80 FF 00 00 gives alpha 128 and red 255, not
        // red 128.
        QTest::newRow("alpha byte first") << "80FF0000" << 255 << 0 << 0 << 128;
        // Only lengths of 3, 6 and 8, counted after the ends are trimmed, are read as a colour.
        // Other lengths give opaque black.
        QTest::newRow("five characters") << "12345" << 0 << 0 << 0 << 255;
        QTest::newRow("seven characters") << "#1234567" << 0 << 0 << 0 << 255;
        QTest::newRow("empty") << "" << 0 << 0 << 0 << 255;
        QTest::newRow("only a #") << "#" << 0 << 0 << 0 << 255;
        QTest::newRow("three non-hex characters") << "xyz" << 0 << 0 << 0 << 255;
        QTest::newRow("six non-hex characters") << "GGGGGG" << 0 << 0 << 0 << 255;
        // Unreadable digits count as the number 0. With eight characters alpha comes from that
        // number too, so the result is transparent black, while three or six characters give
        // opaque black.
        QTest::newRow("eight non-hex characters") << "GGGGGGGG" << 0 << 0 << 0 << 0;
        QTest::newRow("blanks and # around") << "  #FF0000 \n" << 255 << 0 << 0 << 255;
        QTest::newRow("punctuation around") << "(#00FF00);" << 0 << 255 << 0 << 255;
        // The blank counts towards the length of six, but reading stops at it. Only FF is read,
        // giving 0x0000FF, which is blue.
        QTest::newRow("blank between digits ends reading") << "FF 000" << 0 << 0 << 255 << 255;
        // The prefix brings the length to eight, so the value is read as 0x00123456 and its top
        // byte makes the colour fully transparent.
        QTest::newRow("0x prefix counted as characters") << "0x123456" << 0x12 << 0x34 << 0x56 << 0;
        QTest::newRow("digits stop at a letter") << "12G456" << 0 << 0 << 0x12 << 255;
    }
    void colorFromHex()
    {
        QFETCH(QString, text);
        QFETCH(int, r);
        QFETCH(int, g);
        QFETCH(int, b);
        QFETCH(int, a);
        // The namespace is needed because the plain name would find this test slot instead of the
        // helper. The same goes for the other helpers tested below.
        const QColor c = tegu::colorFromHex(text);
        // Even unreadable text gives a valid colour, so callers cannot use isValid() to detect bad
        // input.
        QVERIFY(c.isValid());
        QCOMPARE(c.spec(), QColor::Rgb);
        QCOMPARE(c.red(), r);
        QCOMPARE(c.green(), g);
        QCOMPARE(c.blue(), b);
        QCOMPARE(c.alpha(), a);
    }

    // --- md5Hex ---------------------------------------------------------------------------

    void md5Hex_data()
    {
        QTest::addColumn<QString>("text");
        QTest::addColumn<QString>("digest");
        QTest::newRow("empty") << "" << "d41d8cd98f00b204e9800998ecf8427e";
        QTest::newRow("abc") << "abc" << "900150983cd24fb0d6963f7d28e17f72";
        // The digest is taken over the UTF-8 bytes of the text and written in lower case.
        QTest::newRow("chinese") << QStringLiteral("你好") << "7eca689f0d3389d9dea66ae112e5cfd7";
        // Text is not normalized before hashing: U+00E9 is hashed as C3 A9, and e with a combining
        // accent as 65 CC 81. Strings that look the same can thus have different digests.
        QTest::newRow("precomposed e acute") << QStringLiteral("\u00e9") << "66ddcd97cfdeabb2f6fb8a999b4bc76f";
        QTest::newRow("decomposed e acute") << QStringLiteral("e\u0301") << "5526861fbb1e71a1bda6ac364310a807";
        QTest::newRow("address") << "https://example.com/a.png" << "8c11d92f07c76baf29e49afd2301deb2";
    }
    void md5Hex()
    {
        QFETCH(QString, text);
        QFETCH(QString, digest);
        QCOMPARE(tegu::md5Hex(text), digest);
    }

    // --- upgradeToHTTPS -------------------------------------------------------------------

    void upgradeToHTTPS_data()
    {
        QTest::addColumn<QString>("in");
        QTest::addColumn<QString>("out");
        QTest::newRow("host name") << "http://example.com/a/b.mp4?x=1#f" << "https://example.com/a/b.mp4?x=1#f";
        QTest::newRow("bare host") << "http://example.com" << "https://example.com";
        // A colon after the scheme leaves the address as it is. It need not introduce a port: the
        // one in "t=12:30" further down has the same effect.
        QTest::newRow("with port") << "http://example.com:8080/a" << "http://example.com:8080/a";
        QTest::newRow("IPv4 host") << "http://192.168.1.10/a" << "http://192.168.1.10/a";
        // Four number groups at the start of the host are enough to count as an IPv4 address, even
        // when a name follows. Three groups, as in the next row, still count as a name.
        QTest::newRow("IPv4-looking start of a name") << "http://1.2.3.4.example.com/" << "http://1.2.3.4.example.com/";
        QTest::newRow("too few groups") << "http://1.2.3/x" << "https://1.2.3/x";
        QTest::newRow("colon in query") << "http://example.com/a?t=12:30" << "http://example.com/a?t=12:30";
        QTest::newRow("upper-case scheme") << "HTTP://example.com/" << "HTTP://example.com/";
        QTest::newRow("already https") << "https://example.com/" << "https://example.com/";
        QTest::newRow("not an address") << "hello world" << "hello world";
        QTest::newRow("empty") << "" << "";
        // The change is a plain replacement of the prefix and does not require a host.
        QTest::newRow("scheme only") << "http://" << "https://";
    }
    void upgradeToHTTPS()
    {
        QFETCH(QString, in);
        QFETCH(QString, out);
        QCOMPARE(tegu::upgradeToHTTPS(in), out);
    }

    // --- formatNumber ---------------------------------------------------------------------

    void formatNumber_data()
    {
        QTest::addColumn<QString>("locale");
        QTest::addColumn<QVariant>("number");
        QTest::addColumn<QString>("text");
        QTest::newRow("port, en") << "en_US" << QVariant(8080) << "8080";
        // The locale decides only the decimal sign, as in "2,5" further down. Digits are never
        // grouped, so a port does not turn into "8.080".
        QTest::newRow("port, de has no grouping") << "de_DE" << QVariant(8080) << "8080";
        QTest::newRow("large integer") << "en_US" << QVariant(qint64(1234567890123)) << "1234567890123";
        QTest::newRow("negative integer") << "en_US" << QVariant(qint64(-42)) << "-42";
        QTest::newRow("whole double") << "en_US" << QVariant(3.0) << "3";
        QTest::newRow("large whole double") << "de_DE" << QVariant(1234567.0) << "1234567";
        QTest::newRow("fraction, en") << "en_US" << QVariant(2.5) << "2.5";
        QTest::newRow("fraction, de") << "de_DE" << QVariant(2.5) << "2,5";
        QTest::newRow("shortest digits") << "en_US" << QVariant(0.1) << "0.1";
        // Fractions are written out without an exponent, up to 20 digits. 1e-21 is a tenth of the
        // last place and vanishes, while 1.5e-20 is one and a half of it and rounds up to 2.
        QTest::newRow("20 fraction digits kept") << "en_US" << QVariant(1e-20) << "0.00000000000000000001";
        QTest::newRow("beyond 20 digits rounds away") << "en_US" << QVariant(1e-21) << "0";
        QTest::newRow("rounded at the 20th digit") << "en_US" << QVariant(1.5e-20) << "0.00000000000000000002";
    }
    void formatNumber()
    {
        QFETCH(QString, locale);
        QFETCH(QVariant, number);
        QFETCH(QString, text);
        // formatNumber takes no locale argument and follows the process default, so the default
        // has to be set before the call.
        QLocale::setDefault(QLocale(locale));
        QString got;
        // The type held by the variant picks the overload. Sending a double through toLongLong()
        // would lose the fraction of 2.5.
        if (number.typeId() == QMetaType::Double)
            got = tegu::formatNumber(number.toDouble());
        else if (number.typeId() == QMetaType::Int)
            got = tegu::formatNumber(number.toInt());
        else
            got = tegu::formatNumber(number.toLongLong());
        QCOMPARE(got, text);
    }

    // --- the proxy rule of every request --------------------------------------------------------------------------------
    void rule_data()
    {
        QTest::addColumn<QString>("url");
        QTest::addColumn<int>("type");
        QTest::addColumn<QString>("port");
        QTest::addColumn<QString>("ignore");
        QTest::addColumn<bool>("enabled");
        QTest::addColumn<bool>("proxied");
        QTest::addColumn<int>("effectivePort");

        const int http = int(NetworkProxy::ProxyType::http), https = int(NetworkProxy::ProxyType::https),
                  socks = int(NetworkProxy::ProxyType::socks5);
        QTest::newRow("socks5 numeric port") << "https://api.example.org/v1" << socks << "1080" << "" << true << true << 1080;
        // Rows that expect no proxy carry 0 as a filler port, because rule() returns before
        // comparing it.
        QTest::newRow("disabled") << "https://api.example.org/v1" << socks << "1080" << "" << false << false << 0;
        // A port that cannot be used falls back to a default for the type: 8080 for HTTP and HTTPS
        // proxies, 1080 for SOCKS5.
        QTest::newRow("https proxy, empty port") << "https://api.example.org/v1" << https << "" << "" << true << true << 8080;
        // The HTTP and HTTPS types each serve only URLs of their own scheme, and other requests go
        // direct. SOCKS5 serves both schemes.
        QTest::newRow("http proxy leaves https direct") << "https://api.example.org/v1" << http << "3128" << "" << true << false << 0;
        QTest::newRow("https proxy leaves http direct") << "http://api.example.org/v1" << https << "3128" << "" << true << false << 0;
        // A leading plus sign is accepted as part of the number, whereas a blank or a letter
        // inside the text makes the port unusable.
        QTest::newRow("http proxy for http") << "http://api.example.org/v1" << http << "+3128" << "" << true << true << 3128;
        QTest::newRow("port with blank") << "http://a.example.org" << http << "31 28" << "" << true << true << 8080;
        QTest::newRow("port with letters") << "http://a.example.org" << http << "80a" << "" << true << true << 8080;
        QTest::newRow("port 0") << "http://a.example.org" << socks << "0" << "" << true << true << 1080;
        // Usable ports run from 1 to 65535. 65536 is one too many for 16 bits and falls back to
        // 1080 instead of wrapping round to 0.
        QTest::newRow("port too large") << "http://a.example.org" << socks << "65536" << "" << true << true << 1080;
        QTest::newRow("port negative") << "http://a.example.org" << socks << "-1" << "" << true << true << 1080;
        QTest::newRow("port 65535") << "http://a.example.org" << socks << "65535" << "" << true << true << 65535;
        // QUrl lower-cases the host while parsing, so capitals in the address do not get past the
        // ignore list.
        QTest::newRow("ignored host, other case") << "https://API.Example.org/v1" << socks << "1" << "localhost, api.example.org" << true << false << 0;
        QTest::newRow("wildcard matches domain") << "https://example.org/" << socks << "1" << "*.example.org" << true << false << 0;
        QTest::newRow("wildcard matches subdomain") << "https://a.b.example.org/" << socks << "1" << "*.example.org" << true << false << 0;
        QTest::newRow("wildcard needs the dot") << "https://badexample.org/" << socks << "1" << "*.example.org" << true << true << 1;
        // A URL without a host goes direct even though the SOCKS5 proxy is enabled and the ignore
        // list is empty.
        QTest::newRow("no host") << "file:///tmp/x" << socks << "1" << "" << true << false << 0;
    }

    void rule()
    {
        QFETCH(QString, url);
        QFETCH(int, type);
        QFETCH(QString, port);
        QFETCH(QString, ignore);
        QFETCH(bool, enabled);
        QFETCH(bool, proxied);
        QFETCH(int, effectivePort);
        const NetworkProxy p = test::proxy(NetworkProxy::ProxyType(type), port, ignore, enabled);
        const auto choice = proxyRule(QUrl(url), p);
        QCOMPARE(choice.has_value(), proxied);
        if (!choice)
            return;
        QCOMPARE(choice->effectivePort(), effectivePort);
        QCOMPARE(choice->address, QString("127.0.0.1"));
        // The HTTP and HTTPS types both become Qt's HttpProxy; the type decides which URLs are
        // served, not how the proxy is spoken to.
        QCOMPARE(choice->toQt().type(), type == int(NetworkProxy::ProxyType::socks5) ? QNetworkProxy::Socks5Proxy : QNetworkProxy::HttpProxy);
        // The text stays as typed even where a fallback is used: "65536" is kept while
        // effectivePort() gives 1080.
        QCOMPARE(choice->portText, port);
    }

    void unreadableSettingMeansDirect()
    {
        // Declared before the store so that it is destroyed after it; the directory is removed
        // only once the store is gone.
        QTemporaryDir dir;
        UserDefaults store(dir.filePath("defaults.sqlite3"));
        const QUrl url("http://a.example.org/");
        // A missing setting, data that is not JSON and an object without the required keys all
        // read as no setting, rather than as an error for the caller.
        QCOMPARE(readProxySetting(store), std::nullopt);
        store.setData("networkProxy", "not json");
        QCOMPARE(readProxySetting(store), std::nullopt);
        store.setString("networkProxy", "{}");
        QCOMPARE(readProxySetting(store), std::nullopt);
        // NoProxy means a direct connection. Qt's DefaultProxy would instead follow a proxy set
        // for the whole application.
        QCOMPARE(storedProxyFor(url, store).type(), QNetworkProxy::NoProxy);
        // Overwriting the same key shows that earlier unreadable values leave nothing behind: the
        // next read sees the new setting.
        store.setData("networkProxy", QJsonDocument(test::proxy(NetworkProxy::ProxyType::socks5, "1").toJson()).toJson());
        QVERIFY(readProxySetting(store).has_value());
        const QNetworkProxy qt = storedProxyFor(url, store);
        QCOMPARE(qt.type(), QNetworkProxy::Socks5Proxy);
        QCOMPARE(qt.port(), quint16(1));
    }
};

TEGU_TEST_MAIN(TestProxyHelpers)
#include "test_proxy_helpers.moc"
