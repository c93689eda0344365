#pragma once
// Saving the state object to the store and loading it back: the settings and lists of its
// tables, the sessions row by row, the load fallbacks and the backups of unreadable values.

#include "platform/user_defaults.h"
#include "state/app_state.h"

#include <QByteArray>
#include <QDateTime>
#include <QMap>
#include <QSet>
#include <QString>
#include <QStringList>
#include <array>
#include <memory>
#include <optional>
#include <vector>

namespace tegu {

// The title a stored session's last bytes hold (its last "title" member), when it can be read:
// what a session set aside, or one in a store not opened, is named by. Empty when it cannot.
QString storedSessionTitle(QByteArrayView tail);

// The sessions of a store that is not opened, as its load would read them: those that load, those
// it would leave out, and the title and time of the one made last among those that load.
struct StoredSessionsSeen {
    qint64 readable = 0;
    qint64 unreadable = 0;
    bool listUnreadable = false; // a list stored whole that is not a plain array: none loads
    QString newestTitle;
    QDateTime newestAt;

    // One session's stored text (its parts joined).
    void add(const QByteArray& text);
    // The list stored whole under its key (the older layout).
    void addWhole(const QByteArray& list);
};

class StatePersistence {
public:
    StatePersistence(AppState& state, UserDefaults& store);

    // The largest element each list stored by element loads, by its key: what one record of
    // the kind can hold, with room. The store sets a larger one aside unread; one that reaches
    // loading another way (a list stored whole) is left out and backed up like an unreadable one.
    static UserDefaults::ElementLimits elementLimits();

    // Writes the whole persisted state as one batch. Does nothing while initialising.
    void save();
    // Reads the persisted state; called by the initialiser while initialising.
    void load();
    // A stored list changed: its cached JSON is dropped.
    void listChanged(AppState::ListKey key)
    {
        m_listJSON[size_t(key)].reset();
        m_listElementsStale[size_t(key)] = true;
    }

    // The sessions the load left out as unreadable.
    const QList<AppState::SessionSetAside>& sessionsSetAside() const { return m_sessionsSetAside; }
    // The elements of the other lists the load left out as unreadable, and lists left out whole.
    const QList<AppState::ElementSetAside>& elementsSetAside() const { return m_elementsSetAside; }

    const AppState::SaveStats& lastSaveStats() const { return m_lastSaveStats; }
    qint64 saveCount() const { return m_saveCount; }

private:
    using ListKey = AppState::ListKey;
    static constexpr size_t kListCount = size_t(AppState::ListKey::count);

    template <typename T>
    QByteArray listJSON(ListKey key, const QList<T>& list);
    // Lists of records with ids that grow with use go to the store one row per element.
    template <typename T>
    void saveList(UserDefaults::Batch& b, ListKey key, const QString& name, const QList<T>& list);
    template <typename T>
    std::optional<QList<T>> readStoredList(const QString& key);
    // The records of a list's elements; an element that does not decode is left out and kept
    // for a backup.
    template <typename T>
    QList<T> decodeElements(const QString& key, const UserDefaults::Elements& rows);
    void loadSessions();
    void loadCustomTTSSettings();
    void repairUIMode();
    void noteUnreadable(const QString& key, const QString& reason);
    void writeBackups(UserDefaults::Batch& batch);
    // A key "<key>.unreadable.<stamp>" not used yet.
    QString backupKey(const QString& key, const QString& stamp);
    // Copies key's stored value as it is to a backup key in batch; the backup key, or nothing
    // when key is absent.
    std::optional<QString> backUpValue(UserDefaults::Batch& batch, const QString& key, const QString& stamp);

    AppState& m_state;
    UserDefaults& m_store;
    // Encoded JSON of each stored list, empty when the list changed since.
    std::array<std::optional<QByteArray>, kListCount> m_listJSON;
    // Lists stored by element: the rows of the last save and the records they encode, so a
    // changed list re-encodes only the records that differ (a 1,536-dimension vector is
    // about 30 KB of JSON).
    std::array<std::optional<UserDefaults::Elements>, kListCount> m_listElements;
    std::array<std::shared_ptr<const void>, kListCount> m_listElementsRecords;
    std::array<bool, kListCount> m_listElementsStale {};
    // Keys whose stored value could not be used at loading, with the reason; their raw
    // value is copied to a backup key before the first save overwrites it.
    QMap<QString, QString> m_unreadable;
    // Elements of stored lists that could not be decoded at loading, as they were stored: left
    // out of their list and backed up at the first save (which drops them from the list).
    struct BadElement {
        QString key;
        QString label; // the element's id, or its place in a list stored whole
        QByteArray bytes;
        QString reason;
    };
    std::vector<BadElement> m_badElements;
    QList<AppState::SessionSetAside> m_sessionsSetAside;
    QList<AppState::ElementSetAside> m_elementsSetAside;
    // Said once at load: the elements left out and the lists not readable at all.
    void noteElementsSetAside();
    // Backup keys written in this process, not yet visible to contains() while a batch fills.
    QSet<QString> m_backupKeysTaken;
    AppState::SaveStats m_lastSaveStats;
    qint64 m_saveCount = 0;
};

} // namespace tegu
