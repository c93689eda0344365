#pragma once
// The ACP page: the local agents with their add and edit sheets, and a connection test per
// agent that starts it under a throw-away session and stops it again. The form and the test
// states live as long as the page.

#include "state/model_records.h"
#include "views/settings/row_list_model.h"

#include <QHash>
#include <QMap>
#include <QObject>
#include <QString>
#include <QUuid>
#include <QtQml/qqmlregistration.h>
#include <functional>
#include <optional>

namespace tegu {

class ACPService;
class AppState;

class ACPSettingsPage : public QObject {
    Q_OBJECT
    QML_NAMED_ELEMENT(ACPSettingsModel)
    Q_PROPERTY(tegu::RowListModel* clients READ clients CONSTANT)
    Q_PROPERTY(QString clientName MEMBER clientName NOTIFY formChanged)
    Q_PROPERTY(QString clientArgs MEMBER clientArgs NOTIFY formChanged)
    Q_PROPERTY(QString clientEnvText MEMBER clientEnvText NOTIFY formChanged)
    Q_PROPERTY(bool showingAddACP READ showingAddACP WRITE setShowingAddACP NOTIFY sheetsChanged)
    Q_PROPERTY(bool showingEditACP READ showingEditACP WRITE setShowingEditACP NOTIFY sheetsChanged)
    Q_PROPERTY(bool anyTesting READ anyTesting NOTIFY clientsChanged)
    Q_PROPERTY(bool envRevealed READ envRevealed NOTIFY formChanged)

public:
    enum class TestStatus { idle, testing, success, failed };
    Q_ENUM(TestStatus)
    struct TestResult {
        QString version;
        double duration = 0; // seconds
    };
    // A test whose agent was stopped before it answered gets no result from the client:
    // this long after the client's own wait has ended it counts as failed, so the test
    // buttons come back.
    static constexpr int kTestGiveUpMarginMs = 10000;

    // acp: the client the tests start agents with; the application's when none is given.
    explicit ACPSettingsPage(AppState& state, ACPService* acp = nullptr, QObject* parent = nullptr);
    // Made by the page in QML, on the settings window's state.
    explicit ACPSettingsPage(QObject* parent = nullptr);

    QString clientName, clientArgs, clientEnvText;

    // id, clientName, args, status ("idle", "testing", "success", "failed"), hasResult,
    // version, durationText.
    RowListModel* clients() { return &m_clients; }
    bool showingAddACP() const { return m_showingAdd; }
    void setShowingAddACP(bool on);
    bool showingEditACP() const { return m_showingEdit; }
    void setShowingEditACP(bool on);
    bool anyTesting() const;
    TestStatus status(const QUuid& id) const { return m_statuses.value(id, TestStatus::idle); }
    std::optional<TestResult> result(const QUuid& id) const;

    Q_INVOKABLE void addClient();
    Q_INVOKABLE void startEditing(const QString& id);
    Q_INVOKABLE void saveEdit();
    // The stored agent's environment values are shown as "***" until this is asked for; a
    // "***" left in place keeps the stored value of its key.
    Q_INVOKABLE void revealEnv();
    bool envRevealed() const { return m_envRevealed; }
    Q_INVOKABLE void deleteClient(const QString& id);
    Q_INVOKABLE void testConnection(const QString& id);

    // One "key=value" a line; blank, keyless and valueless lines are dropped, a later key wins.
    static QMap<QString, QString> parseEnvText(const QString& text);
    static QString formatEnvText(const QMap<QString, QString>& env);
    // Every value as the log's mask.
    static QMap<QString, QString> maskedEnv(QMap<QString, QString> env);

signals:
    void clientsChanged();
    void formChanged();
    void sheetsChanged();

private:
    const ACPClient* find(const QUuid& id) const;
    void refresh();
    void applyTestResult(const QUuid& id, const std::optional<QString>& agent, std::optional<double> seconds);
    ACPService& acp() const;

    AppState& m_state;
    ACPService* m_acp;
    bool m_showingAdd = false;
    bool m_showingEdit = false;
    std::optional<ACPClient> m_editing;
    bool m_envRevealed = false;
    // The typed environment, a "***" of a key the edited agent holds standing for its value.
    QMap<QString, QString> typedEnv() const;
    QHash<QUuid, TestStatus> m_statuses;
    QHash<QUuid, TestResult> m_results;
    // The test running now (at most one), by the number it was started with.
    quint64 m_testRun = 0;
    RowListModel m_clients;
};

} // namespace tegu
