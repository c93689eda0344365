/*
 * Reads typed values out of a JSON object and writes them back in the same forms. A Reader keeps
 * the first error only: after it, reads return defaults without looking at the object, so a caller
 * can read all its keys and then ask ok() once. Required reads go through required(), optional
 * ones through optional(), and both share the conv functions that check the type. A Writer
 * collects keys in one object and leaves out absent optionals, which the Reader takes as absent
 * again. Dates travel as seconds since the start of 2001 in UTC, ids as upper-case text and bytes
 * as base64.
 */
#include "state/json_codec.h"

#include "platform/log.h"

#include <QCborValue>
#include <QJsonDocument>
#include <QJsonParseError>
#include <QTimeZone>
#include <cmath>

namespace tegu::json {

// QUuid gives lower-case digits, so they are raised here. parseUUID accepts either case, but code
// comparing the stored texts directly relies on one spelling.
QString uuidText(const QUuid& id)
{
    return id.toString(QUuid::WithoutBraces).toUpper();
}

// Accepts only the 36-character form with hyphens. The form is checked by hand because
// QUuid::fromString also takes other spellings, such as one in braces.
std::optional<QUuid> parseUUID(const QString& text)
{
    if (text.size() != 36)
        return std::nullopt;
    for (int i = 0; i < 36; ++i) {
        const QChar c = text.at(i);
        const bool hyphenPos = (i == 8 || i == 13 || i == 18 || i == 23);
        // Hyphens belong at 8, 13, 18 and 23, giving groups of 8, 4, 4, 4 and 12 digits.
        if (hyphenPos ? c != QLatin1Char('-') : !(c.isDigit() || (c.toLower() >= QLatin1Char('a') && c.toLower() <= QLatin1Char('f'))))
            return std::nullopt;
    }
    const QUuid id = QUuid::fromString(text);
    // fromString returns the null id both for a failure and for the all-zero text, so a null
    // result counts as valid only when the text really is all zeros. An id left null by its owner
    // therefore survives writing and reading.
    if (id.isNull() && text != QStringLiteral("00000000-0000-0000-0000-000000000000"))
        return std::nullopt;
    return id;
}

QDateTime referenceEpoch()
{
    static const QDateTime epoch(QDate(2001, 1, 1), QTime(0, 0), QTimeZone::utc());
    return epoch;
}

// Seconds with a millisecond fraction, negative before 2001: half a second past the epoch is 0.5.
// An invalid date becomes 0 and so reads back as the epoch itself, not as invalid.
double dateToReference(const QDateTime& date)
{
    if (!date.isValid())
        return 0;
    return double(referenceEpoch().msecsTo(date)) / 1000.0;
}

QDateTime dateFromReference(double seconds)
{
    // Rounded, not truncated: 1.005 * 1000 comes out just below 1005 as a double, and cutting it
    // off would lose a millisecond. The caller must pass a finite number of seconds, as convDate
    // makes sure.
    return referenceEpoch().addMSecs(qint64(std::llround(seconds * 1000.0)));
}

// --- Reader -----------------------------------------------------------------------------

Reader::Reader(const QJsonValue& value, QString typeName) : m_type(std::move(typeName))
{
    // A value that is no object counts as the first error, so the reads that follow return
    // defaults and the caller's final ok() check reports it.
    if (!value.isObject())
        fail(QStringLiteral("expected an object"));
    else
        m_obj = value.toObject();
}

// Later messages are dropped, so the error names the first problem found. With type ChatMember and
// a text under "temperature" it reads "ChatMember.temperature: expected a number".
void Reader::fail(const QString& message)
{
    if (m_error.isEmpty())
        m_error = m_type.isEmpty() ? message : m_type + QStringLiteral(".") + message;
}

// A null counts as absent, the same as a missing key.
bool Reader::has(const char* key) const
{
    const auto it = m_obj.constFind(QLatin1String(key));
    return it != m_obj.constEnd() && !it->isNull() && !it->isUndefined();
}

// Returns a null value both after an earlier error and for a missing key, so callers must look at
// ok() before converting the result.
QJsonValue Reader::required(const char* key)
{
    if (!ok())
        return {};
    const auto it = m_obj.constFind(QLatin1String(key));
    if (it == m_obj.constEnd() || it->isNull() || it->isUndefined()) {
        fail(QString::fromLatin1(key) + QStringLiteral(": missing"));
        return {};
    }
    return *it;
}

// Absence is no error here. After an earlier failure it also answers nothing, which keeps the
// remaining optional reads from doing any work.
std::optional<QJsonValue> Reader::optional(const char* key)
{
    if (!ok() || !has(key))
        return std::nullopt;
    return m_obj.value(QLatin1String(key));
}

namespace {
QString typeError(const char* key, const char* expected)
{
    return QString::fromLatin1(key) + QStringLiteral(": expected ") + QString::fromLatin1(expected);
}
} // namespace

namespace {
// The conv functions share one contract: a value of the wrong type is recorded through r.fail and
// gives nothing, so the caller can substitute a default and leave the error to ok().
std::optional<QString> convString(Reader& r, const char* key, const QJsonValue& v)
{
    if (!v.isString()) {
        r.fail(typeError(key, "a string"));
        return std::nullopt;
    }
    return v.toString();
}

std::optional<double> convNumber(Reader& r, const char* key, const QJsonValue& v)
{
    if (!v.isDouble()) {
        r.fail(typeError(key, "a number"));
        return std::nullopt;
    }
    return v.toDouble();
}

// Accepts whole numbers only, so 3 passes and 2.5 is an error instead of being rounded.
std::optional<qint64> convInteger(Reader& r, const char* key, const QJsonValue& v)
{
    if (!v.isDouble()) {
        r.fail(typeError(key, "an integer"));
        return std::nullopt;
    }
    // Parsed digits that fit 64 bits are held as an integer, exactly.
    const QCborValue parsed = QCborValue::fromJsonValue(v);
    // Asking for the double first would lose digits: 9007199254740993 is one above 2^53 and would
    // turn into 9007199254740992.
    if (parsed.isInteger())
        return parsed.toInteger();
    // Any other number is a double: whole and small enough to be exact.
    const double d = v.toDouble();
    // 2^53 is the limit up to which a double holds every whole number. The check must come before
    // the cast below, because casting a double outside the qint64 range is undefined behaviour.
    if (!std::isfinite(d) || std::floor(d) != d || std::fabs(d) > 9.007199254740992e15) {
        r.fail(typeError(key, "an integer"));
        return std::nullopt;
    }
    return qint64(d);
}

std::optional<bool> convBool(Reader& r, const char* key, const QJsonValue& v)
{
    // No conversion from 0, 1 or "true"; these are type errors.
    if (!v.isBool()) {
        r.fail(typeError(key, "a boolean"));
        return std::nullopt;
    }
    return v.toBool();
}

std::optional<QUuid> convUUID(Reader& r, const char* key, const QJsonValue& v)
{
    if (!v.isString()) {
        r.fail(typeError(key, "a UUID string"));
        return std::nullopt;
    }
    auto id = parseUUID(v.toString());
    // No early return is needed: id is already empty and is returned as such.
    if (!id)
        r.fail(typeError(key, "a UUID string"));
    return id;
}

std::optional<QDateTime> convDate(Reader& r, const char* key, const QJsonValue& v)
{
    if (!v.isDouble() || !std::isfinite(v.toDouble())) {
        r.fail(typeError(key, "a date number"));
        return std::nullopt;
    }
    // The number is seconds since 2001, not since 1970, and the resulting date is in UTC.
    return dateFromReference(v.toDouble());
}

std::optional<QByteArray> convBytes(Reader& r, const char* key, const QJsonValue& v)
{
    if (!v.isString()) {
        r.fail(typeError(key, "base64 text"));
        return std::nullopt;
    }
    // Characters outside Latin-1 turn into "?", which is not base64 either, so they end in the
    // same error. Without the abort option, bad characters would be skipped and the decoded bytes
    // would be wrong without notice.
    auto res = QByteArray::fromBase64Encoding(v.toString().toLatin1(), QByteArray::AbortOnBase64DecodingErrors);
    if (!res) {
        r.fail(typeError(key, "base64 text"));
        return std::nullopt;
    }
    return res.decoded;
}

std::optional<QStringList> convStringList(Reader& r, const char* key, const QJsonValue& v)
{
    if (!v.isArray()) {
        r.fail(typeError(key, "an array of strings"));
        return std::nullopt;
    }
    QStringList out;
    for (const QJsonValue& e : v.toArray()) {
        // One wrong element, null included, rejects the whole list, so a list is not shortened
        // silently.
        if (!e.isString()) {
            r.fail(typeError(key, "an array of strings"));
            return std::nullopt;
        }
        out.append(e.toString());
    }
    return out;
}

std::optional<QList<QUuid>> convUUIDList(Reader& r, const char* key, const QJsonValue& v)
{
    if (!v.isArray()) {
        r.fail(typeError(key, "an array of UUIDs"));
        return std::nullopt;
    }
    QList<QUuid> out;
    for (const QJsonValue& e : v.toArray()) {
        // Non-strings and malformed ids take the same path; the error names the key but not the
        // position in the list.
        auto id = e.isString() ? parseUUID(e.toString()) : std::nullopt;
        if (!id) {
            r.fail(typeError(key, "an array of UUIDs"));
            return std::nullopt;
        }
        out.append(*id);
    }
    return out;
}

std::optional<QMap<QString, QString>> convStringMap(Reader& r, const char* key, const QJsonValue& v)
{
    if (!v.isObject()) {
        r.fail(typeError(key, "an object of strings"));
        return std::nullopt;
    }
    QMap<QString, QString> out;
    const QJsonObject o = v.toObject();
    for (auto it = o.begin(); it != o.end(); ++it) {
        // A single value that is not a string rejects the whole map.
        if (!it->isString()) {
            r.fail(typeError(key, "an object of strings"));
            return std::nullopt;
        }
        out.insert(it.key(), it->toString());
    }
    return out;
}

// Checks the outer type only; what the object holds is left to the caller.
std::optional<QJsonObject> convObject(Reader& r, const char* key, const QJsonValue& v)
{
    if (!v.isObject()) {
        r.fail(typeError(key, "an object"));
        return std::nullopt;
    }
    return v.toObject();
}

std::optional<QJsonArray> convArray(Reader& r, const char* key, const QJsonValue& v)
{
    if (!v.isArray()) {
        r.fail(typeError(key, "an array"));
        return std::nullopt;
    }
    return v.toArray();
}

} // namespace

// The required reads follow this pattern: fetch the value, stop if an error stands, then convert.
// The default returned after a failure looks like real data, so only ok() tells the two apart.
QString Reader::string(const char* key)
{
    const QJsonValue v = required(key);
    if (!ok()) return {};
    return convString(*this, key, v).value_or(QString());
}
// A missing or null key gives nothing and leaves ok() true, while a present value of the wrong
// type gives nothing and records an error.
std::optional<QString> Reader::optString(const char* key)
{
    auto v = optional(key);
    return v ? convString(*this, key, *v) : std::nullopt;
}
// The fallback is returned for a wrong type too, but the error is recorded, so a malformed value
// does not pass as a default. The other reads with a fallback work the same way.
QString Reader::stringOr(const char* key, const QString& fallback) { return optString(key).value_or(fallback); }

double Reader::number(const char* key)
{
    const QJsonValue v = required(key);
    if (!ok()) return 0;
    return convNumber(*this, key, v).value_or(0);
}
std::optional<double> Reader::optNumber(const char* key)
{
    auto v = optional(key);
    return v ? convNumber(*this, key, *v) : std::nullopt;
}
double Reader::numberOr(const char* key, double fallback) { return optNumber(key).value_or(fallback); }

// Whole numbers in the 64-bit range keep their exact value, unlike those read through number().
qint64 Reader::integer(const char* key)
{
    const QJsonValue v = required(key);
    if (!ok()) return 0;
    return convInteger(*this, key, v).value_or(0);
}
std::optional<qint64> Reader::optInteger(const char* key)
{
    auto v = optional(key);
    return v ? convInteger(*this, key, *v) : std::nullopt;
}
qint64 Reader::integerOr(const char* key, qint64 fallback) { return optInteger(key).value_or(fallback); }

bool Reader::boolean(const char* key)
{
    const QJsonValue v = required(key);
    if (!ok()) return false;
    return convBool(*this, key, v).value_or(false);
}
std::optional<bool> Reader::optBoolean(const char* key)
{
    auto v = optional(key);
    return v ? convBool(*this, key, *v) : std::nullopt;
}
bool Reader::booleanOr(const char* key, bool fallback) { return optBoolean(key).value_or(fallback); }

QUuid Reader::uuid(const char* key)
{
    const QJsonValue v = required(key);
    if (!ok()) return {};
    return convUUID(*this, key, v).value_or(QUuid());
}
std::optional<QUuid> Reader::optUUID(const char* key)
{
    auto v = optional(key);
    return v ? convUUID(*this, key, *v) : std::nullopt;
}

// On failure the result is an invalid QDateTime, which would be written back as 0 if the error
// were ignored.
QDateTime Reader::date(const char* key)
{
    const QJsonValue v = required(key);
    if (!ok()) return {};
    return convDate(*this, key, v).value_or(QDateTime());
}
std::optional<QDateTime> Reader::optDate(const char* key)
{
    auto v = optional(key);
    return v ? convDate(*this, key, *v) : std::nullopt;
}

// An empty text is valid and gives empty bytes, the same value as after a failure; ok() separates
// them.
QByteArray Reader::bytes(const char* key)
{
    const QJsonValue v = required(key);
    if (!ok()) return {};
    return convBytes(*this, key, v).value_or(QByteArray());
}
std::optional<QByteArray> Reader::optBytes(const char* key)
{
    auto v = optional(key);
    return v ? convBytes(*this, key, *v) : std::nullopt;
}

QStringList Reader::stringList(const char* key)
{
    const QJsonValue v = required(key);
    if (!ok()) return {};
    return convStringList(*this, key, v).value_or(QStringList());
}
std::optional<QStringList> Reader::optStringList(const char* key)
{
    auto v = optional(key);
    return v ? convStringList(*this, key, *v) : std::nullopt;
}

// An empty array is a valid value here, whereas a missing key is an error.
QList<QUuid> Reader::uuidList(const char* key)
{
    const QJsonValue v = required(key);
    if (!ok()) return {};
    return convUUIDList(*this, key, v).value_or(QList<QUuid>());
}
std::optional<QList<QUuid>> Reader::optUUIDList(const char* key)
{
    auto v = optional(key);
    return v ? convUUIDList(*this, key, *v) : std::nullopt;
}

QMap<QString, QString> Reader::stringMap(const char* key)
{
    const QJsonValue v = required(key);
    if (!ok()) return {};
    return convStringMap(*this, key, v).value_or(QMap<QString, QString>());
}
std::optional<QMap<QString, QString>> Reader::optStringMap(const char* key)
{
    auto v = optional(key);
    return v ? convStringMap(*this, key, *v) : std::nullopt;
}

// The object comes back unconverted, for fields whose content has no fixed shape at this level.
QJsonObject Reader::objectValue(const char* key)
{
    const QJsonValue v = required(key);
    if (!ok()) return {};
    return convObject(*this, key, v).value_or(QJsonObject());
}
std::optional<QJsonObject> Reader::optObjectValue(const char* key)
{
    auto v = optional(key);
    return v ? convObject(*this, key, *v) : std::nullopt;
}

QJsonArray Reader::arrayValue(const char* key)
{
    const QJsonValue v = required(key);
    if (!ok()) return {};
    return convArray(*this, key, v).value_or(QJsonArray());
}
std::optional<QJsonArray> Reader::optArrayValue(const char* key)
{
    auto v = optional(key);
    return v ? convArray(*this, key, *v) : std::nullopt;
}

// --- Writer -----------------------------------------------------------------------------

Writer::Writer(QString typeName) : m_type(std::move(typeName)) {}

// A second write under the same key replaces the first.
void Writer::put(const char* key, const QString& v) { m_obj.insert(QLatin1String(key), v); }
// An absent value writes no key at all, not a null; the other optional overloads do the same.
void Writer::put(const char* key, const std::optional<QString>& v) { if (v) put(key, *v); }
void Writer::put(const char* key, bool v) { m_obj.insert(QLatin1String(key), v); }
void Writer::put(const char* key, const std::optional<bool>& v) { if (v) put(key, *v); }
// As an integer: a double would round anything beyond 2^53.
void Writer::putInteger(const char* key, qint64 v) { m_obj.insert(QLatin1String(key), QJsonValue(v)); }
void Writer::putInteger(const char* key, const std::optional<qint64>& v) { if (v) putInteger(key, *v); }

// A required number must stay in the output. JSON has no NaN or infinity, and Qt would write null,
// which Reader::required treats as missing, so the whole record would fail to load. Writing 0
// keeps it readable, and the log line names the field.
void Writer::putNumber(const char* key, double v)
{
    if (!std::isfinite(v)) {
        logLine(QStringLiteral("[JSON] ⚠️ %1.%2 is not a finite number; written as 0")
                    .arg(m_type, QString::fromLatin1(key)));
        v = 0;
    }
    m_obj.insert(QLatin1String(key), v);
}

void Writer::putNumber(const char* key, const std::optional<double>& v)
{
    if (!v)
        return;
    // Here the key may be missing, so a value JSON cannot hold is dropped and reads back as absent
    // instead of as a made-up 0.
    if (!std::isfinite(*v)) {
        logLine(QStringLiteral("[JSON] ⚠️ %1.%2 is not a finite number; left out")
                    .arg(m_type, QString::fromLatin1(key)));
        return;
    }
    m_obj.insert(QLatin1String(key), *v);
}

void Writer::put(const char* key, const QUuid& v) { m_obj.insert(QLatin1String(key), uuidText(v)); }
void Writer::put(const char* key, const std::optional<QUuid>& v) { if (v) put(key, *v); }
void Writer::put(const char* key, const QDateTime& v) { m_obj.insert(QLatin1String(key), dateToReference(v)); }
void Writer::put(const char* key, const std::optional<QDateTime>& v) { if (v) put(key, *v); }
// Plain base64 text, the form convBytes decodes.
void Writer::putBytes(const char* key, const QByteArray& v)
{
    m_obj.insert(QLatin1String(key), QString::fromLatin1(v.toBase64()));
}
void Writer::putBytes(const char* key, const std::optional<QByteArray>& v) { if (v) putBytes(key, *v); }
void Writer::put(const char* key, const QStringList& v) { m_obj.insert(QLatin1String(key), QJsonArray::fromStringList(v)); }
void Writer::put(const char* key, const std::optional<QStringList>& v) { if (v) put(key, *v); }
// An empty list is written as an empty array, so it stays distinct from an absent optional list.
void Writer::put(const char* key, const QList<QUuid>& v)
{
    QJsonArray arr;
    for (const QUuid& id : v)
        arr.append(uuidText(id));
    m_obj.insert(QLatin1String(key), arr);
}
void Writer::put(const char* key, const std::optional<QList<QUuid>>& v) { if (v) put(key, *v); }
void Writer::put(const char* key, const QMap<QString, QString>& v)
{
    QJsonObject o;
    for (auto it = v.begin(); it != v.end(); ++it)
        o.insert(it.key(), it.value());
    m_obj.insert(QLatin1String(key), o);
}
void Writer::put(const char* key, const std::optional<QMap<QString, QString>>& v) { if (v) put(key, *v); }
// The value goes in as it is. A null is stored as null, which the Reader takes as absent, and
// inserting an undefined value removes the key from the object.
void Writer::putValue(const char* key, const QJsonValue& v) { m_obj.insert(QLatin1String(key), v); }
void Writer::putValue(const char* key, const std::optional<QJsonValue>& v) { if (v) putValue(key, *v); }

// QJsonObject keeps its keys sorted, so equal objects give the same bytes whatever the order of
// the put calls.
QByteArray compactJSON(const QJsonObject& object) { return QJsonDocument(object).toJson(QJsonDocument::Compact); }

// Distinguishes text that does not parse, empty input included, from valid JSON whose top level is
// not an array. The elements are not checked; that is up to whoever reads them.
Result<QJsonArray, QString> parseArray(const QByteArray& jsonText)
{
    QJsonParseError err;
    const QJsonDocument doc = QJsonDocument::fromJson(jsonText, &err);
    if (err.error != QJsonParseError::NoError)
        return makeErr(QStringLiteral("invalid JSON: ") + err.errorString());
    if (!doc.isArray())
        return makeErr(QStringLiteral("expected an array"));
    return doc.array();
}

} // namespace tegu::json
