// The update check's rules without a network: version comparison, the once-a-day rule, the
// notes in the update alert, the feed's decoding, the accepted addresses and the artefact's
// verification.
#include "common/test_main.h"

#include "update_fixtures.h"
#include "updater/artefact_check.h"
#include "updater/update_checker.h"
#include "updater/update_settings.h"

#include <QTemporaryDir>
#include <QTimeZone>

using namespace tegu;
using namespace tegu::test;

// Qt Test pairs the slots by name: a slot ending in _data fills a table, and the slot of the same
// name without that ending runs once per row, fetching the columns by their exact names.
// responseOutcomes has no table and runs once. The functions under test receive their inputs as
// arguments, apart from the running version and the processor tag.
class TestUpdateRules : public QObject {
    Q_OBJECT
private Q_SLOTS:
    // Qt Test calls this after every test function and every row, even when a failed check has
    // returned early. The version set in responseOutcomes therefore can't leak into a later test.
    void cleanup() { update::setRunningVersion({}); }

    // The first argument is the installed version and the second the feed's. The result answers
    // only whether the feed is newer, so equal and older versions both give false.
    void compareVersions_data()
    {
        QTest::addColumn<QString>("current");
        QTest::addColumn<QString>("feed");
        QTest::addColumn<bool>("newer");
        QTest::newRow("missing places count as 0") << "1.2" << "1.2.0" << false;
        QTest::newRow("patch") << "1.2.0" << "1.2.1" << true;
        // Compared as text, "1.9.9" would sort after "1.10.0" and be offered as an update. As
        // numbers, 10 beats 9 in the second place.
        QTest::newRow("numbers, not text") << "1.10.0" << "1.9.9" << false;
        QTest::newRow("numbers, not text, other way") << "1.9.9" << "1.10.0" << true;
        QTest::newRow("older feed") << "2.0" << "1.99.99" << false;
        QTest::newRow("same") << "1.4.2" << "1.4.2" << false;
        // When the numbers are equal the suffix decides, and having no suffix ranks above having
        // one. Both directions are pinned so that a beta is never offered to someone on the
        // release.
        QTest::newRow("release after its pre-release") << "1.2.0-beta" << "1.2.0" << true;
        QTest::newRow("pre-release after release") << "1.2.0" << "1.2.0-beta" << false;
        QTest::newRow("beta before rc") << "1.2.0-beta" << "1.2.0-rc" << true;
        QTest::newRow("rc after beta") << "1.2.0-rc" << "1.2.0-beta" << false;
        // Suffixes are not split into numbers: "beta.10" and "beta.9" first differ at '1' against
        // '9', so beta.9 counts as the newer one.
        QTest::newRow("suffixes as text") << "1.2.0-beta.10" << "1.2.0-beta.9" << true;
        // Splitting at hyphens gives "1.2.0", "beta" and a third piece. The third piece is
        // ignored, so the two versions count as equal.
        QTest::newRow("only the second piece") << "1.2.0-beta-1" << "1.2.0-beta-2" << false;
        QTest::newRow("equal suffixes") << "1.2.0-beta" << "1.2.0-beta" << false;
        QTest::newRow("beginning sorts first") << "1.2.0-b" << "1.2.0-beta" << true;
        QTest::newRow("piece dropped") << "1.2.x" << "1.2.1" << true;
        QTest::newRow("sign accepted") << "1.+2" << "1.3" << true;
        // The second place doesn't fit in 64 bits. Dropping it leaves 1, which is below 1.1;
        // treating it as a huge number would give false.
        QTest::newRow("too large dropped") << "1.99999999999999999999" << "1.1" << true;
        // An empty suffix counts as none, so the current version ranks as the release. Compared as
        // text, the empty suffix would sort before "beta" and the row would give true.
        QTest::newRow("hyphen without suffix") << "1.2.0-" << "1.2.0-beta" << false;
        // With nothing in front of the hyphen, the order of beta before rc doesn't apply, unlike
        // in the rows that have 1.2.0 there.
        QTest::newRow("only a suffix") << "-beta" << "-rc" << false;
        // An empty version has no numbers, and missing places count as 0, so it compares as 0.0.0
        // against 0.0.1.
        QTest::newRow("empty current") << "" << "0.0.1" << true;
        // The two orders disagree here. In UTF-16 the emoji starts with the surrogate D83D, which
        // is below FFFF, so comparing code units would give false. By code point 1F600 is above
        // FFFF, and the feed is newer.
        QTest::newRow("suffix order by code point") << QStringLiteral("1-\uFFFF") << QStringLiteral("1-\U0001F600") << true;
    }
    void compareVersions()
    {
        QFETCH(QString, current);
        QFETCH(QString, feed);
        QFETCH(bool, newer);
        QCOMPARE(UpdateChecker::compareVersions(current, feed), newer);
    }

