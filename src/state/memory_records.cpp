/*
 * Converts memories, memory libraries, quick phrases and website connections between their structs
 * and JSON objects. Each fromJson reads its fields through one Reader and checks it once before
 * returning, so a failed read gives an error instead of a half-filled record; each toJson fills a
 * Writer and hands over its object. The key texts must match in the two directions, since a
 * mismatch would lose a field or fail the next load. Cookies take an extra step through
 * CodableCookie, which holds their stored form.
 */
#include "state/memory_records.h"

#include "platform/log.h"
#include "state/json_codec.h"

#include <QJsonArray>
#include <cmath>

namespace tegu {

namespace {

const QString kTag = QStringLiteral("[JSON] ");

// Nullopt means either an absent key or a failed read; the failure itself stays in r, so the
// caller has to check r.ok() to tell them apart. An empty array comes back as an empty list, not
// as nullopt.
std::optional<QList<double>> readNumberList(json::Reader& r, const char* key)
{
    const auto arr = r.optArrayValue(key);
    if (!arr)
        return std::nullopt;
    QList<double> out;
    out.reserve(arr->size());
    for (const QJsonValue& v : *arr) {
        if (!v.isDouble()) {
            r.fail(QString::fromLatin1(key) + QStringLiteral(": expected an array of numbers"));
            return std::nullopt;
        }
        out.append(v.toDouble());
    }
    return out;
}

// A non-finite element would come back as null and fail the whole list on the next
// load, so it is written as 0 (and said once per vector).
QJsonArray numberArray(const QList<double>& values, const QString& what)
{
    QJsonArray arr;
    bool replaced = false;
    for (double v : values) {
        // The element keeps its place, so the length is unchanged: 1.5, NaN, 2 is written as 1.5,
        // 0, 2. v is a copy, so the vector in memory keeps its value.
        if (!std::isfinite(v)) {
            replaced = true;
            v = 0;
        }
        arr.append(v);
    }
    if (replaced)
        logLine(kTag + QStringLiteral("⚠️ %1 holds numbers that are not finite; written as 0").arg(what));
    return arr;
}

// Tells whether the text holds a character that would end or split its part of a cookie header.
// Control characters and a semicolon count in names and values; an equals sign or white space
// counts just in a name, so a=b passes as a value but not as a name.
bool breaksCookieHeader(const QString& text, bool isName)
{
    for (const QChar c : text) {
        const ushort u = c.unicode();
        if (u < 0x20 || u == 0x7f || c == QLatin1Char(';'))
            return true;
        if (isName && (c == QLatin1Char('=') || c.isSpace()))
            return true;
    }
    return false;
}

} // namespace

// --- Memory -----------------------------------------------------------------------------

Result<Memory, QString> Memory::fromJson(const QJsonValue& value)
{
    json::Reader r(value, QStringLiteral("Memory"));
    Memory m;
    m.id = r.uuid("id");
    m.content = r.string("content");
    m.isGlobal = r.boolean("isGlobal");
    m.libraryId = r.optUUID("libraryId");
    m.embedding = readNumberList(r, "embedding");
    m.embeddingModelId = r.optUUID("embeddingModelId");
    m.embeddingError = r.optString("embeddingError");
    m.createdAt = r.date("createdAt");
    m.updatedAt = r.date("updatedAt");
    // After a failure the remaining fields hold defaults, so m must not be returned before this
    // check.
    if (!r.ok())
        return makeErr(r.error());
    return m;
}

QJsonObject Memory::toJson() const
{
    json::Writer w(QStringLiteral("Memory"));
    w.put("id", id);
    w.put("content", content);
    w.put("isGlobal", isGlobal);
    w.put("libraryId", libraryId);
    // An absent vector leaves the key out, while an empty one is written as an empty array, so the
    // two stay distinct after a reload.
    if (embedding)
        w.putValue("embedding", QJsonValue(numberArray(*embedding, QStringLiteral("Memory.embedding"))));
    w.put("embeddingModelId", embeddingModelId);
    w.put("embeddingError", embeddingError);
    w.put("createdAt", createdAt);
    w.put("updatedAt", updatedAt);
    return w.take();
}

// --- MemoryLibrary ----------------------------------------------------------------------

Result<MemoryLibrary, QString> MemoryLibrary::fromJson(const QJsonValue& value)
{
    json::Reader r(value, QStringLiteral("MemoryLibrary"));
    MemoryLibrary l;
    l.id = r.uuid("id");
    l.name = r.string("name");
    // One bad id fails the whole library rather than being left out of the list.
    l.memoryIds = r.uuidList("memoryIds");
    l.isDefaultEnabled = r.boolean("isDefaultEnabled");
    if (!r.ok())
        return makeErr(r.error());
    return l;
}

QJsonObject MemoryLibrary::toJson() const
{
    json::Writer w(QStringLiteral("MemoryLibrary"));
    w.put("id", id);
    w.put("name", name);
    w.put("memoryIds", memoryIds);
    w.put("isDefaultEnabled", isDefaultEnabled);
    return w.take();
}

// --- QuickPhrase ------------------------------------------------------------------------

Result<QuickPhrase, QString> QuickPhrase::fromJson(const QJsonValue& value)
{
    json::Reader r(value, QStringLiteral("QuickPhrase"));
    QuickPhrase p;
    p.id = r.uuid("id");
    p.title = r.string("title");
    p.value = r.string("value");
    p.createdAt = r.date("createdAt");
    p.updatedAt = r.date("updatedAt");
    if (!r.ok())
        return makeErr(r.error());
    return p;
}

QJsonObject QuickPhrase::toJson() const
{
    json::Writer w(QStringLiteral("QuickPhrase"));
    w.put("id", id);
    w.put("title", title);
    w.put("value", value);
    w.put("createdAt", createdAt);
    w.put("updatedAt", updatedAt);
    return w.take();
}

// --- WebsiteConnection ------------------------------------------------------------------

WebsiteConnection::CodableCookie WebsiteConnection::CodableCookie::fromHTTPCookie(const QNetworkCookie& cookie)
{
    CodableCookie c;
    c.name = QString::fromUtf8(cookie.name());
    c.value = QString::fromUtf8(cookie.value());
    c.domain = cookie.domain();
    c.path = cookie.path();
    // A session cookie has no expiry; leaving expiresDate empty lets toHTTPCookie make a session
    // cookie again.
    if (!cookie.isSessionCookie())
        c.expiresDate = cookie.expirationDate();
    c.isSecure = cookie.isSecure();
    c.isHTTPOnly = cookie.isHttpOnly();
    return c;
}

// Gives nullopt for a cookie without a name or domain, or whose name or value fails
// breaksCookieHeader. An empty value or path is let through.
std::optional<QNetworkCookie> WebsiteConnection::CodableCookie::toHTTPCookie() const
{
    if (name.isEmpty() || domain.isEmpty() || breaksCookieHeader(name, true) || breaksCookieHeader(value, false))
        return std::nullopt;
    QNetworkCookie cookie(name.toUtf8(), value.toUtf8());
    cookie.setDomain(domain);
    cookie.setPath(path);
    if (expiresDate)
        cookie.setExpirationDate(*expiresDate);
    cookie.setSecure(isSecure);
    cookie.setHttpOnly(isHTTPOnly);
    return cookie;
}

Result<WebsiteConnection::CodableCookie, QString> WebsiteConnection::CodableCookie::fromJson(const QJsonValue& value)
{
    // Checks just the presence and type of the keys; whether the texts can form a cookie is
    // decided later, in toHTTPCookie.
    json::Reader r(value, QStringLiteral("CodableCookie"));
    CodableCookie c;
    c.name = r.string("name");
    c.value = r.string("value");
    c.domain = r.string("domain");
    c.path = r.string("path");
    c.expiresDate = r.optDate("expiresDate");
    c.isSecure = r.boolean("isSecure");
    c.isHTTPOnly = r.boolean("isHTTPOnly");
    if (!r.ok())
        return makeErr(r.error());
    return c;
}

QJsonObject WebsiteConnection::CodableCookie::toJson() const
{
    json::Writer w(QStringLiteral("CodableCookie"));
    w.put("name", name);
    w.put("value", value);
    w.put("domain", domain);
    w.put("path", path);
    w.put("expiresDate", expiresDate);
    w.put("isSecure", isSecure);
    w.put("isHTTPOnly", isHTTPOnly);
    return w.take();
}

Result<WebsiteConnection, QString> WebsiteConnection::fromJson(const QJsonValue& value)
{
    json::Reader r(value, QStringLiteral("WebsiteConnection"));
    WebsiteConnection c;
    c.id = r.uuid("id");
    c.domain = r.string("domain");
    // Read in the stored form first: an entry that does not decode leaves an error starting with,
    // say, cookies[1] in r and fails the whole connection.
    const QList<CodableCookie> stored = r.recordList<CodableCookie>("cookies");
    c.localStorage = r.stringMap("localStorage");
    c.isConnected = r.boolean("isConnected");
    c.lastConnectionTime = r.optDate("lastConnectionTime");
    c.createdAt = r.date("createdAt");
    if (!r.ok())
        return makeErr(r.error());
    // Entries that decoded but that toHTTPCookie refuses are left out without an error, and the
    // others keep their order: of three cookies whose second is named "a b", two remain, and the
    // next toJson writes those two.
    for (const CodableCookie& sc : stored)
        if (auto cookie = sc.toHTTPCookie())
            c.cookies.append(*cookie);
    return c;
}

QJsonObject WebsiteConnection::toJson() const
{
    json::Writer w(QStringLiteral("WebsiteConnection"));
    w.put("id", id);
    w.put("domain", domain);
    QList<CodableCookie> stored;
    stored.reserve(cookies.size());
    // Goes through the same stored form that fromJson reads, so a session cookie is written
    // without an expiresDate key.
    for (const QNetworkCookie& cookie : cookies)
        stored.append(CodableCookie::fromHTTPCookie(cookie));
    w.putRecordList("cookies", stored);
    w.put("localStorage", localStorage);
    w.put("isConnected", isConnected);
    w.put("lastConnectionTime", lastConnectionTime);
    w.put("createdAt", createdAt);
    return w.take();
}

} // namespace tegu
