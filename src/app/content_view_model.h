#pragma once
// The main window's state and rules: the selected tab, tab requests, the layout
// choice and the colours of the light, dark or system theme.

#include <QColor>
#include <QObject>
#include <QVariantList>
#include <QVariantMap>
#include <QtQml/qqmlregistration.h>
#include <functional>
#include <optional>

namespace tegu {

class AppState;

class ContentViewModel : public QObject {
    Q_OBJECT
    QML_ELEMENT
    QML_UNCREATABLE("Provided by the application")
    Q_PROPERTY(int selectedTab READ selectedTab NOTIFY selectedTabChanged)
    Q_PROPERTY(bool compact READ compact NOTIFY compactChanged)
    Q_PROPERTY(bool dark READ dark NOTIFY colorsChanged)
    Q_PROPERTY(QVariantList tabs READ tabs CONSTANT)
    Q_PROPERTY(QColor sidebarBackground READ sidebarBackground NOTIFY colorsChanged)
    Q_PROPERTY(QColor detailBackground READ detailBackground NOTIFY colorsChanged)
    Q_PROPERTY(QColor primaryColor READ primaryColor NOTIFY colorsChanged)
    Q_PROPERTY(QColor accentColor READ accentColor NOTIFY colorsChanged)
    Q_PROPERTY(QColor unselectedForeground READ unselectedForeground NOTIFY colorsChanged)
    Q_PROPERTY(QColor selectedButtonBackground READ selectedButtonBackground NOTIFY colorsChanged)
    Q_PROPERTY(QColor dividerColor READ dividerColor NOTIFY colorsChanged)
    Q_PROPERTY(QVariantMap palette READ palette NOTIFY colorsChanged)

public:
    enum class Tab { Chat = 0, Actions = 1, Statistics = 2, Settings = 3 };
    Q_ENUM(Tab)
    // The colour scheme forced on the window; None leaves it to the system.
    enum class SchemePreference { None, Light, Dark };
    Q_ENUM(SchemePreference)

    static constexpr int kTabCount = 4;

    explicit ContentViewModel(QObject* parent = nullptr);
    ~ContentViewModel() override;

    int selectedTab() const { return int(m_selectedTab); }
    bool compact() const { return m_compact; }
    SchemePreference schemePreference() const { return m_preference; }
    bool systemDark() const { return m_systemDark; }
    // The scheme colours are picked by: the forced one, else the system's.
    bool dark() const;

    QVariantList tabs() const;
    static QString tabTitle(Tab tab);
    static QString tabSymbol(Tab tab);

    QColor sidebarBackground() const;
    QColor detailBackground() const;
    QColor primaryColor() const;
    QColor accentColor() const;
    QColor unselectedForeground() const;
    QColor selectedButtonBackground() const;
    QColor dividerColor() const;
    // Palette roles for the window: those of the scheme the colours are picked by.
    QVariantMap palette() const;

    // Follows the state's layout, theme and tab requests from now on, starting with
    // their current values (a request already waiting is served at once).
    void bindToAppState(AppState& state);

    // A tab button was pressed: only the selected tab changes.
    Q_INVOKABLE void selectTab(int index);

    // A value published on the requested tab index. In range (0..3): that tab is
    // selected and clearRequest runs later on the main thread. Anything else is left.
    void handleRequestedTabIndex(std::optional<qint64> value, std::function<void()> clearRequest);

    void setCompact(bool compact);
    void setSchemePreference(SchemePreference preference);
    // The system's current appearance; followed from Appearance while a GUI runs.
    void setSystemDark(bool dark);

signals:
    void selectedTabChanged();
    void compactChanged();
    void colorsChanged();

private:
    void setSelectedTab(Tab tab);

    Tab m_selectedTab = Tab::Chat;
    bool m_compact = false;
    SchemePreference m_preference = SchemePreference::None;
    bool m_systemDark = false;
};

} // namespace tegu
