// What a test's display must keep its own while other tests run beside it: the clipboard it set
// and the keyboard focus of its window. Started several at once by common_own_display_side_by_side.
#include "common/test_main.h"

#include <QClipboard>
#include <QRandomGenerator>
#include <QWindow>

namespace {

constexpr int kWatchMs = 2000;

class OwnDisplayTest : public QObject {
    Q_OBJECT

private slots:
    void theClipboardStaysOurs()
    {
        const QString ours = QStringLiteral("own display %1 %2")
                                 .arg(QCoreApplication::applicationPid())
                                 .arg(QRandomGenerator::global()->generate64());
        QClipboard* clipboard = QGuiApplication::clipboard();
        clipboard->setText(ours);
        QTRY_COMPARE(clipboard->text(), ours);
        QElapsedTimer watch;
        watch.start();
        while (watch.elapsed() < kWatchMs) {
            QTest::qWait(50);
            QVERIFY2(clipboard->ownsClipboard(), "another program took the clipboard");
            QCOMPARE(clipboard->text(), ours);
        }
    }

    void theKeyboardFocusStaysOurs()
    {
        QWindow window;
        window.resize(200, 100);
        window.show();
        window.requestActivate();
        QVERIFY(QTest::qWaitForWindowActive(&window));
        QElapsedTimer watch;
        watch.start();
        while (watch.elapsed() < kWatchMs) {
            QTest::qWait(50);
            QVERIFY2(window.isActive(), "another program's window took the keyboard focus");
        }
    }
};

} // namespace

TEGU_TEST_GUI_MAIN(OwnDisplayTest)
#include "test_own_display.moc"