    void shouldAutoCheck_data()
    {
        QTest::addColumn<bool>("enabled");
        // Counted back from the fixed day in shouldAutoCheck; a negative number puts the last
        // check in the future.
        QTest::addColumn<int>("lastDaysAgo"); // 999: never checked
        QTest::addColumn<int>("lastHour");
        QTest::addColumn<bool>("due");
        QTest::newRow("never checked") << true << 999 << 0 << true;
        QTest::newRow("switched off, never checked") << false << 999 << 0 << false;
        QTest::newRow("switched off, yesterday") << false << 1 << 12 << false;
        QTest::newRow("earlier today") << true << 0 << 0 << false;
        // The last check is at 23:59, after the noon used as now. It is still the same calendar
        // day, so no check is due.
        QTest::newRow("later today (clock moved)") << true << 0 << 23 << false;
        // 23:59 the day before is only 12 hours and 1 minute before noon. The check is due because
        // the date changed, not because 24 hours have passed.
        QTest::newRow("yesterday late") << true << 1 << 23 << true;
        // The last check falls on 14 December while now is the 13th. Any different date makes a
        // check due; requiring an earlier one would stop the checks until the clock caught up.
        QTest::newRow("tomorrow (clock set back)") << true << -1 << 1 << true;
    }
    void shouldAutoCheck()
    {
        QFETCH(bool, enabled);
        QFETCH(int, lastDaysAgo);
        QFETCH(int, lastHour);
        QFETCH(bool, due);
        // A fixed time passed in keeps the rows independent of the real clock. It is local time
        // because the rule compares calendar days.
        const QDateTime now(QDate(2026, 12, 13), QTime(12, 0), Qt::LocalTime);
        std::optional<QDateTime> last;
        // For 999 the optional stays empty, which stands for never having checked.
        if (lastDaysAgo != 999)
            last = QDateTime(now.date().addDays(-lastDaysAgo), QTime(lastHour, 59), Qt::LocalTime);
        QCOMPARE(UpdateChecker::shouldAutoCheck(last, enabled, now), due);
    }

    void updateAlertNotes_data()
    {
        QTest::addColumn<QString>("notes");
        QTest::addColumn<QString>("shown");
        // One visible character made of three emoji and two joiners: 3 × 2 + 2 = 8 UTF-16 code
        // units. 200 of them take 1600 units and must still pass uncut.
        const QString family = QStringLiteral("👨‍👩‍👧");
        // Empty notes are replaced by a fixed prompt, so the alert doesn't end in a blank.
        QTest::newRow("empty") << QString() << QStringLiteral("查看更新详情");
        QTest::newRow("200 characters whole") << QString(200, QLatin1Char('a')) << QString(200, QLatin1Char('a'));
        // The limit of 200 leaves out the dots, so the shortened text is 203 characters long.
        QTest::newRow("201 cut") << QString(201, QLatin1Char('a')) << QString(200, QLatin1Char('a')) + QStringLiteral("...");
        QTest::newRow("200 clusters of many code units") << family.repeated(200) << family.repeated(200);
        QTest::newRow("201 clusters cut whole") << family.repeated(201) << family.repeated(200) + QStringLiteral("...");
        // Each pair of "e" and accent is one character in two code units. The cut must fall after
        // 400 units, and the accents must stay separate as they came.
        QTest::newRow("combining marks") << QStringLiteral("e\u0301").repeated(201)
                                         << QStringLiteral("e\u0301").repeated(200) + QStringLiteral("...");
    }
    void updateAlertNotes()
    {
        QFETCH(QString, notes);
        QFETCH(QString, shown);
        UpdateInfo info;
        info.version = QStringLiteral("1.4.2");
        info.currentVersion = QStringLiteral("1.4.1");
        info.releaseNotes = notes;
        // Comparing the whole text also fixes the order of the two versions and the blank line
        // before the notes.
        QCOMPARE(UpdateChecker::updateAlertText(info),
                 QStringLiteral("当前版本: 1.4.1\n最新版本: 1.4.2\n\n") + shown);
    }

