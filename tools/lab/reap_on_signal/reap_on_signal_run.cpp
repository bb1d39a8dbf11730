// reap_on_signal's traced run: the learner's program once on a terminal under strace,
// with the program's and its tracer's time waiting for a CPU read from schedstat as it
// goes, and the facts of the run worked out once (reap_on_signal.hpp).
#include <signal.h>

#include <cstdlib>

#include "reap_on_signal.hpp"

namespace lab::reaping {

namespace {

bool forked(const Event &e) {
  return (called(e, clone_calls) || e.name == "fork" || e.name == "vfork") && !is_thread(e) &&
         e.value > 0;
}

bool sets_sigchld(const Event &e) {
  return e.name == "rt_sigaction" && e.ok() && e.arg(0) == "SIGCHLD" && e.arg(1) != "NULL";
}

Facts::Kind kind_of(const Event &e) {
  const std::string &act = e.arg(1);
  if (act.find("SIG_IGN") != std::string::npos || has_flag(act, "SA_NOCLDWAIT"))
    return Facts::ignored;
  return act.find("SIG_DFL") != std::string::npos ? Facts::defaults : Facts::handler;
}

void work_out(Facts &f) {
  const Traced &t = f.t;
  f.parent = t.pid;
  f.fork = find(t, [&](const Event &e) { return e.tid == t.pid && forked(e); });
  f.child = f.fork ? static_cast<pid_t>(f.fork->value) : 0;
  f.forks = static_cast<int>(all(t, forked).size());
  f.child_exit = find(t, [&](const Event &e) { return e.tid == f.child && e.name == "exit_group"; });
  f.collected = find(t, [&](const Event &e) { return e.tid == f.child && e.name == "+++"; });
  // A child that ran until the lab stopped the run did not end of its own accord.
  f.ended = f.child_exit ? f.child_exit : t.out.interrupted ? nullptr : f.collected;
  const Event *ended = f.ended;
  f.parent_end = find(t, [&](const Event &e) { return e.tid == t.pid && e.name == "+++"; });
  f.end = f.parent_end ? f.parent_end->at : t.events.empty() ? 0 : t.events.back().at;
  f.orphan = ended && f.parent_end && f.parent_end < ended;
  // Events are in the record's order: one of the parent's before its fork came first.
  for (const Event &e : t.events) {
    if (e.tid != t.pid || !sets_sigchld(e))
      continue;
    if (f.fork && &e < f.fork)
      f.at_fork = &e, f.fork_kind = kind_of(e);
    else if (f.fork && !f.after_fork && kind_of(e) == Facts::handler)
      f.after_fork = &e;
    if (!ended || &e < ended)
      f.setting = &e, f.kind = kind_of(e);
    else if (!f.late && kind_of(e) == Facts::handler)
      f.late = &e;
  }
  // The parent's handler runs, nested ones included: each ends at its own rt_sigreturn.
  // strace shows a SIGCHLD delivered whatever its disposition; a handler runs only where
  // the parent's setting at that moment named one.
  auto handles = [&](double at) {
    const Event *in_force = nullptr;
    for (const Event &e : t.events)
      if (e.tid == t.pid && e.at <= at && sets_sigchld(e))
        in_force = &e;
    return in_force && kind_of(*in_force) == Facts::handler;
  };
  std::vector<size_t> open;
  for (const Event &e : t.events) {
    if (e.tid != t.pid)
      continue;
    if (e.name == "---" && e.result.starts_with("SIGCHLD") && handles(e.at)) {
      f.handled.push_back({.delivered = &e});
      open.push_back(f.handled.size() - 1);
    } else if (e.name == "rt_sigreturn" && !open.empty()) {
      f.handled[open.back()].returned = &e;
      open.pop_back();
    } else if (!open.empty() && e.name != "---") {
      f.handled[open.back()].calls.push_back(&e);
    }
  }
  f.all_reaps = reaps(t);
  for (const Reap &r : f.all_reaps)
    if (r.child == f.child && f.child)
      f.reap = &r;
  for (const Handled &h : f.handled)
    if (f.reap && f.reap->call->tid == t.pid && f.reap->call->at >= h.delivered->at &&
        f.reap->call->at <= h.end(f.end))
      f.reaped_in = &h;
  if (f.reaped_in)
    for (const Event *e : f.reaped_in->calls)
      if (called(*e, wait_calls))
        f.last_wait = e;
  for (const LibCall *c : t.record.of(Call::signal_handler))
    if (c->tid == t.pid && c->a == SIGCHLD)
      f.runs.push_back(c);
}

}  // namespace

Found found(const Event &wait) {
  if (!wait.ok())
    return wait.error == "ECHILD" ? Found::none_left : Found::error;
  if (wait.name == "wait4")
    return wait.value > 0 ? Found::child : Found::none_left;
  // waitid returns 0 either way: the child is in its siginfo, si_pid 0 where none was.
  size_t at = wait.text.find("si_pid=");
  return at != std::string::npos && atoi(wait.text.c_str() + at + 7) > 0 ? Found::child
                                                                          : Found::none_left;
}

std::string ended_words(const Facts &f) {
  return f.ended ? words::line("reap_on_signal.ended_at", {{"at", fixed(f.ended->at, 3)}})
                 : words::line("reap_on_signal.running");
}

const std::string calls = "clone,?clone3,?fork,?vfork,wait4,waitid,write,?nanosleep,"
                          "?clock_nanosleep,?pause,?rt_sigsuspend,rt_sigaction,rt_sigreturn,"
                          "?rt_sigprocmask,exit_group";

void traced_run(const Learner &l, Facts &f) {
  Run r = limited(l, {.argv = {l.programs[0]}, .tty = true, .deadline = 6, .max_lines = 20'000});
  recording(l, r);
  r.started = [&](pid_t pid) { f.delays.start(pid); };
  f.t = trace(r, calls);
  f.delays.stop();
  work_out(f);
}

}  // namespace lab::reaping
