// The sleeping_producer lab's shared parts: the stock's bound, and what a traced run of
// the learner's stock showed. sleeping_producer.cpp judges the lines and the sleeps,
// stock_cpu.cpp the producer's CPU time while the stock stood full.
#pragma once

#include "synchronisation.hpp"

namespace lab {

const int bound = 1168;  // the most items the task lets stand unsold

// How near its bound the stock must stand for the CPU check to weigh the time: on a pipe
// the lines come a buffer at a time, a few hundred of them, so the stock they show is
// that much behind.
const int near_full = 300;
const long filled_mark = 1 << 20;

// What the traced run showed. On a pipe stdio writes its buffer when a line does not fit
// in it: the write is made by the thread that printed that line, and ends with its first
// bytes. So the thread whose writes end in "products = " cut short is the producer.
struct Traced_stock {
  std::string why_not;  // not traced, or never full: why not judged
  pid_t producer = 0, seller = 0;
  size_t threads = 0;
  int sleeps = 0, woken = 0, seller_sleeps = 0, on_stdout = 0, by_clock = 0;  // on `word`
  uintptr_t word = 0;  // the word it slept on most
  std::string where;
  int made = 0;                          // the products its lines showed
  size_t full_line = 0;                  // the line that first showed a full stock
  std::vector<Sampler::Sample> samples;  // marked with the items unsold the lines showed
  bool one_cpu = false;                  // the program was pinned to one CPU
  // From the library's record: the producer's first post of an item for which it had not
  // yet taken a place (its pass, from 1, and when), or pass 0.
  long overrun = 0;
  double overrun_at = 0;
};

// The seconds of a traced run in which the lines showed the stock at its bound; fewer
// than `least_at_bound` show nothing of what the producer does there.
const double least_at_bound = 0.05;
double seconds_at_bound(const Traced_stock &traced);

// The producer's CPU time while the stock stood at its bound. `first`: the seconds at its
// bound in the run before, when this one is a second run pinned to one CPU; `sleeps`: the
// producer's sleeps check, whose pass decides a stock at its bound too briefly to weigh.
Check cpu_shares(const Traced_stock &traced, double first, const Check &sleeps);

}  // namespace lab
