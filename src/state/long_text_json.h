#pragma once
// Long texts as JSON strings: a message's text of megabytes (a model's tool arguments) is
// written into the store's JSON and into the next request's, the same bytes both times.

#include <QByteArray>
#include <QString>
#include <memory>
#include <optional>

namespace tegu {

// The text as a JSON string, quotes included, byte for byte as Qt's JSON writer writes it (so
// a message's JSON is the same whichever way it was encoded), into a buffer of its exact size
// (the writer's starts at six bytes a character).
QByteArray jsonString(const QString& text);

// Encodes the text on the calling thread (a worker) and keeps its JSON while the text is held
// elsewhere too, so that the save and the request that meet the same text on the main thread
// take it instead of encoding megabytes there. A few are kept at most.
void encodeAhead(const QString& text);
// The JSON string that encodeAhead made of this same text (the same buffer), if it is kept.
std::optional<QByteArray> encodedAhead(const QString& text);

// A text's JSON string (quotes included) as a part of a larger buffer.
struct JsonSlice {
    QByteArray owner;
    qsizetype from = 0;
    qsizetype size = 0;
    QByteArrayView view() const { return QByteArrayView(owner).sliced(from, size); }
};

// While the returned hold lives, a request that meets this same text takes its JSON string from
// `json`: the bytes a text of megabytes arrived as, when they are what the writer makes of it.
[[nodiscard]] std::shared_ptr<const void> holdArrivedJson(const QString& text, const JsonSlice& json);
// The JSON string of this same text, arrived (holdArrivedJson) or encoded ahead, if it is kept.
std::optional<JsonSlice> knownJson(const QString& text);

} // namespace tegu
