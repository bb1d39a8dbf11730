// order_the_locks' walk of the library's record of a run, thread by thread: each lock,
// trylock and unlock in order, the locks held at each call, and from them each thread's
// lock order and the cycles between threads. The kernel sees none of this where no
// thread waits, as an uncontended lock never enters it.
#include <algorithm>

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

}  // namespace lab
