#pragma once
// Shared helpers of the stored-record tests: fixture files, edits at a dotted path, and
// the checks every stored list goes through (round trip, a broken value, a lenient read).

#include "platform/result.h"
#include "state/json_codec.h"

#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QSignalSpy>
#include <QTest>
#include <functional>

namespace tegu::test {

// Decodes a stored list and encodes it again; an error when the list does not load.
using ListCodec = std::function<Result<QJsonArray, QString>(const QByteArray&)>;

template <typename T>
ListCodec listCodec()
{
    return [](const QByteArray& text) -> Result<QJsonArray, QString> {
        auto r = json::decodeList<T>(text);
        if (r.isErr())
            return makeErr(r.error());
        return json::Writer::toArray(r.value());
    };
}

inline QByteArray readFixture(const QString& name)
{
    QFile f(QStringLiteral(TEGU_TEST_DATA_DIR "/") + name);
    if (!f.open(QIODevice::ReadOnly))
        qFatal("missing fixture %s", qPrintable(name));
    return f.readAll();
}

inline QJsonArray fixtureArray(const QString& name)
{
    return QJsonDocument::fromJson(readFixture(name)).array();
}

inline QByteArray compact(const QJsonValue& v)
{
    if (v.isArray())
        return QJsonDocument(v.toArray()).toJson(QJsonDocument::Compact);
    if (v.isObject())
        return QJsonDocument(v.toObject()).toJson(QJsonDocument::Compact);
    return QJsonDocument(QJsonArray{v}).toJson(QJsonDocument::Compact);
}

// Replaces the value at a dotted path ("0.executions.1.status"); an undefined value removes
// the key.
inline QJsonValue withValueAt(const QJsonValue& root, QStringList path, const QJsonValue& value)
{
    const QString head = path.takeFirst();
    if (root.isArray()) {
        QJsonArray arr = root.toArray();
        const int i = head.toInt();
        arr[i] = path.isEmpty() ? value : withValueAt(arr.at(i), path, value);
        return arr;
    }
    QJsonObject obj = root.toObject();
    if (path.isEmpty()) {
        if (value.isUndefined())
            obj.remove(head);
        else
            obj.insert(head, value);
    } else {
        obj.insert(head, withValueAt(obj.value(head), path, value));
    }
    return obj;
}

inline QJsonValue valueAt(QJsonValue v, const QStringList& path)
{
    for (const QString& part : path)
        v = v.isArray() ? v.toArray().at(part.toInt()) : v.toObject().value(part);
    return v;
}

inline QStringList sortedKeys(const QJsonObject& o)
{
    QStringList keys = o.keys();
    keys.sort();
    return keys;
}

inline const QJsonValue kRemove = QJsonValue(QJsonValue::Undefined);
inline const QJsonValue kNull = QJsonValue(QJsonValue::Null);

// The stored list in `file` decodes and encodes back to the same keys and values.
inline void checkRoundTrip(const ListCodec& codec, const QString& file)
{
    const QByteArray text = readFixture(file);
    auto r = codec(text);
    QVERIFY2(r.isOk(), qPrintable(r.isErr() ? r.error() : QString()));
    const QJsonArray expected = QJsonDocument::fromJson(text).array();
    QVERIFY(!expected.isEmpty());
    QVERIFY2(r.value() == expected, (compact(r.value()) + "\n  !=\n" + compact(expected)).constData());
}

// The list in `file` loads, and with `value` at `path` fails with an error naming `errorPart`.
inline void checkDecodeFailure(const ListCodec& codec, const QString& file, const QString& path, const QJsonValue& value,
                               const QString& errorPart)
{
    const QJsonArray list = fixtureArray(file);
    QVERIFY(codec(compact(list)).isOk());
    const QJsonValue broken = withValueAt(list, path.split('.'), value);
    auto r = codec(compact(broken));
    QVERIFY2(r.isErr(), compact(broken).constData());
    QVERIFY2(r.error().contains(errorPart), qPrintable(r.error()));
}

// With `value` at `path` the list in `file` still loads and writes `written` there.
inline void checkLenientRead(const ListCodec& codec, const QString& file, const QString& path, const QJsonValue& value,
                             const QJsonValue& written)
{
    const QJsonValue input = withValueAt(fixtureArray(file), path.split('.'), value);
    auto r = codec(compact(input));
    QVERIFY2(r.isOk(), qPrintable(r.isErr() ? r.error() : QString()));
    const QJsonValue got = valueAt(r.value(), path.split('.'));
    QVERIFY2(got == written, compact(got) + " != " + compact(written));
    // Everything else is untouched.
    QCOMPARE(withValueAt(r.value(), path.split('.'), kRemove), withValueAt(input, path.split('.'), kRemove));
}

} // namespace tegu::test
