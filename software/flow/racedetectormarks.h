#pragma once

// Qt 5's QMutex and QThread::wait work inside the Qt library, where ThreadSanitizer
// cannot see them order two threads' accesses; in a sanitizer build the worker and
// its shutdown say so themselves with these marks. Elsewhere they cost nothing.
#if defined(__SANITIZE_THREAD__)
#include <sanitizer/tsan_interface.h>
#define VANTORA_TSAN_ACQUIRE(address) __tsan_acquire(address)
#define VANTORA_TSAN_RELEASE(address) __tsan_release(address)
#else
#define VANTORA_TSAN_ACQUIRE(address) ((void)(address))
#define VANTORA_TSAN_RELEASE(address) ((void)(address))
#endif
