/*
 * Converts the settings of a custom speech service to and from JSON, with the same eight keys in
 * both directions.
 */
#include "state/custom_tts_settings.h"

#include "state/json_codec.h"

namespace tegu {

Result<CustomTTSSettings, QString> CustomTTSSettings::fromJson(const QJsonValue& value)
{
    json::Reader r(value, QStringLiteral("CustomTTSSettings"));
    CustomTTSSettings s;
    s.id = r.uuid("id");
    s.name = r.string("name");
    s.apiUrl = r.string("apiUrl");
    s.apiToken = r.string("apiToken");
    s.requestBody = r.string("requestBody");
    s.responsePath = r.string("responsePath");
    s.cnVoices = r.string("cnVoices");
    s.enVoices = r.string("enVoices");
    // One missing or mistyped key rejects the whole record. The error names the key and the
    // expected type but not the value found, so the token does not appear in it.
    if (!r.ok())
        return makeErr(r.error());
    return s;
}

QJsonObject CustomTTSSettings::toJson() const
{
    json::Writer w(QStringLiteral("CustomTTSSettings"));
    w.put("id", id);
    w.put("name", name);
    w.put("apiUrl", apiUrl);
    w.put("apiToken", apiToken);
    w.put("requestBody", requestBody);
    w.put("responsePath", responsePath);
    w.put("cnVoices", cnVoices);
    w.put("enVoices", enVoices);
    return w.take();
}

} // namespace tegu
