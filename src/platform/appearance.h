#pragma once
// Whether the views draw dark: the theme the user chose in the app when they chose one, else
// the desktop's, which is the desktop portal's "color-scheme" setting over D-Bus while the
// portal answers with a preference, else the lightness of the application palette.
// Views, the state and the Markdown views all ask this one object.

#include <QDBusConnection>
#include <QDBusVariant>
#include <QObject>
#include <QtQml/qqmlregistration.h>
#include <optional>

class QDBusMessage;
class QJSEngine;
class QQmlEngine;

namespace tegu {

class Appearance : public QObject {
    Q_OBJECT
    QML_ELEMENT
    QML_SINGLETON
    Q_PROPERTY(bool dark READ isDark NOTIFY darkChanged)

public:
    // The portal's values of org.freedesktop.appearance color-scheme.
    enum class ColorScheme : uint { NoPreference = 0, PreferDark = 1, PreferLight = 2 };

    // The process's one appearance, on the session bus when there is one. First used once
    // the application object exists.
    static Appearance& shared();
    static Appearance* create(QQmlEngine*, QJSEngine*);

    // Asks the portal on `bus` (a bus that is not connected leaves the palette alone).
    explicit Appearance(const QDBusConnection& bus, QObject* parent = nullptr);
    ~Appearance() override;

    // What the views draw: the app's chosen theme, else the desktop's.
    bool isDark() const;
    // The desktop's own answer, whatever the app chose.
    bool isDesktopDark() const { return m_dark; }
    // The theme the user chose in the app; none follows the desktop.
    void setPreferredDark(std::optional<bool> dark);
    // The portal's answer, none while it has not given one.
    std::optional<ColorScheme> portalScheme() const { return m_scheme; }

signals:
    void darkChanged();

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

private slots:
    void onSettingChanged(const QString& settingsNamespace, const QString& key, const QDBusVariant& value);

private:
    void read(const QString& method);
    void onReadReply(const QString& method, const QDBusMessage& reply);
    void setScheme(std::optional<ColorScheme> scheme);
    void update();

    QDBusConnection m_bus;
    std::optional<ColorScheme> m_scheme;
    bool m_paletteDark = false;
    bool m_dark = false;
    std::optional<bool> m_preferred;
};

} // namespace tegu
