// Whether the desktop is dark: the portal's colour scheme on a private bus (ReadOne, the
// older Read, changes while running), and the palette wherever the portal has no answer.

#include "common/test_main.h"
#include "platform/appearance.h"
#include "platform/log.h"

#include <QDBusConnection>
#include <QDBusContext>
#include <QDBusMessage>
#include <QDBusVariant>
#include <QPalette>
#include <QProcess>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <memory>
#include <optional>

using namespace tegu;

namespace {

const QString kAppearanceNamespace = QStringLiteral("org.freedesktop.appearance");
const QString kColorSchemeKey = QStringLiteral("color-scheme");
const QString kPortalPath = QStringLiteral("/org/freedesktop/portal/desktop");
// Has to equal the literal in FakePortal's Q_CLASSINFO, which cannot refer to a constant; signals
// sent under a different interface name would not match the exported slots.
const QString kSettingsInterface = QStringLiteral("org.freedesktop.portal.Settings");

// A bus of the test's own, without service activation, so no real portal ever answers.
class PrivateBus {
public:
    // Writes the bus configuration, starts the daemon and reads back the address it prints. An
    // early return leaves m_address empty, which initTestCase takes as the sign that the bus did
    // not start.
    PrivateBus()
    {
        const QString config = m_dir.filePath(QStringLiteral("bus.conf"));
        QFile file(config);
        if (!file.open(QIODevice::WriteOnly))
            return;
        // The socket lives in the temporary folder. The policy lets any client own any name, so a
        // test connection can claim the portal's service name.
        file.write("<busconfig><type>session</type><listen>unix:dir=" + m_dir.path().toUtf8()
                   + "</listen><auth>EXTERNAL</auth><policy context=\"default\"><allow send_destination=\"*\"/>"
                     "<allow eavesdrop=\"true\"/><allow own=\"*\"/></policy></busconfig>");
        file.close();
        // --nofork keeps the daemon as the direct child, so the destructor's kill() reaches it;
        // --print-address=1 sends the address to standard output, where readLine() picks it up.
        m_daemon.start(QStringLiteral("dbus-daemon"),
                       {QStringLiteral("--config-file=") + config, QStringLiteral("--nofork"),
                        QStringLiteral("--print-address=1")});
        if (!m_daemon.waitForStarted() || !m_daemon.waitForReadyRead(5000))
            return;
        m_address = QString::fromUtf8(m_daemon.readLine()).trimmed();
    }
    ~PrivateBus()
    {
        disconnectAll();
        m_daemon.kill();
        m_daemon.waitForFinished();
    }
    QString address() const { return m_address; }
    // Qt keeps connections in a process-wide table by name, and asking for a name already in use
    // returns the existing connection. Callers therefore pass a new name each time.
    QDBusConnection connect(const QString& name)
    {
        m_names << name;
        return QDBusConnection::connectToBus(m_address, name);
    }
    // Private connections are closed before their last copy goes.
    void disconnectAll()
    {
        for (const QString& name : std::as_const(m_names))
            QDBusConnection::disconnectFromBus(name);
        // An emptied list makes a second call do nothing, as when the destructor runs after the
        // last cleanup().
        m_names.clear();
    }

private:
    // Declared before m_daemon so that it is destroyed after it: the folder with the socket and
    // configuration outlives the process using them.
    QTemporaryDir m_dir;
    QProcess m_daemon;
    QString m_address;
    QStringList m_names;
};

// Stands in for the settings portal. A test sets the public fields to choose the behaviour, then
// reads calls to see which methods were asked and in what order. QDBusContext lets the slots reply
// with a D-Bus error instead of a value.
class FakePortal : public QObject, protected QDBusContext {
    Q_OBJECT
    Q_CLASSINFO("D-Bus Interface", "org.freedesktop.portal.Settings")
public:
    bool knowsReadOne = true;
    std::optional<uint> scheme; // none: the setting is not there
    QStringList calls;

public slots:
    QDBusVariant ReadOne(const QString& settingsNamespace, const QString& key)
    {
        calls << QStringLiteral("ReadOne");
        if (!knowsReadOne) {
            sendErrorReply(QDBusError::UnknownMethod, QStringLiteral("No such method"));
            // Once an error reply has been sent, Qt ignores the slot's return value, so the empty
            // variant never reaches the caller. The same holds in answer().
            return {};
        }
        return answer(settingsNamespace, key);
    }
    QDBusVariant Read(const QString& settingsNamespace, const QString& key)
    {
        calls << QStringLiteral("Read");
        // Read wraps the value one level deeper than ReadOne: for scheme 1 the caller gets a
        // variant holding a variant holding 1, and has to unwrap twice.
        return QDBusVariant(QVariant::fromValue(answer(settingsNamespace, key)));
    }

private:
    QDBusVariant answer(const QString& settingsNamespace, const QString& key)
    {
        // An unset scheme gives the same error as a wrong namespace or key, so a missing setting
        // looks different from a method that does not exist.
        if (settingsNamespace != kAppearanceNamespace || key != kColorSchemeKey || !scheme) {
            sendErrorReply(QStringLiteral("org.freedesktop.portal.Error.NotFound"),
                           QStringLiteral("Requested setting not found"));
            return {};
        }
        return QDBusVariant(QVariant::fromValue(*scheme));
    }
};

QPalette paletteWithWindow(bool dark)
{
    QPalette palette;
    palette.setColor(QPalette::Window, dark ? QColor(0x20, 0x20, 0x20) : QColor(0xf0, 0xf0, 0xf0));
    return palette;
}

} // namespace

