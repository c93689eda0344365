/*
 * Turns the JSON reply that started a task into the address its status is asked at, and finds or
 * prints values in such replies. fillStatusApiPlaceholders takes each ${path} of a template, looks
 * it up with valueAtPath, makes text of it with placeholderText and inserts it percent-encoded.
 * keepsOrigin can then compare the filled address with its template. Nothing is kept between
 * calls, and a value that cannot be found or written comes back as an empty optional or an error.
 */
#include "model_client/async_task.h"

#include "model_client/http_address.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QLocale>
#include <QRegularExpression>
#include <cmath>

namespace tegu::async_task {

namespace {

std::optional<qsizetype> arrayStep(const QString& step, qsizetype size)
{
    // toLongLong alone would also accept surrounding spaces. A sign is let through, so "+1" means
    // 1, while "-1" matches here and fails the range check below.
    static const QRegularExpression re(QStringLiteral("^[+-]?[0-9]+$"));
    if (!re.match(step).hasMatch())
        return std::nullopt;
    bool ok = false;
    const qlonglong n = step.toLongLong(&ok);
    // ok is false when the digits overflow 64 bits, so a huge index counts as absent rather than
    // wrapping round.
    if (!ok || n < 0 || n >= size)
        return std::nullopt;
    return qsizetype(n);
}

} // namespace

// For example "data.tasks.0.id" goes through two objects, the array's first element and its
// member. An empty path gives the root, and "a..b" equals "a.b", so a key that is empty or
// contains a dot cannot be reached. A JSON null at the end of the path is a found value, unlike an
// empty optional.
std::optional<QJsonValue> valueAtPath(const QJsonValue& root, const QString& path)
{
    QJsonValue current = root;
    const QStringList steps = path.split(QLatin1Char('.'), Qt::SkipEmptyParts);
    for (const QString& step : steps) {
        if (current.isObject()) {
            const QJsonObject obj = current.toObject();
            auto it = obj.constFind(step);
            if (it == obj.constEnd())
                return std::nullopt;
            current = it.value();
        } else if (current.isArray()) {
            const QJsonArray arr = current.toArray();
            auto index = arrayStep(step, arr.size());
            if (!index)
                return std::nullopt;
            current = arr.at(*index);
        } else {
            return std::nullopt;
        }
    }
    return current;
}

// Searches depth first: an object's own member wins over nested ones, which follow in key order.
// Only strings count, so looking for "id" in {"id":7,"data":{"id":"x"}} passes over the 7 and
// gives "x". An empty string ends the search too.
std::optional<QString> findStringValue(const QString& key, const QJsonValue& value)
{
    if (value.isObject()) {
        const QJsonObject obj = value.toObject();
        const QJsonValue direct = obj.value(key);
        if (direct.isString())
            return direct.toString();
        for (auto it = obj.constBegin(); it != obj.constEnd(); ++it)
            if (auto found = findStringValue(key, it.value()))
                return found;
        return std::nullopt;
    }
    if (value.isArray()) {
        const QJsonArray arr = value.toArray();
        for (const QJsonValue& v : arr)
            if (auto found = findStringValue(key, v))
                return found;
    }
    return std::nullopt;
}

std::optional<QString> placeholderText(const QJsonValue& value)
{
    switch (value.type()) {
    case QJsonValue::String:
        return value.toString();
    case QJsonValue::Bool:
        return value.toBool() ? QStringLiteral("1") : QStringLiteral("0");
    case QJsonValue::Double: {
        const double d = value.toDouble();
        if (!std::isfinite(d))
            return std::nullopt;
        // Whole numbers are written without exponent or fraction, so 1e3 gives "1000". The bound
        // lies just under the qint64 maximum and keeps the cast defined; toInteger returns an
        // integer the parser stored exactly, even where a double would round it.
        if (std::floor(d) == d && std::fabs(d) < 9.2e18)
            return QString::number(value.toInteger(qint64(d)));
        return QString::number(d, 'g', QLocale::FloatingPointShortest);
    }
    case QJsonValue::Object:
        return QString::fromUtf8(QJsonDocument(value.toObject()).toJson(QJsonDocument::Compact));
    case QJsonValue::Array:
        return QString::fromUtf8(QJsonDocument(value.toArray()).toJson(QJsonDocument::Compact));
    // Null and undefined have no text, which the caller reports as a missing placeholder.
    default:
        return std::nullopt;
    }
}

Result<QString, AIServiceError> fillStatusApiPlaceholders(const QString& templ, const QJsonValue& reply)
{
    // The path needs at least one character, so "${}" is no placeholder and stays in the result.
    static const QRegularExpression placeholder(QStringLiteral("\\$\\{([^}]+)\\}"));
    QList<QRegularExpressionMatch> matches;
    auto it = placeholder.globalMatch(templ);
    while (it.hasNext())
        matches.append(it.next());
    QString filled = templ;
    // Last to first, so the positions of earlier matches stay those of the template.
    for (qsizetype i = matches.size() - 1; i >= 0; --i) {
        const auto& m = matches.at(i);
        const QString path = m.captured(1);
        const auto value = valueAtPath(reply, path);
        const auto text = value ? placeholderText(*value) : std::nullopt;
        // One unusable value fails the whole template. As the loop runs backwards, the error names
        // the last such path when there are several.
        if (!text)
            return makeErr(AIServiceError::asyncTaskPlaceholderMissing(path));
        // Encoding keeps a value's separators from being read as the address's own:
        // "/t/${data.id}" with the id "a/b" becomes "/t/a%2Fb".
        filled.replace(m.capturedStart(), m.capturedLength(), QString::fromLatin1(QUrl::toPercentEncoding(*text)));
    }
    return filled;
}

// An address that does not parse, on either side, counts as a changed origin. Path, query and user
// name are not compared.
bool keepsOrigin(const QString& templ, const QUrl& filled)
{
    const QUrl original(templ);
    if (!original.isValid() || !filled.isValid())
        return false;
    // A missing port is replaced by defaultPort of its scheme, so writing that port out does not
    // make the origins differ.
    return original.scheme().compare(filled.scheme(), Qt::CaseInsensitive) == 0
        && original.host().compare(filled.host(), Qt::CaseInsensitive) == 0
        && original.port(defaultPort(original.scheme())) == filled.port(defaultPort(filled.scheme()));
}

QString prettyJSON(const QJsonValue& value)
{
    // QJsonObject keeps its members sorted by name, so indented output is sorted too.
    if (value.isObject())
        return QString::fromUtf8(QJsonDocument(value.toObject()).toJson(QJsonDocument::Indented));
    if (value.isArray())
        return QString::fromUtf8(QJsonDocument(value.toArray()).toJson(QJsonDocument::Indented));
    // A bare scalar has no document form: show it fenced as printed.
    const QString plain =
        QString::fromUtf8(QJsonDocument(QJsonArray{value}).toJson(QJsonDocument::Compact)).mid(1).chopped(1);
    // The scalar was printed inside a one-element array and lost its brackets: ["ok"] leaves "ok",
    // still quoted and escaped as JSON.
    return QStringLiteral("```json\n") + plain + QStringLiteral("\n```");
}

} // namespace tegu::async_task
