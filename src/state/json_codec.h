#pragma once
// Strict JSON coding shared by every record.
//
// Rules: required keys must be present with the right type; optional keys may be
// absent or null (read as absent) and are never written as null; defaulted keys read
// a fallback when absent. UUIDs are written upper-case and hyphenated, without braces;
// dates are seconds since 2001-01-01 UTC; bytes are base64; enumerations are their raw
// text, matched exactly; unknown keys are ignored; a failing element fails its list;
// non-finite numbers are never written.

#include "platform/result.h"

#include <QByteArray>
#include <QDateTime>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QJsonValue>
#include <QList>
#include <QMap>
#include <QString>
#include <QStringList>
#include <QUuid>
#include <optional>

namespace tegu::json {

// --- scalar conversions ---------------------------------------------------------------
QString uuidText(const QUuid& id); // "8C1F...-..." upper-case, no braces
// Accepts exactly 36 characters "xxxxxxxx-xxxx-xxxx-xxxx-xxxxxxxxxxxx", either case.
std::optional<QUuid> parseUUID(const QString& text);
double dateToReference(const QDateTime& date); // seconds since 2001-01-01 00:00:00 UTC
QDateTime dateFromReference(double seconds);
QDateTime referenceEpoch();

// The enumeration case whose raw text is exactly raw (case-sensitive), from all cases.
template <typename E, typename RawFn>
std::optional<E> enumFromRaw(const QString& raw, const QList<E>& all, RawFn rawValue)
{
    for (const E& e : all)
        if (rawValue(e) == raw)
            return e;
    return std::nullopt;
}

// --- reading ----------------------------------------------------------------------------
// Reads keys from one object; the first failure is kept and every later read returns a
// default, so a decoder reads all its fields and checks ok() once at the end.
class Reader {
public:
    Reader(const QJsonValue& value, QString typeName);

    bool ok() const { return m_error.isEmpty(); }
    const QString& error() const { return m_error; }
    const QJsonObject& object() const { return m_obj; }
    bool has(const char* key) const; // present and not null
    void fail(const QString& message);

    QString string(const char* key);
    std::optional<QString> optString(const char* key);
    QString stringOr(const char* key, const QString& fallback);

    double number(const char* key);
    std::optional<double> optNumber(const char* key);
    double numberOr(const char* key, double fallback);

    qint64 integer(const char* key); // a JSON number without fraction
    std::optional<qint64> optInteger(const char* key);
    qint64 integerOr(const char* key, qint64 fallback);

    bool boolean(const char* key);
    std::optional<bool> optBoolean(const char* key);
    bool booleanOr(const char* key, bool fallback);

    QUuid uuid(const char* key);
    std::optional<QUuid> optUUID(const char* key);

    QDateTime date(const char* key);
    std::optional<QDateTime> optDate(const char* key);

    QByteArray bytes(const char* key); // base64
    std::optional<QByteArray> optBytes(const char* key);

    QStringList stringList(const char* key);
    std::optional<QStringList> optStringList(const char* key);
    QList<QUuid> uuidList(const char* key); // also used for sets
    std::optional<QList<QUuid>> optUUIDList(const char* key);
    QMap<QString, QString> stringMap(const char* key);
    std::optional<QMap<QString, QString>> optStringMap(const char* key);

    QJsonObject objectValue(const char* key);
    std::optional<QJsonObject> optObjectValue(const char* key);
    QJsonArray arrayValue(const char* key);
    std::optional<QJsonArray> optArrayValue(const char* key);

    // Enumerations: fromRaw returns nullopt for a text outside the list.
    template <typename E, typename F>
    E enumeration(const char* key, F fromRaw)
    {
        const QString raw = string(key);
        if (!ok())
            return E{};
        if (auto e = fromRaw(raw))
            return *e;
        fail(QStringLiteral("%1: unknown raw value \"%2\"").arg(QString::fromLatin1(key), raw));
        return E{};
    }
    template <typename E, typename F>
    std::optional<E> optEnumeration(const char* key, F fromRaw)
    {
        auto raw = optString(key);
        if (!raw || !ok())
            return std::nullopt;
        if (auto e = fromRaw(*raw))
            return e;
        fail(QStringLiteral("%1: unknown raw value \"%2\"").arg(QString::fromLatin1(key), *raw));
        return std::nullopt;
    }

