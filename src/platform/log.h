#pragma once
// Diagnostics: plain lines on standard output, flushed, one writer at a time.
// Secrets never reach these lines: callers pass values through the redaction helpers.

#include <QByteArrayView>
#include <QString>
#include <QStringList>
#include <QUrl>
#include <functional>

namespace tegu {

// Writes one line ("[Component] text") to stdout and flushes. Safe from any thread.
void logLine(const QString& line);

// A value a peer chose (a request path, a reply's text, a header, a page title, an error it
// sent) as it goes into a line: control characters and line separators are written as escapes
// ("\n", "\x1b", "\u2028"), so that the value can neither end the line nor forge another.
QString escapedForLog(QStringView value);

// Replaces a secret value with "***" (an empty value stays empty, so "not set" is still visible).
QString redacted(const QString& secret);

// True for header names whose values are secret: Authorization, cookies, API keys, tokens.
bool isSecretHeaderName(QByteArrayView name);

// "scheme://host[:port]/path" only: never the query, fragment or user info; escaped as above.
QString urlForLog(const QUrl& url);

// Masks bearer tokens, "key=value" secrets and data-URL payloads inside a free text.
QString redactText(const QString& text);
// The same, and every occurrence of one of the caller's own secrets (a token it sent, the
// values of its secret headers) masked as well, wherever the peer echoed it.
QString redactText(const QString& text, const QStringList& secrets);

// Test aid: while alive, every logged line is also recorded here.
class LogCapture {
public:
    LogCapture();
    ~LogCapture();
    LogCapture(const LogCapture&) = delete;
    LogCapture& operator=(const LogCapture&) = delete;
    QStringList lines() const;
    bool contains(const QString& fragment) const;

private:
    struct Impl;
    Impl* d;
};

} // namespace tegu
