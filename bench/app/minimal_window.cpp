// The anchor of the start-up and memory benchmarks: the smallest Qt Quick program that maps
// a window of the app's size and title. "--software" draws it with Qt Quick's raster
// renderer, as the app does on a machine without a GPU. It prints the time from its start to
// its first frame and ends: at once, or after "--stay-ms <n>" (bench_app keeps it up while it
// measures, and stops it sooner); and with the program that started it.

#include <QElapsedTimer>
#include <QGuiApplication>
#include <QQmlApplicationEngine>
#include <QQuickWindow>
#include <QTimer>
#include <algorithm>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sys/prctl.h>
#include <utility>

int main(int argc, char** argv)
{
    QElapsedTimer sinceStart;
    sinceStart.start();
    // A benchmark killed half-way leaves no window behind.
    ::prctl(PR_SET_PDEATHSIG, SIGTERM);
    int stayMs = 0;
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--software") == 0)
            QQuickWindow::setGraphicsApi(QSGRendererInterface::Software);
        else if (std::strcmp(argv[i], "--stay-ms") == 0 && i + 1 < argc)
            stayMs = std::max(0, std::atoi(argv[++i]));
    }
    QGuiApplication app(argc, argv);
    QQmlApplicationEngine engine;
    engine.loadData("import QtQuick\nWindow { title: \"TEGU\"; width: 1100; height: 720; visible: true; color: \"white\" }");
    auto* window = engine.rootObjects().isEmpty() ? nullptr : qobject_cast<QQuickWindow*>(engine.rootObjects().first());
    if (!window)
        return 1;
    // The frame is swapped on the render thread: the notice comes here queued.
    bool drawn = false;
    QObject::connect(window, &QQuickWindow::frameSwapped, &app, [&] {
        if (std::exchange(drawn, true))
            return;
        std::printf("first frame after %.1f ms\n", double(sinceStart.nsecsElapsed()) / 1e6);
        std::fflush(stdout);
        QTimer::singleShot(stayMs, &app, &QCoreApplication::quit);
    });
    // Never drawn (no display to draw on): it ends all the same.
    QTimer::singleShot(stayMs + 60 * 1000, &app, [&] { QCoreApplication::exit(1); });
    const int code = app.exec();
    return drawn ? code : 1;
}
