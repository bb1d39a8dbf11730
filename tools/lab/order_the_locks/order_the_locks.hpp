// order_the_locks' runs and what they establish (order_the_locks_runs.cpp): the library's
// record of the program's locks, walked thread by thread; what /proc showed of its threads
// while it ran; and whether each run kept making passes. order_the_locks.cpp judges the
// lock order, the locks held for each line, and ThreadSanitizer's report.
#pragma once

#include <set>

#include "synchronisation.hpp"

namespace lab {

// The locks of one run, from the library's record: each thread's calls walked in order,
// with the locks it held at each.
struct Locking {
  bool present = false;  // the record could be read
  bool full = false;     // its calls ran out at `full_at`; later ones are only counted
  double full_at = 0;
  // A thread asked for `to` while it held `from`: with a lock call, which waits, or with
  // trylocks retried without letting anything go, which wait on a CPU.
  struct Edge {
    uint64_t times = 0;
    double first = 0;
    bool spun = false;
    std::set<uintptr_t> gate;  // the other locks it held every time: none, or a gate lock
  };
  struct Thread {
    std::vector<uintptr_t> order;  // its first pass that held two locks or more, as taken
    std::vector<uintptr_t> took;   // every lock it took, in the order first taken
    std::vector<uintptr_t> held;   // held when its calls end
    uintptr_t waiting = 0;         // a lock call that never returned, or 0
    uint64_t tries = 0, failed = 0, backed_off = 0, spun = 0;  // its trylocks
    std::map<uintptr_t, std::vector<std::pair<double, double>>> spans;  // each lock, held
    uintptr_t start = 0;  // the function it runs, where pthread_create named it
  };
  std::map<pid_t, Thread> threads;
  std::map<std::tuple<pid_t, uintptr_t, uintptr_t>, Edge> edges;  // (thread, from, to)
  // Two threads that each asked for a lock while holding the other's: `first` asked for
  // `b` holding `a`, `second` for `a` holding `b`. A cycle that a third lock held by both
  // guards (`gate`) cannot close; one without a gate is a deadlock waiting to happen.
  struct Cycle {
    pid_t first = 0, second = 0;
    uintptr_t a = 0, b = 0, gate = 0;
  };
  std::vector<Cycle> cycles;  // unguarded first
  bool open() const {         // a cycle with no gate
    return !cycles.empty() && cycles.front().gate == 0;
  }
  // Whether `tid` held `lock` at `at`, by the record's times.
  bool held_at(pid_t tid, uintptr_t lock, double at) const;
};

Locking locking(const Record &r);
// Locks a thread may still hold or wait for when the record's calls ran out: its lock
// calls on each, less its unlocks, from the counts of every call.
std::map<uintptr_t, int64_t> unbalanced(const Record &r, pid_t tid);

// One run of the learner's program on a terminal, with the library's record of it and
// what /proc showed of its threads every 20 ms: each one's state, the system call it was
// in (a sleep in futex names its word), its time on a CPU and ready for one; each
// reading marked with the lines read by then.
struct Ran {
  bool traced = false, pinned = false;
  Outcome out;
  Traced t;  // the traced run's calls
  Record record;
  Locking locks;
  struct Seen {
    pid_t tid = 0;
    char state = 0;
    long call = -1;  // the system call it is in, or -1 (running)
    uintptr_t word = 0;
    double ran = 0, wanted = 0;
  };
  struct Reading {
    double at = 0;
    long lines = 0;
    std::vector<Seen> threads;
  };
  pid_t pid = 0;
  std::vector<Reading> readings;
  std::vector<Mapping> maps;  // the last reading that held the program's own file
  double seconds = 0;         // from its first line to its last
};

// A run goes on until its lines span `span` seconds, for at most `deadline`, on a
// terminal; traced, or pinned to one CPU.
extern const double span;
extern const size_t most_lines;
Ran run_of(const Learner &l, bool traced, bool pinned);
std::string exe_of(const Learner &l);  // the program's own path, as its maps show it
std::string run_name(const Ran &run);  // "the traced run on a terminal"

// The program's locks and threads named as a student knows them.
struct Names {
  std::string exe;
  std::vector<Line> symbols;

  std::string lock(const Ran &run, uintptr_t address) const;  // "`x_lock`", or where it lies
  std::string locks(const Ran &run, const std::vector<uintptr_t> &all,
                    const std::string &between) const;
  std::string thread(const Ran &run, pid_t tid) const;  // "thread processA (8123)"
};

// The threads that took a lock, in the order they first did.
std::vector<pid_t> lockers(const Ran &run);
// Facts of several threads, each a clause of its own.
std::string each(const std::vector<std::string> &clauses);

// Whether a run kept making passes to its end, stopped (and why), or cannot tell.
enum class Went { on, stopped, undecided };
struct Progress {
  Went went = Went::undecided;
  Vars facts;
  bool deadlock = false;  // a thread waits for a lock that another, waiting too, holds
};
Progress progress_of(const Ran &run, const Names &names);
Check progress(const std::vector<const Ran *> &runs, const std::vector<Progress> &seen);

}  // namespace lab
