#include "platform/huge_pages.h"

#include <algorithm>
#include <climits>
#include <cstdint>

#ifdef Q_OS_LINUX
#include <sys/mman.h>
#include <unistd.h>
#endif
#if defined(Q_OS_LINUX) && defined(__GLIBC__) && defined(MADV_HUGEPAGE)
#include <malloc.h>
#define TEGU_HEAP_RESERVE 1
#endif

namespace tegu {

void adviseHugePages(const void* data, qsizetype bytes)
{
#if defined(Q_OS_LINUX) && defined(MADV_HUGEPAGE)
    if (!data || bytes < kHugePageAdviceMinBytes)
        return;
    static const std::uintptr_t page = std::uintptr_t(sysconf(_SC_PAGESIZE));
    // Only the pages the buffer covers whole: a page it shares with a neighbour keeps its kind.
    const std::uintptr_t begin = (std::uintptr_t(data) + page - 1) & ~(page - 1);
    const std::uintptr_t end = (std::uintptr_t(data) + std::uintptr_t(bytes)) & ~(page - 1);
    if (end > begin)
        madvise(reinterpret_cast<void*>(begin), end - begin, MADV_HUGEPAGE); // advice: a refusal changes nothing
#else
    Q_UNUSED(data);
    Q_UNUSED(bytes);
#endif
}

#ifdef TEGU_HEAP_RESERVE
namespace {
// The C library's own step, restored afterwards.
constexpr int kDefaultTopPad = 128 * 1024;
constexpr std::uintptr_t kHugePage = std::uintptr_t(2) << 20;
// Below the size the C library maps on its own: blocks this size come from the heap.
constexpr size_t kGrowStep = 32 * 1024;
constexpr int kMaxGrowSteps = 256;
} // namespace
#endif

HugePageHeapReserve::HugePageHeapReserve(qsizetype bytes)
{
#ifdef TEGU_HEAP_RESERVE
    if (bytes < kHugePageHeapMinBytes)
        return;
    // The heap keeps this much spare at every growth and trim while the reserve lives.
    mallopt(M_TOP_PAD, int(std::min<qsizetype>(bytes, INT_MAX / 2)));
    m_padded = true;
    // The next block that does not fit the spare top grows the heap; small blocks are taken
    // until the end of the heap moves (normally one or two), then given back.
    char* const before = static_cast<char*>(sbrk(0));
    void* blocks[kMaxGrowSteps];
    int taken = 0;
    char* after = before;
    while (taken < kMaxGrowSteps) {
        void* block = malloc(kGrowStep);
        if (!block)
            break;
        blocks[taken++] = block;
        after = static_cast<char*>(sbrk(0));
        // Grown, or a block from a heap of this thread's own (mapped apart): the end of the
        // main heap never moves for it.
        if (after != before || static_cast<char*>(block) >= before)
            break;
    }
    if (after > before) {
        const std::uintptr_t begin = (std::uintptr_t(before) + kHugePage - 1) & ~(kHugePage - 1);
        const std::uintptr_t end = std::uintptr_t(after) & ~(kHugePage - 1);
        if (end > begin)
            madvise(reinterpret_cast<void*>(begin), end - begin, MADV_HUGEPAGE); // advice: a refusal changes nothing
    }
    for (int i = 0; i < taken; ++i)
        free(blocks[i]);
#else
    Q_UNUSED(bytes);
#endif
}

HugePageHeapReserve::~HugePageHeapReserve()
{
#ifdef TEGU_HEAP_RESERVE
    if (m_padded)
        mallopt(M_TOP_PAD, kDefaultTopPad);
#endif
}

void useOneHeap()
{
#ifdef TEGU_HEAP_RESERVE
    mallopt(M_ARENA_MAX, 1);
#endif
}

} // namespace tegu
