// take_turns: endless_chat's two threads made to print strictly in turn, one line each,
// judged by the lines of a run on a pipe and of a traced run on a terminal (never the same
// line twice in a row), by what the traced run shows each thread doing between two lines of
// its own (asleep in futex on a word of the program's, woken there by the other thread,
// beside the library's record of the posts and signals that handed the turn over), and by
// the threads' CPU time, read from /proc while the run on a pipe goes on (turns_cpu.cpp).
#include <algorithm>
#include <map>
#include <set>

#include "cpus.hpp"
#include "turns.hpp"

namespace lab {

namespace {

const std::string question = "Hello, How are you?", answer = "I’m fine, and you?";

// What the lines of one run showed: the first line that breaks the turns, if any.
struct Lines {
  size_t count = 0;
  double seconds = 0;  // from the run's start to the last line
  size_t broken = 0;   // the line (from 1) that is not a turn, or 0
  size_t unturned = 0;  // the same, whichever line came first: where the turns stopped
  bool other = false;  // that line is neither of the two
  bool first = false;  // the first line is the answer
  std::string text, before;
  std::string ending;  // how the run ended (words)
};

Lines lines_of(const Outcome &run) {
  const Outcome o = uncut(run);  // a line that the lab's stop cut says nothing of the turns
  Lines s;
  s.count = o.lines.size();
  s.seconds = o.lines.empty() ? 0 : o.lines.back().at;  // from the start: a pipe's lines come late
  s.ending = ending(o);
  for (size_t i = 0; i < o.lines.size() && !s.unturned; ++i) {
    const std::string &t = o.lines[i].text;
    bool other = t != question && t != answer, again = i > 0 && t == o.lines[i - 1].text;
    if (other || again)
      s.unturned = i + 1;
    if (s.broken)
      continue;
    s.other = other;
    s.first = i == 0 && t == answer;  // the question comes first
    if (s.other || s.first || again) {
      s.broken = i + 1;
      s.text = t;
      s.before = i > 0 ? o.lines[i - 1].text : "";
    }
  }
  return s;
}

// Fewer lines, or a shorter time, show too little of the turns to judge them.
const size_t least_lines = 100;
const double least_seconds = 1;

// The traced run on a terminal: who wrote which line, and what each thread did between
// two lines of its own.
struct Traced_turns {
  std::string why_not;  // why it could not be traced, or ""
  Outcome out;
  pid_t asker = 0, answerer = 0;  // the threads that wrote the most of each line
  size_t threads = 0;
  LibCall buffered;  // stdout given a buffering of the program's own (a setvbuf), or none
  struct Thread {
    long lines = 0, gaps = 0;  // its lines, and the spans between two of them
    long woken = 0;            // spans with a sleep in futex that the other thread ended
    long handed = 0;  // more spans, with a wait that the other's post or signal ended first
    long rung = 0;    // more, in which the other, having printed, woke this one's turn word
    long unseen = 0;  // as many, where no thread was ever seen asleep on a turn word
    long alone = 0;   // spans in which the other thread wrote no line
    long slept = 0, by_clock = 0, on_stdout = 0;  // its sleeps in the spans, by kind
    uintptr_t word = 0;                           // the word of its own it was woken on most
    std::string where;
    uintptr_t rung_word = 0;  // the word of the `rung` spans' wakes, most often
    std::string rung_where;
    // From the library's record: the object it waited on most (sem_wait, cond_wait), how
    // often, and how often the other thread posted or signalled it.
    uintptr_t object = 0;
    std::string wait_call, post_call;
    uint64_t waits = 0, posts = 0;
  } ask, answer;
  bool recorded = false;
  bool provoked = false;  // a condition wait the lab made return without a signal
  bool turn_asleep = false;  // a thread was seen asleep in futex on its turn word
};

bool is_wait(Call c) {
  return c == Call::sem_wait || c == Call::sem_timedwait || c == Call::cond_wait ||
         c == Call::cond_timedwait;
}

bool is_post(Call c) {
  return c == Call::sem_post || c == Call::cond_signal || c == Call::cond_broadcast;
}

// A traced run shorter than this shows too few turns to judge the wakes between them.
const long least_turns = 200;

Traced_turns traced_turns(const Learner &l) {
  Traced_turns u;
  if (u.why_not = cannot_trace(); !u.why_not.empty())
    return u;
  Waits w;
  auto enough = [](const std::vector<Line> &lines) {
    return lines.size() >= 2000 && lines.back().at - lines.front().at >= 1.2;
  };
  traced_waits(w, l,
               {.argv = {l.programs[0]},
                .tty = true,
                .deadline = 3,
                .stop_when = enough,
                .max_lines = 400'000},
               "write,?nanosleep,?clock_nanosleep");
  u.out = w.t.out;
  u.threads = w.threads.size() + 1;
  for (const LibCall &c : w.t.record.calls)
    if (u.buffered.call == Call::none && c.call == Call::setvbuf && c.note == 1)
      u.buffered = c;
  // On a terminal each line is one write, by the thread that printed it.
  std::map<pid_t, long> asked, answered;
  std::map<pid_t, std::vector<std::pair<double, double>>> writes;
  for (const Event *e :
       all(w.t, [](const Event &e) { return e.name == "write" && e.arg(0) == "1"; }))
    writes[e->tid].push_back({e->at, e->result.empty() ? e->at : e->done});
  for (const Said &s : watcher::said(w.t)) {
    asked[s.tid] += s.text.find(question) != std::string::npos;
    answered[s.tid] += s.text.find(answer) != std::string::npos;
  }
  auto most = [](const std::map<pid_t, long> &votes) {
    pid_t best = 0;
    for (const auto &[tid, n] : votes)
      if (n > 0 && (!best || n > votes.at(best)))
        best = tid;
    return best;
  };
  u.asker = most(asked);
  u.answerer = most(answered);
  if (!u.asker || !u.answerer || u.asker == u.answerer)
    return u;
  // Each thread's wakes of words, in order, to be looked up for the other's sleeps.
  std::map<pid_t, std::map<uintptr_t, std::vector<double>>> wakes;
  for (const Event &e : w.t.events)
    if (is_futex_wake(e))
      wakes[e.tid][futex_word(e)].push_back(e.at);
  double end = w.t.events.empty() ? 0 : w.t.events.back().at;
  auto until = [&](const Event &e) { return e.result.empty() ? end : e.done; };
  // The library's record: each thread's waits, and its posts and signals by object, in order.
  const Record &r = w.t.record;
  u.recorded = r.present;
  u.provoked = std::any_of(r.calls.begin(), r.calls.end(),
                           [](const LibCall &c) { return c.call == Call::cond_wait && c.note == 1; });
  std::map<pid_t, std::vector<const LibCall *>> waits;
  std::map<pid_t, std::map<uintptr_t, std::vector<double>>> posts;
  for (const LibCall &c : r.calls) {
    if (is_wait(c.call))
      waits[c.tid].push_back(&c);
    else if (is_post(c.call))
      posts[c.tid][c.address].push_back(c.at);
  }
  // The words of its own each thread ever waited on in futex, slept or not. A wait that a
  // primitive of the C++ library makes (std::binary_semaphore, std::atomic::wait) calls no
  // function of the C library's: only the kernel's record shows it, and only when the
  // primitive's short spin did not find the turn handed over first.
  std::map<pid_t, std::set<uintptr_t>> waits_on;
  for (const Event &e : w.t.events)
    if (is_futex_wait(e) && w.mine(futex_word(e)))
      waits_on[e.tid].insert(futex_word(e));
  // A thread's turn word: one of the program's own that the other thread wakes and never
  // waits on, and that this thread never wakes. The wakes show the turns handed over;
  // that a thread waits on its turn word shows only where one was seen in futex there
  // (a spin that found the turn at once never gets there), on either thread's turn word.
  auto turn_word = [&](pid_t tid, pid_t other, uintptr_t word) {
    return wakes[other].count(word) && !wakes[tid].count(word) && !waits_on[other].count(word);
  };
  for (auto [tid, other] : {std::pair{u.asker, u.answerer}, std::pair{u.answerer, u.asker}})
    for (uintptr_t word : waits_on[tid])
      u.turn_asleep = u.turn_asleep || turn_word(tid, other, word);
  for (auto [tid, other, t] :
       {std::tuple{u.asker, u.answerer, &u.ask}, std::tuple{u.answerer, u.asker, &u.answer}}) {
    const auto &mine = writes[tid];
    t->lines = static_cast<long>(mine.size());
    t->gaps = std::max<long>(0, t->lines - 1);
    // Its calls in each span between two of its writes.
    std::vector<std::vector<const Event *>> spans(mine.size());
    for (const Event &e : w.t.events) {
      if (e.tid != tid || mine.empty() || e.at < mine.front().second)
        continue;
      auto next = std::upper_bound(mine.begin(), mine.end(), std::pair{e.at, 1e300});
      if (next != mine.end())
        spans[next - mine.begin()].push_back(&e);
    }
    std::map<uintptr_t, long> woken_on, rung_on;
    for (size_t i = 1; i < spans.size(); ++i) {
      const auto &span = spans[i];
      bool woken = false;
      const auto &theirs = writes[other];
      auto between =
          std::upper_bound(theirs.begin(), theirs.end(), std::pair{mine[i - 1].first, 1e300});
      t->alone += between == theirs.end() || between->first > mine[i].first;
      for (const Event *e : span) {
        t->by_clock += e->name == "nanosleep" || e->name == "clock_nanosleep";
        if (!slept(*e))
          continue;
        uintptr_t word = futex_word(*e);
        t->on_stdout += word == w.stdout_word;
        if (!w.mine(word))
          continue;
        t->slept++;
        const auto &by_other = wakes[other][word];
        auto first = std::lower_bound(by_other.begin(), by_other.end(), e->at);
        if (first != by_other.end() && *first <= until(*e))
          woken = true, woken_on[word]++;
      }
      t->woken += woken;
      // Not asleep in the kernel: a wait of the library's record, begun in this span, that
      // a post or signal of the other thread on the same object came in before it returned.
      for (auto c = std::lower_bound(waits[tid].begin(), waits[tid].end(), mine[i - 1].second,
                                     [](const LibCall *c, double at) { return c->at < at; });
           !woken && c != waits[tid].end() && (*c)->at < mine[i].first; ++c) {
        const auto &by_other = posts[other][(*c)->address];
        auto first = std::lower_bound(by_other.begin(), by_other.end(), (*c)->at);
        t->handed += first != by_other.end() && *first <= (*c)->done;
        woken = first != by_other.end() && *first <= (*c)->done;
      }
      // Neither: the other thread, having written its line in this span, woke this one's
      // turn word before its next line. The turn was handed over in the kernel's record,
      // whether or not this thread had got to sleep yet.
      for (auto line = between; !woken && line != theirs.end() && line->first < mine[i].first;
           ++line) {
        double next = std::next(line) == theirs.end() ? 1e300 : std::next(line)->first;
        for (const auto &[word, at] : wakes[other]) {
          auto first = std::lower_bound(at.begin(), at.end(), line->second);
          if (turn_word(tid, other, word) && first != at.end() && *first < next) {
            woken = true, rung_on[word]++;
            (u.turn_asleep ? t->rung : t->unseen)++;
            break;
          }
        }
      }
    }
    for (const auto &[word, n] : woken_on)
      if (!t->word || n > woken_on[t->word])
        t->word = word;
    t->where = t->word ? w.where(t->word) : "";
    for (const auto &[word, n] : rung_on)
      if (!t->rung_word || n > rung_on[t->rung_word])
        t->rung_word = word;
    t->rung_where = t->rung_word ? w.where(t->rung_word) : "";
  }
  // What each thread waited on most, and who posted or signalled it.
  for (auto [tid, other, t] :
       {std::tuple{u.asker, u.answerer, &u.ask}, std::tuple{u.answerer, u.asker, &u.answer}})
    for (const auto &[key, n] : r.counts) {
      const auto &[call, address, caller] = key;
      if (caller != tid || !is_wait(call) || n <= t->waits)
        continue;
      t->object = address, t->waits = n, t->wait_call = call_name(call);
      t->posts = 0;
      for (const auto &[other_key, m] : r.counts)
        if (std::get<1>(other_key) == address && std::get<2>(other_key) == other &&
            is_post(std::get<0>(other_key)) && m > t->posts)
          t->posts = m, t->post_call = call_name(std::get<0>(other_key));
    }
  return u;
}

// In each thread's spans between two lines of its own the other thread must print, and in
// a good part of them wake it: the chain of turns. A thread that comes to wait after the other has
// already handed the turn over goes on without waiting (with a condition variable, under
// strace, a third of the spans or more); one that finds the post on its way into the
// kernel comes back without sleeping, which only the library's record shows; one that
// waits in futex directly (std::binary_semaphore) mostly finds the turn handed over while it
// spins, which the other's wake of its word shows. A clock or a
// spin shows no wakes at all; a lock, spans in which the other printed nothing.
bool chained(const Traced_turns::Thread &t) {
  return t.gaps > 0 && (t.woken + t.handed + t.rung) * 4 >= t.gaps && t.alone * 100 <= t.gaps;
}

// A chain but for its waits: the other thread woke this one's turn word after its lines,
// yet no thread was seen asleep on a turn word, so neither record shows that this one
// waited there (std::binary_semaphore spins a moment before it sleeps, and under strace
// mostly finds the turn handed over while it spins).
bool chained_unseen(const Traced_turns::Thread &t) {
  Traced_turns::Thread seen = t;
  seen.rung += t.unseen;
  return !chained(t) && chained(seen);
}

Check alternate(const Lines &pipe, const Lines &tty, const Traced_turns &u) {
  const std::string name = "take_turns.alternate";
  bool provoked = u.provoked;
  // The task keeps stdout's default buffering: the library's record shows any other.
  if (const LibCall &c = u.buffered; c.call == Call::setvbuf) {
    const char *mode = c.a == _IOFBF ? "_IOFBF" : c.a == _IOLBF ? "_IOLBF" : "_IONBF";
    return check(name, false,
                 {{"why", words::line("take_turns.alternate.buffered",
                                      {{"at", fixed(c.at, 3)}, {"mode", mode}})}});
  }
  Vars facts = {{"pipe_lines", std::to_string(pipe.count)},
                {"pipe_seconds", fixed(pipe.seconds, 1)},
                {"tty_lines", std::to_string(tty.count)},
                {"tty_seconds", fixed(tty.seconds, 1)},
                {"provoked", provoked ? spaced(words::line("take_turns.alternate.provoked")) : ""}};
  for (const auto &[run, s] : {std::pair{"pipe", &pipe}, std::pair{"tty", &tty}}) {
    Vars f = facts;
    f.insert({{"run", words::line(std::string("take_turns.run.") + run)},
              {"lines", std::to_string(s->count)},
              {"seconds", fixed(s->seconds, 1)},
              {"line", std::to_string(s->broken)},
              {"text", s->text},
              {"before", s->before},
              {"ending", s->ending}});
    if (s->broken) {
      f["why"] = words::line(s->other   ? "take_turns.alternate.other"
                             : s->first ? "take_turns.alternate.first"
                                        : "take_turns.alternate.again",
                             f);
      return check(name, false, f);
    }
    if (s->count < least_lines || shown(s->seconds, 1) < least_seconds) {
      f["why"] = words::line("take_turns.alternate.short", f);
      return check(name, false, f);
    }
  }
  return check(name, true, facts);
}

Check woken(const Traced_turns &u) {
  const std::string name = "take_turns.woken";
  if (!u.why_not.empty())
    return unjudged(name, u.why_not);
  Vars facts = {{"asker", std::to_string(u.asker)},
                {"answerer", std::to_string(u.answerer)},
                {"threads", std::to_string(u.threads)},
                {"lines", std::to_string(u.out.lines.size())}};
  if (!u.asker || !u.answerer || u.asker == u.answerer) {
    facts["why"] = words::line("take_turns.woken.who", facts);
    return check(name, false, facts);
  }
  auto add = [&](const std::string &who, const Traced_turns::Thread &t, pid_t other) {
    facts[who + "_lines"] = std::to_string(t.lines);
    facts[who + "_gaps"] = std::to_string(t.gaps);
    facts[who + "_woken"] = std::to_string(t.woken);
    facts[who + "_handed"] = std::to_string(t.handed);
    Vars f = {{"tid", std::to_string(who == "ask" ? u.asker : u.answerer)},
              {"other", std::to_string(other)},
              {"lines", std::to_string(t.lines)},
              {"gaps", std::to_string(t.gaps)},
              {"woken", std::to_string(t.woken)},
              {"handed", std::to_string(t.handed)},
              {"rung", std::to_string(t.rung)},
              {"rung_where", t.rung_where},
              {"alone", std::to_string(t.alone)},
              {"slept", std::to_string(t.slept)},
              {"clock", std::to_string(t.by_clock)},
              {"stdout", std::to_string(t.on_stdout)},
              {"where", t.where},
              {"object", hex(t.object)},
              {"wait_call", t.wait_call},
              {"post_call", t.post_call},
              {"waits", std::to_string(t.waits)},
              {"posts", std::to_string(t.posts)}};
    f["rung_words"] = t.rung ? words::line("take_turns.woken.rung", f) : "";
    f["library"] = words::line(!u.recorded    ? "take_turns.woken.no_record"
                               : !t.object && t.rung ? "take_turns.woken.futex_only"
                               : !t.object    ? "take_turns.woken.no_waits"
                               : t.posts == 0 ? "take_turns.woken.own_posts"
                                              : "take_turns.woken.posts",
                               f);
    // A chain with no sleep of its own (every turn found handed over) names no word slept on.
    std::string how = chained(t) && !t.woken   ? "take_turns.woken.chain_awake"
                      : chained(t)             ? "take_turns.woken.chain"
                      : t.alone * 100 > t.gaps ? "take_turns.woken.alone"
                      : t.woken                ? "take_turns.woken.seldom"
                      : t.slept                ? "take_turns.woken.not_by_other"
                      : t.by_clock             ? "take_turns.woken.by_clock"
                                               : "take_turns.woken.never";
    facts[who] = words::line(how, f);
  };
  add("ask", u.ask, u.answerer);
  add("answer", u.answer, u.asker);
  if (!(chained(u.ask) && chained(u.answer)) &&
      (chained(u.ask) || chained_unseen(u.ask)) && (chained(u.answer) || chained_unseen(u.answer))) {
    const Traced_turns::Thread &t = chained_unseen(u.ask) ? u.ask : u.answer;
    return unjudged(name, words::line("take_turns.woken.unseen",
                                      {{"unseen", std::to_string(t.unseen)},
                                       {"gaps", std::to_string(t.gaps)},
                                       {"where", t.rung_where},
                                       {"tid", std::to_string(&t == &u.ask ? u.asker : u.answerer)},
                                       {"other", std::to_string(&t == &u.ask ? u.answerer : u.asker)}}));
  }
  // Too few turns traced to judge a chain: a machine too busy to run the traced program.
  if (u.ask.gaps + u.answer.gaps < least_turns && u.out.interrupted)
    return unjudged(name, words::line("take_turns.woken.busy", facts));
  bool passed = chained(u.ask) && chained(u.answer);
  facts["why"] = words::line("take_turns.woken.why", facts);
  return check(name, passed, facts);
}

// The traced run showed turns handed over by wakes of turn words that a thread slept on:
// waits in futex made directly, which spin a moment first.
bool spin_then_sleep(const Traced_turns &u) {
  return u.turn_asleep && (u.ask.rung || u.answer.rung);
}

}  // namespace

std::vector<Check> judge_turns(const Learner &learner) {
  // Every run returns each thread's first condition wait without a signal, as POSIX
  // allows: a pair that does not test whose turn it is after each wait goes out of turn.
  Learner l = learner;
  l.env.push_back("LAB_SPURIOUS=1");
  Piped p = piped(l, false);
  Traced_turns u = traced_turns(l);
  // A traced run too short to show the turns (a busy machine) is traced again while the
  // lab's time lasts.
  auto undecided = [](const Traced_turns &u) {
    return u.why_not.empty() &&
           ((u.out.interrupted && u.ask.gaps + u.answer.gaps < least_turns &&
             u.out.lines.size() < 2000) ||
            chained_unseen(u.ask) || chained_unseen(u.answer));
  };
  for (int again = 0; again < 2 && undecided(u) && seconds_left() > 6; ++again)
    u = traced_turns(l);
  // On a terminal each line is written as it is printed. Where nothing can be traced, the
  // lines of an untraced run on a terminal.
  Outcome tty = u.why_not.empty()
                    ? u.out
                    : watch(limited(l, {.argv = {l.programs[0]},
                                        .tty = true,
                                        .deadline = 3,
                                        .stop_when = [](const std::vector<Line> &lines) {
                                          return lines.back().at - lines.front().at >= 1.2;
                                        }}));
  Lines on_pipe = lines_of(p.out);
  Check turns = alternate(on_pipe, lines_of(tty), u);
  // CPU time spent waiting for a turn is weighed only where the threads took turns,
  // whichever began: two threads that print at once are both busy, and neither waits.
  Check cpu_check =
      on_pipe.unturned
          ? unjudged("take_turns.cpu", words::line("take_turns.cpu.no_turns",
                                                   {{"line", std::to_string(on_pipe.unturned)}}))
          : turns_cpu(p, spin_then_sleep(u));
  // A run that could not tell a spinner from a busy machine is run again, pinned to one CPU
  // and free by turns, while the lab's time lasts: on one CPU a spinner's lines slow to one
  // a time slice.
  for (int again = 0; cpu_check.verdict == Verdict::not_judged && !on_pipe.unturned && again < 4 &&
                      seconds_left() > 4;
       ++again) {
    Piped next = piped(l, again % 2 == 0 || watcher::cpus() < 2);
    cpu_check = turns_cpu(next, spin_then_sleep(u));
  }
  return {turns, woken(u), cpu_check};
}

const Lab take_turns = {"take_turns",
                        "thread_lifetime",
                        {"endless_chat.cpp"},
                        20,
                        false,
                        judge_turns,
                        {"alternate", "woken", "cpu"},
                        {},
                        {"woken"}};

}  // namespace lab
