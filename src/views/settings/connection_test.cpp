#include "views/settings/connection_test.h"

#include "model_client/ai_service.h"
#include "model_client/chat_request.h"
#include "model_client/chat_response.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QTimer>
#include <QUrl>

namespace tegu {

ConnectionTest::ConnectionTest(QObject* parent) : QObject(parent) {}

ConnectionTest::~ConnectionTest() { cancel(); }

void ConnectionTest::cancel()
{
    if (m_reply) {
        m_reply->disconnect(this);
        m_reply->abort();
        m_reply->deleteLater();
        m_reply = nullptr;
    }
}

void ConnectionTest::forgetUnlessFor(const QString& address, const QString& token, const QString& model)
{
    if (m_status == Status::Idle || m_subject == QStringList{address, token, model})
        return;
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
    if (m_status == Status::Testing)
        return;
    m_status = Status::Testing;
    m_subject = QStringList{address, token, model};
    m_error.reset();
    m_duration.reset();
    emit changed();

    const QUrl url(address);
    const QString scheme = url.scheme().toLower();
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
    AIService& client = AIService::shared();
    m_clock.start();
    // Only the status and a failure's message count: the body is read at most once, at the
    // end and within the buffer's bound, so what is buffered of it stays small,
    // and a peer that trickles bytes is ended by the deadline, not kept alive.
    m_reply = client.send(request, client.proxyFor(url, QStringLiteral(" proxy for connection test: ")), kTimeoutMs,
                          kReadBufferBytes);
    // The token must not follow a redirect anywhere: a redirect is a status that fails. The
    // reply stops at it with the redirect's status (aborting it keeps its connection out).
    connect(m_reply, &QNetworkReply::redirected, m_reply, [reply = m_reply.data()] { reply->abort(); });
    QTimer::singleShot(kTimeoutMs, m_reply, [reply = m_reply.data()] { reply->abort(); });
    connect(m_reply, &QNetworkReply::finished, this, [this, reply = m_reply.data()] { finish(reply); });
}

void ConnectionTest::finish(QNetworkReply* reply)
{
    const double seconds = double(m_clock.nsecsElapsed()) / 1e9;
    reply->deleteLater();
    m_reply = nullptr;
    const QVariant status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute);
    if (!status.isValid()) {
        m_status = Status::Failed;
        m_error = reply->error() == QNetworkReply::OperationCanceledError
                      ? ModelError::timedOut().localizedDescription()
                      : ModelError::transport(int(reply->error()), reply->errorString()).localizedDescription();
    } else if (status.toInt() == 200) {
        m_status = Status::Success;
        m_duration = seconds;
    } else {
        // the status, then the server's own message, in the words the chat uses
        m_status = Status::Failed;
        m_error = chat_response::httpErrorOf(status.toInt(), reply->read(kReadBufferBytes), {m_token}).errorDescription();
    }
    m_token.clear();
    emit changed();
}

QString ConnectionTest::resultText() const
{
    switch (m_status) {
    case Status::Success:
        return QStringLiteral("连接成功 · 耗时 %1ms").arg(qint64(m_duration.value_or(0) * 1000));
    case Status::Failed:
        return m_error.value_or(QStringLiteral("连接超时或无响应"));
    default:
        return {};
    }
}

} // namespace tegu
