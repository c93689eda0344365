#pragma once
// The rules of one tool-call card: its status row by record and state, the verb table,
// label cuts, output preview, results list, confirmation area, and the live control of a
// running command (elapsed seconds, abort through the executor's process table, stop
// waiting, and noticing a background command that ended). Changed records leave through
// the abort and backgroundExecution signals; the card never writes the stored record.

#include "state/message.h"
#include "views/message/message_formats.h"
#include "views/message/message_row_model.h"
#include "views/message/view_clock.h"

#include <QObject>
#include <QVariant>
#include <QVariantList>
#include <QtQml/qqmlregistration.h>
#include <atomic>
#include <memory>

namespace tegu {

class ToolCallCardModel : public QObject {
    Q_OBJECT
    QML_ELEMENT
    Q_PROPERTY(QVariant toolCall READ toolCallVariant WRITE setToolCallVariant NOTIFY toolCallChanged)
    Q_PROPERTY(int maxResultDescLength READ maxResultDescLength WRITE setMaxResultDescLength NOTIFY toolCallChanged)
    Q_PROPERTY(bool hasApprove MEMBER m_hasApprove NOTIFY actionsChanged)
    Q_PROPERTY(bool hasAlwaysApprove MEMBER m_hasAlwaysApprove NOTIFY actionsChanged)
    Q_PROPERTY(bool hasReject MEMBER m_hasReject NOTIFY actionsChanged)
    Q_PROPERTY(bool hasAbort MEMBER m_hasAbort NOTIFY actionsChanged)
    Q_PROPERTY(bool hasBackgroundExecution MEMBER m_hasBackground NOTIFY actionsChanged)

    Q_PROPERTY(QString toolCallId READ toolCallId NOTIFY toolCallChanged)
    Q_PROPERTY(QString statusRow READ statusRow NOTIFY toolCallChanged) // loading, rejected, pending, stopped, error, task, result, screenshot
    Q_PROPERTY(QString loadingLabel READ loadingLabel NOTIFY toolCallChanged)
    Q_PROPERTY(bool showsDetailButton READ showsDetailButton NOTIFY toolCallChanged)
    Q_PROPERTY(bool showsCommandBlock READ showsCommandBlock NOTIFY toolCallChanged)
    Q_PROPERTY(QString pidText READ pidText NOTIFY toolCallChanged)
    Q_PROPERTY(QString elapsedText READ elapsedText NOTIFY elapsedChanged)
    Q_PROPERTY(int currentElapsedTime READ currentElapsedTime NOTIFY elapsedChanged)
    Q_PROPERTY(QString outputPreview READ outputPreview NOTIFY toolCallChanged) // empty: no preview
    Q_PROPERTY(bool showsBackgroundButton READ showsBackgroundButton NOTIFY elapsedChanged)
    Q_PROPERTY(QString errorText READ errorText NOTIFY toolCallChanged)
    Q_PROPERTY(QString taskTitle READ taskTitle NOTIFY toolCallChanged)
    Q_PROPERTY(QStringList taskNodes READ taskNodes NOTIFY toolCallChanged)
    Q_PROPERTY(QString resultLabel READ resultLabel NOTIFY toolCallChanged)
    Q_PROPERTY(bool showsResultExtras READ showsResultExtras NOTIFY toolCallChanged)
    Q_PROPERTY(QString durationText READ durationText NOTIFY toolCallChanged) // empty: no duration
    Q_PROPERTY(QString resultCountText READ resultCountText NOTIFY toolCallChanged) // empty: no results
    Q_PROPERTY(bool showsSearchHeading READ showsSearchHeading NOTIFY toolCallChanged)
    Q_PROPERTY(QVariantList results READ results NOTIFY toolCallChanged)
    Q_PROPERTY(bool showsOutputButton READ showsOutputButton NOTIFY toolCallChanged)
    Q_PROPERTY(QString outputText READ outputText NOTIFY toolCallChanged)
    Q_PROPERTY(QString screenshotSource READ screenshotSource NOTIFY toolCallChanged) // empty: no picture
    Q_PROPERTY(QString screenshotLabel READ screenshotLabel NOTIFY toolCallChanged)
    Q_PROPERTY(QString confirmationArea READ confirmationArea NOTIFY actionsChanged) // none, bar, approved, rejected
    Q_PROPERTY(QString confirmationMessage READ confirmationMessage NOTIFY toolCallChanged)
    Q_PROPERTY(bool showLoadingDetail READ showLoadingDetail WRITE setShowLoadingDetail NOTIFY sheetsChanged)
    Q_PROPERTY(QString loadingDetailText READ loadingDetailText NOTIFY sheetsChanged)
    Q_PROPERTY(bool showOutputModal READ showOutputModal WRITE setShowOutputModal NOTIFY sheetsChanged)

public:
    static inline const QString kCommandTool = QStringLiteral("命令执行");
    // What the card shows of a peer's or a model's text (a tool's name, arguments, an error, a
    // result's title or address): its first characters; the record keeps the whole.
    static constexpr qsizetype kMaxShownCharacters = message_formats::kMaxPeerTextChars;

    explicit ToolCallCardModel(QObject* parent = nullptr);
    ~ToolCallCardModel() override;

