// How a wrapper writes its call into the library's record (recorder.cpp holds the record
// and the thread and lock wrappers; recorder_process.cpp the process's own calls).
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>

#include "recorder.hpp"

namespace recorder {

// Counts the call and, while entries are left, opens one for it; the wrapper finishes it
// with the call's result once the call returns. nullptr when nothing is recorded.
Entry *begin(Call call, const volatile void *address, int64_t a = 0, int64_t b = 0);
int64_t finish(Entry *e, int64_t result);
int64_t address_of(const void *p);
// A name's first eight bytes, packed into a number (the rest of it zeros).
int64_t first_bytes(const char *name);

template <typename F>
int64_t function_address(F f) {
  return static_cast<int64_t>(reinterpret_cast<uintptr_t>(reinterpret_cast<void *>(f)));
}

}  // namespace recorder

extern "C" void *__real_mmap(void *, size_t, int, int, int, off_t);
