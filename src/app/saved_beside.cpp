#include "app/saved_beside.h"

#include "platform/log.h"

#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QLocale>
#include <QMessageBox>
#include <QPushButton>

#include <cerrno>
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

namespace tegu {

namespace {

const QString kTag = QStringLiteral("[App] ");
const char* const kCompanions[] = {"", "-wal", "-shm", "-journal"};

// Whether a running process writes to `path`: it holds the file's lock.
bool heldByAnother(const QString& path)
{
    const int fd = ::open(QFile::encodeName(path).constData(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return false;
    const bool held = ::flock(fd, LOCK_EX | LOCK_NB) != 0 && errno == EWOULDBLOCK;
    ::close(fd);
    return held;
}

QString freeName(const QString& base)
{
    QString name = base;
    for (int n = 2; QFileInfo::exists(name); ++n)
        name = base + QStringLiteral("-%1").arg(n);
    return name;
}

// Moves a store file and its log files; on a failure the ones moved go back.
bool moveWithCompanions(const QString& from, const QString& to, QString* error)
{
    QStringList moved;
    for (const char* suffix : kCompanions) {
        const QString source = from + QLatin1String(suffix);
        if (!QFileInfo::exists(source))
            continue;
        const QString target = to + QLatin1String(suffix);
        if (::rename(QFile::encodeName(source).constData(), QFile::encodeName(target).constData()) != 0) {
            if (error)
                *error = QStringLiteral("无法把 %1 改名为 %2：%3").arg(source, target, qt_error_string(errno));
            for (const QString& back : std::as_const(moved))
                ::rename(QFile::encodeName(to + back).constData(), QFile::encodeName(from + back).constData());
            return false;
        }
        moved << QLatin1String(suffix);
    }
    return true;
}

} // namespace

std::optional<QString> findSavedBeside(const QString& store)
{
    const QFileInfo info(store);
    const QString prefix = info.fileName() + QStringLiteral(".saved-beside-");
    const QFileInfoList found = QDir(info.absolutePath())
                                    .entryInfoList({prefix + QLatin1Char('*')}, QDir::Files, QDir::Time);
    for (const QFileInfo& file : found) {
        const QString name = file.fileName();
        // Its log files go with it; they are not offered by themselves.
        if (name.endsWith(QLatin1String("-wal")) || name.endsWith(QLatin1String("-shm"))
            || name.endsWith(QLatin1String("-journal")) || name.endsWith(QLatin1String(".declined")))
            continue;
        if (heldByAnother(file.absoluteFilePath())) {
            logLine(kTag + QStringLiteral("另存的数据 %1 正被另一个 TEGU 写入：这次不提供换用").arg(file.absoluteFilePath()));
            continue;
        }
        return file.absoluteFilePath();
    }
    return std::nullopt;
}

bool takeSavedBeside(const QString& store, const QString& beside, QString* kept, QString* error)
{
    const QString stamp = QDateTime::currentDateTimeUtc().toString(QStringLiteral("yyyyMMdd-HHmmss"));
    const QString keptAs = freeName(store + QStringLiteral(".replaced-") + stamp);
    if (QFileInfo::exists(store) && !moveWithCompanions(store, keptAs, error))
        return false;
    // The store's own log files must not be applied to the file taken: they went with it.
    if (!moveWithCompanions(beside, store, error)) {
        moveWithCompanions(keptAs, store, nullptr);
        return false;
    }
    if (kept)
        *kept = QFileInfo::exists(keptAs) ? keptAs : QString();
    return true;
}

bool declineSavedBeside(const QString& beside, QString* declinedAs, QString* error)
{
    const QString target = freeName(beside + QStringLiteral(".declined"));
    if (!moveWithCompanions(beside, target, error))
        return false;
    if (declinedAs)
        *declinedAs = target;
    return true;
}

void offerSavedBeside(const QString& store, const QString& beside)
{
    const QString when = QLocale::system().toString(QFileInfo(beside).lastModified(), QLocale::ShortFormat);
    QMessageBox box;
    box.setIcon(QMessageBox::Question);
    box.setWindowTitle(QStringLiteral("TEGU"));
    box.setText(QStringLiteral("数据文件夹里有一份另存的数据：\n%1\n（最后保存于 %2）").arg(beside, when));
    box.setInformativeText(QStringLiteral(
        "之前有一个 TEGU 窗口在数据文件夹被删除、又被另一个 TEGU 占用后，把它的全部数据（会话、模型、设置）另存在了这里。\n\n"
        "换用这份数据吗？换用后，现在的数据会原样保留为旁边的另一个文件，不会被删除。不换用的话，这份数据也原样保留，以后不再询问。"));
    QPushButton* take = box.addButton(QStringLiteral("换用这份数据"), QMessageBox::AcceptRole);
    box.addButton(QStringLiteral("不换用"), QMessageBox::RejectRole);
    box.setDefaultButton(take);
    logLine(kTag + QStringLiteral("⚠️ 发现另存的数据 %1：已显示窗口，询问是否换用").arg(beside));
    box.exec();
    QString error;
    if (box.clickedButton() == take) {
        QString kept;
        if (takeSavedBeside(store, beside, &kept, &error))
            logLine(kTag + QStringLiteral("✓ 已换用另存的数据 %1；之前的数据保留为 %2").arg(beside, kept));
        else
            logLine(kTag + QStringLiteral("❌ 无法换用另存的数据：%1；这次照常打开现在的数据").arg(error));
        return;
    }
    QString declined;
    if (declineSavedBeside(beside, &declined, &error))
        logLine(kTag + QStringLiteral("另存的数据没有换用，原样保留为 %1").arg(declined));
    else
        logLine(kTag + QStringLiteral("❌ %1").arg(error));
}

void sayWhereSavedBeside(const QString& theirs, const QString& ours)
{
    QMessageBox box;
    box.setIcon(QMessageBox::Information);
    box.setWindowTitle(QStringLiteral("TEGU"));
    box.setText(QStringLiteral("这个窗口的数据另存在：\n%1").arg(ours));
    box.setInformativeText(QStringLiteral("数据文件夹被删除后，另一个 TEGU 在那里保存了数据 %1，它没有被覆盖。"
                                          "这个窗口的会话、模型和设置都在上面这个文件里；下次启动 TEGU 时会询问是否换用它。")
                               .arg(theirs));
    box.setDefaultButton(box.addButton(QStringLiteral("好"), QMessageBox::AcceptRole));
    logLine(kTag + QStringLiteral("⚠️ 退出：这个窗口的数据另存在 %1，已显示窗口说明").arg(ours));
    box.exec();
}

} // namespace tegu
