// order_the_locks' runs: what /proc showed of the threads while each ran, the names of
// its locks and threads, and whether the run kept making passes to its end. The walk of
// the library's record is in order_the_locks_walk.cpp.
#include <sys/syscall.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>

#include "cpus.hpp"
#include "order_the_locks.hpp"

namespace lab {

// ---- the runs ----------------------------------------------------------------------

// A run keeps making passes while its lines span this long; it may take until the
// deadline to show them (a traced program starts slowly on a busy machine).
const double span = 1.2;
// A run that reaches this many lines is passed to Run as max_lines, and progress_of counts it as
// going on even when its lines span less than span.
const size_t most_lines = 1'000'000;

namespace {

const double deadline = 2.0;
// A pass takes microseconds: lines that stop for this long at the end of a run stopped.
const double stopped_for = 0.3;

// Reads /proc every 20 ms while the program runs (Ran's readings).
struct Looker {
  // Set by start to the program's pid; run_of copies it into Ran::pid, and progress_of uses it to
  // skip the main thread.
  pid_t pid = 0;
  // Written only by the reader thread; run_of moves it out only after stop() has joined that
  // thread.
  std::vector<Ran::Reading> readings;
  // Only a snapshot that includes a mapping of the program's own executable replaces it, so an
  // early or failed read keeps the last good one.
  std::vector<Mapping> maps;
  // Written from run_of's stop_when callback and read by the reader thread, hence atomic.
  std::atomic<long> lines{0};  // read so far

  // Call once per Looker: assigning a new thread to a reader that is still joinable would end the
  // process through std::terminate.
  void start(pid_t program, const std::string &exe) {
    pid = program;
    running = true;
    reader = std::thread([this, exe] {
      auto begun = std::chrono::steady_clock::now();
      // n counts the passes so that the maps are reread on every tenth one.
      for (int n = 0; running; ++n) {
        Ran::Reading r;
        // The count is taken before /proc is read, so a reading's lines may lag slightly behind
        // the thread states it holds.
        r.lines = lines;
        std::vector<Scheduled> times = schedstat(pid);
        for (const auto &[tid, state] : thread_table(pid)) {
          Ran::Seen t{.tid = tid, .state = state};
          // For a blocked thread this file gives the syscall number and then its arguments in hex;
          // for futex the first argument is the futex address, kept in word as the lock
          // progress_of names.
          std::ifstream in("/proc/" + std::to_string(pid) + "/task/" + std::to_string(tid) +
                           "/syscall");
          std::string call, word;
          // A thread on a CPU shows "running", and a thread that has gone gives a failed read; in
          // both cases call and word keep their defaults.
          if (in >> call >> word && call != "running")
            t.call = atol(call.c_str()), t.word = strtoull(word.c_str(), nullptr, 16);
          for (const Scheduled &s : times)
            if (s.tid == tid)
              t.ran = s.ran, t.wanted = s.wanted;
          r.threads.push_back(t);
        }
        // Seconds since the reader began, which is about when the program started, not when run_of
        // began.
        r.at = std::chrono::duration<double>(std::chrono::steady_clock::now() - begun).count();
        // Readings with no threads are dropped, so every kept reading lists at least one thread.
        if (!r.threads.empty())
          readings.push_back(r);
        // Every tenth pass is about 200 ms apart, and a pass repeats each time while no map with
        // the executable has been kept yet.
        if (n % 10 == 0 || maps.empty()) {
          std::vector<Mapping> now = watcher::maps(pid);
          if (std::any_of(now.begin(), now.end(), [&](const Mapping &m) { return m.path == exe; }))
            maps = now;
        }
        // The interval is 20 ms plus the time the reads took.
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
      }
    });
  }
  // The joinable guard makes a second call do nothing, as when the destructor runs after run_of
  // has already stopped the Looker.
  void stop() {
    running = false;
    if (reader.joinable())
      reader.join();
  }
  ~Looker() {
    stop();
  }

