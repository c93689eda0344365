// The main heap prepared for a burst of small allocations: it grows once by the reserve,
// the grown range carries the huge page advice, overlapping reserves each get their size, and
// the heap's usual growth is back once none lives. Runs on the main thread, whose allocations are on the main heap.

#include "platform/huge_pages.h"

#include <QFile>
#include <QTest>

#include <cstdint>
#include <cstdlib>
#include <memory>
#include <malloc.h>
#include <unistd.h>
#include <vector>

using namespace tegu;

namespace {

constexpr qsizetype kMB = qsizetype(1) << 20;

// As a number: compared as pointers to char they would be taken for strings.
std::uintptr_t heapEnd() { return std::uintptr_t(sbrk(0)); }

// The VmFlags line of the mapping that holds `address` in /proc/self/smaps.
QByteArray vmFlagsAt(const void* address)
{
    QFile smaps(QStringLiteral("/proc/self/smaps"));
    if (!smaps.open(QIODevice::ReadOnly))
        return {};
    bool inside = false;
    const auto at = std::uintptr_t(address);
    for (const QByteArray& line : smaps.readAll().split('\n')) {
        const int dash = line.indexOf('-');
        const int space = line.indexOf(' ');
        if (dash > 0 && space > dash && !line.startsWith("VmFlags")) {
            bool okBegin = false;
            bool okEnd = false;
            const auto begin = line.left(dash).toULongLong(&okBegin, 16);
            const auto end = line.mid(dash + 1, space - dash - 1).toULongLong(&okEnd, 16);
            if (okBegin && okEnd) {
                inside = at >= begin && at < end;
                continue;
            }
        }
        if (inside && line.startsWith("VmFlags:"))
            return line;
    }
    return {};
}

struct Blocks {
    std::vector<void*> taken;
    ~Blocks()
    {
        for (void* p : taken)
            free(p);
    }
    // `bytes` in blocks of 1 KB, each written, as rows read from a store would be.
    void take(qsizetype bytes)
    {
        for (qsizetype i = 0; i < bytes / 1024; ++i) {
            void* p = malloc(1024);
            memset(p, 1, 1024);
            taken.push_back(p);
        }
    }
};

} // namespace

class TestHugePages : public QObject {
    Q_OBJECT

    // Where the build cannot prepare the heap: reserves, overlapping or not, leave the heap's
    // end where it was, and what is allocated meanwhile is usable and freed as usual.
    void reservesChangeNothing()
    {
        const std::uintptr_t before = heapEnd();
        {
            HugePageHeapReserve outer(32 * kMB);
            HugePageHeapReserve inner(64 * kMB);
            Blocks blocks;
            blocks.take(4 * kMB);
            QCOMPARE(heapEnd(), before);
            QCOMPARE(static_cast<const unsigned char*>(blocks.taken.back())[1023], 1);
        }
        QCOMPARE(heapEnd(), before);
    }

private slots:
    // Rows of a burst that fits the reserve are all served from the range it grew, which is
    // advised for huge pages; a reserve below the minimum leaves the heap as it grows anyway.
    void reserveGrowsTheHeapOnce_data()
    {
        QTest::addColumn<qsizetype>("reserve");
        QTest::addColumn<bool>("grown");
        QTest::newRow("a long history") << 64 * kMB << true;
        QTest::newRow("below the minimum") << kHugePageHeapMinBytes - 1 << false;
    }

    void reserveGrowsTheHeapOnce()
    {
        QFETCH(qsizetype, reserve);
        QFETCH(bool, grown);
        // without the means (the address sanitizer's build) no reserve grows anything
        grown = grown && heapReservesWork();
        Blocks blocks;
        const std::uintptr_t before = heapEnd();
        HugePageHeapReserve heap(reserve);
        const std::uintptr_t reserved = heapEnd();
        if (!grown) {
            QCOMPARE(reserved, before);
            return;
        }
        QVERIFY2(reserved - before >= std::uintptr_t(reserve - kMB), qPrintable(QString::number(reserved - before)));
        blocks.take(reserve / 2);
        QCOMPARE(heapEnd(), reserved);
        const auto* middle = reinterpret_cast<const void*>(before + (reserved - before) / 2);
        QVERIFY2(vmFlagsAt(middle).contains(" hg"), vmFlagsAt(middle).constData());
    }

    // Once the reserve is gone the heap grows in its usual small steps again: past its spare
    // top it does not take another reserve's worth.
    void usualGrowthAfterwards()
    {
        if (!heapReservesWork()) {
            reservesChangeNothing();
            return;
        }
        { HugePageHeapReserve heap(64 * kMB); }
        const std::uintptr_t before = heapEnd();
        Blocks blocks;
        blocks.take(qsizetype(mallinfo2().fordblks) + 2 * kMB); // past every free byte
        QVERIFY(heapEnd() > before);
        QVERIFY2(heapEnd() - before < 8 * std::uintptr_t(kMB), qPrintable(QString::number(heapEnd() - before)));
    }

    // A reserve made while another lives still gets its whole size, past the room the first
    // one left; once it is gone the heap keeps growing in the first one's steps.
    void overlappingReserves()
    {
        if (!heapReservesWork()) {
            reservesChangeNothing();
            return;
        }
        Blocks blocks;
        auto outer = std::make_unique<HugePageHeapReserve>(32 * kMB);
        const std::uintptr_t afterOuter = heapEnd();
        {
            HugePageHeapReserve inner(64 * kMB);
            QVERIFY2(mallinfo2().keepcost >= size_t(64 * kMB), qPrintable(QString::number(mallinfo2().keepcost)));
            QVERIFY(heapEnd() > afterOuter);
            const auto* grown = reinterpret_cast<const void*>(heapEnd() - 16 * std::uintptr_t(kMB));
            QVERIFY2(vmFlagsAt(grown).contains(" hg"), vmFlagsAt(grown).constData());
        }
        const std::uintptr_t before = heapEnd();
        blocks.take(qsizetype(mallinfo2().fordblks) + 2 * kMB); // past every free byte
        QVERIFY2(heapEnd() - before >= 32 * std::uintptr_t(kMB), qPrintable(QString::number(heapEnd() - before)));
        outer.reset();
    }
};

QTEST_GUILESS_MAIN(TestHugePages)
#include "test_huge_pages.moc"
