// Synchronisation: tally_racy and tally_locked (a shared counter without and with a
// mutex); stock_gate (a producer and a seller and a semaphore) is in stock_gate.cpp.
#include <sched.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <thread>

#include "cpus.hpp"
#include "engine.hpp"
#include "contention.hpp"
#include "stops.hpp"

namespace tour {

namespace fs = std::filesystem;

static Vars tally_facts(const Tally &f) {
  return {{"lines", std::to_string(f.lines)}, {"breaks", std::to_string(f.breaks)}};
}

static double per_million(const Tally &f) {
  return f.lines ? 1e6 * f.breaks / f.lines : 0;
}

// What a break proves, said once a tour, under the first run that showed one.
static void explain_breaks(const Tally &f) {
  static bool explained = false;
  if (f.breaks && !explained)
    evidence("tally.meaning");
  explained = explained || f.breaks;
}

static void show_tally(const Tally &f, const Outcome &o) {
  evidence("tally.result", {{"lines", std::to_string(f.lines)},
                            {"breaks", std::to_string(f.breaks)},
                            {"high", std::to_string(f.high)},
                            {"top", std::to_string(f.top)}});
  if (!f.breaks)
    return;
  evidence("tally.first_break", {{"line", std::to_string(f.first + 1)}});
  for (size_t i = f.first >= 2 ? f.first - 2 : 0; i <= f.first + 1 && i < o.lines.size(); ++i)
    out("   " + o.lines[i].text);
  explain_breaks(f);
}

// The same program pinned to one CPU, against the free run. Breaks per million lines
// differ between the two by more than either way from run to run on two CPUs, since free
// the threads mostly take stdout's lock in turn as well; that breaks still come, pinned,
// holds on every machine.
static void pinned(const Tally &free) {
  int cpu = 0, n = cpus(&cpu);
  gap();
  evidence("tally.experiment", {{"cpu", std::to_string(cpu)}});
  if (n < 2)
    evidence("tally.one_cpu");
  Asked a = ask("tally_racy.pinned");
  Outcome o = watch({.argv = {program("synchronisation", "tally_racy")},
                     .before_exec = pinned_to(cpu),
                     .deadline = 1});
  Tally p = tally(o.lines);
  Vars compared = {{"pinned", fixed(per_million(p), 1)},
                   {"free", fixed(per_million(free), 1)},
                   {"pinned_breaks", std::to_string(p.breaks)},
                   {"pinned_lines", std::to_string(p.lines)},
                   {"free_breaks", std::to_string(free.breaks)},
                   {"free_lines", std::to_string(free.lines)},
                   {"cpus", std::to_string(n)}};
  evidence("tally.compare", compared);
  if (p.breaks)
    evidence("tally.pinned_breaks");
  explain_breaks(p);
  judge(a, p.lines == 0 ? "" : p.breaks ? "b" : "a", compared);
}

// `exe` the program traced, if not the one named (its twin with the library's record);
// `env` added to its environment.
Contention contention(const std::string &name, const std::string &own, std::string exe,
                      const std::vector<std::string> &env) {
  Contention c;
  // The words' addresses are read from the running process: where its executable and the
  // C library were mapped this time, and where stdout keeps its lock.
  if (exe.empty())
    exe = program("synchronisation", name);
  c.t = trace({.argv = {exe},
               .env = env,
               .deadline = 0.5,
               .started =
                   [&](pid_t pid) {
                     if ((c.stdout_word = stdout_lock(pid)))
                       c.named[c.stdout_word] = line("futex.stdout");
                     if ((c.own = own.empty() ? 0 : symbol_address(pid, exe, own)))
                       c.named[c.own] = line("futex.own", {{"name", own}});
                   }},
              traced(clone_calls) + "," + traced(futex_calls) + ",write,exit,exit_group");
  c.futexes = count_futexes(c.t);
  c.writes = count_writes(c.t);
  for (const Event *e : all(c.t, is_thread))
    c.threads.push_back(e->value);
  return c;
}

// The futex words of a traced run, each named by what it is, with its waits, the waits
// that slept and its wakes; returns how many words it could not name.
static int futex_sleeps(const Contention &c) {
  std::map<uintptr_t, std::string> joins;
  for (const Event *e : all(c.t, is_thread))
    joins[strtoul(child_tid(*e).c_str(), nullptr, 16)] =
        line("futex.join", {{"tid", std::to_string(e->value)}});
  evidence(c.futexes.words.empty() ? "futex.none" : "futex.traced");
  if (!c.futexes.words.empty())
    out("   " + line("futex.columns"));
  // A wake call returns how many it woke: 0 where no thread slept on the word any more.
  std::map<uintptr_t, int> woke_nobody;
  for (const Event *e : all(c.t, [](const Event &e) { return is_futex_wake(e); }))
    woke_nobody[futex_word(*e)] += e->result == "0";
  int unknown = 0;
  for (const auto &[word, n] : c.futexes.words) {
    unknown += !c.named.count(word) && !joins.count(word);
    std::string what = c.named.count(word) ? c.named.at(word)
                       : joins.count(word) ? joins[word]
                                           : line("futex.other");
    char row[256];
    char address[32];
    snprintf(address, sizeof address, "0x%lx", static_cast<unsigned long>(word));
    snprintf(row, sizeof row, "   %-14s %6d %6d %6d %9d  %s", address, n.waits, n.sleeps, n.wakes,
             woke_nobody[word], what.c_str());
    out(row);
  }
  int none_at_all = 0;
  for (const auto &[word, none] : woke_nobody) {
    char address[32];
    snprintf(address, sizeof address, "0x%lx", static_cast<unsigned long>(word));
    if (none)
      note("futex.woke_nobody", {{"word", address},
                                 {"none", std::to_string(none)},
                                 {"wakes", std::to_string(c.futexes.words.at(word).wakes)}});
    none_at_all += none;
  }
  if (none_at_all)
    note("futex.wake_anyway");
  // A wait that a signal broke off ("= ? ERESTARTSYS") counts as one wait, and the wait
  // made again after it as another; one not made again ended with its thread.
  std::map<uintptr_t, std::pair<int, int>> broken;  // word -> (made again, not)
  for (const Event *e : all(c.t, [](const Event &e) {
         return is_futex_wait(e) && e.result.starts_with("? ERESTART");
       })) {
    const Event *next = find(c.t, [&](const Event &n) {
      return n.tid == e->tid && n.at > e->at && (is_futex(n) || n.name == "+++");
    });
    bool again = next && is_futex_wait(*next) && futex_word(*next) == futex_word(*e);
    (again ? broken[futex_word(*e)].first : broken[futex_word(*e)].second)++;
  }
  for (const auto &[word, n] : broken) {
    char address[32];
    snprintf(address, sizeof address, "0x%lx", static_cast<unsigned long>(word));
    Vars vars = {{"word", address}, {"again", std::to_string(n.first)},
                 {"ended", std::to_string(n.second)}};
    if (n.first)
      note("futex.again", vars);
    if (n.second)
      note("futex.broken", vars);
  }
  return unknown;
}

void show_contention(Contention &c, const std::string &name) {
  in_order(clones(c.t));
  if (c.writes.calls)
    show_writes(c.writes, c.t.out.lines.size());
  c.unknown = futex_sleeps(c);
  note(c.unknown == 0 ? name + ".futex" : "futex.unknown");
}

void stop_tally_racy() {
  title("tally_racy");
  Asked breaks = ask("tally_racy.breaks");
  Outcome o = flood({.argv = {program("synchronisation", "tally_racy")}});
  Tally f = tally(o.lines);
  show_tally(f, o);
  if (hood("tally_racy")) {
    Contention c = contention("tally_racy", "");
    show_contention(c, "tally_racy");
  }
  judge(breaks, f.breaks ? "a" : "b", tally_facts(f));
  pinned(f);
}

void stop_tally_locked() {
  title("tally_locked");
  Asked breaks = ask("tally_locked.breaks"), waits = ask("tally_locked.waits");
  Outcome o = flood({.argv = {program("synchronisation", "tally_locked")}});
  Tally f = tally(o.lines);
  show_tally(f, o);
  judge(breaks, f.breaks ? "a" : "b", tally_facts(f));
  if (!hood("tally_locked"))
    return judge_unseen(waits, line("predict.no_trace"));
  // Traced as its twin with the library's record, where it was built: the record counts
  // every lock, the kernel sees only those that had to wait.
  std::string twin = recorded_program("tally_locked"), folder, kept;
  if (!twin.empty()) {
    folder = fs::temp_directory_path() / "tour.XXXXXX";
    kept = mkdtemp(folder.data()) ? make_record(folder) : "";
  }
  Contention c = kept.empty() ? contention("tally_locked", "lock")
                              : contention("tally_locked", "lock", twin, {"LAB_RECORD=" + kept});
  if (!folder.empty())
    fs::remove_all(folder);
  show_contention(c, "tally_locked");
  if (!c.own)
    return judge_unseen(waits, line("futex.not_found", {{"name", "lock"}}));
  const Futexes::Word &lock = c.futexes.words[c.own];
  if (c.t.record.present) {
    uint64_t locks = c.t.record.total(Call::mutex_lock);
    evidence("tally_locked.record", {{"locks", std::to_string(locks)},
                                     {"lines", std::to_string(c.t.out.lines.size())},
                                     {"slept", std::to_string(lock.sleeps)},
                                     {"share", fixed(locks ? 100.0 * lock.sleeps / locks : 0, 1)}});
  }
  judge(waits, lock.sleeps ? "a" : "b",
        {{"sleeps", std::to_string(lock.sleeps)}, {"waits", std::to_string(lock.waits)}});
}

}  // namespace tour
