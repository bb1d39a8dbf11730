// The shared memory lab. wake_the_opener: memo_opener's once-a-second poll replaced by a
// process-shared semaphore in the object "OS", posted by memo_replier. The pair runs twice:
// once pinned to one CPU with the replier held back 0.1 s after each futex call, so that an
// opener woken by a post made before the answer was written reads the old text; once on
// every CPU with both programs traced. Judged by the greetings each run printed, by how
// soon the traced opener answered and whether the replier's post woke it (a FUTEX_WAKE of
// the replier that woke a sleeper on the same word of the object as the opener's sleep),
// and by where the opener slept: a shared futex on a word of its mapping of "OS".
#include <pwd.h>
#include <signal.h>
#include <sys/stat.h>

#include <cmath>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>

#include "memo.hpp"
#include "page.hpp"

namespace lab {

namespace {

namespace fs = std::filesystem;

std::string user_name(uid_t uid) {
  passwd *entry = getpwuid(uid);
  return entry ? entry->pw_name : std::to_string(uid);
}

std::string first_words(const Outcome &o) {
  const std::string &said = o.lines.empty() ? o.err : o.lines.front().text;
  return said.substr(0, said.find('\n'));
}

bool holds(const std::string &file, const std::string &text) {
  std::ifstream in(file);
  return std::string(std::istreambuf_iterator<char>(in), {}).find(text) != std::string::npos;
}

// The opener makes "OS" and the replier removes it: files given the other way round look
// like replier then opener.
bool swapped(const Learner &l) {
  const std::string &one = l.sources[0], &two = l.sources[1];
  return holds(two, "O_CREAT") + holds(one, "shm_unlink") >
         holds(one, "O_CREAT") + holds(two, "shm_unlink");
}

// The replier's first post of a semaphore in its mapping of the object, from the library's
// record, and its write of its update line, from the kernel's: both on strace's clock.
struct Order {
  const LibCall *post = nullptr;
  const Event *line = nullptr;
};

Order post_and_line(const Pair &p) {
  Order o;
  for (const LibCall &c : p.rb.calls)
    if (!o.post && c.call == Call::sem_post && p.replier.offset(c.address) >= 0)
      o.post = &c;
  o.line = find(p.b, [](const Event &e) {
    return e.name == "write" && e.text.find(replied.substr(0, 22)) != std::string::npos;
  });
  return o;
}

// Why an opener read the old text, where the records of the last run tell: its semaphore
// lies over the text, or the replier posted before it wrote its update line. "" when they
// show neither.
std::string stale_cause(const Pair &last, bool traced) {
  const size_t text = sizeof "Hello Process B";  // with its NUL
  for (const LibCall &c : last.ra.calls)
    if (c.tid == last.a.pid && c.call == Call::sem_init) {
      long at = last.opener.offset(c.address);
      if (at >= 0 && static_cast<size_t>(at) < text)
        return spaced(words::line("wake_the_opener.greetings.stale_over_text",
                                  {{"at", std::to_string(at)}}));
      break;
    }
  if (Order o = traced ? post_and_line(last) : Order{}; o.post && o.line && o.post->at < o.line->at)
    return spaced(words::line("wake_the_opener.greetings.stale_post_first",
                              {{"post", fixed(o.post->at, 3)}, {"line", fixed(o.line->at, 3)}}));
  return "";
}

// The greetings of every run: the pinned ones first, the last one free (traced where
// strace runs).
Check greetings(const std::vector<std::unique_ptr<Pair>> &runs, const std::string &refused) {
  const std::string name = "wake_the_opener.greetings";
  Vars counts = {{"n", std::to_string(runs.size())}, {"pinned", std::to_string(runs.size() - 1)}};
  const std::string pinned = words::line(
      refused.empty() ? "wake_the_opener.pinned_run" : "wake_the_opener.pinned_run_untraced",
      counts);
  size_t starved = 0;  // pinned runs in which the replier never got to say anything
  Vars first_starved;
  for (size_t i = 0; i < runs.size(); ++i) {
    Pair &p = *runs[i];
    std::string got;
    p.opener.at(updated, &got);
    counts["i"] = std::to_string(i + 1);
    bool last = i + 1 == runs.size();
    // A pinned replier that printed nothing before the lab stopped it never read the page,
    // and one started before the opener said a word (a lab that waited in vain) found no
    // page to read: on a CPU this busy the run shows nothing of the order of its post and
    // its write.
    const Outcome &replier = p.b.out;
    bool silent = p.replier.at(replied) < 0 && (replier.interrupted || replier.signal == SIGKILL);
    bool unready = p.unready > 0 && runs.back()->unready == 0;  // said its line when traced
    if (!last && got.empty() && (silent || unready)) {
      if (!starved++)
        first_starved = {{"run", words::line("wake_the_opener.pinned_run_i", counts)},
                         {"seconds", fixed(unready ? p.unready : replier.end, 1)},
                         {"key", unready ? "unready" : "starved"}};
      continue;
    }
    Vars said = {{"run", words::line(!last             ? "wake_the_opener.pinned_run_i"
                                     : refused.empty() ? "wake_the_opener.traced_run"
                                                       : "wake_the_opener.free_run",
                                     counts) +
                             (last ? "" : " (" + pinned + ")")},
                 {"opener", first_words(p.a.out)},
                 {"replier", first_words(p.b.out)},
                 {"got", got}};
    if (!got.empty() && got != answered) {
      said["got"] = printable(got);
      said["cause"] = stale_cause(*runs.back(), refused.empty());
      said["what"] = words::line("wake_the_opener.greetings.stale", said);
      return check(name, false, said);
    }
    std::string missing = got.empty()                   ? answered
                          : p.replier.at(read_line) < 0 ? read_line
                          : p.replier.at(replied) < 0   ? replied
                                                        : "";
    if (!missing.empty()) {
      said["missing"] = missing;
      said["who"] =
          words::line(got.empty() ? "wake_the_opener.the_opener" : "wake_the_opener.the_replier");
      said["what"] = words::line("wake_the_opener.greetings.missing", said);
      return check(name, false, said);
    }
  }
  counts["n"] = std::to_string(runs.size() - starved);
  counts["pinned"] = std::to_string(runs.size() - 1 - starved);
  counts["how"] = pinned;
  // In the traced run the two records, on one clock, give the order of the replier's post
  // and the write of its update line, which no pinned run needs to catch.
  counts["order"] = "";
  if (refused.empty())
    if (Order o = post_and_line(*runs.back()); o.post && o.line) {
      Vars when = {{"post", fixed(o.post->at, 3)},
                   {"line", fixed(o.line->at, 3)},
                   {"ms", fixed(shown(1000 * std::abs(o.post->at - o.line->at), 1), 1)}};
      if (o.post->at < o.line->at)
        return check(name, false, {{"what", words::line("wake_the_opener.greetings.post_first", when)}});
      counts["order"] = " " + words::line("wake_the_opener.greetings.order", when);
    }
  if (starved == runs.size() - 1) {
    first_starved["pinned"] = pinned;
    return unjudged(
        name, words::line("wake_the_opener.greetings." + first_starved["key"], first_starved));
  }
  return check(name, true, counts);
}

// Where a word of the opener's lies is read from its mappings, taken while it ran. An
// opener that said it waits had mapped the object; where the lab has none of its mappings
// (a machine so busy that the opener's id came too late to read them), nothing can say
// where it slept: not judged, never "it did not map". Otherwise a check with no name.
Check unseen_pages(const Pair &p, const std::string &name) {
  if (p.opener.mapping() || !p.opener.pages.empty() || p.opener.lines.empty())
    return {};
  return unjudged(name, words::line("wake_the_opener.unseen_pages"));
}

// How soon the traced opener answered the replier's update, and whether the replier's post
// woke it: a wake of the replier that woke a sleeper on the word of the object where the
// opener's sleep returned.
Check soon_check(Pair &p, const std::string &refused) {
  const std::string name = "wake_the_opener.soon";
  if (!refused.empty())
    return unjudged(name, refused);
  double got = p.opener.at(updated), sent = p.replier.at(replied);  // whatever it read
  // Each program's lines are timed by a watcher of its own: an opener woken at once may
  // show its line a little before the replier's, so the gap is said without its sign.
  double ms = shown(1000 * std::abs(got - sent), 1);
  Vars timing = {{"ms", fixed(ms, 1)}, {"limit", fixed(1000 * soon, 0)}};
  if (got < 0 || sent < 0)
    return check(name, false, {{"why", words::line("wake_the_opener.soon.missing")}});
  // The time the woken opener waited for a CPU is the machine's, not the program's: a busy
  // machine may keep a correct opener from printing for longer than the limit.
  double machine = shown(1000 * p.delayed(std::min(got, sent), std::max(got, sent)), 1);
  double own = shown(std::max(0.0, ms - machine), 1);
  timing["machine"] = fixed(machine, 1);
  timing["own"] = fixed(own, 1);
  // Appended: g++ 12 at -O3 misreads " " + a temporary as an overlapping copy.
  timing["share"] = "";
  if (machine >= 10)
    timing["share"].append(" ").append(words::line("wake_the_opener.soon.share", timing));
  std::vector<long> woke_at, slept_at;  // offsets in the object
  std::string wake;
  for (const Event *e : all(p.b, is_futex_wake))
    if (long at = shared_wake_at(p, *e); at >= 0) {
      woke_at.push_back(at);
      wake = wake.empty() ? shorten_call(e->text, 70) : wake;
    }
  for (const Event *e : all(p.a, slept))
    if (long at = opener_sleep_at(p, *e); at >= 0)
      slept_at.push_back(at);
  long offset = -1;
  for (long w : woke_at)
    for (long s : slept_at)
      offset = w == s ? w : offset;
  timing["offset"] = std::to_string(offset);
  timing["call"] = wake;
  // Late, though the post woke its sleep: what it did after the wake took the time.
  if (own > 1000 * soon)
    return check(name, false, {{"why", words::line(offset >= 0 ? "wake_the_opener.soon.slow"
                                                               : "wake_the_opener.soon.why",
                                                   timing)}});
  wake_facts(p, offset, timing);  // which wake and which sleep, for the page
  if (offset >= 0)
    return check(name, true, timing);
  if (Check unseen = unseen_pages(p, name); !unseen.name.empty())
    return unseen;
  timing["what"] = words::line(woke_at.empty()    ? "wake_the_opener.soon.no_post"
                               : slept_at.empty() ? "wake_the_opener.soon.no_sleep"
                                                  : "wake_the_opener.soon.other_word",
                               timing);
  return check(name, false, {{"why", words::line("wake_the_opener.soon.unwoken", timing)}});
}

// What the kernel cannot show of the opener's semaphore, from the library's record of the
// traced run, and of the text, from the object's first bytes as the lab read them while
// the opener waited: the text starts at offset 0 and the semaphore lies beside it, never
// over it, made inside OS with sem_init, not as a named semaphore of its own. Passed when
// nothing is wrong, failed with the fact otherwise.
Check placement(const Pair &p, const std::string &name) {
  const size_t text = sizeof "Hello Process B";  // with its NUL
  const LibCall *init = nullptr, *named = nullptr;
  for (const LibCall &c : p.ra.calls) {
    if (c.tid != p.a.pid)
      continue;
    init = !init && c.call == Call::sem_init ? &c : init;
    named = !named && c.call == Call::sem_open ? &c : named;
  }
  long at = init ? p.opener.offset(init->address) : -1;
  Vars facts = {{"at", std::to_string(at)}, {"text", std::to_string(text)}};
  if (named && at < 0) {
    std::string semaphore(reinterpret_cast<const char *>(&named->a), sizeof named->a);
    facts["name"] = semaphore.substr(0, semaphore.find('\0'));
    facts["why"] = words::line("wake_the_opener.wait.named", facts);
    return check(name, false, facts);
  }
  // On a terminal the waiting line is written as it is printed: a semaphore made after it
  // may be posted before it exists, by a replier that answers at once.
  const Event *waiting = find(p.a, [&](const Event &e) {
    return e.tid == p.a.pid && e.name == "write" && e.text.find("Waiting Process B") != std::string::npos;
  });
  if (init && waiting && init->at > waiting->at) {
    facts.insert({{"init_at", fixed(init->at, 3)}, {"line_at", fixed(waiting->at, 3)}});
    facts["why"] = words::line("wake_the_opener.wait.late", facts);
    return check(name, false, facts);
  }
  if (at >= 0 && static_cast<size_t>(at) < text) {
    facts["why"] = words::line("wake_the_opener.wait.over_text", facts);
    return check(name, false, facts);
  }
  std::string greeting = "Hello Process B";
  greeting.push_back('\0');
  if (p.first.size() >= text && p.first.compare(0, text, greeting) != 0) {
    std::string shown;
    for (unsigned char c : p.first.substr(0, 32))
      if (c >= 32 && c < 127)
        shown.push_back(static_cast<char>(c));
      else
        shown.append("\\x").append(hex(c).substr(2));
    facts["bytes"] = shown;
    facts["why"] = words::line("wake_the_opener.wait.text_moved", facts);
    return check(name, false, facts);
  }
  return check(name, true, facts);
}

// The opener's wait in the traced run: a futex, shared between processes, on a word of
// its mapping of OS.
Check wait_check(Pair &p, const std::string &refused) {
  const std::string name = "wake_the_opener.wait";
  if (!refused.empty())
    return unjudged(name, refused);
  if (Check unseen = unseen_pages(p, name); !unseen.name.empty())
    return unseen;
  const Mapping *page = p.opener.mapping();
  Futexes f = count_futexes(p.a);
  int in_page = 0, shared = 0, waits = 0;
  uintptr_t word = 0;
  for (const auto &[key, n] : f.by_thread) {
    if (key.second != p.a.pid || !n.waits)
      continue;
    bool inside = page && key.first >= page->start && key.first < page->end;
    waits += n.waits;
    shared += n.shared ? n.waits : 0;
    if (inside && n.shared && n.sleeps)
      in_page += n.sleeps, word = key.first;
    word = word ? word : key.first;
  }
  size_t polls =
      all(p.a, [&](const Event &e) { return e.tid == p.a.pid && called(e, sleep_calls); }).size();
  if (Check placed = placement(p, name); placed.verdict == Verdict::failed)
    return placed;
  Vars facts = {{"word", hex(word)},
                {"sleeps", std::to_string(in_page)},
                {"waits", std::to_string(waits)},
                {"shared", std::to_string(shared)},
                {"polls", std::to_string(polls)},
                {"page", page ? hex(page->start) + "-" + hex(page->end) : "?"}};
  facts["why"] = words::line(!page             ? "wake_the_opener.wait.no_page"
                             : !waits && polls ? "wake_the_opener.wait.never"
                             : !waits          ? "wake_the_opener.wait.awake"
                             : !shared         ? "wake_the_opener.wait.private"
                                               : "wake_the_opener.wait.elsewhere",
                             facts);
  return check(name, in_page > 0, facts);
}

std::vector<Check> judge_memo(const Learner &l) {
  const std::vector<std::string> names = {"wake_the_opener.greetings", "wake_the_opener.soon",
                                          "wake_the_opener.wait", "wake_the_opener.removed"};
  std::string why;
  struct stat found;
  if (swapped(l))
    why =
        words::line("wake_the_opener.swapped", {{"first", l.sources[0]}, {"second", l.sources[1]}});
  else if (lstat(object.c_str(), &found) == 0)  // someone else's: not the lab's to remove
    why = words::line("wake_the_opener.in_the_way", {{"user", user_name(found.st_uid)}});
  if (!why.empty()) {
    std::vector<Check> none;
    for (const std::string &name : names)
      none.push_back(unjudged(name, why));
    return none;
  }
  std::string refused = cannot_trace();
  // strace holds the replier back after its post, which shows a post before the write in
  // one pinned run; without it the lowest priority only makes that likely: four runs.
  std::vector<std::unique_ptr<Pair>> runs;
  for (int i = 0; i < (refused.empty() ? 1 : 4); ++i)
    run_pair(l, *runs.emplace_back(std::make_unique<Pair>()), false, refused);
  // A pinned run that the machine kept from showing anything (the opener silent while the
  // lab waited, or the replier never heard from) is run again while the lab's time lasts,
  // keeping 8 s for the traced run.
  auto silent = [](Pair &p) {
    const Outcome &replier = p.b.out;
    return p.opener.at(updated) < 0 &&
           (p.unready > 0 || (p.replier.at(replied) < 0 &&
                              (replier.interrupted || replier.signal == SIGKILL)));
  };
  for (int again = 0; again < 2 && silent(*runs.back()) && seconds_left() > 12; ++again)
    run_pair(l, *runs.emplace_back(std::make_unique<Pair>()), false, refused);
  Pair &last = *runs.emplace_back(std::make_unique<Pair>());
  run_pair(l, last, true, refused);
  // A replier that the lab stopped never reached its last step: what it left says nothing.
  Check removed = last.left && (last.b.out.interrupted || last.b.out.signal)
                      ? unjudged(names[3], words::line("wake_the_opener.removed.stopped",
                                                       {{"seconds", fixed(last.b.out.end, 1)}}))
                      : check(names[3], !last.left, {});
  return {greetings(runs, refused), soon_check(last, refused), wait_check(last, refused), removed};
}

}  // namespace

// On the page of runs, the wake across the pair that the soon check found, as a link from
// the replier's row to the opener's; the page opens on the exchange around it.
static void draw_wake(page::Part &part, const std::vector<Check> &checks) {
  page::Section *run = last_run(part, "memo_opener.cpp");
  auto soon = std::find_if(checks.begin(), checks.end(),
                           [](const Check &c) { return c.name == "wake_the_opener.soon"; });
  if (!run || soon == checks.end())
    return;
  for (const char *fact : {"waker", "sleeper", "wake_at", "woke_at", "offset"})
    if (!soon->facts.count(fact))
      return;
  Vars vars = soon->facts;
  vars["object"] = object;
  double wake = time_of(vars, "wake_at"), woke = time_of(vars, "woke_at");
  run->links.push_back({page::Link::wake, atoi(vars["waker"].c_str()),
                        atoi(vars["sleeper"].c_str()), wake, woke,
                        words::line("page.link.wake.across", vars)});
  // Some tens of milliseconds on either side: the replier's update line, its post, the
  // opener's return and its answer.
  run->focus_from = std::max(0.0, std::min(wake, woke) - 0.04);
  run->focus_to = std::min(run->end, std::max(wake, woke) + 0.04);
  run->notes.push_back(words::line("page.focus", {{"from", fixed(run->focus_from * 1000, 1)},
                                                  {"to", fixed(run->focus_to * 1000, 1)}}));
}

const Lab wake_the_opener = {"wake_the_opener",
                             "shared_memory",
                             {"memo_opener.cpp", "memo_replier.cpp"},
                             22,
                             false,
                             judge_memo,
                             {"greetings", "soon", "wait", "removed"},
                             {"greetings", "removed"},
                             {"soon", "wait"},
                             {},
                             draw_wake,
                             true};

}  // namespace lab
