#pragma once
// What the window says about saves that cannot land: a line while the store's writes fail
// (naming why: a full disk, a read-only file, another program holding it, the data folder
// gone), or while the store cannot be written though no change waits yet, a line when they are
// in again, a line when the store's log file was found deleted and
// what it held was written into the store (or, while it cannot be for want of room, that those
// changes are at risk until room is freed), and the quit's question when changes are not in yet:
// wait (the application quits by itself once they are in) or quit without them. And, once at
// the start, that the store was found unreadable and kept aside: where, and that the
// application starts empty; or that sessions, or elements of other lists, in it could not be
// read and were left out.

#include "platform/clock.h"
#include "platform/user_defaults.h"
#include "state/app_state.h"

#include <QObject>
#include <QString>
#include <QStringList>
#include <QtQml/qqmlregistration.h>
#include <chrono>
#include <functional>
#include <memory>

namespace tegu {

class SaveStatus : public QObject {
    Q_OBJECT
    QML_ELEMENT
    QML_UNCREATABLE("Provided by the application")
    // The window's line; empty when there is nothing to say.
    Q_PROPERTY(QString line READ line NOTIFY changed)
    Q_PROPERTY(bool failing READ failing NOTIFY changed)
    // The quit waits for the user: which changes are not saved and why.
    Q_PROPERTY(bool quitQuestion READ quitQuestion NOTIFY changed)
    Q_PROPERTY(QString quitText READ quitText NOTIFY changed)
    // The user chose to wait: the application quits once the changes are in.
    Q_PROPERTY(bool quitWaiting READ quitWaiting NOTIFY changed)
    // The store, or sessions in it, were set aside at the start: what the window says until the
    // user has read it, under this title.
    Q_PROPERTY(QString setAsideNotice READ setAsideNotice NOTIFY changed)
    Q_PROPERTY(QString setAsideTitle READ setAsideTitle NOTIFY changed)
public:
    // A user's name for what a store key holds ("key", or "key/id" for an element of a list);
    // empty to say nothing of it.
    using Namer = std::function<QString(const QString& unsaved)>;

    // How long the line that says the changes are in again stays.
    static constexpr int kSavedLineMs = 6000;
    // At most so many changes are named in the quit's question.
    static constexpr int kNamedChanges = 5;
    // While the quit waits, the writes are looked at this often.
    static constexpr int kQuitLookMs = 250;
    // And the store's file at every so many of those looks (as often as while running).
    static constexpr int kQuitFileLooks = 8;

    SaveStatus(UserDefaults& store, std::shared_ptr<Clock> clock, Namer namer, QObject* parent = nullptr);
    ~SaveStatus() override;

    QString line() const { return m_line; }
    bool failing() const { return m_status.problem != UserDefaults::WriteProblem::none; }
    bool quitQuestion() const { return m_quitQuestion; }
    QString quitText() const;
    bool quitWaiting() const { return m_quitWaiting; }
    QString setAsideNotice() const { return m_setAsideNotice; }
    QString setAsideTitle() const { return m_setAsideTitle; }
    Q_INVOKABLE void dismissSetAsideNotice();
    // What the notice says of a store kept at `keptAt`.
    static QString setAsideText(const QString& keptAt);
    // Sessions left out as unreadable, each kept as stored: by the start, or when first opened
    // (atUse). Said like a store set aside, naming each by its title where it could be read.
    // Nothing for none.
    void noteSessionsSetAside(const QList<AppState::SessionSetAside>& sessions, bool atUse);
    // At most so many of them are named.
    static constexpr int kNamedSessions = 10;
    // Elements of the other lists (models, memories, MCP services, ...) left out by the start as
    // unreadable, each kept as stored: said in the same notice, each by its list and its name
    // where it could be read; a setting that could not be read, by its name. Nothing for none.
    void noteElementsSetAside(const QList<AppState::ElementSetAside>& elements);
    // The user's word for a stored list ("models": 模型), and for a setting ("networkProxy": 网络代理).
    static QString listName(const QString& key);
    static QString settingName(const QString& key);

    // Reads the store's status again (the store's listener asks for it on this thread).
    void refresh();

    // At quit, the edits asked for: true when every change is in, after waiting at most `limit`;
    // else the question is up, and quitReady comes once the quit may go on.
    bool quitWhenSaved(std::chrono::milliseconds limit);
    // Whether the quit may go on: everything in, or given up.
    bool quitMayGoOn() const { return m_quitMayGoOn; }
    Q_INVOKABLE void waitForSave();
    Q_INVOKABLE void quitWithoutSaving();

    // Names the state's stored values: a session by its title, the rest as settings and data.
    static Namer namerFor(const AppState& state);
    // The reason a problem gives, as the window says it.
    static QString causeText(const UserDefaults::WriteStatus& status);

signals:
    void changed();
    void quitReady();

private:
    void setLine(const QString& line);
    void letQuitGoOn();
    void watchQuit();

    UserDefaults& m_store;
    std::shared_ptr<Clock> m_clock;
    Namer m_namer;
    UserDefaults::WriteStatus m_status;
    QString m_line;
    QString m_keptLine; // the store writes beside a file another process made
    int m_logsMended = 0; // the store's lost logs said so far (one mended while writes fail, once they are in)
    quint64 m_lineGeneration = 0;
    bool m_quitQuestion = false;
    bool m_quitWaiting = false;
    bool m_quitMayGoOn = false;
    bool m_dropped = false; // the user gave the failed writes up
    int m_quitLooks = 0;
    QString m_setAsideNotice;
    QString m_setAsideTitle;
};

} // namespace tegu
