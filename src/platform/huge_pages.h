#pragma once
// Large buffers written once from start to end (the rich text of a very long answer) pay
// one page fault per 4 KB page of new memory; backed by huge pages they fault 512 times
// less often.

#include <QtGlobal>

namespace tegu {

// Buffers smaller than this are left to the allocator: they can hold at most a part of one
// huge page, and may share pages with other allocations.
inline constexpr qsizetype kHugePageAdviceMinBytes = qsizetype(2) << 20;

// Asks the kernel to back the whole pages of [data, data + bytes) with huge pages when it
// can, before they are first written. Only advice: the contents and the buffer's owner
// are untouched, and where the system does not take it nothing changes. Does nothing
// below kHugePageAdviceMinBytes.
void adviseHugePages(const void* data, qsizetype bytes);

// A burst of many small allocations that stay (a start-up read of a long history, a start-up
// itself) pays one page fault per 4 KB of new heap. While one of these lives, the main heap
// has at least `bytes` spare at its end, grown in one step and backed by huge pages where the
// system allows it, and what the burst does not use stays reserved; once none lives the heap
// grows and shrinks as before. Reserves may overlap, from any threads: each finds the room
// the others left and adds what it lacks. Only the main heap (the one brk extends) is
// prepared: a thread with a heap of its own gains nothing, so a process that wants it runs on
// the one heap. Nothing below kHugePageHeapMinBytes, and nothing where the C library or the
// system lacks the means.
class HugePageHeapReserve {
public:
    explicit HugePageHeapReserve(qsizetype bytes);
    ~HugePageHeapReserve();
    HugePageHeapReserve(const HugePageHeapReserve&) = delete;
    HugePageHeapReserve& operator=(const HugePageHeapReserve&) = delete;

private:
    qsizetype m_bytes = 0; // 0: not counted among the live reserves
};

inline constexpr qsizetype kHugePageHeapMinBytes = qsizetype(16) << 20;

// Whether this build prepares the heap for reserves: the C library's heap on Linux, and not
// under the address sanitizer, whose allocator keeps its own. Where it does not, a reserve
// changes nothing.
bool heapReservesWork();

// Puts every thread's allocations on the main heap (with the C library's per-thread heaps
// none of them would grow in large steps): for a process whose start is one such burst
// spread over threads. Call before any second thread starts.
void useOneHeap();

} // namespace tegu