    // Nested records: T::fromJson(QJsonValue) -> Result<T, QString>.
    template <typename T>
    T record(const char* key)
    {
        const QJsonValue v = required(key);
        if (!ok())
            return T{};
        auto r = T::fromJson(v);
        if (r.isErr()) {
            fail(QString::fromLatin1(key) + QStringLiteral(": ") + r.error());
            return T{};
        }
        return std::move(r).value();
    }
    template <typename T>
    std::optional<T> optRecord(const char* key)
    {
        if (!has(key) || !ok())
            return std::nullopt;
        auto r = T::fromJson(m_obj.value(QLatin1String(key)));
        if (r.isErr()) {
            fail(QString::fromLatin1(key) + QStringLiteral(": ") + r.error());
            return std::nullopt;
        }
        return std::move(r).value();
    }
    template <typename T>
    QList<T> recordList(const char* key)
    {
        const QJsonValue v = required(key);
        return ok() ? listOf<T>(key, v) : QList<T>{};
    }
    template <typename T>
    std::optional<QList<T>> optRecordList(const char* key)
    {
        if (!has(key) || !ok())
            return std::nullopt;
        QList<T> out = listOf<T>(key, m_obj.value(QLatin1String(key)));
        if (!ok())
            return std::nullopt;
        return out;
    }

private:
    QJsonValue required(const char* key);
    std::optional<QJsonValue> optional(const char* key);
    template <typename T>
    QList<T> listOf(const char* key, const QJsonValue& v)
    {
        if (!v.isArray()) {
            fail(QString::fromLatin1(key) + QStringLiteral(": expected an array"));
            return {};
        }
        QList<T> out;
        const QJsonArray arr = v.toArray();
        out.reserve(arr.size());
        for (qsizetype i = 0; i < arr.size(); ++i) {
            auto r = T::fromJson(arr.at(i));
            if (r.isErr()) {
                fail(QStringLiteral("%1[%2]: %3").arg(QString::fromLatin1(key)).arg(i).arg(r.error()));
                return {};
            }
            out.append(std::move(r).value());
        }
        return out;
    }

    QJsonObject m_obj;
    QString m_type;
    QString m_error;
};

// --- writing ----------------------------------------------------------------------------
class Writer {
public:
    explicit Writer(QString typeName = {});

    void put(const char* key, const QString& v);
    void put(const char* key, const std::optional<QString>& v);
    void put(const char* key, bool v);
    void put(const char* key, const std::optional<bool>& v);
    void putInteger(const char* key, qint64 v);
    void putInteger(const char* key, const std::optional<qint64>& v);
    // A non-finite required number is written as 0, an optional one left out; both say so.
    void putNumber(const char* key, double v);
    void putNumber(const char* key, const std::optional<double>& v);
    void put(const char* key, const QUuid& v);
    void put(const char* key, const std::optional<QUuid>& v);
    void put(const char* key, const QDateTime& v);
    void put(const char* key, const std::optional<QDateTime>& v);
    void putBytes(const char* key, const QByteArray& v);
    void putBytes(const char* key, const std::optional<QByteArray>& v);
    void put(const char* key, const QStringList& v);
    void put(const char* key, const std::optional<QStringList>& v);
    void put(const char* key, const QList<QUuid>& v);
    void put(const char* key, const std::optional<QList<QUuid>>& v);
    void put(const char* key, const QMap<QString, QString>& v);
    void put(const char* key, const std::optional<QMap<QString, QString>>& v);
    void putValue(const char* key, const QJsonValue& v);
    void putValue(const char* key, const std::optional<QJsonValue>& v);

    template <typename T>
    void putRecord(const char* key, const T& v) { m_obj.insert(QLatin1String(key), v.toJson()); }
    template <typename T>
    void putRecord(const char* key, const std::optional<T>& v)
    {
        if (v)
            putRecord(key, *v);
    }
    template <typename T>
    void putRecordList(const char* key, const QList<T>& v) { m_obj.insert(QLatin1String(key), toArray(v)); }
    template <typename T>
    void putRecordList(const char* key, const std::optional<QList<T>>& v)
    {
        if (v)
            putRecordList(key, *v);
    }

    const QJsonObject& object() const { return m_obj; }
    QJsonObject take() { return std::move(m_obj); }

    template <typename T>
    static QJsonArray toArray(const QList<T>& list)
    {
        QJsonArray arr;
        for (const T& t : list)
            arr.append(t.toJson());
        return arr;
    }

private:
    QJsonObject m_obj;
    QString m_type;
};

// --- whole stored lists -----------------------------------------------------------------
// Decodes a stored list (the JSON text of an array). Any failing element fails the list.
template <typename T>
Result<QList<T>, QString> decodeList(const QByteArray& jsonText);
template <typename T>
QByteArray encodeList(const QList<T>& list)
{
    return QJsonDocument(Writer::toArray(list)).toJson(QJsonDocument::Compact);
}
// Parses text that must be a JSON array.
Result<QJsonArray, QString> parseArray(const QByteArray& jsonText);
// The stored text of one record: compact JSON.
QByteArray compactJSON(const QJsonObject& object);

template <typename T>
Result<QList<T>, QString> decodeList(const QByteArray& jsonText)
{
    auto arr = parseArray(jsonText);
    if (arr.isErr())
        return makeErr(arr.error());
    QList<T> out;
    out.reserve(arr.value().size());
    for (qsizetype i = 0; i < arr.value().size(); ++i) {
        auto r = T::fromJson(arr.value().at(i));
        if (r.isErr())
            return makeErr(QStringLiteral("[%1]: %2").arg(i).arg(r.error()));
        out.append(std::move(r).value());
    }
    return out;
}

} // namespace tegu::json
