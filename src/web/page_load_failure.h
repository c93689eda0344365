#pragma once
// Why a page's load failed, as the model reads it: the engine's reason in the words every other
// network failure is said in (refused, not found with the host, the certificate's problem). The
// engine reaches sites through the application's proxy, which alone knows why a site could not
// be reached: the proxy remembers that for a while, and the page's failure reads it.

#include <QString>

class QWebEngineCertificateError;
class QWebEngineLoadingInfo;

namespace tegu {

// The certificate problem of an error the engine raised, in our words.
QString certificateErrorWords(const QWebEngineCertificateError& error);
// Why the load failed; `certificateWords`: the problem of the certificate the engine refused
// for this load, when it said which. Empty when nothing more is known than that it failed.
QString pageLoadFailureText(const QWebEngineLoadingInfo& info, const QString& certificateWords);

namespace web_egress {
// The proxy could not reach this host and port (any thread); `why` in our words.
void rememberUnreachable(const QString& host, int port, const QString& why);
// Why the proxy could not reach it in the last seconds; empty when it did not fail.
QString unreachableLately(const QString& host, int port);
} // namespace web_egress

} // namespace tegu
