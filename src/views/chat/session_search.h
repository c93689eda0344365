#pragma once
// The session search sheet: as the user types, the sessions whose title or user and
// assistant messages hold the text (case ignored), each with its creation time and a
// snippet of the first message that holds it. The scan runs on the thread pool over a
// snapshot of the sessions; a new text stops the scan of the older one, and "no match" is
// said only once the scan of the text shown is done.

#include "state/app_state.h"

#include <QDateTime>
#include <QList>
#include <QObject>
#include <QString>
#include <QUuid>
#include <QVariantList>
#include <QtQml/qqmlregistration.h>
#include <atomic>
#include <memory>
#include <optional>

namespace tegu {

class AppState;
struct ChatSession;

class SessionSearch : public QObject {
    Q_OBJECT
    QML_ELEMENT
    QML_UNCREATABLE("part of the chat screen")
    Q_PROPERTY(QString searchText READ searchText WRITE setSearchText NOTIFY searchTextChanged)
    // [{sessionId, title, timeText, snippet (absent: none)}]
    Q_PROPERTY(QVariantList results READ results NOTIFY resultsChanged)
    // Without results: a hint, that a scan runs, or that nothing matched.
    Q_PROPERTY(QString emptyText READ emptyText NOTIFY resultsChanged)
    Q_PROPERTY(bool searching READ searching NOTIFY resultsChanged)

public:
    static inline const QString kSearchingText = QStringLiteral("正在搜索...");

    struct Result {
        QUuid sessionId;
        QString title;
        QDateTime createdAt;
        std::optional<QString> snippet;
        std::optional<QUuid> messageId; // the first message that holds the text
        bool operator==(const Result&) const = default;
    };

    explicit SessionSearch(AppState& state, QObject* parent = nullptr);
    ~SessionSearch() override;

    QString searchText() const { return m_text; }
    void setSearchText(const QString& text);
    QVariantList results() const;
    const QList<Result>& resultList() const { return m_results; }
    QString emptyText() const;
    bool searching() const { return m_pending; }

    // Whether the session is listed for the query (lower-cased already).
    static bool sessionMatches(const ChatSession& session, const QString& query);
    static std::optional<QString> snippet(const ChatSession& session, const QString& query);
    static std::optional<QUuid> firstMatchingMessage(const ChatSession& session, const QString& query);
    // Every matching session in list order; runs on any thread.
    static QList<Result> search(const QList<ChatSession>& sessions, const QString& searchText);
    // The same over snapshots, whose stored sessions are decoded one at a time; ends early,
    // with what it found so far, once stop is set. Counts the sessions it looked at in scanned.
    static QList<Result> search(const QList<AppState::SessionSnapshot>& sessions, const QString& searchText,
                                const std::atomic<bool>* stop = nullptr, std::atomic<qint64>* scanned = nullptr);
    // Sessions the scans of this search looked at so far (tests).
    qint64 sessionsScanned() const { return m_scanned->load(); }
    // "3分钟前": the time from now in abbreviated units.
    static QString relativeTime(const QDateTime& date, const QDateTime& now);

    // A result row clicked: the session becomes current, its matching message is shown and
    // the sheet closes.
    Q_INVOKABLE void choose(const QString& sessionId);
    // The sheet went away: it opens empty the next time.
    Q_INVOKABLE void reset();

signals:
    void searchTextChanged();
    void resultsChanged();
    void closeRequested();
    void messageChosen(const QUuid& sessionId, const QUuid& messageId);

private:
    AppState& m_state;
    QString m_text;
    QList<Result> m_results;
    // Set to stop the scan running for the text before.
    void stopScan();

    quint64 m_generation = 0;
    bool m_pending = false;
    std::shared_ptr<std::atomic<bool>> m_stopScan;
    std::shared_ptr<std::atomic<qint64>> m_scanned = std::make_shared<std::atomic<qint64>>(0);
};

} // namespace tegu
