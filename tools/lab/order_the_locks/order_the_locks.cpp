// order_the_locks: two counters, each with a mutex of its own, taken by two threads in
// opposite orders, until they deadlock; made to never deadlock while each pass still holds
// both locks. Judged by two runs on a terminal, one traced with each thread free to run on
// any CPU and one pinned to a single CPU, that must keep making passes to the end; by each
// thread's lock order in the library's record of those runs (a cycle between two threads'
// orders is a deadlock waiting to happen, whether or not it struck); by the locks each
// thread held as it wrote each line of the traced run; and by ThreadSanitizer.
#include <algorithm>
#include <filesystem>
#include <sstream>

#include "order_the_locks.hpp"

namespace lab {

namespace {

// ---- lock order --------------------------------------------------------------------

// One thread's order, and what its trylocks did, in words.
std::string order_of(const Ran &run, const Names &names, pid_t tid) {
  const Locking::Thread &t = run.locks.threads.at(tid);
  Vars f = {{"thread", names.thread(run, tid)},
            {"order", names.locks(run, t.order, ", " + words::line("order_the_locks.then") + " ")},
            {"only", names.locks(run, t.took, ", ")},
            {"waiting", t.waiting ? names.lock(run, t.waiting) : ""},
            {"tries", std::to_string(t.tries)},
            {"failed", std::to_string(t.failed)},
            {"backed_off", std::to_string(t.backed_off)},
            {"spun", std::to_string(t.spun)}};
  // A wait for a lock the thread had taken before is a run stopped while it waited its
  // turn, not a lock it never got.
  bool never_got = t.waiting && std::find(t.took.begin(), t.took.end(), t.waiting) == t.took.end();
  std::string text = words::line(!t.order.empty() ? "order_the_locks.order.took"
                                 : never_got      ? "order_the_locks.order.waited"
                                                  : "order_the_locks.order.only",
                                 f);
  if (t.failed)
    text += spaced(
        words::line(t.spun ? "order_the_locks.order.spun" : "order_the_locks.order.backed_off", f));
  else if (t.tries)
    text += spaced(words::line("order_the_locks.order.tried", f));
  return text;
}

Check order(const std::vector<const Ran *> &runs, const Names &names,
            const std::vector<Progress> &seen) {
  const std::string name = "order_the_locks.order";
  const Ran *judged = nullptr;
  size_t index = 0;
  for (size_t i = 0; i < runs.size() && !judged; ++i)
    if (runs[i]->locks.open())
      judged = runs[i], index = i;
  for (size_t i = 0; i < runs.size() && !judged; ++i)
    if (runs[i]->locks.present && lockers(*runs[i]).size() >= 2)
      judged = runs[i], index = i;
  if (!judged)
    for (const Ran *run : runs)
      if (run->locks.present)
        judged = run;
  if (!judged)
    return unjudged(name, words::line("order_the_locks.no_record"));
  const Ran &run = *judged;
  std::vector<std::string> orders;
  for (pid_t tid : lockers(run))
    orders.push_back(order_of(run, names, tid));
  Vars facts = {{"run", run_name(run)},
                {"orders", orders.empty() ? words::line("order_the_locks.order.none")
                                          : joined(orders)},
                {"calls", std::to_string(run.record.calls.size())}};
  facts["full"] = run.locks.full ? words::line("order_the_locks.order.full", facts) : "";
  facts["gated"] = words::line("order_the_locks.order.one_order");
  if (lockers(run).size() < 2) {
    facts["why"] = words::line("order_the_locks.order.few", facts);
    return check(name, false, facts);
  }
  if (run.locks.open()) {
    const Locking::Cycle &c = run.locks.cycles.front();
    const auto &first = run.locks.edges.at({c.first, c.a, c.b});
    const auto &second = run.locks.edges.at({c.second, c.b, c.a});
    facts.insert({{"first", names.thread(run, c.first)},
                  {"second", names.thread(run, c.second)},
                  {"tid", std::to_string(c.first)},
                  {"a", names.lock(run, c.a)},
                  {"b", names.lock(run, c.b)},
                  {"first_times", std::to_string(first.times)},
                  {"second_times", std::to_string(second.times)},
                  {"first_at", fixed(first.first, 3)},
                  {"second_at", fixed(second.first, 3)},
                  {"first_how", first.spun ? words::line("order_the_locks.order.spun_edge") : ""},
                  {"second_how", second.spun ? words::line("order_the_locks.order.spun_edge") : ""}});
    facts["struck"] = words::line(seen[index].deadlock ? "order_the_locks.order.struck"
                                                       : "order_the_locks.order.waiting",
                                  facts);
    facts["why"] = words::line("order_the_locks.order.cycle", facts);
    return check(name, false, facts);
  }
  // Opposite orders with no cycle: a thread that took the second lock by a trylock, which
  // lets go of what it holds when the lock is taken, never waits while it holds the other.
  std::vector<std::vector<uintptr_t>> taken;
  for (pid_t tid : lockers(run))
    taken.push_back(run.locks.threads.at(tid).order);
  for (size_t i = 0; i < taken.size(); ++i)
    for (size_t j = i + 1; j < taken.size(); ++j)
      if (taken[i].size() >= 2 && taken[j].size() >= 2 && taken[i][0] == taken[j][1] &&
          taken[i][1] == taken[j][0])
        facts["gated"] = words::line("order_the_locks.order.backs_off");
  if (!run.locks.cycles.empty()) {
    const Locking::Cycle &c = run.locks.cycles.front();
    facts.insert({{"a", names.lock(run, c.a)},
                  {"b", names.lock(run, c.b)},
                  {"gate", names.lock(run, c.gate)}});
    facts["gated"] = words::line("order_the_locks.order.gated", facts);
  }
  return check(name, true, facts);
}

// ---- both locks held for each line ------------------------------------------------

Check both(const Ran &run, const Names &names, const std::string &why_not) {
  const std::string name = "order_the_locks.both";
  if (!why_not.empty())
    return unjudged(name, why_not);
  if (!run.locks.present)
    return unjudged(name, words::line("order_the_locks.no_record"));
  // Each line of a worker thread, and the locks its thread held as the write began.
  struct Written {
    pid_t tid;
    double at;
    std::string text;
    std::vector<uintptr_t> held;
  };
  std::vector<Written> lines;
  size_t late = 0;
  std::map<uintptr_t, size_t> held_in;
  for (const Said &s : watcher::said(run.t)) {
    if (s.tid == run.t.pid)
      continue;
    if (run.locks.full && s.at >= run.locks.full_at) {
      ++late;
      continue;
    }
    Written w{s.tid, s.at, s.text.substr(0, s.text.find_first_of("\r\n")), {}};
    for (const auto &[tid, t] : run.locks.threads)
      for (uintptr_t lock : t.took)
        if (std::find(w.held.begin(), w.held.end(), lock) == w.held.end() &&
            run.locks.held_at(s.tid, lock, s.at))
          w.held.push_back(lock);
    for (uintptr_t lock : w.held)
      held_in[lock]++;
    lines.push_back(w);
  }
  Vars facts = {{"lines", std::to_string(lines.size())},
                {"late", std::to_string(late)},
                {"ending", ending(run.out)}};
  facts["after_full"] = late ? words::line("order_the_locks.both.late", facts) : "";
  if (lines.empty())
    return unjudged(name, words::line("order_the_locks.both.no_lines", facts));
  // The two locks held at most lines: the counters' locks.
  std::vector<std::pair<size_t, uintptr_t>> most;
  for (const auto &[lock, n] : held_in)
    most.push_back({n, lock});
  std::sort(most.rbegin(), most.rend());
  std::vector<uintptr_t> pair;
  for (size_t i = 0; i < most.size() && i < 2; ++i)
    pair.push_back(most[i].second);
  // Lines written outside the locks (a print after the unlock) leave fewer than two locks
  // held at any line: the pair is then made up from the locks the threads took at all.
  for (const auto &[tid, t] : run.locks.threads)
    for (uintptr_t lock : t.took)
      if (pair.size() < 2 && tid != run.t.pid &&
          std::find(pair.begin(), pair.end(), lock) == pair.end())
        pair.push_back(lock);
  std::sort(pair.begin(), pair.end(), [&](uintptr_t a, uintptr_t b) {
    return names.lock(run, a) < names.lock(run, b);
  });
  facts["locks"] = names.locks(run, pair, spaced(words::line("lab.and")).append(" "));
  std::map<pid_t, size_t> whole, part;
  const Written *first = nullptr;
  for (const Written &w : lines) {
    bool all = pair.size() == 2 && std::all_of(pair.begin(), pair.end(), [&](uintptr_t lock) {
                 return std::find(w.held.begin(), w.held.end(), lock) != w.held.end();
               });
    (all ? whole : part)[w.tid]++;
    if (!all && !first)
      first = &w;
  }
  std::vector<std::string> by;
  for (const auto &[tid, n] : whole)
    by.push_back(words::line("order_the_locks.both.by", {{"thread", names.thread(run, tid)},
                                                         {"lines", std::to_string(n)}}));
  facts["by"] = joined(by);
  if (!first) {
    facts["tid"] = std::to_string(lines.front().tid);
    return check(name, true, facts);
  }
  facts.insert({{"tid", std::to_string(first->tid)},
                {"thread", names.thread(run, first->tid)},
                {"part", std::to_string(part[first->tid])},
                {"of", std::to_string(part[first->tid] + whole[first->tid])},
                {"text", first->text},
                {"at", fixed(first->at, 3)},
                {"held", first->held.empty() ? words::line("order_the_locks.both.nothing")
                                             : names.locks(run, first->held, ", ")}});
  std::vector<uintptr_t> missing;
  for (uintptr_t lock : pair)
    if (std::find(first->held.begin(), first->held.end(), lock) == first->held.end())
      missing.push_back(lock);
  facts["missing"] = names.locks(run, missing, ", ");
  facts["taken"] = std::to_string(pair.size());
  facts["which"] = pair.empty() ? "" : ", " + names.lock(run, pair[0]);
  facts["why"] = words::line(pair.size() < 2 ? "order_the_locks.both.one_lock"
                                             : "order_the_locks.both.missing",
                             facts);
  return check(name, false, facts);
}

// ---- ThreadSanitizer ---------------------------------------------------------------

// The report's next line that names a frame of the program's own: "#1 processA(void*)
// /path/order_the_locks.cpp:24 (...)" as "processA(void*) at order_the_locks.cpp:24".
std::string frame_after(const std::string &err, size_t from) {
  for (size_t at = from; (at = err.find("#", at)) != std::string::npos; ++at) {
    size_t end = err.find('\n', at);
    std::string line = err.substr(at, end - at);
    if (line.find("/sanitizer_common/") != std::string::npos ||
        line.find("/tsan/") != std::string::npos || line.find("libtsan") != std::string::npos)
      continue;
    std::istringstream in(line);
    std::string number, function, where;
    in >> number >> function >> where;
    std::string file = std::filesystem::path(where).filename().string();
    return words::line("order_the_locks.tsan.frame", {{"function", function}, {"where", file}});
  }
  return "";
}

// Passes that ThreadSanitizer must see before its silence says anything. Few: a mutex
// need not be fair, and one thread may make most of a run's passes.
const size_t least_passes = 10;

Check tsan(const Learner &l, const std::vector<const Ran *> &runs, const Names &names) {
  const std::string name = "order_the_locks.tsan";
  if (l.tsan.empty())
    return unjudged(name, l.tsan_why);
  Outcome o = watch(limited(l, {.argv = {l.tsan},
                                .env = {"TSAN_OPTIONS=detect_deadlocks=1"},
                                .deadline = span,
                                .max_lines = most_lines}));
  const std::string warning = "WARNING: ThreadSanitizer: ";
  size_t at = o.err.find(warning);
  Vars facts = {{"lines", std::to_string(o.lines.size())}, {"seconds", fixed(o.end, 1)}};
  if (at == std::string::npos) {
    if (!o.interrupted && o.lines.empty() && o.err.find("ThreadSanitizer") != std::string::npos) {
      std::string said = o.err.substr(o.err.find("ThreadSanitizer"));
      return unjudged(name, words::line("order_the_locks.tsan.no_run",
                                        {{"said", said.substr(0, said.find('\n'))}}));
    }
    // No report says nothing of passes that were never made: a pair that makes almost
    // none (a livelock of back-offs, a deadlock) gave ThreadSanitizer nothing to watch.
    size_t a = 0, b = 0;
    for (const Line &line : o.lines) {
      a += line.text.starts_with("Thread A");
      b += line.text.starts_with("Thread B");
    }
    if (a + b < least_passes) {
      facts.insert({{"a", std::to_string(a)}, {"b", std::to_string(b)}});
      return unjudged(name, words::line("order_the_locks.tsan.few", facts));
    }
    facts["said"] = words::line("order_the_locks.tsan.none", facts);
    return check(name, true, facts);
  }
  std::string kind = o.err.substr(at + warning.size());
  kind = kind.substr(0, kind.find(" (pid="));
  kind = kind.substr(0, kind.find('\n'));
  facts["kind"] = kind;
  facts["where"] = frame_after(o.err, at);
  if (kind.starts_with("lock-order-inversion")) {
    size_t second = o.err.find("acquired here while holding", o.err.find("acquired here", at) + 1);
    facts["other"] = second == std::string::npos ? "" : frame_after(o.err, second);
    // A cycle that the library's record shows guarded by a gate lock cannot close:
    // ThreadSanitizer's lock graph leaves gate locks out.
    for (const Ran *run : runs)
      if (run->locks.present && !run->locks.open() && !run->locks.cycles.empty()) {
        facts["gate"] = names.lock(*run, run->locks.cycles.front().gate);
        facts["said"] = words::line("order_the_locks.tsan.gated", facts);
        return check(name, true, facts);
      }
    facts["why"] = words::line("order_the_locks.tsan.inversion", facts);
  } else {
    facts["why"] = words::line("order_the_locks.tsan.other", facts);
  }
  return check(name, false, facts);
}

}  // namespace

static std::vector<Check> judge_order(const Learner &l) {
  std::string why_not = cannot_trace();
  Names names{exe_of(l), symbols(exe_of(l))};
  std::vector<Ran> runs;
  runs.push_back(run_of(l, why_not.empty(), false));
  runs.push_back(run_of(l, false, true));
  std::vector<Progress> seen;
  for (const Ran &run : runs)
    seen.push_back(progress_of(run, names));
  // A run that stopped printing without showing why (a machine too busy to run it) is run
  // again while the lab's time lasts.
  for (size_t i = 0; i < runs.size(); ++i)
    for (int again = 0; again < 2 && seen[i].went == Went::undecided && seconds_left() > 6;
         ++again) {
      runs[i] = run_of(l, runs[i].traced, runs[i].pinned);
      seen[i] = progress_of(runs[i], names);
    }
  // A traced run that deadlocked before any thread wrote a line shows no pass to judge:
  // traced again while the lab's time lasts.
  auto wrote = [](const Ran &run) {
    std::vector<Said> lines = watcher::said(run.t);
    return std::any_of(lines.begin(), lines.end(), [&](const Said &s) { return s.tid != run.t.pid; });
  };
  for (int again = 0; again < 2 && runs[0].traced && !wrote(runs[0]) && seconds_left() > 6; ++again) {
    runs[0] = run_of(l, true, false);
    seen[0] = progress_of(runs[0], names);
  }
  std::vector<const Ran *> all = {&runs[0], &runs[1]};
  // Whether a cycle deadlocks a run is a matter of timing: it strikes in a few runs of ten.
  // The record shows the cycle in every run, so the record decides, struck or not, and
  // the grade is the same every time.
  Check went = progress(all, seen);
  auto cyclic = std::find_if(all.begin(), all.end(), [](const Ran *r) { return r->locks.open(); });
  if (cyclic != all.end() && went.verdict != Verdict::failed) {
    const Locking::Cycle &c = (*cyclic)->locks.cycles.front();
    went = check(went.name, false,
                 {{"why", words::line("order_the_locks.progress.unstruck",
                                      {{"a", names.lock(**cyclic, c.a)},
                                       {"b", names.lock(**cyclic, c.b)},
                                       {"run", run_name(**cyclic)}})}});
  }
  return {went, order(all, names, seen),
          both(runs[0], names, runs[0].traced ? "" : why_not), tsan(l, all, names)};
}

const Lab order_the_locks = {"order_the_locks",
                             "synchronisation",
                             {"order_the_locks.cpp"},
                             20,
                             true,
                             judge_order,
                             {"progress", "order", "both", "tsan"},
                             {"both"},
                             {"both"}};

}  // namespace lab
