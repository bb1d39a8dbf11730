// One run of wake_the_opener's pair: the opener first, the replier once the opener has
// said it waits (and, pinned, sleeps in its wait), each watched on a terminal of its own.
#include <sched.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/syscall.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include "cpus.hpp"
#include "delays.hpp"
#include "memo.hpp"

namespace lab {

namespace {

namespace fs = std::filesystem;

// The side that posts at the lowest priority the kernel has, so that any process it wakes
// on its CPU preempts it at once; nice 19 where that policy is refused.
void lowest_priority() {
  sched_param none{};
  if (sched_setscheduler(0, SCHED_IDLE, &none) != 0)
    setpriority(PRIO_PROCESS, 0, 19);
}

// Whether the process's main thread sleeps in futex now, as the kernel says in
// /proc/PID/syscall ("running", or the number of the call it is blocked in).
bool asleep_in_futex(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/syscall");
  long number = -1;
  return in >> number && number == SYS_futex;
}

}  // namespace

double Pair::delayed(double from, double to) const {
  // The last reading at or before a moment; a moment after the opener ended gets its last.
  auto at = [&](double when) {
    double waited = 0;
    for (const auto &[read, seconds] : delays)
      if (read <= when)
        waited = seconds;
    return waited;
  };
  return delays.empty() ? 0 : std::max(0.0, at(to) - at(from));
}

void run_pair(const Learner &l, Pair &p, bool traced_run, const std::string &refused) {
  bool tracing = traced_run && refused.empty();
  std::function<void()> pin = traced_run ? std::function<void()>() : pinned_to_first();
  std::thread first([&] {
    Run r = {.argv = {l.programs[0]},
             .tty = true,
             .before_exec = pin,
             .deadline = traced_run ? 7.0 : 4.0,
             .stop_when = p.opener.timer([&] { p.opener.read_pages(); }),
             .started = [&](pid_t pid) { p.opener.pid = pid; }};
    std::string kept = recording(l, r);
    if (tracing)
      // Its writes too: when it said it waits, beside when it made its semaphore.
      p.a = trace(limited(l, r), traced(futex_calls) + "," + traced(sleep_calls) + ",write");
    else
      p.a.out = watch(limited(l, r));
    p.ra = tracing ? std::move(p.a.record) : read_record(kept, 0);
    p.opener.ended = true;
    // In the pinned run the replier's five seconds of sleep show nothing more: it ends
    // once the opener has answered and it has said its update line.
    for (double start = now();
         !traced_run && now() - start < 0.5 && !p.replier.ended && p.replier.at(replied) < 0;)
      pause(0.01);
    if (!traced_run && !p.replier.ended && p.replier.pid) {
      for (pid_t traced_replier : children(p.replier.pid))  // strace's child, when held back
        kill(traced_replier, SIGKILL);
      kill(p.replier.pid, SIGKILL);
    }
  });
  // While the traced pair runs, how long the opener waits for a CPU: a busy machine's
  // share of the time its answer takes.
  std::atomic<bool> weighing{traced_run};
  std::thread weigher([&] {
    while (weighing && !p.opener.ended) {
      if (pid_t pid = p.opener.pid; pid > 0)
        if (auto sched = schedstat(pid); !sched.empty())
          p.delays.push_back({now(), run_delay(pid)});
      pause(0.002);
    }
  });
  // The replier starts once the opener has said it waits: by then it has made the object
  // and its semaphore. An opener that says nothing gets four seconds (strace starting it on
  // a busy machine may take two); it then has three more to answer.
  double start = now();
  while (now() - start < 4 && !p.opener.ended && !p.opener.count())
    pause(0.005);
  p.unready = p.opener.count() ? 0 : now() - start;
  p.opener.read_pages();  // while it waits: the replier has not answered yet
  if (p.opener.count()) {
    std::ifstream page(object, std::ios::binary);
    p.first.resize(64);
    p.first.resize(page.read(p.first.data(), 64) ? 64 : page.gcount());
  }
  // Pinned, the replier starts once the opener sleeps in futex, or a second later: a post
  // then has a sleeper to wake, a system call after which strace holds the replier back.
  // An opener not yet in its wait would find the post made, with no call to hold back.
  for (double start = now();
       !traced_run && now() - start < 1 && !p.opener.ended && !asleep_in_futex(p.opener.pid);)
    pause(0.005);
  auto also = [&] {
    p.opener.read_pages();
    p.replier.read_pages();
  };
  // In the pinned run the replier is held back after each of its futex calls, its post
  // among them, so that a post made before the answer was written lets the woken opener
  // read the page first, whatever else the CPU runs. Without strace the replier runs at
  // the lowest priority instead, which makes that likely but not certain.
  std::vector<std::string> argv = {l.programs[1]};
  if (!traced_run && refused.empty())
    argv.insert(argv.begin(),
                {"strace", "-q", "-o", "/dev/null", "-e", "trace=" + traced(futex_calls), "-e",
                 "inject=" + traced(futex_calls) + ":delay_exit=100000", "--"});
  Run r = {.argv = argv,
                      .tty = true,
                      .before_exec = traced_run         ? std::function<void()>()
                                     : refused.empty() ? pin
                                                       : [pin] {
                                                           pin();
                                                           lowest_priority();
                                                         },
                      .deadline = traced_run ? 8.0 : 4.0,
                      .stop_when = p.replier.timer(also),
                      .started = [&](pid_t pid) { p.replier.pid = pid; }};
  std::string kept = recording(l, r);
  if (tracing)
    p.b = trace(limited(l, r), traced(futex_calls) + ",write");  // its update line too
  else
    p.b.out = watch(limited(l, r));
  p.rb = tracing ? std::move(p.b.record) : read_record(kept, 0);
  p.replier.ended = true;
  first.join();
  weighing = false;
  weigher.join();
  p.left = fs::exists(object);
  std::error_code ignored;
  fs::remove(object, ignored);
}

double now() {
  using namespace std::chrono;
  return duration<double>(steady_clock::now().time_since_epoch()).count();
}

}  // namespace lab
