#include "platform/appearance.h"

#include "platform/log.h"
#include "platform/session_bus.h"

#include <QCoreApplication>
#include <QDBusError>
#include <QDBusMessage>
#include <QDBusPendingCallWatcher>
#include <QDBusVariant>
#include <QEvent>
#include <QGuiApplication>
#include <QJSEngine>
#include <QPalette>

namespace tegu {

namespace {

const QString kTag = QStringLiteral("[Appearance] ");
const QString kPortalService = QStringLiteral("org.freedesktop.portal.Desktop");
const QString kPortalPath = QStringLiteral("/org/freedesktop/portal/desktop");
const QString kSettingsInterface = QStringLiteral("org.freedesktop.portal.Settings");
const QString kAppearanceNamespace = QStringLiteral("org.freedesktop.appearance");
const QString kColorSchemeKey = QStringLiteral("color-scheme");
const QString kReadOne = QStringLiteral("ReadOne");
const QString kRead = QStringLiteral("Read");
// A portal that is slow to start must not hold the answer for long; the palette stands in.
constexpr int kReadTimeoutMs = 3000;

bool paletteLooksDark()
{
    if (!qobject_cast<QGuiApplication*>(QCoreApplication::instance()))
        return false;
    return QGuiApplication::palette().color(QPalette::Window).lightness() < 128;
}

// Read answers a variant inside a variant, ReadOne a plain one.
std::optional<Appearance::ColorScheme> schemeFromValue(QVariant value)
{
    while (value.metaType() == QMetaType::fromType<QDBusVariant>())
        value = value.value<QDBusVariant>().variant();
    bool ok = false;
    const uint raw = value.toUInt(&ok);
    if (!ok || raw > uint(Appearance::ColorScheme::PreferLight))
        return std::nullopt;
    return Appearance::ColorScheme(raw);
}

} // namespace

Appearance& Appearance::shared()
{
    // Lives as long as the process: the QML engines and the state ask it until the end.
    static Appearance* const instance = new Appearance(desktopSessionBus());
    return *instance;
}

Appearance* Appearance::create(QQmlEngine*, QJSEngine*)
{
    Appearance* appearance = &shared();
    QJSEngine::setObjectOwnership(appearance, QJSEngine::CppOwnership);
    return appearance;
}

Appearance::Appearance(const QDBusConnection& bus, QObject* parent) : QObject(parent), m_bus(bus)
{
    m_paletteDark = paletteLooksDark();
    m_dark = m_paletteDark;
    if (QCoreApplication* app = QCoreApplication::instance())
        app->installEventFilter(this);
    if (!m_bus.isConnected())
        return;
    // The bus library finds the slot's argument types by name: until something registers
    // the variant's name the connection is refused, and a change of the desktop goes unseen.
    qRegisterMetaType<QDBusVariant>();
    if (!m_bus.connect(kPortalService, kPortalPath, kSettingsInterface, QStringLiteral("SettingChanged"), this,
                       SLOT(onSettingChanged(QString, QString, QDBusVariant))))
        logLine(kTag + QStringLiteral("changes of the desktop's colour scheme cannot be followed: ")
                + m_bus.lastError().message());
    read(kReadOne);
}

Appearance::~Appearance() = default;

bool Appearance::isDark() const
{
    return m_preferred.value_or(m_dark);
}

void Appearance::setPreferredDark(std::optional<bool> dark)
{
    if (m_preferred == dark)
        return;
    const bool was = isDark();
    m_preferred = dark;
    if (isDark() != was)
        emit darkChanged();
}

void Appearance::read(const QString& method)
{
    QDBusMessage call = QDBusMessage::createMethodCall(kPortalService, kPortalPath, kSettingsInterface, method);
    call << kAppearanceNamespace << kColorSchemeKey;
    auto* watcher = new QDBusPendingCallWatcher(m_bus.asyncCall(call, kReadTimeoutMs), this);
    connect(watcher, &QDBusPendingCallWatcher::finished, this, [this, method](QDBusPendingCallWatcher* w) {
        w->deleteLater();
        onReadReply(method, w->reply());
    });
}

void Appearance::onReadReply(const QString& method, const QDBusMessage& reply)
{
    if (reply.type() != QDBusMessage::ErrorMessage) {
        const std::optional<ColorScheme> scheme = schemeFromValue(reply.arguments().value(0));
        if (!scheme)
            logLine(kTag + QStringLiteral("unreadable colour scheme from the desktop portal, following the palette"));
        setScheme(scheme);
        return;
    }
    // fall back to Read on portals older than ReadOne
    if (method == kReadOne && reply.errorName() == QStringLiteral("org.freedesktop.DBus.Error.UnknownMethod")) {
        read(kRead);
        return;
    }
    logLine(kTag + QStringLiteral("no colour scheme from the desktop portal (") + reply.errorName()
            + QStringLiteral("), following the palette"));
}

void Appearance::onSettingChanged(const QString& settingsNamespace, const QString& key, const QDBusVariant& value)
{
    if (settingsNamespace != kAppearanceNamespace || key != kColorSchemeKey)
        return;
    setScheme(schemeFromValue(value.variant()));
}

void Appearance::setScheme(std::optional<ColorScheme> scheme)
{
    m_scheme = scheme;
    update();
}

bool Appearance::eventFilter(QObject* watched, QEvent* event)
{
    if (watched == QCoreApplication::instance() && event->type() == QEvent::ApplicationPaletteChange) {
        m_paletteDark = paletteLooksDark();
        update();
    }
    return QObject::eventFilter(watched, event);
}

void Appearance::update()
{
    bool dark = m_paletteDark;
    if (m_scheme == ColorScheme::PreferDark)
        dark = true;
    else if (m_scheme == ColorScheme::PreferLight)
        dark = false;
    if (dark == m_dark)
        return;
    m_dark = dark;
    // also while the app's choice hides it: the app's "system" choice reads the desktop's
    emit darkChanged();
}

} // namespace tegu
