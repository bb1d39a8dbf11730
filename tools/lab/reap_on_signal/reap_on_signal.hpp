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

// What a wait call found, as the kernel's record gives it: a child reaped, none left to
// reap (0: children still running; -1 ECHILD: no children at all), or an error else.
enum class Found { child, none_left, error };
Found found(const Event &wait);

// What the traced run established, worked out once for every check.
struct Facts {
  Traced t;
  Delays delays;
  pid_t parent = 0, child = 0;
  const Event *fork = nullptr, *child_exit = nullptr, *collected = nullptr;
  const Event *ended = nullptr;       // the child's own end, not the lab's stopping the run
  const Event *parent_end = nullptr;  // the parent's own end, where the record shows it
  bool orphan = false;                // the parent ended before its child did
  int forks = 0;                      // forks of every process of the run
  enum Kind { none, handler, ignored, defaults };
  // The parent's SIGCHLD setting in force at its fork, and at the child's end (or at the
  // parent's own, where it ended first): the rt_sigaction that made it, none if none did.
  const Event *at_fork = nullptr, *setting = nullptr;
  Kind fork_kind = none, kind = none;
  const Event *after_fork = nullptr;  // the first handler given after the fork
  const Event *late = nullptr;        // a handler given only after the child had ended
  std::vector<Handled> handled;
  const Reap *reap = nullptr;
  const Handled *reaped_in = nullptr;  // the handler's run that reaped the child
  const Event *last_wait = nullptr;    // that run's last wait
  std::vector<Reap> all_reaps;
  // The library's record of the parent's SIGCHLD handler runs, from the trampoline the
  // lab's build puts between the kernel and the program's handler (recorder_process.cpp).
  std::vector<const LibCall *> runs;
  double end = 0;  // the parent's end, or the trace's
};

// Runs the learner's program once, traced on a terminal, with the program's and its
// tracer's waits for a CPU read as it goes, and works out its facts.
void traced_run(const Learner &l, Facts &f);

// "ended at 1.010 s", or that the child ran until the lab stopped the run.
std::string ended_words(const Facts &f);

}  // namespace lab::reaping
