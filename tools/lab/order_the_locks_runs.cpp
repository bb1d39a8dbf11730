// order_the_locks' runs: the library's record of each, walked thread by thread (each
// lock, trylock and unlock in order, the locks held at each call, and from them each
// thread's lock order and the cycles between threads: the kernel sees none of this where
// no thread waits, as an uncontended lock never enters it); what /proc showed of the
// threads while it ran; and whether the run kept making passes to its end.
#include <sys/syscall.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>

#include "cpus.hpp"
#include "order_the_locks.hpp"

namespace lab {

namespace {

bool is_lock(Call c) {
  return c == Call::mutex_lock || c == Call::spin_lock;
}
// A timed lock gives up like a trylock, only later: a thread that lets go of what it holds
// when one fails backs off; one that tries again holding on waits all the same.
bool is_try(Call c) {
  return c == Call::mutex_trylock || c == Call::spin_trylock || c == Call::mutex_timedlock;
}
bool is_unlock(Call c) {
  return c == Call::mutex_unlock || c == Call::spin_unlock;
}

// One thread's walk: the locks it holds, and the trylock it failed last.
struct Walk {
  std::vector<uintptr_t> held;
  std::vector<uintptr_t> pass;  // the locks taken since it last held none
  uintptr_t tried = 0;          // the lock of its last failed trylock, while nothing changed since
  bool ordered = false;         // its first pass of two locks or more is over
  std::map<uintptr_t, double> since;
};

void add_edges(Locking &k, pid_t tid, const std::vector<uintptr_t> &held, uintptr_t to, double at,
               bool spun) {
  for (uintptr_t from : held) {
    if (from == to)
      continue;
    std::set<uintptr_t> others;
    for (uintptr_t h : held)
      if (h != from && h != to)
        others.insert(h);
    Locking::Edge &e = k.edges[{tid, from, to}];
    if (e.times == 0) {
      e.first = at;
      e.gate = others;
    } else {
      std::set<uintptr_t> both;
      std::set_intersection(e.gate.begin(), e.gate.end(), others.begin(), others.end(),
                            std::inserter(both, both.begin()));
      e.gate = both;
    }
    e.times++;
    e.spun = e.spun || spun;
  }
}

void taken(Locking::Thread &t, Walk &w, uintptr_t lock, double at) {
  w.held.push_back(lock);
  w.pass.push_back(lock);
  w.since[lock] = at;
  if (std::find(t.took.begin(), t.took.end(), lock) == t.took.end())
    t.took.push_back(lock);
  if (!w.ordered && w.pass.size() >= 2)
    t.order = w.pass;
}

}  // namespace

bool Locking::held_at(pid_t tid, uintptr_t lock, double at) const {
  auto t = threads.find(tid);
  if (t == threads.end() || !t->second.spans.count(lock))
    return false;
  const auto &spans = t->second.spans.at(lock);
  auto next = std::upper_bound(spans.begin(), spans.end(), std::pair{at, 1e300});
  return next != spans.begin() && std::prev(next)->second >= at;
}

Locking locking(const Record &r) {
  Locking k;
  k.present = r.present;
  k.full = r.full;
  k.full_at = r.full_at;
  const double end = 1e300;  // a lock still held when the calls end
  std::map<pid_t, Walk> walks;
  for (const LibCall &c : r.calls) {
    if (c.call == Call::thread_create && c.note > 0)
      k.threads[static_cast<pid_t>(c.note)].start = static_cast<uintptr_t>(c.a);
    bool lock = is_lock(c.call), tried = is_try(c.call), unlock = is_unlock(c.call);
    if (!lock && !tried && !unlock)
      continue;
    Locking::Thread &t = k.threads[c.tid];
    Walk &w = walks[c.tid];
    if (unlock) {
      auto at = std::find(w.held.begin(), w.held.end(), c.address);
      if (at != w.held.end()) {
        w.held.erase(at);
        t.spans[c.address].push_back({w.since[c.address], c.at});
      }
      if (w.tried)
        t.backed_off++;
      w.tried = 0;
      if (w.held.empty()) {
        w.ordered = w.ordered || !t.order.empty();
        w.pass.clear();
      }
      continue;
    }
    if (lock) {
      add_edges(k, c.tid, w.held, c.address, c.at, false);
      w.tried = 0;
      if (!c.returned)
        t.waiting = c.address;
      else if (c.result == 0)
        taken(t, w, c.address, c.done);
      continue;
    }
    t.tries++;
    if (c.returned && c.result == 0) {
      w.tried = 0;
      taken(t, w, c.address, c.done);
      continue;
    }
    t.failed++;
    // The same lock tried again with nothing let go since: a wait, on a CPU.
    if (w.tried == c.address && !w.held.empty()) {
      t.spun++;
      add_edges(k, c.tid, w.held, c.address, c.at, true);
    }
    w.tried = c.address;
  }
  for (auto &[tid, w] : walks) {
    Locking::Thread &t = k.threads[tid];
    t.held = w.held;
    for (uintptr_t lock : w.held)
      t.spans[lock].push_back({w.since[lock], end});
    for (auto &[lock, spans] : t.spans)
      std::sort(spans.begin(), spans.end());
  }
  // Two threads, each taking a lock while it holds the lock the other takes: a cycle.
  for (const auto &[key, edge] : k.edges) {
    const auto &[tid, a, b] = key;
    for (const auto &[other_key, other] : k.edges) {
      const auto &[other_tid, c, d] = other_key;
      if (other_tid == tid || c != b || d != a || tid > other_tid)
        continue;
      std::set<uintptr_t> gate;
      std::set_intersection(edge.gate.begin(), edge.gate.end(), other.gate.begin(),
                            other.gate.end(), std::inserter(gate, gate.begin()));
      Locking::Cycle cycle{tid, other_tid, a, b, gate.empty() ? 0 : *gate.begin()};
      // The thread that took them first in the record leads.
      if (other.first < edge.first)
        cycle = {other_tid, tid, b, a, cycle.gate};
      k.cycles.push_back(cycle);
    }
  }
  std::stable_partition(k.cycles.begin(), k.cycles.end(),
                        [](const Locking::Cycle &c) { return c.gate == 0; });
  return k;
}

// ---- the runs ----------------------------------------------------------------------

// A run keeps making passes while its lines span this long; it may take until the
// deadline to show them (a traced program starts slowly on a busy machine).
const double span = 1.2;
const size_t most_lines = 1'000'000;

namespace {

const double deadline = 2.0;
// A pass takes microseconds: lines that stop for this long at the end of a run stopped.
const double stopped_for = 0.3;

// Reads /proc every 20 ms while the program runs (Ran's readings).
struct Looker {
  pid_t pid = 0;
  std::vector<Ran::Reading> readings;
  std::vector<Mapping> maps;
  std::atomic<long> lines{0};  // read so far