 private:
  std::thread reader;
  std::atomic<bool> running{false};
};

}  // namespace

// The canonical path is what watcher::maps entries are compared against; if it can't be resolved,
// the path as given is used instead.
std::string exe_of(const Learner &l) {
  std::error_code unknown;
  std::filesystem::path exe = std::filesystem::weakly_canonical(l.programs[0], unknown);
  return unknown ? l.programs[0] : exe.string();
}

Ran run_of(const Learner &l, bool traced, bool pinned) {
  Ran ran;
  ran.traced = traced;
  ran.pinned = pinned;
  std::string exe = exe_of(l);
  Looker look;
  // stop_when ends the run once its lines span at least span: lines at 0.3 s and 1.5 s give 1.2,
  // which stops it.
  Run r{.argv = {l.programs[0]},
        .tty = true,
        .before_exec = pinned ? watcher::pinned_to_first() : nullptr,
        .deadline = deadline,
        .stop_when =
            [&](const std::vector<Line> &lines) {
              // Publishing the count lets each reading record how many lines had appeared when it
              // was taken.
              look.lines = static_cast<long>(lines.size());
              return lines.back().at - lines.front().at >= span;
            },
        .max_lines = most_lines,
        .started = [&](pid_t pid) { look.start(pid, exe); }};
  // A traced run takes its output and record from traced_waits' result; an untraced one records to
  // a file and reads that file back after watching the run.
  if (traced) {
    Waits w;
    traced_waits(w, l, r, "write");
    ran.t = std::move(w.t);
    ran.out = ran.t.out;
    ran.record = ran.t.record;
  } else {
    std::string path = recording(l, r);
    ran.out = watch(limited(l, r));
    ran.record = read_record(path);
  }
  // Stopping joins the reader first, so no reading is pushed while it is being moved out.
  look.stop();
  ran.pid = look.pid;
  ran.readings = std::move(look.readings);
  ran.maps = std::move(look.maps);
  ran.locks = locking(ran.record);
  const auto &lines = ran.out.lines;
  // This is the span from the first line to the last, not the program's runtime; no lines, or a
  // single line, give 0.
  ran.seconds = lines.empty() ? 0 : lines.back().at - lines.front().at;
  return ran;
}

// ---- naming what the runs show -----------------------------------------------------

static std::string global(const Names &n, const Ran &run, uintptr_t address) {
  return global_at(n.symbols, run.maps, n.exe, address);
}

std::string Names::lock(const Ran &run, uintptr_t address) const {
  // kinds is indexed by p.kind, so its order follows Place's kind values.
  Place p = place_of(run.maps, exe, address);
  std::string name = p.kind == Place::data ? global(*this, run, address) : "";
  if (!name.empty())
    return words::line("order_the_locks.lock", {{"name", name}});
  static const char *kinds[] = {"none", "data",   "heap",      "stack",
                                "file", "shared", "anonymous", "library"};
  return words::line(std::string("synchronisation.place.") + kinds[p.kind],
                     {{"path", p.path}, {"address", hex(address)}});
}

std::string Names::locks(const Ran &run, const std::vector<uintptr_t> &all,
                         const std::string &between) const {
  std::string text;
  // The separator goes only between names, never before the first one.
  for (uintptr_t a : all)
    text += (text.empty() ? "" : between) + lock(run, a);
  return text;
}

// The function it runs, where pthread_create named it.
std::string Names::thread(const Ran &run, pid_t tid) const {
  auto t = run.locks.threads.find(tid);
  std::string name =
      t != run.locks.threads.end() && t->second.start ? global(*this, run, t->second.start) : "";
  // The text is cut at the first '(', so a symbol like "worker(void*)" becomes "worker"; a name
  // with no '(' is kept whole.
  name = name.substr(0, name.find('('));
  Vars facts = {{"tid", std::to_string(tid)}, {"name", name}};
  return words::line(name.empty() ? "order_the_locks.thread" : "order_the_locks.thread.named",
                     facts);
}

// Lists threads that took at least one lock, ordered by the time of their first recorded call of
// any kind; equal times fall back to tid order through the pair sort.
std::vector<pid_t> lockers(const Ran &run) {
  std::vector<std::pair<double, pid_t>> first;
  for (const auto &[tid, t] : run.locks.threads)
    if (!t.took.empty())
      for (const LibCall &c : run.record.calls)
        if (c.tid == tid) {
          first.push_back({c.at, tid});
          break;
        }
  std::sort(first.begin(), first.end());
  std::vector<pid_t> tids;
  for (const auto &[at, tid] : first)
    tids.push_back(tid);
  return tids;
}

std::string run_name(const Ran &run) {
  return words::line(run.traced   ? "order_the_locks.run.traced"
                     : run.pinned ? "order_the_locks.run.pinned"
                                  : "order_the_locks.run.free");
}

// ---- progress ----------------------------------------------------------------------

namespace {

// Who holds `lock` at the end of the run, other than `waiter`: from the record's calls
// where they reach the end, else from its counts of every lock and unlock.
pid_t holder(const Ran &run, uintptr_t lock, pid_t waiter) {
  // Returns the first thread the loop meets that holds the lock, or 0 when none does; the waiter
  // itself is never counted.
  for (const auto &[tid, t] : run.locks.threads) {
    if (tid == waiter)
      continue;
    bool holds = run.locks.full ? unbalanced(run.record, tid).count(lock) > 0
                                : std::find(t.held.begin(), t.held.end(), lock) != t.held.end();
    if (holds)
      return tid;
  }
  return 0;
}

}  // namespace

std::string each(const std::vector<std::string> &clauses) {
  std::string text;
  for (const std::string &c : clauses)
    text += (text.empty() ? "" : "; ") + c;
  return text;
}

// The checks run in order: spanned long enough, ended by itself, no readings, too short a gap;
// only then are the threads examined.
Progress progress_of(const Ran &run, const Names &names) {
  Progress p;
  const Outcome &o = run.out;
  const auto &lines = o.lines;
  p.facts = {{"run", run_name(run)},
             {"lines", std::to_string(lines.size())},
             {"seconds", fixed(run.seconds, 1)},
             {"last", lines.empty() ? "-" : fixed(lines.back().at, 2)},
             {"end", fixed(o.end, 2)},
             {"ending", ending(o)},
             {"gap", "-"}};
  // For example, seconds of 1.3 against span 1.2 counts the run as going on.
  if (run.seconds >= span || lines.size() >= most_lines) {
    p.went = Went::on;
    return p;
  }
  if (!o.interrupted) {  // it ended by itself, or a signal ended it
    p.went = Went::stopped;
    p.facts["why"] = words::line("order_the_locks.progress.ended", p.facts);
    return p;
  }
  const auto &readings = run.readings;
  // With no readings this returns with went left as it was, undecided by this function.
  if (readings.empty())
    return p;
  const Ran::Reading &last = readings.back();
  // This finds the first reading taken once the final line count was reached; if none reached it,
  // the last reading is used, which makes the gap 0.
  auto at_last_line = std::find_if(readings.begin(), readings.end(), [&](const auto &r) {
    return r.lines >= static_cast<long>(lines.size());
  });
  if (at_last_line == readings.end())
    at_last_line = std::prev(readings.end());
  // For example, a last reading at 1.90 s and a first reading with all lines at 1.40 s give a gap
  // of 0.50, which is at least 0.3, so the threads are examined.
  double gap = last.at - at_last_line->at;
  p.facts["gap"] = fixed(gap, 2);
  if (gap < stopped_for)
    return p;
  // Each thread but main: asleep in futex through the gap, or on a CPU in it.
  std::vector<std::string> asleep, busy;
  bool all_asleep = true, each_on_anothers = true, held_by_worker = false;
  int workers = 0;
  for (const Ran::Seen &t : last.threads) {
    if (t.tid == run.pid)
      continue;
    ++workers;
    // ran is the CPU time the thread used during the gap: its schedstat total less the total it
    // had at the earlier reading.
    double ran = t.ran;
    for (const Ran::Seen &before : at_last_line->threads)
      if (before.tid == t.tid)
        ran -= before.ran;
    bool futex = t.state == 'S' && t.call == SYS_futex;
    // Any worker not asleep in futex, or one that used 0.01 or more of CPU in the gap, clears
    // all_asleep.
    all_asleep = all_asleep && futex && ran < 0.01;
    pid_t by = futex ? holder(run, t.word, t.tid) : 0;
    each_on_anothers = each_on_anothers && by;
    held_by_worker = held_by_worker || by;
    Vars f = {{"thread", names.thread(run, t.tid)},
              {"lock", names.lock(run, t.word)},
              {"holder", by ? names.thread(run, by) : ""},
              {"cpu", fixed(ran, 2)},
              {"gap", fixed(gap, 2)}};
    // Busy means on a CPU for at least half the gap: 0.3 of a 0.5 gap is busy. A thread that is
    // neither busy nor in futex goes into neither list.
    if (ran >= gap / 2)
      busy.push_back(words::line("order_the_locks.progress.busy_thread", f));
    else if (futex)
      asleep.push_back(words::line(by ? "order_the_locks.progress.held_by"
                                      : "order_the_locks.progress.asleep_on",
                                   f));
  }
  if (workers > 0 && all_asleep) {
    p.went = Went::stopped;
    // A deadlock needs at least two workers, each asleep on a lock that some other thread holds.
    p.deadlock = each_on_anothers && workers >= 2;
    p.facts["threads"] = each(asleep);
    p.facts["what"] = words::line(p.deadlock ? "order_the_locks.progress.deadlock"
                                             : "order_the_locks.progress.asleep",
                                  p.facts);
  } else if (!busy.empty()) {
    p.went = Went::stopped;
    // One waits asleep for a lock that another, on a CPU, holds while it waits in turn.
    p.deadlock = !asleep.empty() && held_by_worker;
    p.facts["threads"] = each(busy);
    p.facts["others"] = each(asleep);
    p.facts["what"] = words::line(asleep.empty() ? "order_the_locks.progress.spins"
                                                 : "order_the_locks.progress.spins_beside",
                                  p.facts);
  }
  return p;
}

// seen must match runs index for index. The first stopped run fails the check with its facts; an
// undecided run leaves it unjudged only when no run stopped.
Check progress(const std::vector<const Ran *> &runs, const std::vector<Progress> &seen) {
  const std::string name = "order_the_locks.progress";
  Vars facts;
  std::vector<std::string> went;
  for (size_t i = 0; i < runs.size(); ++i) {
    if (seen[i].went == Went::stopped) {
      facts = seen[i].facts;
      if (!facts.count("why"))
        facts["why"] = words::line("order_the_locks.progress.stopped", facts);
      return check(name, false, facts);
    }
    went.push_back(words::line("order_the_locks.progress.went", seen[i].facts));
  }
  for (size_t i = 0; i < runs.size(); ++i)
    if (seen[i].went == Went::undecided)
      return unjudged(name, words::line("order_the_locks.progress.busy", seen[i].facts));
  return check(name, true, {{"runs", each(went)}});
}

}  // namespace lab
