// The thread lifetime lab: join_the_workers, from leader_awaits. The learner's main thread
// creates both workers before it joins either, so that their sleeps overlap, and prints
// the value each hands back through pthread_exit: its kernel thread id, which clone3
// returned to the C library but pthread_create does not hand main. The trace shows the creations
// (clone) before main's first join wait (a futex wait on a worker's id word), when each worker's
// sleep began and what it asked for, and each thread's own writes on a terminal. The
// library's record shows what the trace cannot: a join of a worker that has already ended
// (it makes no system call), a detach, and a stdout given a buffer of its own.
#include <algorithm>
#include <cstdio>
#include <cstdlib>

#include "delays.hpp"
#include "lab.hpp"

namespace lab {

namespace {

struct Worker {
  pid_t tid = 0;
  uintptr_t handle = 0;  // its pthread_t, from the library's record (0 without one)
  uintptr_t word = 0;    // its id word, which the kernel clears when it ends
  double created = 0;
  double slept = 0;    // what its sleeps asked for, together
  double asleep = -1;  // when its first sleep began
  double woke = 0;     // when its last sleep was due to end: its start and what it asked
};

bool sleeping(const Event &e) {
  return e.name == "nanosleep" || e.name == "clock_nanosleep" || e.name == "clock_nanosleep_time64";
}

// The time a sleep asked for, "{tv_sec=7, tv_nsec=0}", as the program itself set it: the
// trace's clock cannot say when a call that blocked alone returned.
double asked(const Event &e) {
  const std::string &request = e.name == "nanosleep" ? e.arg(0) : e.arg(2);
  size_t sec = request.find("tv_sec="), nsec = request.find("tv_nsec=");
  if (sec == std::string::npos || nsec == std::string::npos)
    return 0;
  return atof(request.c_str() + sec + 7) + atof(request.c_str() + nsec + 8) / 1e9;
}

// main's first join. In the library's record, its first call of any join (pthread_join,
// its try, timed and clock forms, thrd_join, std::thread::join), whether or not it waited.
// Where the record holds none (or there is no record), its first futex wait on a worker's
// id word, in the kernel's record: main also waits in futex for the stdout lock when a
// worker holds it, which is no join, and a join of a worker that has already ended waits
// for nothing.
struct Join {
  double at = -1;    // -1: none
  pid_t joined = 0;  // the worker it joined
  std::string how;   // what showed it, in words
};

const Worker *worker_of(const std::vector<Worker> &workers, uintptr_t handle, uintptr_t word) {
  for (const Worker &w : workers)
    if ((handle && w.handle == handle) || (word && w.word == word))
      return &w;
  return nullptr;
}

Join first_join(const std::vector<Worker> &workers, const Traced &t, const Record &r) {
  Join j;
  for (const LibCall *c : r.of(Call::thread_join))
    if (c->tid == t.pid) {
      const Worker *w = worker_of(workers, c->address, 0);
      j.at = c->at;
      j.joined = w ? w->tid : static_cast<pid_t>(c->note);
      j.how = words::line(!c->returned || c->result != 0 ? "join_the_workers.join_unfinished"
                          : c->note == 0                 ? "join_the_workers.join_ended"
                                                         : "join_the_workers.join_waited",
                          {{"call", call_name(*c)},
                           {"joined", std::to_string(j.joined)},
                           {"waited", fixed(c->returned ? c->done - c->at : 0, 3)}});
      return j;
    }
  const Event *e = find(t, [&](const Event &e) {
    return e.tid == t.pid && is_futex_wait(e) && worker_of(workers, 0, futex_word(e));
  });
  if (e) {
    j.at = e->at;
    j.joined = worker_of(workers, 0, futex_word(*e))->tid;
    j.how = words::line("join_the_workers.join_futex", {{"joined", std::to_string(j.joined)},
                                                        {"call", shorten_call(e->text, 90)}});
  }
  return j;
}

// Whether main joined the worker: in the library's record, a join of it by main that
// joined; in the kernel's, a futex wait of main's on its id word that slept until the
// kernel, clearing the word as the worker ended, woke it. Either record's fact stands.
bool joined_by_library(const Worker &w, const Traced &t, const Record &r) {
  auto joins = r.of(Call::thread_join);
  return w.handle && std::any_of(joins.begin(), joins.end(), [&](const LibCall *c) {
           return c->tid == t.pid && c->address == w.handle && c->returned && c->result == 0;
         });
}

const Event *joined_by_kernel(const Worker &w, const Traced &t) {
  return find(t, [&](const Event &e) {
    return e.tid == t.pid && is_futex_wait(e) && w.word && futex_word(e) == w.word && slept(e) &&
           e.ok();
  });
}

Check created_first(const std::vector<Worker> &workers, const Traced &t, const Record &r) {
  const std::string name = "join_the_workers.created_first";
  Join join = first_join(workers, t, r);
  Vars facts = {{"count", std::to_string(workers.size())}};
  if (workers.size() < 2)
    return check(name, false, {{"what", words::line("join_the_workers.too_few", facts)}});
  facts["first"] = std::to_string(workers[0].tid);
  facts["second"] = std::to_string(workers[1].tid);
  facts["created_first"] = fixed(workers[0].created, 3);
  facts["created_second"] = fixed(workers[1].created, 3);
  // A join that neither record shows (of a thread that had already ended, through a door
  // the library's record does not wrap) may still have been made.
  if (join.at < 0)
    return unjudged(name, words::line(r.present ? "join_the_workers.no_join_seen"
                                                : "join_the_workers.no_join",
                                      facts));
  facts["joined"] = std::to_string(join.joined);
  facts["join_at"] = fixed(join.at, 3);
  facts["how"] = join.how;
  bool passed = workers[1].created < join.at;
  if (!passed)
    facts["what"] = words::line("join_the_workers.one_by_one", facts);
  return check(name, passed, facts);
}

// One worker's time against two: from the first sleep's start to the last one's due end
// takes about one worker's sleep when the sleeps overlap, and about their sum when they do
// not. The midpoint between the two tells them apart, whatever the program's sleeps are.
// Only the calls' starts are read: a traced program that is short of a CPU can take
// seconds to end after its sleeps (each call it makes waits for the tracer), which says
// nothing of whether the workers slept at once. A sleep that started late because the
// program or its tracer waited for a CPU started late by the machine: that wait, up to the
// last sleep's start, is taken out.
Check overlapped(const std::vector<Worker> &workers, const Traced &t, const Delays &d) {
  const std::string name = "join_the_workers.one_worker_time";
  double longest = 0, sum = 0, first = -1, last = 0, last_start = 0;
  std::vector<std::string> sleeps;
  for (const Worker &w : workers) {
    longest = std::max(longest, w.slept);
    sum += w.slept;
    sleeps.push_back(fixed(w.slept, 2) + " s");
    if (w.asleep >= 0) {
      first = first < 0 ? w.asleep : std::min(first, w.asleep);
      last = std::max(last, w.woke);
      last_start = std::max(last_start, w.asleep);
    }
  }
  Vars facts = {{"sleeps", joined(sleeps)}, {"one", fixed(longest, 2)}, {"two", fixed(sum, 2)}};
  if (workers.size() < 2 || longest <= 0)
    return check(name, false, {{"what", words::line("join_the_workers.no_sleeps", facts)}});
  double machine = d.of(false, t.zero, first, last_start) + d.of(true, t.zero, first, last_start);
  double took = last - first;
  facts["took"] = fixed(took, 2);
  facts["limit"] = fixed((longest + sum) / 2, 2);
  std::string held;  // appended: g++ 12 at -O3 falsely warns (-Wrestrict) of " " + a temporary
  if (machine >= 0.05)
    held.append(" ").append(words::line("join_the_workers.machine", {{"held", fixed(machine, 2)}}));
  facts["machine"] = held;
  bool passed = !t.out.interrupted && took - machine < (longest + sum) / 2;
  if (!passed)
    facts["what"] = words::line(
        t.out.interrupted ? "join_the_workers.unended" : "join_the_workers.too_long", facts);
  return check(name, passed, facts);
}

// A write's lines, each whole line of it.
std::vector<std::string> lines_in(const std::string &text) {
  std::vector<std::string> lines;
  for (size_t at = 0, nl; (nl = text.find('\n', at)) != std::string::npos; at = nl + 1)
    lines.push_back(text.substr(at, nl - at));
  return lines;
}

// "main printed" needs a write by main of a line main formatted. On the lab's terminal
// stdio writes each line as it is printed, by the thread that prints it; a write that
// carries several lines (stdout given a buffer of its own) may hold lines that other
// threads printed, written out by main as the process ended: it shows nothing of who
// printed them.
Check returned(const std::vector<Worker> &workers, const Traced &t, const Record &r) {
  const std::string name = "join_the_workers.returned";
  if (workers.size() < 2)
    return check(name, false,
                 {{"what", words::line("join_the_workers.too_few",
                                       {{"count", std::to_string(workers.size())}})}});
  // A stdout fully buffered by the program hides who printed each line; the task keeps
  // stdout's default buffering.
  for (const LibCall *c : r.of(Call::setvbuf))
    if (c->note == 1 && c->a == _IOFBF)
      return check(
          name, false,
          {{"what", words::line("join_the_workers.setvbuf",
                                {{"at", fixed(c->at, 3)}, {"size", std::to_string(c->b)}})}});
  // Each worker's id must come back through a join of that worker. A detach in the
  // library's record is a fact; a join that neither record shows is none.
  std::vector<std::string> detached, unseen;
  for (const Worker &w : workers) {
    if (joined_by_library(w, t, r) || joined_by_kernel(w, t))
      continue;
    auto detaches = r.of(Call::thread_detach);
    auto detach = std::find_if(detaches.begin(), detaches.end(), [&](const LibCall *c) {
      return c->tid == t.pid && w.handle && c->address == w.handle;
    });
    if (detach != detaches.end())
      detached.push_back(words::line("join_the_workers.detached",
                                     {{"tid", std::to_string(w.tid)},
                                      {"call", call_name(**detach)},
                                      {"at", fixed((*detach)->at, 3)}}));
    else
      unseen.push_back(std::to_string(w.tid));
  }
  if (!detached.empty())
    return check(
        name, false,
        {{"what", words::line("join_the_workers.unjoined", {{"workers", joined(detached)}})}});
  Join join = first_join(workers, t, r);
  std::vector<std::string> found, wrong, after_join, by_workers;
  const Said *bulk = nullptr;  // a write of main's, holding a worker's id among other lines
  std::vector<Said> writes = said(t);
  for (const Worker &w : workers) {
    int times = 0;
    for (const Said &s : writes)
      for (const std::string &line : lines_with(s.text, w.tid)) {
        if (s.tid != t.pid) {
          by_workers.push_back(words::line("join_the_workers.wrote",
                                           {{"tid", std::to_string(s.tid)}, {"line", line}}));
          continue;
        }
        times++;
        found.push_back("\"" + line + "\"");
        bulk = lines_in(s.text).size() > 1 ? &s : bulk;
      }
    if (times != 1)
      wrong.push_back(
          words::line("join_the_workers.value_times",
                      {{"tid", std::to_string(w.tid)}, {"times", std::to_string(times)}}));
  }
  for (const Said &s : writes)
    if (s.tid == t.pid && (join.at < 0 || s.at >= join.at))
      for (const std::string &line : lines_in(s.text))
        after_join.push_back("\"" + line + "\"");
  Vars facts = {{"lines", joined(found)}};
  if (bulk) {
    facts["count"] = std::to_string(lines_in(bulk->text).size());
    facts["at"] = fixed(bulk->at, 3);
    return unjudged(name, words::line("join_the_workers.buffered", facts));
  }
  if (!wrong.empty()) {
    std::string printed =
        after_join.empty() ? words::line("join_the_workers.printed_nothing") : joined(after_join);
    Vars said = {
        {"wrong", joined(wrong)},
        {"after", join.at >= 0 ? words::line("join_the_workers.after_join",
                                             {{"at", fixed(join.at, 3)}, {"printed", printed}})
                               : words::line("join_the_workers.in_all", {{"printed", printed}})}};
    std::string itself;  // built by appending: g++ 12 at -O3 misreads " " + a temporary
    if (!by_workers.empty())
      itself.append(" ").append(
          words::line("join_the_workers.workers_wrote", {{"lines", joined(by_workers)}}));
    said["itself"] = itself;
    facts["what"] = words::line("join_the_workers.values_wrong", said);
  }
  if (wrong.empty() && !unseen.empty())
    return unjudged(name, words::line("join_the_workers.join_unseen",
                                      {{"workers", joined(unseen)}, {"lines", facts["lines"]}}));
  return check(name, wrong.empty(), facts);
}

std::vector<Check> judge(const Learner &l) {
  std::string why = cannot_trace();
  if (!why.empty())
    return {unjudged("join_the_workers.created_first", why),
            unjudged("join_the_workers.one_worker_time", why),
            unjudged("join_the_workers.returned", why)};
  // On a terminal, so that each thread's line is written by that thread as it prints.
  Run run = limited(l, {.argv = {l.programs[0]}, .tty = true, .deadline = 16});
  recording(l, run);
  Delays delays;
  run.started = [&](pid_t pid) { delays.start(pid); };
  Traced t = trace(run, traced(clone_calls) + "," + traced(futex_calls) +
                            ",write,?nanosleep,?clock_nanosleep,?clock_nanosleep_time64");
  delays.stop();
  const Record &r = t.record;
  std::vector<Worker> workers;
  for (const Event *e : all(t, [&](const Event &e) { return e.tid == t.pid && is_thread(e); })) {
    Worker w{static_cast<pid_t>(e->value), 0, strtoul(child_tid(*e).c_str(), nullptr, 16), e->at};
    for (const LibCall *c : r.of(Call::thread_create))
      w.handle = c->note == w.tid ? c->address : w.handle;
    for (const Event *s : all(t, [&](const Event &s) { return s.tid == w.tid && sleeping(s); })) {
      w.slept += asked(*s);
      w.asleep = w.asleep < 0 ? s->at : w.asleep;
      w.woke = std::max(w.woke, s->at + asked(*s));
    }
    workers.push_back(w);
  }
  return {created_first(workers, t, r), overlapped(workers, t, delays),
          returned(workers, t, r)};
}

}  // namespace

const Lab join_the_workers = {"join_the_workers",
                              "thread_lifetime",
                              {"leader_awaits.cpp"},
                              17,
                              false,
                              judge,
                              {"created_first", "one_worker_time", "returned"},
                              {},
                              {"created_first", "one_worker_time", "returned"},
                              {"one_worker_time"}};

}  // namespace lab
