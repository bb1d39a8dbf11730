// The library's record of a traced run (record.hpp) drawn beside strace's: calls the
// kernel sees only when they wait, or never.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <cstdio>
#include <map>
#include <string>
#include <vector>

#include "facts.hpp"
#include "page.hpp"

namespace page {

// An address as the page writes it, 0x..., and a thread's id.
inline std::string hex(uintptr_t word) {
  char b[32];
  snprintf(b, sizeof b, "0x%lx", static_cast<unsigned long>(word));
  return b;
}

inline std::string id(pid_t tid) {
  return std::to_string(tid);
}

// Adds to the rows the locks each thread held and the joins of ended threads and the
// detaches, and to the section each semaphore post linked to the wait it let go on. The
// rows' ends must be known; `names` names the locks and semaphores.
void library_calls(std::vector<Row> &rows, Section &s, const watcher::Traced &t,
                   const std::map<uintptr_t, std::string> &names);

}  // namespace page
