#pragma once
// The connection test of a model card: one tiny request straight to the model's endpoint,
// through the model client's proxy rule and its kept connections, its redirects followed as the
// chat follows them, judged by its HTTP status; a failure shows the server's own message after
// the status, as the chat does. It lives as
// long as its card; a test still under way when the card goes away is cancelled.

#include "model_client/ai_service.h"

#include <QElapsedTimer>
#include <QObject>
#include <QtQml/qqmlregistration.h>
#include <QPointer>
#include <QString>
#include <QStringList>
#include <optional>

namespace tegu {

class ConnectionTest : public QObject {
    Q_OBJECT
    QML_ELEMENT
    QML_UNCREATABLE("made by the settings view model")
    Q_PROPERTY(Status status READ status NOTIFY changed)
    Q_PROPERTY(QString resultText READ resultText NOTIFY changed)

public:
    enum class Status { Idle, Testing, Success, Failed };
    Q_ENUM(Status)

    // Idle and total: the whole test ends after this long.
    static constexpr int kTimeoutMs = 5000;
    static constexpr qint64 kReadBufferBytes = 64 * 1024;

    explicit ConnectionTest(QObject* parent = nullptr);
    ~ConnectionTest() override;

    // A chat model gets a five-token chat completion, an embedding model a one-word input.
    Q_INVOKABLE void testChatModel(const QString& address, const QString& token, const QString& model);
    Q_INVOKABLE void testEmbeddingModel(const QString& address, const QString& token, const QString& model);

    Status status() const { return m_status; }
    std::optional<double> testDuration() const { return m_duration; }
    std::optional<QString> testError() const { return m_error; }
    // The line under the card: "连接成功 · 耗时 234ms", the failure, or "" before a result.
    QString resultText() const;
    // A result (or a test under way) says nothing of another address, key or model: when the
    // model now has other ones, it is dropped and the card shows no result.
    void forgetUnlessFor(const QString& address, const QString& token, const QString& model);

signals:
    void changed();

private:
    void start(const QString& address, const QString& token, const QString& model, const QByteArray& body);
    void finish(const AIService::ProbeAnswer& answer);
    void cancel();

    Status m_status = Status::Idle;
    std::optional<double> m_duration;
    std::optional<QString> m_error;
    QPointer<QObject> m_probe;
    QElapsedTimer m_clock;
    QString m_token; // masked in a server's message that echoes it
    QStringList m_subject; // the address, key and model of the last test
};

} // namespace tegu
