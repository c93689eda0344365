#pragma once
// Counts the threads this process starts: the program's own pthread_create stands in front of
// the C library's (every QThread and pool thread starts through it). Include it in one source
// file of a program only: it defines the function.

#include <atomic>
#include <dlfcn.h>
#include <pthread.h>

namespace tegu::test {
inline std::atomic<long> threadsStarted{0};
} // namespace tegu::test

extern "C" int pthread_create(pthread_t* thread, const pthread_attr_t* attributes, void* (*run)(void*),
                              void* argument) noexcept
{
    using Start = int (*)(pthread_t*, const pthread_attr_t*, void* (*)(void*), void*);
    static const auto next = reinterpret_cast<Start>(dlsym(RTLD_NEXT, "pthread_create"));
    ++tegu::test::threadsStarted;
    return next(thread, attributes, run, argument);
}