class TestAppearance : public QObject {
    Q_OBJECT

    std::unique_ptr<PrivateBus> m_bus;
    // Counts up across all tests and is never reset, so connection names stay unique for the whole
    // run.
    int m_connections = 0;

    // A fresh pair of connections: the portal's and the one the appearance asks on.
    QDBusConnection serve(FakePortal& portal)
    {
        const QString name = QStringLiteral("portal-%1").arg(++m_connections);
        QDBusConnection connection = m_bus->connect(name);
        // The object is exported before the service name is claimed, so a client that sees the
        // name can already call the slots.
        connection.registerObject(kPortalPath, &portal, QDBusConnection::ExportAllSlots);
        connection.registerService(QStringLiteral("org.freedesktop.portal.Desktop"));
        return connection;
    }
    QDBusConnection client() { return m_bus->connect(QStringLiteral("client-%1").arg(++m_connections)); }

    // Sends the change by hand and leaves portal.scheme alone, so a later read would still return
    // the old value.
    void emitSetting(QDBusConnection& portalBus, const QString& key, uint value)
    {
        QDBusMessage signal = QDBusMessage::createSignal(kPortalPath, kSettingsInterface, QStringLiteral("SettingChanged"));
        // The explicit QDBusVariant makes the third argument a D-Bus variant; a bare uint would be
        // sent with a different signature.
        signal << kAppearanceNamespace << key << QVariant::fromValue(QDBusVariant(QVariant::fromValue(value)));
        QVERIFY(portalBus.send(signal));
    }

private slots:
    void initTestCase()
    {
        m_bus = std::make_unique<PrivateBus>();
        QVERIFY2(!m_bus->address().isEmpty(), "dbus-daemon did not start");
    }

    void cleanup()
    {
        QGuiApplication::setPalette(QPalette());
        // Closing the connections also gives up the portal's service name. Without this, a row
        // with no portal could still find the one from an earlier row.
        m_bus->disconnectAll();
    }

