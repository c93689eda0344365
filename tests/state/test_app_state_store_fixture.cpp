// A store written by an earlier build, holding every stored key with a value other than its
// default, loads and is saved back unchanged: same keys, same kinds, same bytes. Catches a
// renamed key, a changed kind, a value no longer loaded or saved, and any change of an
// encoder's output.

#include "common/test_main.h"
#include "platform/user_defaults.h"
#include "state/app_state.h"

#include <QFile>
#include <QTemporaryDir>
#include <cstring>

using namespace tegu;

namespace {

// The key's kind and bytes, the way the store keeps them.
QByteArray storedBytes(const UserDefaults& store, const QString& key)
{
    const auto kind = store.kind(key);
    if (!kind)
        return QByteArrayLiteral("<absent>");
    QByteArray out = QByteArray::number(int(*kind)) + ':';
    switch (*kind) {
    case UserDefaults::Kind::Data:
        return out + *store.data(key);
    case UserDefaults::Kind::Text:
        return out + store.string(key)->toUtf8();
    case UserDefaults::Kind::Bool:
        return out + (*store.boolean(key) ? "true" : "false");
    case UserDefaults::Kind::Int:
        return out + QByteArray::number(*store.integer(key));
    case UserDefaults::Kind::Double: {
        const double v = *store.doubleValue(key);
        char bits[sizeof v];
        std::memcpy(bits, &v, sizeof v);
        return out + QByteArray(bits, sizeof v).toHex();
    }
    case UserDefaults::Kind::Date:
        return out + QByteArray::number(store.date(key)->toMSecsSinceEpoch());
    }
    return out;
}

} // namespace

class TestAppStateStoreFixture : public QObject {
    Q_OBJECT

    QTemporaryDir m_dir;

private Q_SLOTS:
    void everyKeySavesBackAsLoaded()
    {
        const QString fixture = QStringLiteral(TEGU_TEST_DATA_DIR "/stores/every_setting.sqlite3");
        // The reference is read from a copy too: opening a store may touch its file.
        const QString reference = m_dir.filePath(QStringLiteral("reference.sqlite3"));
        const QString path = m_dir.filePath(QStringLiteral("store.sqlite3"));
        for (const QString& copy : {reference, path}) {
            QVERIFY(QFile::copy(fixture, copy));
            QVERIFY(QFile::setPermissions(copy, QFile::ReadOwner | QFile::WriteOwner));
        }

        QMap<QString, QByteArray> before;
        {
            const UserDefaults original(reference);
            for (const QString& key : original.keys())
                before.insert(key, storedBytes(original, key));
        }
        QCOMPARE(before.size(), 45);

        {
            UserDefaults store(path);
            AppState state(store, AppState::Initialisation::loadOnly);
            // Emptied first, so that every key comes from what was loaded, not from the file.
            for (const QString& key : store.keys())
                store.remove(key);
            state.saveData();
            QCOMPARE(state.lastSaveStats().backupsWritten, 0);
            store.flush();
        }

        const UserDefaults saved(path);
        QStringList keys = saved.keys();
        keys.sort();
        QStringList expectedKeys = before.keys();
        QCOMPARE(keys, expectedKeys);
        for (const QString& key : std::as_const(expectedKeys)) {
            const QByteArray after = storedBytes(saved, key);
            if (key == QLatin1String("skillDirectories")) {
                // Loading appends this home's default skills folder, which the fixture's
                // home did not have; the stored directories come first, unchanged.
                const QByteArray stored = before.value(key);
                QVERIFY2(after.startsWith(stored.chopped(1) + ','), qPrintable(key));
                continue;
            }
            QVERIFY2(after == before.value(key),
                     qPrintable(QStringLiteral("%1 changed:\n%2\n%3")
                                    .arg(key, QString::fromUtf8(before.value(key).left(300)),
                                         QString::fromUtf8(after.left(300)))));
        }
    }
};

TEGU_TEST_MAIN(TestAppStateStoreFixture)
#include "test_app_state_store_fixture.moc"
