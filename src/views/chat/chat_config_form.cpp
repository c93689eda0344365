/*
 * Holds working copies of a session's settings and converts them to and from labels, editable text
 * and slider positions. load fills them all at once; after that, typed text through commitText and
 * slider moves through slide both end in the setters, which signal only a real change. The one
 * changed signal serves all the properties, canSave included. Ranges are not checked here.
 */
#include "views/chat/chat_config_form.h"

#include "platform/text.h"
#include "state/chat_session.h"

#include <QLocale>
#include <cmath>

namespace tegu {

namespace {
// An empty text counts as having outer blanks. This makes both parsers refuse it and keeps front
// and back from being called on an empty string.
bool hasOuterBlanks(const QString& text)
{
    return text.isEmpty() || text.front().isSpace() || text.back().isSpace();
}
} // namespace

ChatConfigForm::ChatConfigForm(QObject* parent) : QObject(parent) {}

void ChatConfigForm::load(const ChatSession& s)
{
    // The members are assigned directly, not through the setters, so one signal covers the whole
    // load; it goes out even if no value differs.
    m_title = s.title;
    m_systemPrompt = s.systemPrompt;
    m_contextCount = s.contextCount;
    m_threshold = s.memorySimilarityThreshold;
    m_maxMemoryCount = s.maxMemoryCount;
    m_temperature = s.temperature;
    emit changed();
}

// Generates the setters with one common rule: an equal value returns without a signal, which keeps
// a two-way binding from going round in circles.
#define TEGU_FORM_SETTER(Name, member, Arg)                                                                            \
    void ChatConfigForm::set##Name(Arg v)                                                                              \
    {                                                                                                                  \
        if (member == v)                                                                                               \
            return;                                                                                                    \
        member = v;                                                                                                    \
        emit changed();                                                                                                \
    }
TEGU_FORM_SETTER(Title, m_title, const QString&)
TEGU_FORM_SETTER(SystemPrompt, m_systemPrompt, const QString&)
TEGU_FORM_SETTER(ContextCount, m_contextCount, qint64)
TEGU_FORM_SETTER(Temperature, m_temperature, double)
TEGU_FORM_SETTER(MemorySimilarityThreshold, m_threshold, double)
TEGU_FORM_SETTER(MaxMemoryCount, m_maxMemoryCount, qint64)
#undef TEGU_FORM_SETTER

bool ChatConfigForm::canSave() const { return !text::trimWhitespaceAndNewlines(m_title).isEmpty(); }

std::optional<qint64> ChatConfigForm::parseInteger(const QString& text)
{
    // Tested first because QLocale itself ignores outer white space and would read " 3" as 3.
    if (hasOuterBlanks(text))
        return std::nullopt;
    bool ok = false;
    // The default locale decides what counts as a number: in an English one "1,000" gives 1000,
    // while "2.5" is no integer and gives nothing.
    const qint64 v = QLocale().toLongLong(text, &ok);
    return ok ? std::optional<qint64>(v) : std::nullopt;
}

std::optional<double> ChatConfigForm::parseDecimal(const QString& text)
{
    if (hasOuterBlanks(text))
        return std::nullopt;
    bool ok = false;
    const double v = QLocale().toDouble(text, &ok);
    // An infinity or NaN that parses is turned away too, so commitText never stores one.
    return ok && std::isfinite(v) ? std::optional<double>(v) : std::nullopt;
}

QString ChatConfigForm::currentText(Field field) const
{
    switch (field) {
    case Field::ContextCount:
        return QStringLiteral("当前：%1").arg(m_contextCount);
    case Field::MaxMemoryCount:
        return QStringLiteral("当前：%1").arg(m_maxMemoryCount);
    case Field::Temperature:
        // QString::number writes a point in every locale. The rounding is for display only: 0.66
        // shows as "0.7" and is kept as 0.66.
        return QStringLiteral("当前：") + QString::number(m_temperature, 'f', 1);
    case Field::MemorySimilarityThreshold:
        return QStringLiteral("当前：") + QString::number(m_threshold, 'f', 1);
    }
    return {};
}

QString ChatConfigForm::fieldText(Field field) const
{
    switch (field) {
    case Field::ContextCount:
        // May contain group separators, such as "1,000" in an English locale; parseInteger reads
        // them back under the same locale.
        return QLocale().toString(m_contextCount);
    case Field::MaxMemoryCount:
        return QLocale().toString(m_maxMemoryCount);
    case Field::Temperature:
        return text::formatPlainNumber(m_temperature);
    case Field::MemorySimilarityThreshold:
        return text::formatPlainNumber(m_threshold);
    }
    return {};
}

bool ChatConfigForm::commitText(Field field, const QString& text)
{
    switch (field) {
    case Field::ContextCount:
    case Field::MaxMemoryCount: {
        const auto v = parseInteger(text);
        if (!v)
            return false;
        field == Field::ContextCount ? setContextCount(*v) : setMaxMemoryCount(*v);
        // True means that the text was a number, even if it equals the present value and no signal
        // went out.
        return true;
    }
    case Field::Temperature:
    case Field::MemorySimilarityThreshold: {
        const auto v = parseDecimal(text);
        if (!v)
            return false;
        field == Field::Temperature ? setTemperature(*v) : setMemorySimilarityThreshold(*v);
        return true;
    }
    }
    return false;
}

double ChatConfigForm::sliderValue(Field field) const
{
    switch (field) {
    case Field::ContextCount:
        return double(m_contextCount);
    case Field::MaxMemoryCount:
        return double(m_maxMemoryCount);
    case Field::Temperature:
        return m_temperature;
    case Field::MemorySimilarityThreshold:
        return m_threshold;
    }
    return 0;
}

void ChatConfigForm::slide(Field field, double value)
{
    // Must come before the switch: converting NaN or an infinity to qint64 is undefined in C++.
    if (!std::isfinite(value))
        return;
    switch (field) {
    case Field::ContextCount:
        // 4.9 becomes 4 and -0.5 becomes 0. A drag from 4.1 to 4.9 therefore stays at 4, and the
        // setter signals nothing further.
        return setContextCount(qint64(std::trunc(value)));
    case Field::MaxMemoryCount:
        return setMaxMemoryCount(qint64(std::trunc(value)));
    case Field::Temperature:
        return setTemperature(value);
    case Field::MemorySimilarityThreshold:
        return setMemorySimilarityThreshold(value);
    }
}

} // namespace tegu