    void firstAnswer_data()
    {
        QTest::addColumn<bool>("portalRuns");
        QTest::addColumn<bool>("knowsReadOne");
        QTest::addColumn<int>("scheme"); // -1: the setting is missing
        QTest::addColumn<bool>("paletteDark");
        QTest::addColumn<bool>("dark");
        QTest::addColumn<QStringList>("calls");
        const QStringList readOne{QStringLiteral("ReadOne")};
        QTest::newRow("prefers dark, light palette") << true << true << 1 << false << true << readOne;
        QTest::newRow("prefers light, dark palette") << true << true << 2 << true << false << readOne;
        QTest::newRow("no preference, dark palette") << true << true << 0 << true << true << readOne;
        QTest::newRow("no preference, light palette") << true << true << 0 << false << false << readOne;
        // 7 lies outside 0 to 2, so it is expected to count as no answer: portalScheme() stays
        // empty and the palette decides.
        QTest::newRow("unknown value, light palette") << true << true << 7 << false << false << readOne;
        QTest::newRow("older portal, through Read") << true << false << 1 << false << true
                                                    << QStringList{QStringLiteral("ReadOne"), QStringLiteral("Read")};
        // Only ReadOne is expected here: a missing setting must not lead to a second try through
        // Read, unlike the unknown method in the row above.
        QTest::newRow("setting missing, dark palette") << true << true << -1 << true << true << readOne;
        // The scheme of 1 is set on a portal that is never registered, so it must have no effect
        // and no calls are recorded.
        QTest::newRow("no portal, dark palette") << false << true << 1 << true << true << QStringList();
        QTest::newRow("no portal, light palette") << false << true << 1 << false << false << QStringList();
    }
    void firstAnswer()
    {
        QFETCH(bool, portalRuns);
        QFETCH(bool, knowsReadOne);
        QFETCH(int, scheme);
        QFETCH(bool, paletteDark);
        QFETCH(bool, dark);
        QFETCH(QStringList, calls);
        QGuiApplication::setPalette(paletteWithWindow(paletteDark));
        FakePortal portal;
        portal.knowsReadOne = knowsReadOne;
        if (scheme >= 0)
            portal.scheme = uint(scheme);
        if (portalRuns)
            serve(portal);

        // Created before the appearance so that messages logged from its construction onwards are
        // captured.
        LogCapture log;
        Appearance appearance(client());
        // Schemes 0, 1 and 2 from a running portal count as answers; -1, 7 or an absent portal do
        // not, and then the log message is the sign that the query has finished.
        const bool answered = scheme >= 0 && scheme <= 2 && portalRuns;
        // 99 stands for "no reply yet". It equals none of the expected schemes, so the comparison
        // keeps retrying until the reply arrives.
        if (answered)
            QTRY_COMPARE(int(appearance.portalScheme().value_or(Appearance::ColorScheme(99))), scheme);
        else
            QTRY_VERIFY(log.contains(QStringLiteral("following the palette")));
        QCOMPARE(appearance.isDark(), dark);
        QCOMPARE(portal.calls, calls);
        if (!answered)
            QVERIFY(!appearance.portalScheme());
    }

    void followsPortalChanges()
    {
        FakePortal portal;
        portal.scheme = 2;
        QDBusConnection portalBus = serve(portal);
        Appearance appearance(client());
        // Waits for the first reply, so that the changes counted below come from the signals and
        // not from the initial read.
        QTRY_VERIFY(appearance.portalScheme().has_value());
        QVERIFY(!appearance.isDark());
        QSignalSpy changes(&appearance, &Appearance::darkChanged);

        // Another key of the namespace changes nothing.
        emitSetting(portalBus, QStringLiteral("accent-color"), 1);
        emitSetting(portalBus, kColorSchemeKey, 1);
        QTRY_COMPARE(changes.count(), 1);
        QVERIFY(appearance.isDark());
        QVERIFY(appearance.portalScheme() == Appearance::ColorScheme::PreferDark);

        // Back to no preference: the (light) palette decides again.
        emitSetting(portalBus, kColorSchemeKey, 0);
        QTRY_COMPARE(changes.count(), 2);
        QVERIFY(!appearance.isDark());
    }

    void followsThePaletteWithoutAPreference()
    {
        // No connection was registered under this name, so the object is disconnected and the
        // palette alone decides.
        Appearance appearance{QDBusConnection(QStringLiteral("not-connected"))};
        QVERIFY(!appearance.isDark());
        QSignalSpy changes(&appearance, &Appearance::darkChanged);
        QGuiApplication::setPalette(paletteWithWindow(true));
        // Compared without waiting: the signal has to arrive before setPalette() returns.
        QCOMPARE(changes.count(), 1);
        QVERIFY(appearance.isDark());

        // A portal preference outranks the palette.
        FakePortal portal;
        portal.scheme = 2;
        serve(portal);
        Appearance preferring(client());
        QTRY_VERIFY(preferring.portalScheme().has_value());
        QVERIFY(!preferring.isDark());
        // The palette is already dark here, so it goes to light first; setting dark straight away
        // would change nothing and test nothing.
        QGuiApplication::setPalette(paletteWithWindow(false));
        QGuiApplication::setPalette(paletteWithWindow(true));
        QVERIFY(!preferring.isDark());
    }
};

TEGU_TEST_GUI_MAIN(TestAppearance)
#include "test_appearance.moc"