    void setClock(ViewClock* clock) { m_clock = clock; }

    const Message::ToolCallInfo& toolCall() const { return m_call; }
    void setToolCall(const Message::ToolCallInfo& call);
    QVariant toolCallVariant() const { return QVariant::fromValue(m_call); }
    void setToolCallVariant(const QVariant& value);
    int maxResultDescLength() const { return m_maxResultDescLength; }
    void setMaxResultDescLength(int n);
    void setActions(bool approve, bool alwaysApprove, bool reject, bool abort, bool background);

    QString toolCallId() const;
    QString statusRow() const;
    QString loadingLabel() const;
    QString fullLoadingLabel() const;
    bool showsDetailButton() const;
    bool showsCommandBlock() const;
    QString pidText() const;
    QString elapsedText() const;
    int currentElapsedTime() const { return int(m_elapsed); }
    QString outputPreview() const;
    bool showsBackgroundButton() const;
    QString errorText() const;
    QString taskTitle() const;
    QStringList taskNodes() const;
    QString resultLabel() const;
    bool showsResultExtras() const;
    QString durationText() const;
    QString resultCountText() const;
    bool showsSearchHeading() const;
    QVariantList results() const;
    bool showsOutputButton() const;
    QString outputText() const;
    QString screenshotSource() const;
    QString screenshotLabel() const;
    QString confirmationArea() const;
    QString confirmationMessage() const;
    bool showLoadingDetail() const { return m_showLoadingDetail; }
    void setShowLoadingDetail(bool v);
    QString loadingDetailText() const { return m_loadingDetailText; }
    bool showOutputModal() const { return m_showOutputModal; }
    void setShowOutputModal(bool v);
    bool timerRunning() const { return bool(m_timer); }

    // Verb phrases of the table by display name (a name the table lacks is shown cut).
    static QString loadingVerb(const QString& toolName);
    static QString finishedVerb(const QString& toolName);
    static QString failedVerb(const QString& toolName);
    // First piece, "..." and last piece of the non-empty lines, cut at 20 characters.
    static QString previewOfOutput(const QString& output);
    // A text as the card shows it: cut at kMaxShownCharacters, with "..." when cut.
    static QString shownText(const QString& text);

    Q_INVOKABLE void appear()
    {
        m_shown = true;
        startElapsedTimer();
    }
    Q_INVOKABLE void disappear()
    {
        m_shown = false;
        stopElapsedTimer();
    }
    Q_INVOKABLE void openLoadingDetail();
    Q_INVOKABLE void abortCommand();
    Q_INVOKABLE void stopWaiting();
    void startElapsedTimer();
    void stopElapsedTimer();

signals:
    void toolCallChanged();
    void actionsChanged();
    void elapsedChanged();
    void sheetsChanged();
    void abort(const QVariant& record);
    void backgroundExecution(const QVariant& record);
    // A finished kill or process check (tests wait on them).
    void abortFinished();
    void processChecked();

private:
    // The card's record marked stopped and no longer waited for.
    Message::ToolCallInfo stoppedRecord() const;
    bool isCommand() const { return m_call.toolName == kCommandTool; }
    bool isAborted() const;
    QString infosValue(const QString& key) const;
    void timerTick();
    void markAborted();
    void markBackgroundFinished();

    ViewClock* m_clock = ViewClock::system();
    // Between appear() and disappear(): a command that starts running on a shown card
    // counts its seconds.
    bool m_shown = false;
    Message::ToolCallInfo m_call;
    int m_maxResultDescLength = 50;
    bool m_hasApprove = false;
    bool m_hasAlwaysApprove = false;
    bool m_hasReject = false;
    bool m_hasAbort = true;
    bool m_hasBackground = true;
    bool m_showLoadingDetail = false;
    QString m_loadingDetailText;
    bool m_showOutputModal = false;
    qint64 m_elapsed = 0;
    // Data of the running timer.
    std::unique_ptr<ViewTimer> m_timer;
    double m_startTime = 0;
    qint64 m_lastShown = -1;
    int m_ticks = 0;
};

// The confirmation strip's own answer: pending until a button, then approved or rejected.
class ConfirmationBarModel : public QObject {
    Q_OBJECT
    QML_ELEMENT
    Q_PROPERTY(QString state READ state NOTIFY stateChanged) // "pending", "approved", "rejected"
public:
    using QObject::QObject;
    QString state() const { return m_state; }
    Q_INVOKABLE void approve() { answer(QStringLiteral("approved"), &ConfirmationBarModel::approved); }
    Q_INVOKABLE void alwaysApprove() { answer(QStringLiteral("approved"), &ConfirmationBarModel::alwaysApproved); }
    Q_INVOKABLE void reject() { answer(QStringLiteral("rejected"), &ConfirmationBarModel::rejected); }
signals:
    void stateChanged();
    void approved();
    void alwaysApproved();
    void rejected();

private:
    void answer(const QString& next, void (ConfirmationBarModel::*callback)())
    {
        // Once answered the buttons are gone: a second press changes nothing.
        if (m_state != QLatin1String("pending"))
            return;
        m_state = next;
        emit stateChanged();
        emit(this->*callback)();
    }
    QString m_state = QStringLiteral("pending");
};

} // namespace tegu
