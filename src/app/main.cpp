#include <QGuiApplication>
#include <QQuickWindow>

int main(int argc, char** argv)
{
    QGuiApplication app(argc, argv);
    QGuiApplication::setApplicationName(QStringLiteral("TEGU"));
    QQuickWindow window;
    window.setTitle(QStringLiteral("TEGU"));
    window.resize(900, 600);
    window.show();
    return app.exec();
}