  void start(pid_t program, const std::string &exe) {
    pid = program;
    running = true;
    reader = std::thread([this, exe] {
      auto begun = std::chrono::steady_clock::now();
      for (int n = 0; running; ++n) {
        Ran::Reading r;
        r.lines = lines;
        std::vector<Scheduled> times = schedstat(pid);
        for (const auto &[tid, state] : thread_table(pid)) {
          Ran::Seen t{.tid = tid, .state = state};
          std::ifstream in("/proc/" + std::to_string(pid) + "/task/" + std::to_string(tid) +
                           "/syscall");
          std::string call, word;
          if (in >> call >> word && call != "running")
            t.call = atol(call.c_str()), t.word = strtoull(word.c_str(), nullptr, 16);
          for (const Scheduled &s : times)
            if (s.tid == tid)
              t.ran = s.ran, t.wanted = s.wanted;
          r.threads.push_back(t);
        }
        r.at = std::chrono::duration<double>(std::chrono::steady_clock::now() - begun).count();
        if (!r.threads.empty())
          readings.push_back(r);
        if (n % 10 == 0 || maps.empty()) {
          std::vector<Mapping> now = watcher::maps(pid);
          if (std::any_of(now.begin(), now.end(), [&](const Mapping &m) { return m.path == exe; }))
            maps = now;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
      }
    });
  }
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
  Run r{.argv = {l.programs[0]},
        .tty = true,
        .before_exec = pinned ? watcher::pinned_to_first() : nullptr,
        .deadline = deadline,
        .stop_when =
            [&](const std::vector<Line> &lines) {
              look.lines = static_cast<long>(lines.size());
              return lines.back().at - lines.front().at >= span;
            },
        .max_lines = most_lines,
        .started = [&](pid_t pid) { look.start(pid, exe); }};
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
  look.stop();
  ran.pid = look.pid;
  ran.readings = std::move(look.readings);
  ran.maps = std::move(look.maps);
  ran.locks = locking(ran.record);
  const auto &lines = ran.out.lines;
  ran.seconds = lines.empty() ? 0 : lines.back().at - lines.front().at;
  return ran;
}

// ---- naming what the runs show -----------------------------------------------------

static std::string global(const Names &n, const Ran &run, uintptr_t address) {
  return global_at(n.symbols, run.maps, n.exe, address);
}

std::string Names::lock(const Ran &run, uintptr_t address) const {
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
  for (uintptr_t a : all)
    text += (text.empty() ? "" : between) + lock(run, a);
  return text;
}

// The function it runs, where pthread_create named it.
std::string Names::thread(const Ran &run, pid_t tid) const {
  auto t = run.locks.threads.find(tid);
  std::string name =
      t != run.locks.threads.end() && t->second.start ? global(*this, run, t->second.start) : "";
  name = name.substr(0, name.find('('));
  Vars facts = {{"tid", std::to_string(tid)}, {"name", name}};
  return words::line(name.empty() ? "order_the_locks.thread" : "order_the_locks.thread.named",
                     facts);
}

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

// Locks a thread may still hold or wait for when the record's calls ran out: its lock
// calls on each, less its unlocks, from the counts of every call.
std::map<uintptr_t, int64_t> unbalanced(const Record &r, pid_t tid) {
  std::map<uintptr_t, int64_t> n;
  for (const auto &[key, times] : r.counts) {
    const auto &[call, address, caller] = key;
    if (caller != tid)
      continue;
    if (is_lock(call) || is_try(call))
      n[address] += static_cast<int64_t>(times);
    else if (is_unlock(call))
      n[address] -= static_cast<int64_t>(times);
  }
  std::erase_if(n, [](const auto &entry) { return entry.second <= 0; });
  return n;
}

// Who holds `lock` at the end of the run, other than `waiter`: from the record's calls
// where they reach the end, else from its counts of every lock and unlock.
pid_t holder(const Ran &run, uintptr_t lock, pid_t waiter) {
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
  if (readings.empty())
    return p;
  const Ran::Reading &last = readings.back();
  auto at_last_line = std::find_if(readings.begin(), readings.end(), [&](const auto &r) {
    return r.lines >= static_cast<long>(lines.size());
  });
  if (at_last_line == readings.end())
    at_last_line = std::prev(readings.end());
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
    double ran = t.ran;
    for (const Ran::Seen &before : at_last_line->threads)
      if (before.tid == t.tid)
        ran -= before.ran;
    bool futex = t.state == 'S' && t.call == SYS_futex;
    all_asleep = all_asleep && futex && ran < 0.01;
    pid_t by = futex ? holder(run, t.word, t.tid) : 0;
    each_on_anothers = each_on_anothers && by;
    held_by_worker = held_by_worker || by;
    Vars f = {{"thread", names.thread(run, t.tid)},
              {"lock", names.lock(run, t.word)},
              {"holder", by ? names.thread(run, by) : ""},
              {"cpu", fixed(ran, 2)},
              {"gap", fixed(gap, 2)}};
    if (ran >= gap / 2)
      busy.push_back(words::line("order_the_locks.progress.busy_thread", f));
    else if (futex)
      asleep.push_back(words::line(by ? "order_the_locks.progress.held_by"
                                      : "order_the_locks.progress.asleep_on",
                                   f));
  }
  if (workers > 0 && all_asleep) {
    p.went = Went::stopped;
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
