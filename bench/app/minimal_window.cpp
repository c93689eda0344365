// The anchor of the start-up and memory benchmarks: the smallest Qt Quick program that maps
// a window of the app's size and title. "--software" draws it with Qt Quick's raster
// renderer, as the app does on a machine without a GPU.

#include <QGuiApplication>
#include <QQmlApplicationEngine>
#include <QQuickWindow>
#include <cstring>

int main(int argc, char** argv)
{
    for (int i = 1; i < argc; ++i)
        if (std::strcmp(argv[i], "--software") == 0)
            QQuickWindow::setGraphicsApi(QSGRendererInterface::Software);
    QGuiApplication app(argc, argv);
    QQmlApplicationEngine engine;
    engine.loadData("import QtQuick\nWindow { title: \"TEGU\"; width: 1100; height: 720; visible: true; color: \"white\" }");
    return engine.rootObjects().isEmpty() ? 1 : app.exec();
}
