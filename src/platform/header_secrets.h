#pragma once
// The request header values that a peer may echo, as redactText masks them (log.h).

#include <QString>
#include <QStringList>

namespace tegu {

// Values shorter than this are left out: they hold no secret, and masking them would mask
// every such piece of text.
inline constexpr qsizetype kMinSecretChars = 4;

// Adds what of a request header's value a peer may echo to a list of secrets for redactText:
// the value and, after a scheme word ("Bearer x"), what follows it.
void addHeaderSecret(QStringList& secrets, const QString& value);

} // namespace tegu
