// What the synchronisation stops share (synchronisation.cpp, stock_gate.cpp): a traced
// half second of a program that floods its output, and its futex words.
#pragma once

#include <map>
#include <string>
#include <vector>

#include "engine.hpp"

namespace tour {

// What a traced half second of a flood program established: its threads, its writes, and
// its futex words named: its own global `own` (if any), stdout's lock in the C library,
// the threads' id words.
struct Contention {
  Traced t;
  std::map<uintptr_t, std::string> named;
  uintptr_t own = 0, stdout_word = 0;
  Futexes futexes;
  Writes writes;
  std::vector<pid_t> threads;  // in the order they were made
  int unknown = 0;             // futex words neither named nor a thread's
};

// `exe` the program traced, if not the one named (its twin with the library's record);
// `env` added to its environment.
Contention contention(const std::string &name, const std::string &own, std::string exe = "",
                      const std::vector<std::string> &env = {});
// The traced run's futex words, its writes and its threads, as the stop shows them.
void show_contention(Contention &c, const std::string &name);

}  // namespace tour