    void decodeFailures_data()
    {
        QTest::addColumn<QByteArray>("body");
        // Text that the error message must contain. For a bad or absent key this is the key's
        // name, so the message has to say which one failed.
        QTest::addColumn<QString>("fragment");
        // A feed that decodes. The rows built from it each change one thing, so a failure can be
        // traced to that change.
        const QJsonObject good = feedObject(QStringLiteral("1.4.2"), QStringLiteral("https://example.invalid/a.tar.gz"));
        // Works on a copy, so removing a key here doesn't affect the rows built later from the
        // same feed.
        auto without = [&](const QString& key) {
            QJsonObject o = good;
            o.remove(key);
            return QJsonDocument(o).toJson();
        };
        auto withVersion = [&](const QJsonValue& v) {
            QJsonObject o = good;
            o.insert(QStringLiteral("version"), v);
            return QJsonDocument(o).toJson();
        };
        QJsonObject noX64 = good;
        // Only the arm64 entry remains. The row doesn't depend on the running processor, so the
        // x64 entry is required on arm64 machines too.
        noX64.insert(QStringLiteral("downloads"), QJsonObject{{QStringLiteral("arm64"), good.value(QStringLiteral("downloads")).toObject().value(QStringLiteral("arm64"))}});
        QJsonObject noFilename = good;
        // toObject() returns copies, so the change has to be put back level by level: x64 into
        // downloads, then downloads into the feed.
        QJsonObject downloads = good.value(QStringLiteral("downloads")).toObject();
        QJsonObject x64 = downloads.value(QStringLiteral("x64")).toObject();
        x64.remove(QStringLiteral("filename"));
        downloads.insert(QStringLiteral("x64"), x64);
        noFilename.insert(QStringLiteral("downloads"), downloads);

        QTest::newRow("empty body") << QByteArray() << "数据格式不正确";
        QTest::newRow("not JSON") << QByteArray("<html>404</html>") << "数据格式不正确";
        // This is valid JSON, but its top level is not an object. It gets the same message as a
        // body that can't be parsed.
        QTest::newRow("array") << QByteArray("[]") << "数据格式不正确";
        QTest::newRow("no releaseDate") << without(QStringLiteral("releaseDate")) << "releaseDate";
        QTest::newRow("no releaseNotes") << without(QStringLiteral("releaseNotes")) << "releaseNotes";
        QTest::newRow("no x64") << QJsonDocument(noX64).toJson() << "x64";
        QTest::newRow("no filename") << QJsonDocument(noFilename).toJson() << "filename";
        QTest::newRow("version a number") << withVersion(142) << "version";
        // This value holds both ".." and "/". The next two rows hold one of them each, so a rule
        // that catches just one of the two still fails a row.
        QTest::newRow("version climbs") << withVersion(QStringLiteral("../x")) << "version";
        QTest::newRow("version with ..") << withVersion(QStringLiteral("1..2")) << "version";
        QTest::newRow("version with slash") << withVersion(QStringLiteral("1/2")) << "version";
        QTest::newRow("version with space") << withVersion(QStringLiteral("1 2")) << "version";
        // The feed must give a version, although compareVersions accepts an empty current one.
        QTest::newRow("version empty") << withVersion(QString()) << "version";
        // The digits themselves are acceptable, so only the length of 65 can be the reason for
        // refusing it.
        QTest::newRow("version too long") << withVersion(QString(65, QLatin1Char('1'))) << "version";
    }
    void decodeFailures()
    {
        QFETCH(QByteArray, body);
        QFETCH(QString, fragment);
        // No network error is passed, so the failure has to come from decoding the body.
        const auto result = UpdateChecker::handleUpdateResponse(body, std::nullopt);
        QVERIFY(result.isErr());
        QVERIFY2(result.error().text.contains(fragment), qPrintable(result.error().text));
    }

