/*
 * Writes log lines to standard output and masks or escapes the values that go into them. logLine
 * neither masks nor escapes by itself, so callers run the helpers first and pass it the finished
 * text. One mutex covers both the output and the list of active captures, which keeps recorded
 * lines in the order they were printed. A LogCapture enters its line list there on construction
 * and takes it out on destruction.
 */
#include "platform/log.h"

#include "platform/header_secrets.h"

#include <QMutex>
#include <QMutexLocker>
#include <QRegularExpression>
#include <algorithm>
#include <cstdio>
#include <vector>

namespace tegu {

namespace {
QMutex& logMutex()
{
    static QMutex m;
    return m;
}
// Pointers to line lists owned by the LogCapture objects; hold logMutex for every access.
std::vector<QStringList*>& captures()
{
    static std::vector<QStringList*> c;
    return c;
}
} // namespace

struct LogCapture::Impl {
    QStringList lines;
};

void logLine(const QString& line)
{
    // Converted before locking, to keep the time under the mutex short.
    const QByteArray bytes = line.toUtf8();
    QMutexLocker lock(&logMutex());
    std::fwrite(bytes.constData(), 1, size_t(bytes.size()), stdout);
    std::fputc('\n', stdout);
    std::fflush(stdout);
    for (QStringList* c : captures())
        c->append(line);
}

QString escapedForLog(QStringView value)
{
    const auto special = [](QChar c) {
        const char16_t u = c.unicode();
        return u < 0x20 || (u >= 0x7f && u <= 0x9f) || u == 0x2028 || u == 0x2029;
    };
    // Ordinary text takes this way out and skips the character-by-character rebuild.
    if (std::none_of(value.begin(), value.end(), special))
        return value.toString();
    QString out;
    out.reserve(value.size() + 8);
    for (const QChar c : value) {
        if (!special(c)) {
            out += c;
            continue;
        }
        switch (c.unicode()) {
        case u'\n': out += QLatin1String("\\n"); break;
        case u'\r': out += QLatin1String("\\r"); break;
        case u'\t': out += QLatin1String("\\t"); break;
        default:
            // Fixed widths, padded with zeros: 0x07 becomes \x07. Backslashes already in the value
            // pass through unchanged, so the result is for reading, not for decoding.
            out += c.unicode() <= 0xff ? QStringLiteral("\\x%1").arg(uint(c.unicode()), 2, 16, QLatin1Char('0'))
                                       : QStringLiteral("\\u%1").arg(uint(c.unicode()), 4, 16, QLatin1Char('0'));
        }
    }
    return out;
}

QString redacted(const QString& secret)
{
    return secret.isEmpty() ? QString() : QStringLiteral("***");
}

bool isSecretHeaderName(QByteArrayView name)
{
    const QByteArray lower = name.toByteArray().toLower();
    static const char* exact[] = {"authorization", "proxy-authorization", "cookie", "set-cookie",
                                  "x-api-key", "api-key", "apikey", "x-auth-token"};
    for (const char* e : exact)
        if (lower == e)
            return true;
    // Deliberately broad: any name containing one of these words counts, so "X-Keyboard" is
    // treated as secret too. Of the exact names above, only the two cookie ones are not covered
    // here.
    return lower.contains("token") || lower.contains("secret") || lower.contains("password")
        || lower.contains("key") || lower.contains("auth") || lower.contains("session");
}

QString urlForLog(const QUrl& url)
{
    if (!url.isValid())
        return QStringLiteral("<invalid url>");
    QString out = url.scheme().isEmpty() ? QString() : url.scheme() + QStringLiteral("://");
    out += url.host();
    if (url.port() != -1)
        out += QLatin1Char(':') + QString::number(url.port());
    out += url.path();
    return escapedForLog(out);
}

QString redactText(const QString& text)
{
    static const QRegularExpression bearer(QStringLiteral("(Bearer\\s+)[^\\s\"']+"),
                                           QRegularExpression::CaseInsensitiveOption);
    static const QRegularExpression kv(
        QStringLiteral("((?:api[_-]?key|token|secret|password|authorization|cookie)\"?\\s*[:=]\\s*\"?)[^\\s\"'&,}]+"),
        QRegularExpression::CaseInsensitiveOption);
    static const QRegularExpression dataURL(QStringLiteral("data:([\\w.+/-]+);base64,([A-Za-z0-9+/=]+)"));
    QString out = text;
    // Bearer must go first. In "Authorization: Bearer abc" the second pattern masks only the word
    // after the colon; run first, it would remove "Bearer" and leave abc readable.
    out.replace(bearer, QStringLiteral("\\1***"));
    out.replace(kv, QStringLiteral("\\1***"));
    QString result;
    qsizetype last = 0;
    auto it = dataURL.globalMatch(out);
    while (it.hasNext()) {
        const auto m = it.next();
        result += QStringView(out).mid(last, m.capturedStart() - last);
        // The size is worked out from the base64 length with padding included, so 8 characters
        // show as 6 bytes.
        result += QStringLiteral("data:%1;base64,…(%2 bytes)").arg(m.captured(1)).arg(m.capturedLength(2) * 3 / 4);
        last = m.capturedEnd();
    }
    result += QStringView(out).mid(last);
    return result;
}

void addHeaderSecret(QStringList& secrets, const QString& value)
{
    if (value.size() < kMinSecretChars)
        return;
    secrets.append(value);
    // The scheme word of an Authorization value is no secret; what follows it is.
    const qsizetype blank = value.indexOf(QLatin1Char(' '));
    // For "Bearer " plus n characters, blank is 6 and the remainder is n, held to the same minimum
    // length.
    if (blank > 0 && value.size() - blank - 1 >= kMinSecretChars)
        secrets.append(value.mid(blank + 1));
}

QString redactText(const QString& text, const QStringList& secrets)
{
    QString out = text;
    // Longest first, so a value that holds another is masked whole.
    QStringList sorted = secrets;
    std::sort(sorted.begin(), sorted.end(), [](const QString& a, const QString& b) { return a.size() > b.size(); });
    // Empty entries are skipped because replacing an empty string would insert the mask between
    // all characters.
    for (const QString& secret : sorted)
        if (!secret.isEmpty())
            out.replace(secret, QStringLiteral("***"));
    // The general patterns run last: on "token=ab&cd" they stop at the "&", after which the secret
    // "ab&cd" would no longer match.
    return redactText(out);
}

LogCapture::LogCapture() : d(new Impl)
{
    QMutexLocker lock(&logMutex());
    captures().push_back(&d->lines);
}

LogCapture::~LogCapture()
{
    {
        // Once this lock is released no logLine call can still reach the list, so deleting it
        // afterwards is possible.
        QMutexLocker lock(&logMutex());
        auto& c = captures();
        std::erase(c, &d->lines);
    }
    delete d;
}

QStringList LogCapture::lines() const
{
    QMutexLocker lock(&logMutex());
    return d->lines;
}

bool LogCapture::contains(const QString& fragment) const
{
    // Searches a copy, so the mutex is not held during the search; lines() takes it itself, and it
    // is not recursive.
    const QStringList all = lines();
    for (const QString& l : all)
        if (l.contains(fragment))
            return true;
    return false;
}

} // namespace tegu
