// What a busy machine took from a traced run: the program's and its tracer's time waiting
// for a CPU, read from schedstat every 2 ms while the run goes on, on strace's clock. A
// judge that measures a delay on the wall clock takes these out of it, so that a correct
// program is never failed because the machine was busy.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <thread>
#include <vector>

namespace lab {

// The seconds a process's threads have spent ready to run and waiting for a CPU, so far.
double run_delay(pid_t pid);

struct Delays {
  struct Reading {
    double at, program, tracer;
  };
  std::vector<Reading> readings;
  std::atomic<bool> done{false};
  std::thread reader;

  void start(pid_t program);  // from a Run's `started`: strace's child, its tracer the parent
  void stop();
  // The seconds each waited from the last reading before `from` to the first after `to`
  // (seconds since `zero`): a little more than the window, in the program's favour.
  double of(bool tracer, double zero, double from, double to) const;
};

}  // namespace lab
