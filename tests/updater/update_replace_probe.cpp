// Puts a new version in place of an install as an update does, and stops between the two
// renames: there it creates the file it was given and waits to be killed.
//   update_replace_probe <executable> <AppImage, or ""> <new item> <file to create there>

#include "updater/install_locator.h"
#include "updater/install_replacer.h"

#include <QFile>

#include <cstdio>
#include <cstdlib>
#include <unistd.h>

int main(int argc, char** argv)
{
    if (argc != 5) {
        std::fprintf(stderr, "usage: update_replace_probe <executable> <appimage> <new item> <reached file>\n");
        return 2;
    }
    const tegu::InstallLocation location =
        tegu::locateInstall(QString::fromLocal8Bit(argv[1]), QString::fromLocal8Bit(argv[2]));
    if (!location.canSelfUpdate()) {
        std::fprintf(stderr, "no self-update here: %s\n", qPrintable(location.reason));
        return 2;
    }
    const QString reached = QString::fromLocal8Bit(argv[4]);
    tegu::update::ReplaceHooks hooks;
    hooks.betweenRenames = [&] {
        QFile file(reached);
        if (!file.open(QIODevice::WriteOnly))
            std::_Exit(4);
        file.close();
        for (;;)
            ::pause();
    };
    const QString failed = tegu::update::replaceInstall(location, QString::fromLocal8Bit(argv[3]), hooks);
    std::fprintf(stderr, "replace ended before its renames: %s\n", qPrintable(failed));
    return 3;
}
