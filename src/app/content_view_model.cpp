#include "app/content_view_model.h"

#include "platform/appearance.h"
#include "platform/dispatch.h"
#include "state/app_state.h"

#include <QCoreApplication>
#include <QGuiApplication>
#include <QPalette>
#include <QPointer>

namespace tegu {

namespace {

const QColor kLightAccent(0x00, 0x7a, 0xff);
const QColor kDarkAccent(0x0a, 0x84, 0xff);
const QColor kGray(0x8e, 0x8e, 0x93);

QColor withAlpha(QColor c, double alpha)
{
    c.setAlphaF(float(alpha));
    return c;
}

QVariantMap paletteMap(const QPalette& p)
{
    QVariantMap map;
    map.insert(QStringLiteral("window"), p.color(QPalette::Window));
    map.insert(QStringLiteral("windowText"), p.color(QPalette::WindowText));
    map.insert(QStringLiteral("base"), p.color(QPalette::Base));
    map.insert(QStringLiteral("alternateBase"), p.color(QPalette::AlternateBase));
    map.insert(QStringLiteral("text"), p.color(QPalette::Text));
    map.insert(QStringLiteral("button"), p.color(QPalette::Button));
    map.insert(QStringLiteral("buttonText"), p.color(QPalette::ButtonText));
    map.insert(QStringLiteral("highlight"), p.color(QPalette::Highlight));
    map.insert(QStringLiteral("highlightedText"), p.color(QPalette::HighlightedText));
    map.insert(QStringLiteral("placeholderText"), p.color(QPalette::PlaceholderText));
    map.insert(QStringLiteral("light"), p.color(QPalette::Light));
    map.insert(QStringLiteral("midlight"), p.color(QPalette::Midlight));
    map.insert(QStringLiteral("mid"), p.color(QPalette::Mid));
    map.insert(QStringLiteral("dark"), p.color(QPalette::Dark));
    map.insert(QStringLiteral("shadow"), p.color(QPalette::Shadow));
    map.insert(QStringLiteral("toolTipBase"), p.color(QPalette::ToolTipBase));
    map.insert(QStringLiteral("toolTipText"), p.color(QPalette::ToolTipText));
    return map;
}

// The placeholder role is also the views' secondary text: it stays readable on the pages.
QPalette forcedPalette(bool dark)
{
    QPalette p;
    auto set = [&p](QPalette::ColorRole role, const QColor& c) { p.setColor(role, c); };
    if (dark) {
        set(QPalette::Window, QColor(0x32, 0x32, 0x32));
        set(QPalette::WindowText, QColor(0xdd, 0xdd, 0xdd));
        set(QPalette::Base, QColor(0x1e, 0x1e, 0x1e));
        set(QPalette::AlternateBase, QColor(0x2a, 0x2a, 0x2a));
        set(QPalette::Text, QColor(0xdd, 0xdd, 0xdd));
        set(QPalette::Button, QColor(0x46, 0x46, 0x46));
        set(QPalette::ButtonText, QColor(0xdd, 0xdd, 0xdd));
        set(QPalette::Highlight, kDarkAccent);
        set(QPalette::HighlightedText, Qt::white);
        set(QPalette::PlaceholderText, QColor(0x9a, 0x9a, 0x9a));
        set(QPalette::Light, QColor(0x5a, 0x5a, 0x5a));
        set(QPalette::Midlight, QColor(0x4a, 0x4a, 0x4a));
        set(QPalette::Mid, QColor(0x3a, 0x3a, 0x3a));
        set(QPalette::Dark, QColor(0x20, 0x20, 0x20));
        set(QPalette::Shadow, Qt::black);
        set(QPalette::ToolTipBase, QColor(0x3c, 0x3c, 0x3c));
        set(QPalette::ToolTipText, QColor(0xdd, 0xdd, 0xdd));
    } else {
        set(QPalette::Window, QColor(0xec, 0xec, 0xec));
        set(QPalette::WindowText, QColor(0x26, 0x26, 0x26));
        set(QPalette::Base, Qt::white);
        set(QPalette::AlternateBase, QColor(0xf5, 0xf5, 0xf5));
        set(QPalette::Text, QColor(0x26, 0x26, 0x26));
        set(QPalette::Button, Qt::white);
        set(QPalette::ButtonText, QColor(0x26, 0x26, 0x26));
        set(QPalette::Highlight, kLightAccent);
        set(QPalette::HighlightedText, Qt::white);
        set(QPalette::PlaceholderText, QColor(0x86, 0x86, 0x8b));
        set(QPalette::Light, Qt::white);
        set(QPalette::Midlight, QColor(0xe3, 0xe3, 0xe3));
        set(QPalette::Mid, QColor(0xc0, 0xc0, 0xc0));
        set(QPalette::Dark, QColor(0xa0, 0xa0, 0xa0));
        set(QPalette::Shadow, QColor(0x60, 0x60, 0x60));
        set(QPalette::ToolTipBase, QColor(0xff, 0xff, 0xdc));
        set(QPalette::ToolTipText, Qt::black);
    }
    return p;
}

} // namespace

ContentViewModel::ContentViewModel(QObject* parent) : QObject(parent)
{
    // Follow the desktop's appearance while a GUI runs.
    if (qobject_cast<QGuiApplication*>(QCoreApplication::instance())) {
        Appearance& appearance = Appearance::shared();
        m_systemDark = appearance.isDesktopDark();
        connect(&appearance, &Appearance::darkChanged, this,
                [this, &appearance] { setSystemDark(appearance.isDesktopDark()); });
    }
}

ContentViewModel::~ContentViewModel()
{
    if (m_preference != SchemePreference::None && qobject_cast<QGuiApplication*>(QCoreApplication::instance()))
        Appearance::shared().setPreferredDark(std::nullopt);
}

bool ContentViewModel::dark() const
{
    switch (m_preference) {
    case SchemePreference::Light:
        return false;
    case SchemePreference::Dark:
        return true;
    case SchemePreference::None:
        break;
    }
    return m_systemDark;
}

QString ContentViewModel::tabTitle(Tab tab)
{
    switch (tab) {
    case Tab::Chat:
        return QStringLiteral("聊天");
    case Tab::Actions:
        return QStringLiteral("动作");
    case Tab::Statistics:
        return QStringLiteral("统计");
    case Tab::Settings:
        return QStringLiteral("设置");
    }
    return {};
}

QString ContentViewModel::tabSymbol(Tab tab)
{
    switch (tab) {
    case Tab::Chat:
        return QStringLiteral("message");
    case Tab::Actions:
        return QStringLiteral("bolt.fill");
    case Tab::Statistics:
        return QStringLiteral("chart.bar.fill");
    case Tab::Settings:
        return QStringLiteral("gearshape.fill");
    }
    return {};
}

QVariantList ContentViewModel::tabs() const
{
    QVariantList list;
    for (int i = 0; i < kTabCount; ++i) {
        const Tab tab = Tab(i);
        list.append(QVariantMap{{QStringLiteral("title"), tabTitle(tab)}, {QStringLiteral("icon"), tabSymbol(tab)}});
    }
    return list;
}

QColor ContentViewModel::sidebarBackground() const
{
    return dark() ? QColor(0x33, 0x33, 0x33) : QColor(Qt::white);
}

QColor ContentViewModel::detailBackground() const
{
    return dark() ? QColor(Qt::black) : QColor(Qt::white);
}

QColor ContentViewModel::primaryColor() const
{
    // The label colour: black or white at 85 %.
    return dark() ? QColor(255, 255, 255, 217) : QColor(0, 0, 0, 217);
}

QColor ContentViewModel::accentColor() const
{
    return dark() ? kDarkAccent : kLightAccent;
}

QColor ContentViewModel::unselectedForeground() const
{
    return dark() ? kGray : primaryColor();
}

QColor ContentViewModel::selectedButtonBackground() const
{
    return withAlpha(accentColor(), 0.1);
}

QColor ContentViewModel::dividerColor() const
{
    return dark() ? QColor(0, 0, 0, 128) : QColor(0, 0, 0, 26);
}

QVariantMap ContentViewModel::palette() const
{
    // Also for the system's scheme: the desktop's palette need not match the scheme its portal
    // reports (a light palette under a dark scheme drew black text on the black detail).
    return paletteMap(forcedPalette(dark()));
}

void ContentViewModel::bindToAppState(AppState& state)
{
    QPointer<AppState> guarded(&state);
    auto applyLayout = [this, guarded] {
        if (guarded)
            setCompact(guarded->uiMode() == AppState::UIMode::compact);
    };
    auto applyTheme = [this, guarded] {
        if (!guarded)
            return;
        switch (guarded->theme()) {
        case AppState::Theme::light:
            setSchemePreference(SchemePreference::Light);
            break;
        case AppState::Theme::dark:
            setSchemePreference(SchemePreference::Dark);
            break;
        case AppState::Theme::system:
            setSchemePreference(SchemePreference::None);
            break;
        }
    };
    auto serveTabRequest = [this, guarded] {
        if (!guarded)
            return;
        handleRequestedTabIndex(guarded->requestedTabIndex(), [guarded] {
            if (guarded)
                guarded->setRequestedTabIndex(std::nullopt);
        });
    };
    connect(&state, &AppState::uiModeChanged, this, applyLayout);
    connect(&state, &AppState::themeChanged, this, applyTheme);
    connect(&state, &AppState::requestedTabIndexChanged, this, serveTabRequest);
    applyLayout();
    applyTheme();
    serveTabRequest();
}

void ContentViewModel::selectTab(int index)
{
    if (index < 0 || index >= kTabCount)
        return;
    setSelectedTab(Tab(index));
}

void ContentViewModel::handleRequestedTabIndex(std::optional<qint64> value, std::function<void()> clearRequest)
{
    // Compared as unsigned, so a negative index is out of range like 4 or more.
    if (!value || quint64(*value) >= quint64(kTabCount))
        return;
    setSelectedTab(Tab(*value));
    if (clearRequest)
        postToMain(this, std::move(clearRequest));
}

void ContentViewModel::setSelectedTab(Tab tab)
{
    if (m_selectedTab == tab)
        return;
    m_selectedTab = tab;
    emit selectedTabChanged();
}

void ContentViewModel::setCompact(bool compact)
{
    if (m_compact == compact)
        return;
    m_compact = compact;
    emit compactChanged();
}

void ContentViewModel::setSchemePreference(SchemePreference preference)
{
    if (m_preference == preference)
        return;
    m_preference = preference;
    // the message and Markdown views draw by the shared appearance: it follows the choice too
    if (qobject_cast<QGuiApplication*>(QCoreApplication::instance())) {
        std::optional<bool> chosen;
        if (preference != SchemePreference::None)
            chosen = preference == SchemePreference::Dark;
        Appearance::shared().setPreferredDark(chosen);
    }
    emit colorsChanged();
}

void ContentViewModel::setSystemDark(bool dark)
{
    if (m_systemDark == dark)
        return;
    m_systemDark = dark;
    emit colorsChanged();
}

} // namespace tegu
