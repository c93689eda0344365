// The symbol icons: every symbol a view uses draws in the asked colour, unknown names draw
// nothing, and image requests carry the colour and size the views ask for.

#include "common/test_main.h"
#include "platform/icons.h"

using namespace tegu;

namespace {

// Opaque pixels of the image, and whether all of them are `color`.
int inked(const QImage& image, const QColor& color, bool* allInColor)
{
    // Callers check the count as well as the flag: with no opaque pixel the flag stays true, so an
    // empty image would pass on colour alone.
    int count = 0;
    *allInColor = true;
    for (int y = 0; y < image.height(); ++y)
        for (int x = 0; x < image.width(); ++x) {
            const QColor c = image.pixelColor(x, y);
            // Partly transparent pixels, such as smoothed edges, are skipped; rounding could shift
            // their colour slightly.
            if (c.alpha() == 255) {
                ++count;
                *allInColor = *allInColor && c.rgb() == color.rgb();
            }
        }
    return count;
}

} // namespace

// Qt Test runs a slot once for each row its _data partner adds, so symbols and requests repeat per
// row.
class TestIcons : public QObject {
    Q_OBJECT
private slots:
    void symbols_data()
    {
        QTest::addColumn<QString>("name");
        for (const char* name : {"message", "bolt.fill", "chart.bar.fill", "gearshape.fill", "xmark", "minus", "eye",
                                 "doc.on.doc", "checkmark", "chevron.down", "chevron.up", "magnifyingglass",
                                 "arrow.left.circle", "pencil.circle", "chevron.right", "doc.text",
                                 "list.bullet.circle"})
            QTest::newRow(name) << QString::fromLatin1(name);
    }
    void symbols()
    {
        // Every symbol the views use draws something in the asked colour.
        QFETCH(QString, name);
        // The three channels differ, so swapped red and blue would fail the colour check.
        const QImage image = SymbolIcons::render(name, QColor(0x12, 0x34, 0x56), QSize(28, 28));
        bool allInColor = false;
        QVERIFY(inked(image, QColor(0x12, 0x34, 0x56), &allInColor) > 10);
        QVERIFY(allInColor);
    }

    void unknownSymbolDrawsNothing()
    {
        const QImage unknown = SymbolIcons::render(QStringLiteral("no.such.symbol"), Qt::red, QSize(16, 16));
        QCOMPARE(unknown.pixelColor(8, 8).alpha(), 0);
        QVERIFY(SymbolIcons::symbolSVG(QStringLiteral("no.such.symbol"), Qt::red).isEmpty());
    }

    void requests_data()
    {
        // An id is a symbol name, optionally followed by a slash and hex colour digits.
        QTest::addColumn<QString>("id");
        QTest::addColumn<QSize>("requested");
        QTest::addColumn<QColor>("color");
        QTest::addColumn<QSize>("size");
        QTest::newRow("no colour is black") << "chevron.down" << QSize(18, 18) << QColor(Qt::black) << QSize(18, 18);
        // 4da3ff reads as red 0x4d, green 0xa3, blue 0xff.
        QTest::newRow("rgb colour") << "chevron.down/4da3ff" << QSize(18, 18) << QColor(0x4d, 0xa3, 0xff)
                                    << QSize(18, 18);
        // A default QSize is invalid (-1 by -1), which stands for no request; the answer is then
        // 24 by 24.
        QTest::newRow("no size asked") << "doc.on.doc/0060df" << QSize() << QColor(0x00, 0x60, 0xdf) << QSize(24, 24);
    }
    void requests()
    {
        QFETCH(QString, id);
        QFETCH(QSize, requested);
        QFETCH(QColor, color);
        QFETCH(QSize, size);
        QSize answered;
        const QImage image = SymbolIcons::requestImage(id, &answered, requested);
        // The size reported through the pointer and the image's real size must agree.
        QCOMPARE(answered, size);
        QCOMPARE(image.size(), size);
        bool allInColor = false;
        QVERIFY(inked(image, color, &allInColor) > 5);
        QVERIFY(allInColor);
    }

    void translucentColourKeepsItsAlpha()
    {
        // "aarrggbb": the symbol is drawn at that opacity.
        QSize answered;
        const QImage image = SymbolIcons::requestImage(QStringLiteral("minus/80ff0000"), &answered, QSize(24, 24));
        // The bar of the minus crosses the centre of the 24 by 24 image. inked() would not help
        // here, as it counts only alpha 255.
        const QColor middle = image.pixelColor(12, 12);
        // 0x80 is 128, so 126 to 130 passes, leaving room for rounding.
        QVERIFY2(qAbs(middle.alpha() - 0x80) <= 2, qPrintable(QString::number(middle.alpha())));
        QVERIFY(middle.red() >= 250 && middle.green() <= 5);
    }
};

TEGU_TEST_GUI_MAIN(TestIcons)
#include "test_icons.moc"