    // Follows the response through its outcomes in order of precedence: a delivered error, no
    // data, then a decoded feed with and without a newer version.
    void responseOutcomes()
    {
        update::setRunningVersion(QStringLiteral("1.4.1"));
        // An error delivered wins over any data.
        const ErrorInfo network{QStringLiteral("QNetworkReply"), 1, QStringLiteral("Connection refused")};
        // "{}" would fail decoding by itself. Getting exactly the network error back shows that it
        // is looked at first and passed on unchanged.
        QCOMPARE(UpdateChecker::handleUpdateResponse(QByteArray("{}"), network).error(), network);
        // No data at all.
        const auto none = UpdateChecker::handleUpdateResponse(std::nullopt, std::nullopt);
        // An absent body is not the same as an empty one: the empty body in decodeFailures is
        // reported as badly formed data instead.
        QCOMPARE(none.error(), (ErrorInfo{QStringLiteral("UpdateChecker"), -2, QStringLiteral("无数据返回")}));
        // A good feed, extra keys ignored, the running processor's download taken.
        QJsonObject feed = feedObject(QStringLiteral("1.4.2"), QStringLiteral("https://example.invalid/x.tar.gz"),
                                      QStringLiteral("AB").repeated(32), QStringLiteral("c2ln"));
        feed.insert(QStringLiteral("extra"), QJsonObject{{QStringLiteral("k"), 1}});
        QJsonObject downloads = feed.value(QStringLiteral("downloads")).toObject();
        // The entry for the processor that is not running gets a different address, so the check
        // of downloadUrl shows which entry was taken. Choosing it by processorTag() makes the test
        // work on both architectures.
        QJsonObject other = downloads.value(update::processorTag() == QLatin1String("x64") ? QStringLiteral("arm64")
                                                                                            : QStringLiteral("x64"))
                                .toObject();
        other.insert(QStringLiteral("url"), QStringLiteral("https://example.invalid/other"));
        downloads.insert(update::processorTag() == QLatin1String("x64") ? QStringLiteral("arm64") : QStringLiteral("x64"), other);
        feed.insert(QStringLiteral("downloads"), downloads);
        const auto ok = UpdateChecker::handleUpdateResponse(QJsonDocument(feed).toJson(), std::nullopt);
        QVERIFY(ok.isOk());
        QCOMPARE(ok.value().version, QStringLiteral("1.4.2"));
        QCOMPARE(ok.value().currentVersion, QStringLiteral("1.4.1"));
        QCOMPARE(ok.value().downloadUrl, QStringLiteral("https://example.invalid/x.tar.gz"));
        // The feed carried the hash in upper case; decoding turns it into lower case.
        QCOMPARE(ok.value().sha256, QStringLiteral("ab").repeated(32));
        QCOMPARE(ok.value().signature, QStringLiteral("c2ln"));
        QVERIFY(ok.value().isUpdateAvailable);
        // A feed without the integrity keys still decodes (it only cannot install).
        const auto plain = UpdateChecker::handleUpdateResponse(
            QJsonDocument(feedObject(QStringLiteral("1.4.1"), QStringLiteral("https://e.invalid/x"))).toJson(), std::nullopt);
        QVERIFY(plain.isOk());
        // The feed's version equals the running 1.4.1. That is a successful result with nothing to
        // install, not an error.
        QVERIFY(!plain.value().isUpdateAvailable);
        // Absence shows up as an empty hash, which verifyArtefact refuses, as the noHash row of
        // verification shows.
        QVERIFY(plain.value().sha256.isEmpty());
    }

