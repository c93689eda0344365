#include "common/qt_warnings.h"

#include <QCoreApplication>
#include <QList>
#include <QRegularExpression>
#include <QTest>
#include <QThread>

namespace tegu::test {

namespace {

// Warnings that are not ours to fix; keep this list short and say why each one stays.
const QList<QRegularExpression>& allowList()
{
    static const QList<QRegularExpression> list{
        // No sound server in the tests' environment; the audio code copes with its absence.
        QRegularExpression(QStringLiteral("^PulseAudioService: pa_context_connect\\(\\) failed")),
        // GStreamer's audio sink finds no sound server either.
        QRegularExpression(QStringLiteral("^Warning: \"Failed to connect: Connection refused\"$")),
        // A page's console line for a file load the preview refuses (its tests try on purpose).
        QRegularExpression(QStringLiteral("^Not allowed to load local resource: file:")),
        // The web engine's QML module registers its value types so in Qt 6.4 itself.
        QRegularExpression(QStringLiteral("^QWebEngine\\w+ is neither a QObject, nor default- and copy-constructible")),
        // A list view that drops a row it was still making after its model shrank, in Qt 6.4's
        // own item views (seen when making rows is slow, as under the sanitizers): the row is
        // not made, which is right.
        QRegularExpression(QStringLiteral("^DelegateModel::cancel: index out range \\d+ \\d+$")),
        // The web engine under the virtual display, which has no GPU: it falls back to software.
        QRegularExpression(QStringLiteral("^No suitable graphics backend found$")),
    };
    return list;
}

QtMessageHandler g_previous = nullptr;

void failTest(const QString& message)
{
    if (!QTest::currentTestFunction())
        return; // between runs: the log has it
    const QByteArray text = "Qt warning not on the allow list: " + message.toUtf8();
    QTest::qFail(text.constData(), __FILE__, __LINE__);
}

void handler(QtMsgType type, const QMessageLogContext& context, const QString& message)
{
    if (g_previous)
        g_previous(type, context, message);
    if (type != QtWarningMsg && type != QtCriticalMsg)
        return;
    if (isAllowedQtWarning(message))
        return;
    QCoreApplication* app = QCoreApplication::instance();
    if (!app)
        return;
    if (QThread::currentThread() == app->thread())
        failTest(message);
    else
        QMetaObject::invokeMethod(app, [message] { failTest(message); }, Qt::QueuedConnection);
}

} // namespace

bool isAllowedQtWarning(const QString& message)
{
    for (const QRegularExpression& pattern : allowList())
        if (pattern.match(message).hasMatch())
            return true;
    return false;
}

void failOnQtWarnings()
{
    static bool installed = false;
    if (installed)
        return;
    installed = true;
    g_previous = qInstallMessageHandler(handler);
}

} // namespace tegu::test
