/*
 * Logs a fatal start error, shows it in a message box, runs the event loop until that closes and
 * returns 1.
 */
#include "app/start_failure.h"

#include "platform/log.h"
#include "platform/quit_signals.h"

#include <QApplication>
#include <QMessageBox>
#include <memory>

namespace tegu {

namespace {
const QString kTag = QStringLiteral("[App] ");
} // namespace

int showStartFailure(int& argc, char** argv, const QString& what, const QString& mend)
{
    logLine(kTag + QStringLiteral("❌ ") + what + QStringLiteral(" ") + mend);
    // Declared before the box, so the box is destroyed first, while the application object still
    // exists.
    std::unique_ptr<QApplication> own;
    if (!QCoreApplication::instance()) {
        own = std::make_unique<QApplication>(argc, argv);
        quitOnTerminationSignals();
    }
    QMessageBox box;
    box.setIcon(QMessageBox::Critical);
    box.setWindowTitle(QStringLiteral("TEGU"));
    box.setText(what);
    box.setInformativeText(mend);
    box.addButton(QStringLiteral("退出"), QMessageBox::AcceptRole);
    // show() does not block, so the box's finished signal is what ends exec() below.
    QObject::connect(&box, &QMessageBox::finished, qApp, [] { QCoreApplication::quit(); });
    box.show();
    logLine(kTag + QStringLiteral("已显示启动失败的窗口"));
    QCoreApplication::exec();
    return 1;
}

} // namespace tegu
