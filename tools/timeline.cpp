// A traced run as a page's section (see timeline.hpp).
#include "timeline.hpp"

#include <algorithm>
#include <cstdio>
#include <set>

#include "words.hpp"

namespace page {

using namespace watcher;
using words::Vars;

namespace {

bool made_process(const Event &e) {
  return (called(e, clone_calls) || e.name == "fork" || e.name == "vfork") && e.ok() && e.value > 0;
}

// A sleep by the clock, or its rest after a signal broke it: "restart_syscall(<...
// resuming interrupted clock_nanosleep ...>)".
bool sleeping(const Event &e) {
  return e.name == "nanosleep" || e.name == "clock_nanosleep" ||
         e.name == "clock_nanosleep_time64" ||
         (e.name == "restart_syscall" && e.text.find("nanosleep") != std::string::npos);
}

std::string hex(uintptr_t word) {
  char b[32];
  snprintf(b, sizeof b, "0x%lx", static_cast<unsigned long>(word));
  return b;
}

std::string id(pid_t tid) {
  return std::to_string(tid);
}

struct Rows {
  std::vector<Row> rows;
  Row *find(pid_t tid) {
    auto r = std::find_if(rows.begin(), rows.end(), [&](const Row &r) { return r.tid == tid; });
    return r == rows.end() ? nullptr : &*r;
  }
  void add(pid_t tid, pid_t process, const std::string &kind, double made) {
    if (!find(tid))
      rows.push_back({.tid = tid,
                      .process = process,
                      .label = words::line(kind, {{"tid", id(tid)}, {"process", id(process)}}),
                      .made = made});
  }
};

// How each row ended: its own exit or exit_group, another thread's exit_group, or the end
// strace saw ("+++ exited with 0 +++", "+++ killed by SIGINT +++"), whichever came first.
void ends(Rows &all, const Traced &t) {
  for (Row &row : all.rows)
    for (const Event &e : t.events) {
      if (e.at < row.made)
        continue;
      Row *by = all.find(e.tid);
      bool own = e.tid == row.tid && (e.name == "exit" || e.name == "exit_group");
      bool whole = e.name == "exit_group" && e.tid != row.tid && by && by->process == row.process;
      bool seen = e.tid == row.tid && e.name == "+++";
      if (!own && !whole && !seen)
        continue;
      row.ended = e.at;
      row.end = own     ? e.name + "(" + e.arg(0) + ")"
                : whole ? words::line("page.end.others", {{"tid", id(e.tid)}, {"call", e.name}})
                        : e.result;
      break;
    }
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
void holds(Rows &table, const Record &r, double end,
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
    Row *row = table.find(c.tid);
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
    Row *row = table.find(key.first);
    double to = row->ended < 0 ? end : row->ended;
    if (r.full && r.full_at < to)
      close(row, key.second, o, r.full_at, words::line("page.held.record_full"));
    else
      close(row, key.second, o, to, words::line("page.held.at_end"));
  }
  for (Row &row : table.rows)
    std::sort(row.held.begin(), row.held.end(),
              [](const Held &a, const Held &b) { return a.from < b.from; });
}

// Each semaphore post linked to the wait on the same semaphore, by another thread, that
// returned 0 first after the post began: first come, first served, each wait taken by
// one post at most, once the waits that took the count sem_init gave it are past. The wait slept in the kernel where strace saw its thread asleep in
// futex inside the wait's call: both records read the same clock, and strace stamps a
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
void noted(Rows &table, const Record &r) {
  std::map<uintptr_t, int64_t> made;  // pthread_t -> the thread's id
  for (const LibCall &c : r.calls) {
    if (c.call == Call::thread_create && c.returned && c.note > 0)
      made[c.address] = c.note;
    bool ended_join = c.call == Call::thread_join && c.note == 0;
    Row *row = table.find(c.tid);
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

Section timeline(const Traced &t, const Seen &seen) {
  Section s;
  for (const Event &e : t.events)
    s.end = std::max({s.end, e.at, e.done});
  Rows table;
  table.add(t.pid, t.pid, "page.row.main", 0);
  // The word the kernel clears as a thread ends; the C library gives a new thread the stack
  // of one that ended, and with it the same word.
  std::vector<std::pair<uintptr_t, pid_t>> end_words;
  for (const Event &e : t.events) {
    if (!made_process(e))
      continue;
    s.clones++;
    Row *parent = table.find(e.tid);
    pid_t process = parent ? parent->process : e.tid;
    if (is_thread(e)) {
      table.add(e.value, process, process == t.pid ? "page.row.thread" : "page.row.thread_of",
                e.at);
      end_words.push_back({strtoul(child_tid(e).c_str(), nullptr, 16), e.value});
    } else {
      table.add(e.value, e.value, "page.row.child", e.at);
    }
  }
  for (const Event &e : t.events)  // a thread whose making the trace missed
    if (!table.find(e.tid))
      table.add(e.tid, e.tid, "page.row.other", e.at);
  ends(table, t);
  // The thread whose end a call on `word` at `at` waits for: the last made before it.
  auto ender = [&](uintptr_t word, double at) -> Row * {
    Row *last = nullptr;
    for (const auto &[w, tid] : end_words)
      if (Row *row = table.find(tid);
          w == word && row->made <= at && (!last || row->made >= last->made))
        last = row;
    return last;
  };

  auto name = [&](uintptr_t word, double at) {
    auto named = seen.names.find(word);
    if (named != seen.names.end())
      return named->second;
    const Row *end = ender(word, at);
    return end ? words::line("page.word.end", {{"tid", id(end->tid)}}) : hex(word);
  };
  // The sleeps, by row; the futex sleeps also by word, ordered by when they returned.
  std::map<uintptr_t, std::vector<const Event *>> asleep_on;
  for (const Event &e : t.events) {
    Row *row = table.find(e.tid);
    double done = e.result.empty() && e.name != "+++" ? s.end : e.done;
    Span sp{e.at, done};
    Vars vars = {{"call", e.name}};
    if (slept(e)) {
      sp.state = State::futex;
      vars["word"] = name(futex_word(e), e.at);
      sp.what = words::line("page.sleep.futex", vars);
      asleep_on[futex_word(e)].push_back(&e);
    } else if (called(e, wait_calls) && done - e.at > 0.0002) {
      sp.state = State::wait;
      vars["result"] = e.result.empty() ? "?" : e.result;
      sp.what = words::line("page.sleep.wait", vars);
    } else if (sleeping(e)) {
      sp.state = State::sleep;
      sp.what = words::line("page.sleep.clock", vars);
    } else if (done - e.at >= 0.001 && e.name != "+++" && e.name != "---" && e.name != "execve") {
      sp.state = State::call;
      vars["text"] = shorten_call(e.text, 90);
      sp.what = words::line("page.sleep.call", vars);
    } else {
      continue;
    }
    row->spans.push_back(sp);
  }
  for (auto &[word, sleeps] : asleep_on)
    std::sort(sleeps.begin(), sleeps.end(),
              [](const Event *a, const Event *b) { return a->done < b->done; });

  // A wake woke the sleeper on its word that was asleep when it was made and came back
  // first after it; a wake that says it woke n threads woke the first n of them that no
  // earlier wake woke. strace times each thread's stops as it gets to them, so a sleeper's
  // return can be stamped before the wake that ended it: a few microseconds on an idle
  // machine, over fifty on a crowded one.
  const double skew = 1e-3;
  std::set<const Event *> woke;
  for (const Event *w : all(t, is_futex_wake)) {
    auto on = asleep_on.find(futex_word(*w));
    if (on == asleep_on.end() || w->value <= 0)
      continue;
    const auto &sleeps = on->second;
    auto next = std::lower_bound(sleeps.begin(), sleeps.end(), w->at,
                                 [&](const Event *e, double at) { return e->done < at - skew; });
    long woken = 0;
    for (int scanned = 0; next != sleeps.end() && scanned < 64 && woken < w->value;
         ++next, ++scanned)
      if ((*next)->tid != w->tid && (*next)->at <= w->at && woke.insert(*next).second) {
        s.links.push_back(
            {Link::wake, w->tid, (*next)->tid, w->at, (*next)->done,
             words::line("page.link.wake.what", {{"waker", id(w->tid)},
                                                 {"sleeper", id((*next)->tid)},
                                                 {"word", name(futex_word(*w), w->at)}})});
        ++woken;
      }
  }
  // A join that slept on a thread's end word returned when that thread ended.
  for (const auto &[word, sleeps] : asleep_on)
    for (const Event *e : sleeps) {
      Row *thread = ender(word, e->at);
      // strace may see the end a moment after the join it let return
      if (thread && thread->tid != e->tid && thread->ended >= e->at)
        s.links.push_back({Link::join, thread->tid, e->tid, std::min(thread->ended, e->done),
                           e->done,
                           words::line("page.link.join.what",
                                       {{"waiter", id(e->tid)}, {"tid", id(thread->tid)}})});
    }
  // An ended child is a zombie until its parent's wait reaps it.
  for (const Reap &r : reaps(t)) {
    Row *child = table.find(r.child);
    if (!child || child->ended < 0 || r.call->done < child->ended)
      continue;
    Vars vars = {{"child", id(r.child)},
                 {"parent", id(r.call->tid)},
                 {"call", r.call->name},
                 {"status", std::to_string(r.status)}};
    child->spans.push_back(
        {child->ended, r.call->done, State::zombie, words::line("page.zombie.child", vars)});
    s.links.push_back({Link::reap, r.call->tid, r.child, r.call->done, r.call->done,
                       words::line("page.link.reap.what", vars)});
  }
  // A main thread that ended alone (pthread_exit) stays a zombie while its process lives.
  for (Row &leader : table.rows) {
    if (leader.tid != leader.process || leader.ended < 0 || !leader.end.starts_with("exit("))
      continue;
    double last = leader.ended;
    for (const Row &other : table.rows)
      if (other.process == leader.process)
        last = std::max(last, other.ended < 0 ? s.end : other.ended);
    if (last > leader.ended)
      leader.spans.push_back({leader.ended, last, State::zombie,
                              words::line("page.zombie.leader", {{"tid", id(leader.tid)}})});
  }
  for (const Said &w : said(t))
    if (Row *row = table.find(w.tid))
      row->marks.push_back({w.at, w.text.substr(0, 600),
                            static_cast<int>(std::count(w.text.begin(), w.text.end(), '\n'))});
  if (t.record.present) {
    holds(table, t.record, s.end, seen.names);
    posts(s, t, seen.names);
    noted(table, t.record);
  }
  for (const auto &[tid, cpu] : seen.cpu)
    if (Row *row = table.find(tid))
      row->cpu = cpu;
  for (const auto &[tid, readings] : seen.readings)
    if (Row *row = table.find(tid))
      row->readings = readings;
  s.rows = std::move(table.rows);
  return s;
}

bool together(Section &first, const Section &second) {
  double d = second.zero - first.zero;
  if (first.zero <= 0 || second.zero <= 0 || d < 0)
    return false;
  for (Row row : second.rows) {
    row.made += d;
    row.ended += row.ended < 0 ? 0 : d;
    for (Span &sp : row.spans)
      sp.from += d, sp.to += d;
    for (Mark &m : row.marks)
      m.at += d;
    for (Held &h : row.held)
      h.from += d, h.to += d;
    for (Noted &c : row.noted)
      c.at += d;
    for (auto &reading : row.readings)
      reading.first += d;
    first.rows.push_back(std::move(row));
  }
  for (Link l : second.links) {
    l.from_at += d, l.to_at += d;
    first.links.push_back(l);
  }
  for (Verdict v : second.verdicts) {
    v.from += v.from < 0 ? 0 : d;
    v.to += v.to < 0 ? 0 : d;
    first.verdicts.push_back(v);
  }
  first.notes.insert(first.notes.end(), second.notes.begin(), second.notes.end());
  first.end = std::max(first.end, second.end + d);
  first.clones += second.clones;
  return true;
}

}  // namespace page
