#pragma once
// Pure helpers of the asynchronous-task road: the status-address template and the
// searches through a task's JSON replies.

#include "model_client/api_response.h"

#include <QJsonValue>
#include <QString>
#include <QUrl>
#include <optional>

namespace tegu::async_task {

// Follows a dot-separated path ("data.items.0.id") through a parsed JSON value.
// Empty steps are dropped; a path without steps yields the value itself.
std::optional<QJsonValue> valueAtPath(const QJsonValue& root, const QString& path);

// The first text stored under key anywhere in value, depth first.
std::optional<QString> findStringValue(const QString& key, const QJsonValue& value);

// Replaces every "${path}" of the template by the value found in the reply,
// percent-encoded so that a value cannot change the address's structure.
Result<QString, AIServiceError> fillStatusApiPlaceholders(const QString& templ, const QJsonValue& reply);

// The text of a JSON value as filled into a template: texts unchanged, numbers in plain
// decimal (true 1, false 0), objects and arrays as compact JSON; nullopt otherwise.
std::optional<QString> placeholderText(const QJsonValue& value);

// True when the filled status address has the same scheme, host and port as the template,
// so that the model's token may be sent to it.
bool keepsOrigin(const QString& templ, const QUrl& filled);

// The whole reply as indented JSON text with members sorted by name.
QString prettyJSON(const QJsonValue& value);

} // namespace tegu::async_task
