#include "platform/huge_pages.h"

#include <algorithm>
#include <climits>
#include <cstdint>
#include <mutex>
#include <set>
#include <utility>
#include <vector>

#ifdef Q_OS_LINUX
#include <sys/mman.h>
#include <unistd.h>
#endif
#if defined(__SANITIZE_ADDRESS__)
#define TEGU_OWN_ALLOCATOR 1 // the address sanitizer's allocator keeps a heap of its own
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define TEGU_OWN_ALLOCATOR 1
#endif
#endif
#if defined(Q_OS_LINUX) && defined(__GLIBC__) && defined(MADV_HUGEPAGE) && !defined(TEGU_OWN_ALLOCATOR)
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
// The C library's own step, restored once no reserve lives.
constexpr int kDefaultTopPad = 128 * 1024;
constexpr std::uintptr_t kHugePage = std::uintptr_t(2) << 20;
// Below the size the C library maps on its own: blocks this size come from the heap.
constexpr size_t kGrowStep = 64 * 1024;
constexpr size_t kMaxGrowSteps = 4096;

// The live reserves: the heap keeps the largest one spare at every growth and trim.
std::mutex& reservesMutex()
{
    static std::mutex m;
    return m;
}
std::multiset<qsizetype>& liveReserves()
{
    static std::multiset<qsizetype> sizes;
    return sizes;
}
void applyTopPad()
{
    const auto& sizes = liveReserves();
    mallopt(M_TOP_PAD, sizes.empty() ? kDefaultTopPad : int(std::min<qsizetype>(*sizes.rbegin(), INT_MAX / 2)));
}

// Makes the main heap grow (by at least its pad) and returns the grown range, empty when it did
// not: blocks are taken until its free memory, its spare end last, is used up and it grows,
// then given back.
std::pair<std::uintptr_t, std::uintptr_t> growMainHeap()
{
    const auto before = std::uintptr_t(sbrk(0));
    std::vector<void*> blocks;
    const size_t steps = std::min(mallinfo2().fordblks / kGrowStep + 4, kMaxGrowSteps);
    blocks.reserve(steps);
    auto after = before;
    while (blocks.size() < steps) {
        void* block = malloc(kGrowStep);
        if (!block)
            break;
        blocks.push_back(block);
        after = std::uintptr_t(sbrk(0));
        // Grown, or a block from a heap of this thread's own (mapped apart): the end of the
        // main heap never moves for it.
        if (after != before || std::uintptr_t(block) >= before)
            break;
    }
    for (void* block : blocks)
        free(block);
    return {before, std::max(before, after)};
}
} // namespace
#endif

HugePageHeapReserve::HugePageHeapReserve(qsizetype bytes)
{
#ifdef TEGU_HEAP_RESERVE
    if (bytes < kHugePageHeapMinBytes)
        return;
    std::lock_guard lock(reservesMutex());
    m_bytes = bytes;
    liveReserves().insert(bytes);
    applyTopPad();
    // The spare end of the main heap, which an earlier reserve may have left large enough.
    if (mallinfo2().keepcost >= size_t(bytes))
        return;
    const auto [grownFrom, grownTo] = growMainHeap();
    const std::uintptr_t begin = (grownFrom + kHugePage - 1) & ~(kHugePage - 1);
    const std::uintptr_t end = grownTo & ~(kHugePage - 1);
    if (end > begin)
        madvise(reinterpret_cast<void*>(begin), end - begin, MADV_HUGEPAGE); // advice: a refusal changes nothing
#else
    Q_UNUSED(bytes);
#endif
}

HugePageHeapReserve::~HugePageHeapReserve()
{
#ifdef TEGU_HEAP_RESERVE
    if (m_bytes == 0)
        return;
    std::lock_guard lock(reservesMutex());
    liveReserves().erase(liveReserves().find(m_bytes));
    applyTopPad();
#endif
}

bool heapReservesWork()
{
#ifdef TEGU_HEAP_RESERVE
    return true;
#else
    return false;
#endif
}

void useOneHeap()
{
#ifdef TEGU_HEAP_RESERVE
    mallopt(M_ARENA_MAX, 1);
#endif
}

} // namespace tegu
