#pragma once
// A settings page declared as rows. Each row names its setting (how it is read, written and
// watched), its label, its control, its range or text rule, and its section; the page shows
// the rows to QML as a list model and writes what the controls change. Saving is decided
// here alone, by the row's control: a switch or a choice is saved at once, a slider, a
// stepper or typed text once its edits have settled (the state's save policy). Pages and
// their view models never save by themselves.

#include "state/app_state.h"
#include "state/enum_table.h"

#include <QAbstractListModel>
#include <QHash>
#include <QList>
#include <QMetaMethod>
#include <QSortFilterProxyModel>
#include <QString>
#include <QStringList>
#include <QVariant>
#include <QtQml/qqmlregistration.h>
#include <functional>
#include <limits>
#include <optional>

namespace tegu {

struct Tool;

// How a row reads, writes and watches its setting.
struct SettingBinding {
    std::function<QVariant()> read;
    std::function<void(const QVariant&)> write;
    // Signals of source after which the value is read again.
    QObject* source = nullptr;
    QList<QMetaMethod> changes;
};

// A setting of the state's settings table, by its property name.
SettingBinding stateSetting(AppState& state, const char* name);
// A field of the tool with this id: get reads it from the tool, put sets it on the change
// that updateTool applies. While no tool has the id, the value is invalid and writes do nothing.
SettingBinding toolSetting(AppState& state, const QString& toolId, std::function<QVariant(const Tool&)> get,
                           std::function<void(AppState::ToolSettingsChange&, const QVariant&)> put);

struct SettingChoice {
    QString label;
    QVariant value;
};

// The cases of an enumeration in declaration order, labelled by labels in that order, or by
// their raw texts when no labels are given.
template <HasRawValues E>
QList<SettingChoice> enumChoices(const QStringList& labels = {})
{
    QList<SettingChoice> out;
    const QList<E> cases = casesOf<E>();
    for (qsizetype i = 0; i < cases.size(); ++i)
        out.append({labels.isEmpty() ? rawValueOf(cases[i]) : labels.value(i), QVariant::fromValue(cases[i])});
    return out;
}

// What typed text becomes.
struct TextRule {
    enum class Applies {
        eachChange, // every keystroke or paste; the field keeps its own text
        onCommit,   // Return or leaving the field; the field then shows the stored value
    };
    Applies applies = Applies::eachChange;
    // What the field keeps of the typed text; all of it when absent.
    std::function<QString(const QString&)> keep;
    // The value the kept text stands for; none stores nothing and leaves the text as it is.
    std::function<std::optional<QVariant>(const QString&)> read;

    // Only numeric characters stay ("12a3" becomes "123"); the ASCII decimal integer they
    // read as is stored when it lies in [minimum, maximum].
    static TextRule digits(qint64 minimum, qint64 maximum);
    // "+" or "-" and decimal digits, nothing else; a number below minimum stores minimum.
    static TextRule signedInteger(qint64 minimum);
    // A whole number taken when committed, pulled into [minimum, maximum].
    static TextRule committedInteger(qint64 minimum, qint64 maximum = std::numeric_limits<qint64>::max());
    // The text as typed.
    static TextRule plain();
};

struct SettingRow {
    enum class Control { toggle, choice, slider, stepper, field };

    QString section;
    QString key; // unique on its page
    QString label;
    Control control = Control::toggle;
    SettingBinding binding;
    // Slider and stepper: where the control moves, and by how much.
    double minimum = 0;
    double maximum = 0;
    double step = 1;
    // Choice: the options, asked again whenever the page refreshes.
    std::function<QList<SettingChoice>()> choices;
    // Field, and the number field beside a stepper.
    std::optional<TextRule> text;
    QString placeholder;
    // Digits after the point in the value's text (beside a slider); -1 writes it as it is.
    int decimals = -1;
    // The row is shown, and enabled, while these hold; always when absent.
    std::function<bool()> shownWhen;
    std::function<bool()> enabledWhen;

