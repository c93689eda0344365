#pragma once
// Files that tests lay out in their temporary folders.

#include <QByteArray>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QString>

namespace tegu::test {

// Writes the bytes, making the folders on the way; whether all of them were written.
inline bool writeFile(const QString& path, const QByteArray& bytes)
{
    QDir().mkpath(QFileInfo(path).absolutePath());
    QFile f(path);
    return f.open(QIODevice::WriteOnly) && f.write(bytes) == bytes.size();
}

// A skill's SKILL.md with its front matter and a short body.
inline QByteArray frontMatter(const QString& name, const QString& description)
{
    return QStringLiteral("---\nname: %1\ndescription: %2\n---\n# Body\n").arg(name, description).toUtf8();
}

} // namespace tegu::test
