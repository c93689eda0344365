/*
 * Sends one small POST to a model's endpoint and turns the answer into a status with a duration or
 * an error text. The two public tests differ only in their JSON body and meet in start(), which
 * checks the address and hands the request to AIService's probe; the probe's callback leads to
 * finish(), which settles the result. The tested address, token and model are remembered, so
 * forgetUnlessFor() can drop a result that no longer fits.
 */
#include "views/settings/connection_test.h"

#include "model_client/ai_service.h"
#include "model_client/chat_request.h"
#include "model_client/chat_response.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QUrl>

namespace tegu {

ConnectionTest::ConnectionTest(QObject* parent) : QObject(parent) {}

// The probe's callback captures this object, so the probe must not outlive it.
ConnectionTest::~ConnectionTest() { cancel(); }

void ConnectionTest::cancel()
{
    // With no probe the pointer is null and delete does nothing; QPointer clears itself once the
    // probe is gone.
    delete m_probe.data(); // stops its request; its answer never comes
}

void ConnectionTest::forgetUnlessFor(const QString& address, const QString& token, const QString& model)
{
    if (m_status == Status::Idle || m_subject == QStringList{address, token, model})
        return;
    // Comes before the reset, or a late answer could put the old subject's result back.
    cancel();
    m_token.clear();
    m_subject.clear();
    m_status = Status::Idle;
    m_error.reset();
    m_duration.reset();
    emit changed();
}

void ConnectionTest::testChatModel(const QString& address, const QString& token, const QString& model)
{
    const QJsonObject body{{QStringLiteral("model"), model},
                           {QStringLiteral("messages"),
                            QJsonArray{QJsonObject{{QStringLiteral("role"), QStringLiteral("user")},
                                                   {QStringLiteral("content"), QStringLiteral("hello")}}}},
                           {QStringLiteral("max_tokens"), 5}};
    start(address, token, model, QJsonDocument(body).toJson(QJsonDocument::Compact));
}

void ConnectionTest::testEmbeddingModel(const QString& address, const QString& token, const QString& model)
{
    const QJsonObject body{{QStringLiteral("model"), model}, {QStringLiteral("input"), QStringLiteral("hello")}};
    start(address, token, model, QJsonDocument(body).toJson(QJsonDocument::Compact));
}

void ConnectionTest::start(const QString& address, const QString& token, const QString& model, const QByteArray& body)
{
    // A second start is ignored, even for another address; forgetUnlessFor() has to end the
    // running test first.
    if (m_status == Status::Testing)
        return;
    m_status = Status::Testing;
    // Recorded before the address check, so a failure over a bad address is tied to its input too.
    m_subject = QStringList{address, token, model};
    m_error.reset();
    m_duration.reset();
    emit changed();

    const QUrl url(address);
    const QString scheme = url.scheme().toLower();
    // Text without a scheme, such as "host/v1", parses as a path with an empty host and is
    // refused.
    if (!url.isValid() || url.host().isEmpty() || (scheme != QLatin1String("http") && scheme != QLatin1String("https"))) {
        m_status = Status::Failed;
        m_error = QStringLiteral("无效的 API 地址");
        emit changed();
        return;
    }
    m_token = token;
    PreparedRequest request{url, "POST",
                            {{"Content-Type", "application/json"}, {"Authorization", "Bearer " + token.toUtf8()}},
                            body};
    m_clock.start();
    // Only the status and a failure's message count. Redirects are followed as the chat follows
    // them: within the address's origin, the body sent again.
    m_probe = AIService::shared().probe(request, kTimeoutMs, kReadBufferBytes, this,
                                        [this](const AIService::ProbeAnswer& answer) { finish(answer); });
}

void ConnectionTest::finish(const AIService::ProbeAnswer& answer)
{
    const double seconds = double(m_clock.nsecsElapsed()) / 1e9;
    // Called from within the probe: it goes once that has returned.
    if (m_probe)
        m_probe->deleteLater();
    // Dropped before changed() goes out, so a listener that starts a new test does not meet the
    // old probe.
    m_probe = nullptr;
    if (answer.error) {
        m_status = Status::Failed;
        m_error = answer.error->localizedDescription();
    } else if (answer.status == 200) {
        // Only 200 counts as success; another status, even 204, takes the failure branch.
        m_status = Status::Success;
        m_duration = seconds;
    } else {
        // the status, then the server's own message, in the words the chat uses
        m_status = Status::Failed;
        m_error = chat_response::httpErrorOf(answer.status, answer.body, {m_token}).errorDescription();
    }
    // Cleared only now, since the error text above needs it for masking.
    m_token.clear();
    emit changed();
}

QString ConnectionTest::resultText() const
{
    switch (m_status) {
    case Status::Success:
        // The fraction is cut off: 0.2348 s shows as 234ms.
        return QStringLiteral("连接成功 · 耗时 %1ms").arg(qint64(m_duration.value_or(0) * 1000));
    case Status::Failed:
        return m_error.value_or(QStringLiteral("连接超时或无响应"));
    default:
        return {};
    }
}

} // namespace tegu