    void acceptedAddresses_data()
    {
        QTest::addColumn<QString>("address");
        // Permits plain http to the machine itself and nothing more: the rows with it set still
        // refuse http to a public host and to a private network address.
        QTest::addColumn<bool>("loopbackHttp");
        QTest::addColumn<bool>("accepted");
        QTest::newRow("https") << "https://updates.example.com/update.json" << false << true;
        QTest::newRow("http") << "http://updates.example.com/update.json" << true << false;
        QTest::newRow("loopback http, release build") << "http://127.0.0.1:8080/update.json" << false << false;
        QTest::newRow("loopback http, test build") << "http://127.0.0.1:8080/update.json" << true << true;
        QTest::newRow("localhost, test build") << "http://localhost:8080/u" << true << true;
        QTest::newRow("ipv6 loopback, test build") << "http://[::1]:8080/u" << true << true;
        QTest::newRow("private address, test build") << "http://192.168.1.2/u" << true << false;
        QTest::newRow("file") << "file:///tmp/update.json" << true << false;
        QTest::newRow("no host") << "https:///update.json" << false << false;
        // https alone is not enough; an address carrying a user name and password is refused.
        QTest::newRow("user info") << "https://user:pw@example.com/u" << false << false;
        QTest::newRow("not an address") << "update.json" << false << false;
    }
    void acceptedAddresses()
    {
        QFETCH(QString, address);
        QFETCH(bool, loopbackHttp);
        QFETCH(bool, accepted);
        // Strict mode keeps QUrl from repairing malformed input, so the rule judges the address as
        // written.
        QCOMPARE(update::isAcceptedAddress(QUrl(address, QUrl::StrictMode), loopbackHttp), accepted);
    }

