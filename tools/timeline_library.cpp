// The library's record of a run on its page (see timeline_library.hpp): the locks each
// thread held, each semaphore post and the wait it let go on, the joins and detaches that
// made no system call.
#include "timeline_library.hpp"

#include <algorithm>
#include <cstdio>
#include <set>

#include "words.hpp"

namespace page {

using namespace watcher;
using words::Vars;

namespace {

Row *find(std::vector<Row> &rows, pid_t tid) {
  auto r = std::find_if(rows.begin(), rows.end(), [&](const Row &r) { return r.tid == tid; });
  return r == rows.end() ? nullptr : &*r;
}

bool takes_lock(Call c) {
  return c == Call::mutex_lock || c == Call::mutex_trylock || c == Call::mutex_timedlock ||
         c == Call::spin_lock || c == Call::spin_trylock;
}

bool takes_post(Call c) {
  return c == Call::sem_wait || c == Call::sem_trywait || c == Call::sem_timedwait;
}

// The locks each thread held, from the library's record. A lock is held from its lock
// call's return (a trylock's only when it took the lock) to the start of the same thread's
// unlock of the same address; a recursive mutex until its last unlock. A condition
// variable's wait lets go of its mutex as it begins and holds it again when it returns.
// A lock still held at the end is held to its row's end, or, where the record ran out of
// entries, to that moment: its unlock may be among the calls only counted.
void holds(std::vector<Row> &rows, const Record &r, double end,
           const std::map<uintptr_t, std::string> &names) {
  struct Open {
    double from = 0;
    int depth = 0;
    Call by = Call::none;
  };
  std::map<std::pair<pid_t, uintptr_t>, Open> open;
  auto close = [&](Row *row, uintptr_t lock, const Open &o, double to, const std::string &how) {
    auto named = names.find(lock);
    std::string what = words::line(
        "page.held.what",
        {{"lock", named == names.end() ? hex(lock) : named->second}, {"call", call_name(o.by)}});
    row->held.push_back({o.from, std::max(o.from, to), how.empty() ? what : what + "; " + how});
  };
  for (const LibCall &c : r.calls) {
    Row *row = find(rows, c.tid);
    if (!row)
      continue;
    if (takes_lock(c.call) && c.returned && c.result == 0) {
      Open &o = open.try_emplace({c.tid, c.address}, Open{c.done, 0, c.call}).first->second;
      o.depth++;
    } else if (c.call == Call::mutex_unlock || c.call == Call::spin_unlock) {
      auto o = open.find({c.tid, c.address});
      if (o != open.end() && --o->second.depth == 0) {
        close(row, c.address, o->second, c.at, "");
        open.erase(o);
      }
    } else if (c.call == Call::cond_wait || c.call == Call::cond_timedwait) {
      uintptr_t lock = static_cast<uintptr_t>(c.a);
      Open again{c.done, 1, Call::mutex_lock};
      if (auto o = open.find({c.tid, lock}); o != open.end()) {
        close(row, lock, o->second, c.at, "");
        again = {c.done, o->second.depth, o->second.by};
        open.erase(o);
      }
      if (c.returned)  // also on a timeout: the wait takes the mutex again before it returns
        open[{c.tid, lock}] = again;
    }
  }
  for (const auto &[key, o] : open) {
    Row *row = find(rows, key.first);
    double to = row->ended < 0 ? end : row->ended;
    if (r.full && r.full_at < to)
      close(row, key.second, o, r.full_at, words::line("page.held.record_full"));
    else
      close(row, key.second, o, to, words::line("page.held.at_end"));
  }
  for (Row &row : rows)
    std::sort(row.held.begin(), row.held.end(),
              [](const Held &a, const Held &b) { return a.from < b.from; });
}

// Each semaphore post linked to the wait on the same semaphore, by another thread, that
// returned 0 first after the post began: first come, first served, each wait taken by
// one post at most, once the waits that took the count sem_init gave it are past. The wait slept
// in the kernel where strace saw its thread asleep in futex inside the wait's call: both records read the same clock, and strace stamps a
// call of the thread's after the wrapper began and before it returned.
void posts(Section &s, const Traced &t, const std::map<uintptr_t, std::string> &names) {
  std::map<uintptr_t, std::vector<const LibCall *>> posted, waited;
  for (const LibCall &c : t.record.calls)
    if (c.returned && c.result == 0 && (c.call == Call::sem_post || takes_post(c.call)))
      (c.call == Call::sem_post ? posted : waited)[c.address].push_back(&c);
  if (posted.empty())
    return;
  std::map<pid_t, std::vector<double>> futex_sleeps;  // when each thread began one
  for (const Event &e : t.events)
    if (slept(e))
      futex_sleeps[e.tid].push_back(e.at);
  // strace stamps a call's start after the thread entered it, so after the wrapper read
  // the clock, but cuts it to whole microseconds: up to one earlier.
  const double stamp = 2e-6;
  auto asleep = [&](const LibCall &w) {
    const auto &at = futex_sleeps[w.tid];
    auto first = std::lower_bound(at.begin(), at.end(), w.at - stamp);
    return first != at.end() && *first <= w.done;
  };
  for (auto &[sem, waits] : waited) {
    auto by_post = posted.find(sem);
    if (by_post == posted.end())
      continue;
    std::sort(waits.begin(), waits.end(),
              [](const LibCall *a, const LibCall *b) { return a->done < b->done; });
    // The first waits take the count the semaphore started with, not a post's.
    size_t initial = 0;
    for (const LibCall *c : t.record.of(Call::sem_init))
      initial = c->address == sem && c->b > 0 ? static_cast<size_t>(c->b) : initial;
    std::set<size_t> untaken;  // the waits no post has taken, by when they returned
    for (size_t i = initial; i < waits.size(); ++i)
      untaken.insert(untaken.end(), i);
    auto named = names.find(sem);
    std::string name = named == names.end() ? hex(sem) : named->second;
    for (const LibCall *p : by_post->second) {
      auto after = std::lower_bound(waits.begin(), waits.end(), p->at,
                                    [](const LibCall *w, double at) { return w->done < at; });
      auto next = untaken.lower_bound(static_cast<size_t>(after - waits.begin()));
      for (int scanned = 0; next != untaken.end() && scanned < 64; ++next, ++scanned)
        if (const LibCall *w = waits[*next]; w->tid != p->tid) {
          Vars vars = {{"poster", id(p->tid)},
                       {"waiter", id(w->tid)},
                       {"sem", name},
                       {"call", call_name(w->call)}};
          bool slept = asleep(*w);
          vars["kernel"] = words::line(slept ? "page.post.slept" : "page.post.awake", vars);
          s.links.push_back({Link::post, p->tid, w->tid, p->at, w->done,
                             words::line("page.link.post.what", vars), slept});
          untaken.erase(next);
          break;
        }
    }
  }
}

// The joins of threads that had already ended and the detaches: calls strace's record
// cannot show, marked on the caller's row. The thread is known by the pthread_create that
// handed out its pthread_t last before the call.
void noted(std::vector<Row> &rows, const Record &r) {
  std::map<uintptr_t, int64_t> made;  // pthread_t -> the thread's id
  for (const LibCall &c : r.calls) {
    if (c.call == Call::thread_create && c.returned && c.note > 0)
      made[c.address] = c.note;
    bool ended_join = c.call == Call::thread_join && c.note == 0;
    Row *row = find(rows, c.tid);
    if (!row || (!ended_join && c.call != Call::thread_detach))
      continue;
    auto known = made.find(c.address);
    Vars vars = {{"call", call_name(c.call)},
                 {"tid", known == made.end() ? hex(c.address) : id(known->second)},
                 {"result", std::to_string(c.result)}};
    if (ended_join)
      row->noted.push_back({Noted::ended_join, c.at, words::line("page.noted.ended_join", vars)});
    else
      row->noted.push_back(
          {Noted::detach, c.at,
           words::line(c.note == 0 ? "page.noted.detach_ended" : "page.noted.detach", vars)});
  }
}

}  // namespace

void library_calls(std::vector<Row> &rows, Section &s, const Traced &t,
                   const std::map<uintptr_t, std::string> &names) {
  holds(rows, t.record, s.end, names);
  posts(s, t, names);
  noted(rows, t.record);
}

}  // namespace page
