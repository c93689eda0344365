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

} // namespace tegu
