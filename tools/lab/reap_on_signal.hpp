// reap_on_signal's traced run and what it established, worked out once for every check
// (reap_on_signal_run.cpp); reap_on_signal.cpp judges it.
#pragma once

#include "delays.hpp"
#include "lab.hpp"

// Its own namespace: these names are common, and other labs' files are linked beside it.
namespace lab::reaping {

// A SIGCHLD handler's run in the parent: from the signal's delivery to its rt_sigreturn,
// with the calls the parent made in between.
struct Handled {
  const Event *delivered = nullptr, *returned = nullptr;
  std::vector<const Event *> calls;
  double end(double run_end) const {
    return returned ? returned->at : run_end;
  }
};

// What the traced run established, worked out once for every check.
struct Facts {
  Traced t;
  Delays delays;
  pid_t parent = 0, child = 0;
  const Event *fork = nullptr, *child_exit = nullptr, *collected = nullptr;
  const Event *ended = nullptr;    // the child's own end, not the lab's stopping the run
  const Event *setting = nullptr;  // the parent's SIGCHLD setting in force at the child's end
  const Event *late = nullptr;     // a handler given only after the child had ended
  enum Kind { none, handler, ignored, defaults } kind = none;
  std::vector<Handled> handled;
  const Reap *reap = nullptr;
  const Handled *reaped_in = nullptr;  // the handler's run that reaped the child
  std::vector<Reap> all_reaps;
  double end = 0;  // the parent's end, or the trace's
};

// Runs the learner's program once, traced on a terminal, with the program's and its
// tracer's waits for a CPU read as it goes, and works out its facts.
void traced_run(const Learner &l, Facts &f);

// "ended at 1.010 s", or that the child ran until the lab stopped the run.
std::string ended_words(const Facts &f);

}  // namespace lab::reaping