    static SettingRow toggle(QString section, QString key, QString label, SettingBinding binding);
    static SettingRow choice(QString section, QString key, QString label, SettingBinding binding,
                             QList<SettingChoice> choices);
    static SettingRow slider(QString section, QString key, QString label, SettingBinding binding, double minimum,
                             double maximum, double step, int decimals);
    // An integer stepper; rule, when given, is the number field beside it.
    static SettingRow stepper(QString section, QString key, QString label, SettingBinding binding, qint64 minimum,
                              qint64 maximum, std::optional<TextRule> rule = std::nullopt);
    static SettingRow field(QString section, QString key, QString label, SettingBinding binding, TextRule rule,
                            QString placeholder = {});
};

class SettingsPage : public QAbstractListModel {
    Q_OBJECT
    QML_ELEMENT
    QML_UNCREATABLE("declared by its page's view model")
    Q_PROPERTY(QStringList sections READ sections CONSTANT)

public:
    enum Role {
        SectionRole = Qt::UserRole + 1,
        KeyRole,
        LabelRole,
        ControlRole, // "toggle", "choice", "slider", "stepper", "field"
        ValueRole,
        TextRole,    // the field's text, or the value's text beside a slider
        MinimumRole,
        MaximumRole,
        StepRole,
        ChoicesRole, // the options' labels
        ChoiceIndexRole, // -1 when the value is none of them
        PlaceholderRole,
        HasFieldRole, // a field, or a stepper with a number field beside it
        ShownRole,
        ActiveRole,   // enabled
        PageRowRole,  // the row's place on the page, which the page's operations take
    };

    SettingsPage(AppState& state, QList<SettingRow> rows, QObject* parent = nullptr);

    int rowCount(const QModelIndex& parent = {}) const override;
    QVariant data(const QModelIndex& index, int role) const override;
    QHash<int, QByteArray> roleNames() const override;

    // The sections of the rows, in the order they first appear.
    QStringList sections() const;
    // The rows of one section as a list model of its own, kept by the page: a view of a
    // section makes only that section's rows.
    Q_INVOKABLE QAbstractItemModel* sectionRows(const QString& section);
    Q_INVOKABLE int rowOf(const QString& key) const;
    const SettingRow& row(int at) const { return m_rows.at(at); }
    QVariant value(const QString& key) const;
    QString text(const QString& key) const;

    // A switch flipped, a slider moved, a stepper stepped: the value is brought into the
    // row's range and step, then written.
    Q_INVOKABLE void setValue(int row, const QVariant& value);
    Q_INVOKABLE void choose(int row, int index);
    // The field's text changed; a rule applied on each change writes what it reads.
    Q_INVOKABLE void editText(int row, const QString& text);
    // Return pressed or the field left: a rule applied on commit writes what it reads.
    Q_INVOKABLE void commitText(int row);
    // Each time the page is shown: the fields' texts are those of the stored values.
    Q_INVOKABLE void reload();
    // Also refresh the rows (what they show, whether they are shown) after this signal.
    void watch(QObject* source, const QMetaMethod& signal);

    void setValue(const QString& key, const QVariant& v) { setValue(rowOf(key), v); }
    void choose(const QString& key, int index) { choose(rowOf(key), index); }
    void editText(const QString& key, const QString& t) { editText(rowOf(key), t); }
    void commitText(const QString& key) { commitText(rowOf(key)); }

private slots:
    void refresh();

private:
    bool valid(int row) const { return row >= 0 && row < m_rows.size(); }
    // Writes through the row's binding and asks for the save its control calls for.
    void write(int row, const QVariant& value);
    QString valueText(const SettingRow& row, const QVariant& value) const;
    int choiceIndex(const SettingRow& row) const;

    AppState& m_state;
    QList<SettingRow> m_rows;
    // Fields that keep their own text: that text, by row; rows committed later: what is typed so far.
    QHash<int, QString> m_texts;
    QHash<QString, QSortFilterProxyModel*> m_sectionRows;
};

} // namespace tegu
