// The wake_the_opener lab's pair of programs: each side's lines, timed on one clock, and
// its mappings, read while it runs; and one run of the pair, pinned to one CPU with the
// replier held back after each futex call, or free and traced (memo_run.cpp).
// shared_memory.cpp judges the runs.
#pragma once

#include <atomic>
#include <functional>
#include <mutex>

#include "lab.hpp"

namespace lab {

const std::string object = "/dev/shm/OS";
const std::string answered = "Memory updated: Hello Process A";
const std::string updated = "Memory updated: ";  // the opener's answer, whatever it read
const std::string read_line = "Read shared memory: Hello Process B";
const std::string replied = "Shared memory updated: Hello Process A";
const double soon = 0.1;  // the most seconds an answer woken by a post may take

const std::vector<std::string> sleep_calls = {"clock_nanosleep", "nanosleep",
                                              "clock_nanosleep_time64"};

double now();  // seconds on the clock both sides' lines are timed by

// The lines of one program of the pair, each timed on one clock for both as it came.
struct Side {
  std::mutex guard;
  std::vector<std::pair<std::string, double>> lines;
  std::vector<Mapping> pages;  // its mappings, read while it runs
  std::atomic<pid_t> pid{0};
  std::atomic<bool> ended{false};

  std::function<bool(const std::vector<Line> &)> timer(std::function<void()> also = {}) {
    return [this, also](const std::vector<Line> &now_seen) {
      {
        std::lock_guard<std::mutex> held(guard);
        for (size_t i = lines.size(); i < now_seen.size(); ++i)
          lines.push_back({now_seen[i].text, now()});
      }
      if (also)
        also();
      return false;
    };
  }
  size_t count() {
    std::lock_guard<std::mutex> held(guard);
    return lines.size();
  }
  // When the first line starting with `text` came, or -1; the line itself in *line.
  double at(const std::string &text, std::string *line = nullptr) {
    std::lock_guard<std::mutex> held(guard);
    for (const auto &[said, when] : lines)
      if (said.starts_with(text)) {
        if (line)
          *line = said;
        return when;
      }
    return -1;
  }
  // Its mappings, until one of them is the object's.
  void read_pages() {
    std::lock_guard<std::mutex> held(guard);
    if (pid && !ended && !mapping())
      pages = maps(pid);
  }
  const Mapping *mapping() const {
    for (const Mapping &m : pages)
      if (m.path == object)
        return &m;
    return nullptr;
  }
  // Where a word lies in the object, or -1 when it is outside this side's mapping of it.
  long offset(uintptr_t word) const {
    const Mapping *m = mapping();
    return m && word >= m->start && word < m->end ? long(word - m->start + m->offset) : -1;
  }
};

// One run of the pair.
struct Pair {
  Side opener, replier;
  Traced a, b;         // their output; in the traced run their traces too
  bool left = false;   // "OS" was still there once both had ended
  double unready = 0;  // the seconds the lab waited in vain for the opener's first line
  Record ra, rb;       // the library's records of the opener and the replier
  // In the traced run: the opener's time ready to run but waiting for a CPU, so far, read
  // from /proc's schedstat every few milliseconds (when, by now(); seconds waited).
  std::vector<std::pair<double, double>> delays;
  // The opener's seconds waiting for a CPU between two moments, as those readings show.
  double delayed(double from, double to) const;
  std::string first;   // the object's first bytes, read while the opener waited
};

// The two processes map the object at addresses of their own, so a word is known by its
// offset in the object (-1: not in it). A wake of the replier's that can reach the other
// process (no FUTEX_PRIVATE_FLAG) and says it woke someone, and a sleep of the opener's
// main thread that returned: the offset of its word, or -1 when the event is neither.
long shared_wake_at(const Pair &p, const Event &e);
long opener_sleep_at(const Pair &p, const Event &e);

// The replier's wake that woke the opener's sleep on the word at `offset` of the object,
// when the traced run shows one: facts "waker", "sleeper", "wake_at" and "woke_at" (seconds
// on the opener's trace clock), for the page (memo_link.cpp).
void wake_facts(const Pair &p, long offset, Vars &facts);

// Runs the pair once: pinned (the replier held back by strace where it runs, at the
// lowest priority where it does not), or traced on every CPU.
void run_pair(const Learner &l, Pair &p, bool traced_run, const std::string &refused);

}  // namespace lab