    void verification_data()
    {
        QTest::addColumn<QString>("change");
        QTest::addColumn<QString>("failure"); // empty: verified
        QTest::newRow("as signed") << "none" << QString();
        // The flipped byte breaks the signature as well, yet the hash is what gets reported: the
        // hash is compared before the signature.
        QTest::newRow("one flipped byte") << "flip" << QStringLiteral("SHA-256 不符");
        QTest::newRow("flipped byte, hash made to match") << "flipAndRehash" << QStringLiteral("签名无效");
        QTest::newRow("signature by another key") << "otherKey" << QStringLiteral("签名无效");
        QTest::newRow("no signature") << "noSignature" << QStringLiteral("更新信息缺少有效的签名");
        // A signature that can't be decoded gets the same message as none at all, and a different
        // one from a signature that decodes but doesn't match.
        QTest::newRow("signature not base64") << "badBase64" << QStringLiteral("更新信息缺少有效的签名");
        QTest::newRow("no hash") << "noHash" << QStringLiteral("更新信息缺少有效的 SHA-256");
        QTest::newRow("no key built in") << "noKey" << QStringLiteral("应用未内置更新签名公钥");
        // Published Ed25519 vectors: the scheme is plain Ed25519 over the file's bytes, so a
        // signature made by any standard signer verifies, and the pre-hashed variant does not.
        QTest::newRow("published vector, one byte") << "vectorOneByte" << QString();
        // A file of zero bytes is not a special case: with a matching hash and signature it
        // verifies.
        QTest::newRow("published vector, empty file") << "vectorEmpty" << QString();
        QTest::newRow("pre-hashed signature of the same bytes") << "preHashed" << QStringLiteral("签名无效");
    }
    void verification()
    {
        QFETCH(QString, change);
        QFETCH(QString, failure);
        const SigningKey key;
        // Must be a different key pair from the first, or the otherKey row would verify.
        const SigningKey other;
        // Hash, signature and key start out matching the bytes, and the branches below then
        // disturb them. The "none" row enters no branch and must verify.
        QByteArray bytes = tarGz(installTree("1.4.2"));
        QString hash = sha256Hex(bytes);
        QString signature = key.sign(bytes);
        QByteArray publicKey = key.publicKey;
        if (change == QLatin1String("flip") || change == QLatin1String("flipAndRehash")) {
            // Flipping the lowest bit changes the byte whatever its value and keeps the length.
            // The hash and signature still belong to the old bytes.
            bytes[bytes.size() / 2] = char(bytes.at(bytes.size() / 2) ^ 0x01);
            // With the hash made to fit the changed bytes, the signature is the only check left
            // that can notice the change.
            if (change == QLatin1String("flipAndRehash"))
                hash = sha256Hex(bytes);
        } else if (change == QLatin1String("otherKey")) {
            signature = other.sign(bytes);
        } else if (change == QLatin1String("noSignature")) {
            signature.clear();
        } else if (change == QLatin1String("badBase64")) {
            // '!' is outside the base64 alphabet. Decoding must reject it, because a lenient
            // decoder would skip the two characters and return a shorter signature.
            signature = QStringLiteral("!!") + signature.mid(2);
        } else if (change == QLatin1String("noHash")) {
            hash.clear();
        } else if (change == QLatin1String("noKey")) {
            publicKey.clear();
        } else if (change == QLatin1String("vectorOneByte") || change == QLatin1String("vectorEmpty")) {
            const bool one = change == QLatin1String("vectorOneByte");
            bytes = one ? QByteArray("\x72") : QByteArray();
            hash = sha256Hex(bytes);
            // The vector brings its own public key, which replaces the generated one; otherwise
            // its signature couldn't match.
            publicKey = QByteArray::fromHex(one ? "3d4017c3e843895a92b70aa74d1b7ebc9c982ccf2ec4968cc0cd55f12af4660c"
                                                : "d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a");
            // The 64 signature bytes are written in hex here and converted, because verifyArtefact
            // takes the signature as base64 text.
            signature = QString::fromLatin1(
                QByteArray::fromHex(one ? "92a009a9f0d4cab8720e820b5f642540a2b27b5416503f8fb3762223ebdb69da"
                                          "085ac1e43e15996e458f3613d0f11d8c387b2eaeb4302aeeb00d291612bb0c00"
                                        : "e5564300c360ac729086e2cc806e828a84877f1eb8e5d974d873e06522490155"
                                          "5fb8821590a33bacc61e39701cf9b46bd25bf5f0595bbe24655141438e7a100b")
                    .toBase64());
        } else if (change == QLatin1String("preHashed")) {
            // libsodium's multi-part calls make an Ed25519ph signature, which signs a SHA-512 hash
            // of the message rather than the message. Key and bytes stay the same, so the scheme
            // is the only difference.
            crypto_sign_state state;
            crypto_sign_init(&state);
            crypto_sign_update(&state, reinterpret_cast<const unsigned char*>(bytes.constData()), quint64(bytes.size()));
            // Left unfilled because the final call writes all crypto_sign_BYTES of it. That length
            // is fixed, so the call's length output is passed as null.
            QByteArray preHashed(crypto_sign_BYTES, Qt::Uninitialized);
            crypto_sign_final_create(&state, reinterpret_cast<unsigned char*>(preHashed.data()), nullptr,
                                     reinterpret_cast<const unsigned char*>(key.secretKey.constData()));
            signature = QString::fromLatin1(preHashed.toBase64());
        }
        QTemporaryDir dir;
        const QString path = dir.filePath(QStringLiteral("a.tar.gz"));
        // Checked by itself, so that a failed write isn't mistaken for a verification result.
        QVERIFY(writeFile(path, bytes));
        // The file is given by its path, and an empty result means that it verified. Comparing the
        // exact message also shows which check refused it.
        QCOMPARE(update::verifyArtefact(path, hash, signature, publicKey), failure);
    }
};

// The .moc file included below holds the generated code for the Q_OBJECT class. It is needed
// because the class is declared in a source file, not a header.
TEGU_TEST_MAIN(TestUpdateRules)
#include "test_update_rules.moc"
