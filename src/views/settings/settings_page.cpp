/*
 * Turns declared setting rows into a list model and carries edits back to the stored settings.
 * Reads go through a row's binding each time, so the page holds no copy of a value; what it does
 * hold is the text typed into fields, which takes precedence over the stored value. An edit is
 * checked or brought into range by setValue, choose, editText or commitText, then goes through
 * write, which picks when to save. Change signals of the bindings lead to refresh, which reports
 * every row, so conditions and options that depend on other settings are asked again.
 */
#include "views/settings/settings_page.h"

#include "state/save_policy.h"
#include "state/tool_records.h"

#include <QMetaProperty>
#include <QRegularExpression>
#include <algorithm>
#include <cmath>

namespace tegu {

// --- bindings ---------------------------------------------------------------------------------

SettingBinding stateSetting(AppState& state, const char* name)
{
    // The closures hold the state by reference, so it must outlive the binding. A property without
    // a notify signal yields an invalid method here, which watch passes over.
    const QMetaObject* mo = state.metaObject();
    const int at = mo->indexOfProperty(name);
    Q_ASSERT_X(at >= 0, "stateSetting", name);
    const QMetaProperty property = mo->property(at);
    return SettingBinding{
        [&state, property] { return property.read(&state); },
        [&state, property](const QVariant& v) { property.write(&state, v); },
        &state,
        {property.notifySignal()},
    };
}

SettingBinding toolSetting(AppState& state, const QString& toolId, std::function<QVariant(const Tool&)> get,
                           std::function<void(AppState::ToolSettingsChange&, const QVariant&)> put)
{
    return SettingBinding{
        [&state, toolId, get = std::move(get)]() -> QVariant {
            // Looked up by id on each read instead of held, so the binding keeps working when the
            // tools are replaced or reordered.
            for (const Tool& tool : state.tools())
                if (tool.id == toolId)
                    return get(tool);
            return {};
        },
        [&state, toolId, put = std::move(put)](const QVariant& v) {
            AppState::ToolSettingsChange change;
            put(change, v);
            state.updateTool(toolId, change);
        },
        &state,
        {QMetaMethod::fromSignal(&AppState::toolsChanged)},
    };
}

// --- text rules -------------------------------------------------------------------------------

namespace {
// Decimal digits 0 to 9 only, optionally after one sign: what a plain integer reading takes.
std::optional<qint64> readInteger(const QString& text, bool signAllowed)
{
    static const QRegularExpression digitsOnly(QStringLiteral("^[0-9]+$"));
    static const QRegularExpression signedDigits(QStringLiteral("^[+-]?[0-9]+$"));
    // The pattern is tested first because toLongLong by itself also accepts surrounding spaces and
    // a sign. Empty text and a lone sign fail here, as at least one digit is required.
    if (!(signAllowed ? signedDigits : digitsOnly).match(text).hasMatch())
        return std::nullopt;
    bool ok = false;
    const qint64 number = text.toLongLong(&ok); // fails beyond the 64-bit range
    return ok ? std::optional(number) : std::nullopt;
}
} // namespace

TextRule TextRule::digits(qint64 minimum, qint64 maximum)
{
    TextRule rule;
    // Works on whole code points, so a character outside the basic plane is not split. isNumber
    // takes more than 0 to 9: "1²" stays in the field as typed, but reads as no integer and stores
    // nothing.
    rule.keep = [](const QString& text) {
        QList<char32_t> kept;
        for (const char32_t c : text.toUcs4())
            if (QChar::isNumber(c))
                kept.append(c);
        return QString::fromUcs4(kept.constData(), kept.size());
    };
    // A number out of range is refused, not clamped. With 1 to 10, typing "15" stores 1 at the
    // first key and nothing at the second, so the field shows 15 while 1 stays stored.
    rule.read = [minimum, maximum](const QString& text) -> std::optional<QVariant> {
        const std::optional<qint64> number = readInteger(text, false);
        if (!number || *number < minimum || *number > maximum)
            return std::nullopt;
        return QVariant(*number);
    };
    return rule;
}

TextRule TextRule::signedInteger(qint64 minimum)
{
    TextRule rule;
    // With a minimum of 0, "-5" stores 0 while the field goes on showing "-5"; a lone "-" on the
    // way to a number stores nothing.
    rule.read = [minimum](const QString& text) -> std::optional<QVariant> {
        const std::optional<qint64> number = readInteger(text, true);
        if (!number)
            return std::nullopt;
        return QVariant(std::max(*number, minimum));
    };
    return rule;
}

TextRule TextRule::committedInteger(qint64 minimum, qint64 maximum)
{
    TextRule rule;
    rule.applies = Applies::onCommit;
    // Clamps where digits refuses: with 1 to 10, " 12 " stores 10. The minimum must not exceed the
    // maximum, as std::clamp requires.
    rule.read = [minimum, maximum](const QString& text) -> std::optional<QVariant> {
        const std::optional<qint64> number = readInteger(text.trimmed(), true);
        if (!number)
            return std::nullopt;
        return QVariant(std::clamp(*number, minimum, maximum));
    };
    return rule;
}

TextRule TextRule::plain()
{
    TextRule rule;
    // Reads every text as a value, so an emptied field stores an empty string.
    rule.read = [](const QString& text) -> std::optional<QVariant> { return QVariant(text); };
    return rule;
}

// --- rows -------------------------------------------------------------------------------------

SettingRow SettingRow::toggle(QString section, QString key, QString label, SettingBinding binding)
{
    // The other kinds of row start from this one and replace the control, so a default set here
    // reaches them all.
    SettingRow row;
    row.section = std::move(section);
    row.key = std::move(key);
    row.label = std::move(label);
    row.control = Control::toggle;
    row.binding = std::move(binding);
    return row;
}

SettingRow SettingRow::choice(QString section, QString key, QString label, SettingBinding binding,
                              QList<SettingChoice> choices)
{
    SettingRow row = toggle(std::move(section), std::move(key), std::move(label), std::move(binding));
    row.control = Control::choice;
    // A fixed list is wrapped in a function because the page asks for the options each time it
    // needs them.
    row.choices = [choices = std::move(choices)] { return choices; };
    return row;
}

SettingRow SettingRow::slider(QString section, QString key, QString label, SettingBinding binding, double minimum,
                              double maximum, double step, int decimals)
{
    // No text rule is set, so editText ignores the row; its text comes from the value and decimals
    // alone, 0.5 with two decimals giving "0.50".
    SettingRow row = toggle(std::move(section), std::move(key), std::move(label), std::move(binding));
    row.control = Control::slider;
    row.minimum = minimum;
    row.maximum = maximum;
    row.step = step;
    row.decimals = decimals;
    return row;
}

SettingRow SettingRow::stepper(QString section, QString key, QString label, SettingBinding binding, qint64 minimum,
                               qint64 maximum, std::optional<TextRule> rule)
{
    SettingRow row = toggle(std::move(section), std::move(key), std::move(label), std::move(binding));
    row.control = Control::stepper;
    row.minimum = double(minimum);
    row.maximum = double(maximum);
    row.step = 1;
    // Without a rule the row reports no field, and editText and commitText leave it alone.
    row.text = std::move(rule);
    return row;
}

SettingRow SettingRow::field(QString section, QString key, QString label, SettingBinding binding, TextRule rule,
                             QString placeholder)
{
    SettingRow row = toggle(std::move(section), std::move(key), std::move(label), std::move(binding));
    row.control = Control::field;
    row.text = std::move(rule);
    row.placeholder = std::move(placeholder);
    return row;
}

// --- the page ---------------------------------------------------------------------------------

SettingsPage::SettingsPage(AppState& state, QList<SettingRow> rows, QObject* parent)
    : QAbstractListModel(parent), m_state(state), m_rows(std::move(rows))
{
    // Rows often share a signal; watch connects it once, so one change brings one refresh however
    // many rows name it.
    for (const SettingRow& row : m_rows)
        for (const QMetaMethod& signal : row.binding.changes)
            watch(row.binding.source, signal);
    reload();
}

void SettingsPage::watch(QObject* source, const QMetaMethod& signal)
{
    // The slot is found by its signature because connecting a QMetaMethod needs another one, and a
    // unique connection needs a real slot, not a lambda. Renaming refresh without this string
    // would break the connection only at run time.
    static const QMetaMethod refreshSlot
        = staticMetaObject.method(staticMetaObject.indexOfSlot("refresh()"));
    if (source && signal.isValid())
        connect(source, signal, this, refreshSlot, Qt::UniqueConnection);
}

QAbstractItemModel* SettingsPage::sectionRows(const QString& section)
{
    // A reference into the hash, so the new proxy is stored by the assignment below. The page is
    // its parent and deletes it.
    QSortFilterProxyModel*& rows = m_sectionRows[section];
    if (!rows) {
        rows = new QSortFilterProxyModel(this);
        rows->setFilterRole(SectionRole);
        // Escaped and anchored to match the whole name literally: "Audio" does not take in "Audio
        // output". Rows of the proxy are numbered within the section, which is why PageRowRole
        // carries the number that setValue and the others expect.
        rows->setFilterRegularExpression(QRegularExpression::anchoredPattern(QRegularExpression::escape(section)));
        // a row never changes its section
        rows->setDynamicSortFilter(false);
        rows->setSourceModel(this);
    }
    return rows;
}

int SettingsPage::rowCount(const QModelIndex& parent) const { return parent.isValid() ? 0 : int(m_rows.size()); }

QHash<int, QByteArray> SettingsPage::roleNames() const
{
    return {
        {SectionRole, "section"},
        {KeyRole, "key"},
        {LabelRole, "label"},
        {ControlRole, "control"},
        {ValueRole, "value"},
        {TextRole, "text"},
        {MinimumRole, "minimum"},
        {MaximumRole, "maximum"},
        {StepRole, "step"},
        {ChoicesRole, "choices"},
        {ChoiceIndexRole, "choiceIndex"},
        {PlaceholderRole, "placeholder"},
        {HasFieldRole, "hasField"},
        {ShownRole, "shown"},
        {ActiveRole, "active"},
        {PageRowRole, "pageRow"},
    };
}

namespace {
QString controlName(SettingRow::Control control)
{
    switch (control) {
    case SettingRow::Control::toggle:
        return QStringLiteral("toggle");
    case SettingRow::Control::choice:
        return QStringLiteral("choice");
    case SettingRow::Control::slider:
        return QStringLiteral("slider");
    case SettingRow::Control::stepper:
        return QStringLiteral("stepper");
    case SettingRow::Control::field:
        return QStringLiteral("field");
    }
    return {};
}
} // namespace

QVariant SettingsPage::data(const QModelIndex& index, int role) const
{
    if (!index.isValid() || !valid(index.row()))
        return {};
    const int at = index.row();
    const SettingRow& row = m_rows[at];
    switch (role) {
    case SectionRole:
        return row.section;
    case KeyRole:
        return row.key;
    case LabelRole:
        return row.label;
    case ControlRole:
        return controlName(row.control);
    case ValueRole:
        return row.binding.read();
    case TextRole:
        // Goes by key to prefer typed text over the stored value, which relies on keys being
        // unique on the page.
        return text(row.key);
    case MinimumRole:
        return row.minimum;
    case MaximumRole:
        return row.maximum;
    case StepRole:
        return row.step;
    case ChoicesRole: {
        QStringList labels;
        if (row.choices)
            for (const SettingChoice& c : row.choices())
                labels.append(c.label);
        return labels;
    }
    case ChoiceIndexRole:
        return choiceIndex(row);
    case PlaceholderRole:
        return row.placeholder;
    case HasFieldRole:
        return row.text.has_value();
    case ShownRole:
        // A row without a condition counts as shown, and likewise as enabled below.
        return !row.shownWhen || row.shownWhen();
    case ActiveRole:
        return !row.enabledWhen || row.enabledWhen();
    case PageRowRole:
        return at;
    default:
        return {};
    }
}

QStringList SettingsPage::sections() const
{
    QStringList out;
    for (const SettingRow& row : m_rows)
        if (!out.contains(row.section))
            out.append(row.section);
    return out;
}

// The first match wins. The -1 for an unknown key is turned away by valid(), so the operations
// that take a key do nothing then.
int SettingsPage::rowOf(const QString& key) const
{
    for (int i = 0; i < m_rows.size(); ++i)
        if (m_rows[i].key == key)
            return i;
    return -1;
}

QVariant SettingsPage::value(const QString& key) const
{
    const int at = rowOf(key);
    return valid(at) ? m_rows[at].binding.read() : QVariant();
}

QString SettingsPage::text(const QString& key) const
{
    const int at = rowOf(key);
    if (!valid(at))
        return {};
    // Typed text hides the stored value, even one changed elsewhere, until a commit or reload
    // removes or replaces it.
    if (const auto typed = m_texts.constFind(at); typed != m_texts.cend())
        return *typed;
    return valueText(m_rows[at], m_rows[at].binding.read());
}

QString SettingsPage::valueText(const SettingRow& row, const QVariant& value) const
{
    // An invalid value, as from a tool that is gone, shows as empty text and not as a formatted 0.
    if (!value.isValid())
        return {};
    if (row.decimals >= 0)
        return QString::number(value.toDouble(), 'f', row.decimals);
    return value.toString();
}

int SettingsPage::choiceIndex(const SettingRow& row) const
{
    if (!row.choices)
        return -1;
    const QVariant current = row.binding.read();
    const QList<SettingChoice> options = row.choices();
    for (int i = 0; i < options.size(); ++i)
        if (options[i].value == current)
            return i;
    return -1;
}

// Accepts loosely typed values from QML. What does not convert to a finite number is dropped for a
// slider or stepper, since NaN would pass through std::clamp unchanged.
void SettingsPage::setValue(int at, const QVariant& value)
{
    if (!valid(at))
        return;
    const SettingRow& row = m_rows[at];
    switch (row.control) {
    case SettingRow::Control::toggle:
        write(at, QVariant(value.toBool()));
        return;
    case SettingRow::Control::slider: {
        bool ok = false;
        double v = value.toDouble(&ok);
        if (!ok || !std::isfinite(v))
            return;
        // Onto the slider's steps, counted from its minimum, then into its range.
        if (row.step > 0)
            v = row.minimum + std::round((v - row.minimum) / row.step) * row.step;
        write(at, QVariant(std::clamp(v, row.minimum, row.maximum)));
        return;
    }
    case SettingRow::Control::stepper: {
        bool ok = false;
        const double v = value.toDouble(&ok);
        if (!ok || !std::isfinite(v))
            return;
        // Clamped before rounding, so llround never gets a number beyond the row's range. With 1
        // to 10, 3.5 becomes 4 and 10.7 becomes 10.
        write(at, QVariant(qint64(std::llround(std::clamp(v, row.minimum, row.maximum)))));
        return;
    }
    // These are written through choose, editText and commitText instead.
    case SettingRow::Control::choice:
    case SettingRow::Control::field:
        return;
    }
}

void SettingsPage::choose(int at, int index)
{
    if (!valid(at) || !m_rows[at].choices)
        return;
    // The options are asked for anew, so the index is checked against the list as it is now.
    const QList<SettingChoice> options = m_rows[at].choices();
    if (index < 0 || index >= options.size())
        return;
    write(at, options[index].value);
}

void SettingsPage::editText(int at, const QString& typed)
{
    if (!valid(at) || !m_rows[at].text)
        return;
    const TextRule& rule = *m_rows[at].text;
    const QString kept = rule.keep ? rule.keep(typed) : typed;
    // Kept before anything is written, because the write can refresh the page, which then reads
    // this text back. So "007" stores 7 and the field still says "007".
    m_texts.insert(at, kept);
    // The field shows what it kept, also when nothing of it is stored.
    emit dataChanged(index(at), index(at), {TextRole});
    if (rule.applies != TextRule::Applies::eachChange)
        return;
    if (const std::optional<QVariant> v = rule.read(kept))
        write(at, *v);
}

void SettingsPage::commitText(int at)
{
    if (!valid(at) || !m_rows[at].text || m_rows[at].text->applies != TextRule::Applies::onCommit)
        return;
    // No entry means nothing was typed since the last commit or reload, so merely leaving the
    // field writes nothing.
    const auto typed = m_texts.constFind(at);
    if (typed == m_texts.cend())
        return;
    const std::optional<QVariant> v = m_rows[at].text->read(*typed);
    // Committed, the field shows the stored value again, whether or not the text read as one.
    m_texts.remove(at);
    if (v)
        write(at, *v);
    // Needed also when nothing was written, as no change signal would then tell the field to drop
    // the rejected text.
    emit dataChanged(index(at), index(at), {TextRole});
}

void SettingsPage::reload()
{
    m_texts.clear();
    // Fields applied on each change get their text from the stored value here and own it from then
    // on. Those applied on commit get no entry, so they follow the stored value until someone
    // types, and text left uncommitted is discarded.
    for (int i = 0; i < m_rows.size(); ++i) {
        const SettingRow& row = m_rows[i];
        if (row.text && row.text->applies == TextRule::Applies::eachChange)
            m_texts.insert(i, valueText(row, row.binding.read()));
    }
    refresh();
}

// Callers have checked the row number. The lambda captures locals by reference, so it is valid
// only during the call to apply.
void SettingsPage::write(int at, const QVariant& value)
{
    const SettingRow& row = m_rows[at];
    const bool committed = row.control == SettingRow::Control::toggle || row.control == SettingRow::Control::choice;
    m_state.savePolicy().apply(committed ? SavePolicy::Timing::now : SavePolicy::Timing::settled,
                               [&] { row.binding.write(value); });
}

void SettingsPage::refresh()
{
    // No roles are named, which tells views that any of them may have changed. An empty page has
    // no first or last index to report.
    if (!m_rows.isEmpty())
        emit dataChanged(index(0), index(int(m_rows.size()) - 1));
}

} // namespace tegu
