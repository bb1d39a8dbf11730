// sleeping_producer: stock_gate's producer held back while the stock is full, judged by
// the lines it prints, by what a traced run shows the producer doing once the stock stood
// full (asleep in futex on a word of its own, woken by the seller), and by the CPU time
// its threads use from then on (stock_cpu.cpp).
#include <algorithm>
#include <map>
#include <tuple>

#include "cpus.hpp"
#include "page.hpp"
#include "stock.hpp"

namespace lab {

namespace {

// What the lines of a stock run establish: the first line that breaks a rule, and the
// most items unsold that the lines show.
struct Stock {
  int made = 0, sold = 0, top = 0;
  size_t broken = 0;  // the line (from 1) of the first broken rule, or 0
  std::string rule;   // its words
};

// Counts one more line of a stock run, or returns the rule it breaks (and counts nothing).
std::string count_line(Stock &s, const std::string &text) {
  const std::string products = "products = ", sells = "sells = ";
  bool made = text.starts_with(products), sold = text.starts_with(sells);
  if (!made && !sold)
    return "sleeping_producer.invariants.other";
  int value = atoi(text.c_str() + (made ? products : sells).size());
  if (value != (made ? s.made : s.sold) + 1)
    return made ? "sleeping_producer.invariants.products" : "sleeping_producer.invariants.sells";
  if (sold && value > s.made)
    return "sleeping_producer.invariants.early";
  (made ? s.made : s.sold) = value;
  s.top = std::max(s.top, s.made - s.sold);
  return "";
}

Stock stock(const std::vector<Line> &lines) {
  Stock s;
  for (size_t i = 0; i < lines.size() && !s.broken; ++i)
    if (s.rule = count_line(s, lines[i].text); !s.rule.empty())
      s.broken = i + 1;
  return s;
}

// A lock the two threads share has the seller asleep on it about as often as the
// producer; a place only the seller gives back, never, but for a stray sleep a busy traced
// run has been seen to show (once in 4133 of the producer's, on a named semaphore).
bool shared(int producer_sleeps, int seller_sleeps) {
  return seller_sleeps * 10 >= producer_sleeps && seller_sleeps > 0;
}

// The producer's passes as the library's record shows them: an item may be posted only
// for a place the producer has already taken. Its posts on a semaphore the seller waits on
// are counted against its waits, come back, on a semaphore the seller posts; the first
// post past them is an item made without a place. The order of the two calls in a pass is
// not a system call: a post with no waiter and a wait on a count above zero never enter
// the kernel. Nothing is said of a producer that waits for places some other way (a
// condition variable).
void passes(Traced_stock &s, const Record &r) {
  std::map<uintptr_t, int> seller_waits, seller_posts;
  for (const LibCall &c : r.calls)
    if (c.tid == s.seller) {
      seller_waits[c.address] += c.call == Call::sem_wait || c.call == Call::sem_timedwait;
      seller_posts[c.address] += c.call == Call::sem_post;
    }
  long posts = 0, waits = 0;
  for (const LibCall &c : r.calls) {
    if (c.tid != s.producer)
      continue;
    bool wait = (c.call == Call::sem_wait || c.call == Call::sem_timedwait ||
                 c.call == Call::sem_trywait) &&
                c.returned && c.result == 0 && seller_posts[c.address] > 0;
    bool post = c.call == Call::sem_post && seller_waits[c.address] > 0;
    waits += wait;
    posts += post;
    if (post && posts > waits && !s.overrun) {
      s.overrun = posts;
      s.overrun_at = c.at;
    }
  }
  if (waits == 0)  // no place taken by a semaphore: nothing to hold its posts against
    s.overrun = 0;
}

Traced_stock traced_stock(const Learner &l, bool one_cpu = false) {
  Traced_stock s;
  s.one_cpu = one_cpu;
  if (s.why_not = cannot_trace(); !s.why_not.empty())
    return s;
  // A producer waits only once the stock is full, which under strace (and on one CPU) may
  // take a while: the traced run goes on until the lines show a full stock, a thousand
  // lines more and 0.6 s in all at its bound, for at most six seconds.
  Stock seen;  // the traced run's lines so far; a line that breaks a rule is skipped
  size_t read = 0, filled_at = 0;
  double full_at = 0;
  std::atomic<int> unsold{0};  // read by the sampler's thread, as is stood_full
  std::atomic<bool> stood_full{false};
  double at_bound = 0;  // seconds between lines that showed the stock at its bound
  auto full = [&](const std::vector<Line> &lines) {
    for (; read < lines.size(); ++read) {
      bool near = unsold >= bound - near_full;
      if (count_line(seen, lines[read].text).empty() && seen.top >= bound && !full_at)
        full_at = lines[read].at, filled_at = read, stood_full = true;
      unsold = seen.made - seen.sold;
      at_bound +=
          near && unsold >= bound - near_full && read ? lines[read].at - lines[read - 1].at : 0;
    }
    return full_at && lines.size() >= filled_at + 1000 && at_bound >= 0.6;
  };
  Waits w;
  // Each reading marked with the items unsold, and whether the stock has stood full yet.
  w.sampler.mark = [&] { return long{unsold} + (stood_full ? filled_mark : 0); };
  traced_waits(w, l,
               {.argv = {l.programs[0]},
                .before_exec = one_cpu ? watcher::pinned_to_first() : nullptr,
                .deadline = 6,
                .stop_when = full},
               "write,?nanosleep,?clock_nanosleep");
  s.threads = w.threads.size();
  s.samples = w.sampler.samples;
  s.made = seen.made;
  if (seen.top < bound) {
    // The producer gets ahead of the seller only when it runs while the seller waits. Where
    // the threads stood ready, waiting for a CPU, for a good part of the run (a busy
    // machine, or one CPU), the traced run may never have let it.
    double waited = 0, span = 0;
    if (s.samples.size() >= 2) {
      const Sampler::Sample &a = s.samples.front(), &b = s.samples.back();
      span = b.at - a.at;
      for (size_t i = 0; i < b.cpu.size() && i < b.wanted.size(); ++i)
        waited += b.wanted[i].second - b.cpu[i].second;
    }
    int share = span > 0 ? static_cast<int>(100 * waited / span) : 0;
    s.why_not = words::line(share >= 25 ? "sleeping_producer.sleeps.never_full_busy"
                                        : "sleeping_producer.sleeps.never_full",
                            {{"lines", std::to_string(w.t.out.lines.size())},
                             {"bound", std::to_string(bound)},
                             {"share", std::to_string(share)}});
    return s;
  }
  // Who wrote which kind of line, and when the lines written so far first showed the
  // stock full.
  std::map<pid_t, int> products, sells;
  Stock shown;
  std::string partial;
  double filled = -1;
  size_t line = 0;
  for (const Said &said : watcher::said(w.t)) {
    std::string cut = said.text.substr(said.text.rfind('\n') + 1);
    if (!cut.empty() && std::string("products = ").starts_with(cut.substr(0, 11)))
      products[said.tid]++;
    else if (!cut.empty() && std::string("sells = ").starts_with(cut.substr(0, 8)))
      sells[said.tid]++;
    std::string text = partial + said.text;
    size_t from = 0;
    for (size_t end; (end = text.find('\n', from)) != std::string::npos; from = end + 1) {
      ++line;
      count_line(shown, text.substr(from, end - from));
      if (filled < 0 && shown.top >= bound)
        filled = said.at, s.full_line = line;
    }
    partial = text.substr(from);
  }
  auto most = [](const std::map<pid_t, int> &votes) {
    pid_t best = 0;
    for (const auto &[tid, n] : votes)
      if (!best || n > votes.at(best))
        best = tid;
    return best;
  };
  s.producer = most(products);
  s.seller = most(sells);
  auto made = std::find(w.threads.begin(), w.threads.end(), s.producer);
  if (!s.producer || made == w.threads.end() || filled < 0)
    return s;
  // By word: the producer's sleeps since the stock filled, how many of them the seller
  // woke, and the seller's own sleeps there (a lock the two share, not a count of places).
  struct On {
    int sleeps = 0, woken = 0, seller = 0;
  };
  std::map<uintptr_t, On> on;
  // A call the run's end cut short lasted until then. On a pipe the lines reach the
  // trace a buffer late: a sleep still going on when they showed the stock full counts.
  double end = w.t.events.empty() ? 0 : w.t.events.back().at;
  auto until = [&](const Event &e) { return e.result.empty() ? end : e.done; };
  // The seller's wakes by word, in the order of their start: looked up for each sleep of
  // the producer, of which a traced second may hold thousands among a hundred thousand
  // calls.
  std::map<uintptr_t, std::vector<double>> wakes;
  for (const Event &wake : w.t.events)
    if (wake.tid == s.seller && is_futex_wake(wake))
      wakes[futex_word(wake)].push_back(wake.at);
  for (auto &[word, at] : wakes)
    std::sort(at.begin(), at.end());
  for (const Event &e : w.t.events) {
    if (e.tid == s.seller && slept(e) && w.mine(futex_word(e)))
      on[futex_word(e)].seller++;
    if (e.tid != s.producer || until(e) < filled)
      continue;
    s.by_clock += e.name == "nanosleep" || e.name == "clock_nanosleep";
    if (!slept(e))
      continue;
    uintptr_t word = futex_word(e);
    s.on_stdout += word == w.stdout_word;
    if (!w.mine(word))
      continue;
    on[word].sleeps++;
    // Woken by the seller: its wake on that word while the producer slept.
    auto found = wakes.find(word);
    if (found != wakes.end()) {
      auto first = std::lower_bound(found->second.begin(), found->second.end(), e.at);
      on[word].woken += first != found->second.end() && *first <= until(e);
    }
  }
  // The word that shows a wait for a place best: woken by the seller, seldom if ever slept
  // on by it.
  auto rank = [](const On &o) {
    return std::tuple{o.woken > 0 && !shared(o.sleeps, o.seller), o.woken, o.sleeps};
  };
  for (const auto &[word, o] : on)
    if (o.sleeps && (!s.word || rank(o) > rank(on[s.word])))
      s.word = word;
  if (s.word)
    s.sleeps = on[s.word].sleeps, s.woken = on[s.word].woken, s.seller_sleeps = on[s.word].seller;
  s.where = s.word ? w.where(s.word) : "";
  passes(s, w.t.record);
  return s;
}

Check producer_sleeps(const Traced_stock &s) {
  const std::string name = "sleeping_producer.sleeps";
  if (!s.why_not.empty())
    return unjudged(name, s.why_not);
  Vars facts = {{"producer", std::to_string(s.producer)},
                {"seller", std::to_string(s.seller)},
                {"line", std::to_string(s.full_line)},
                {"bound", std::to_string(bound)},
                {"sleeps", std::to_string(s.sleeps)},
                {"woken", std::to_string(s.woken)},
                {"where", s.where},
                {"seller_sleeps", std::to_string(s.seller_sleeps)},
                {"on_stdout", std::to_string(s.on_stdout)},
                {"clock", std::to_string(s.by_clock)},
                {"threads", std::to_string(s.threads)}};
  if (!s.producer) {
    facts["why"] = words::line("sleeping_producer.no_producer", facts);
    return check(name, false, facts);
  }
  // A producer that waits for a place sleeps on a word that only it waits on and the
  // seller posts after a sale; a word the seller sleeps on too is a lock the two share.
  bool passed = s.woken > 0 && !shared(s.sleeps, s.seller_sleeps);
  facts["seller_said"] = words::line(
      s.seller_sleeps ? "sleeping_producer.sleeps.seldom" : "sleeping_producer.sleeps.never",
      facts);
  std::string why = s.woken > 0  ? "sleeping_producer.sleeps.shared"
                    : s.sleeps   ? "sleeping_producer.sleeps.not_woken"
                    : s.by_clock ? "sleeping_producer.sleeps.by_clock"
                                 : "sleeping_producer.sleeps.none";
  facts["why"] = words::line(why, facts);
  return check(name, passed, facts);
}

}  // namespace

std::vector<Check> judge_stock(const Learner &l) {
  // On a terminal each line is written as it is printed: a program that stops shows its
  // last line, not the last buffer that happened to fill. This run comes first, so that
  // it always has its time, however long the traced run takes.
  // It goes on until the lines have shown a full stock, a product made past it and a
  // thousand lines more, for at most five seconds: a terminal on a busy machine may take
  // seconds to show a full stock, and a woken producer may wait for a CPU while the seller
  // sells the whole stock. Only a program that makes nothing more runs to its deadline.
  Stock seen;
  size_t read = 0, full = 0;  // full: the lines read when the stock was first full
  auto enough = [&](const std::vector<Line> &lines) {
    for (; read < lines.size(); ++read) {
      count_line(seen, lines[read].text);
      full = !full && seen.top >= bound ? read + 1 : full;
    }
    return full && seen.made > bound && lines.size() >= full + 1000;
  };
  // On a terminal the lab's stop can cut a line short: the lines before it are judged.
  Outcome o = uncut(
      watch(limited(l, {.argv = {l.programs[0]}, .tty = true, .deadline = 5, .stop_when = enough})));
  Traced_stock traced = traced_stock(l);
  Stock s = stock(o.lines);
  Vars facts = {{"lines", std::to_string(o.lines.size())},
                {"made", std::to_string(s.made)},
                {"sold", std::to_string(s.sold)},
                {"top", std::to_string(s.top)},
                {"bound", std::to_string(bound)},
                {"printed", std::to_string(bound + 1)},
                {"ending", ending(o)}};
  if (s.broken) {
    facts["line"] = std::to_string(s.broken);
    facts["text"] = o.lines[s.broken - 1].text;
  }
  // Stopped at its deadline with a sale made in its last half second and items still to
  // sell: a program that is slow, not stuck, on a busy machine (or one CPU), where the
  // producer may wait long for a CPU once the seller has one.
  bool coming = o.interrupted && !o.lines.empty() && o.end - o.lines.back().at < 0.5;
  facts["seconds"] = fixed(o.lines.empty() ? 0 : o.lines.back().at, 1);
  Check invariants = !s.broken && s.made > 0 && s.made <= bound && s.sold < s.made && coming
                         ? unjudged("sleeping_producer.invariants",
                                    words::line("sleeping_producer.invariants.slow", facts))
                         : Check{};
  // Stopped short of a full stock with nothing printed for a while, where the traced run's
  // lines went on past a full stock: this run was kept from a CPU, not stuck. A producer
  // that made no more than a full stock in either run is stuck (no place ever given back),
  // however the seller's pace left the stock on this run's terminal.
  if (invariants.name.empty() && !s.broken && s.made > 0 && s.top < bound && o.interrupted &&
      traced.full_line > 0 && traced.made > bound) {
    facts["traced_line"] = std::to_string(traced.full_line);
    invariants = unjudged("sleeping_producer.invariants",
                          words::line("sleeping_producer.invariants.stalled", facts));
  }
  // Past a full stock, or the stock stopped short of it, or nothing was made at all.
  facts["why"] = words::line(s.broken         ? s.rule
                             : s.made == 0    ? "sleeping_producer.invariants.nothing"
                             : s.top >= bound ? "sleeping_producer.invariants.stuck"
                                              : "sleeping_producer.invariants.short",
                             facts);
  // Silent on a terminal until the lab stopped it, yet making products in the traced run:
  // this run shows nothing of the program, neither its rules nor its bound.
  Vars bound_facts = facts;
  bound_facts["what"] = words::line("sleeping_producer.bound.over", facts);
  Check bound_check = check("sleeping_producer.bound", s.top <= bound + 1, bound_facts);
  // The library's record decides what the lines may not show: an item posted before its
  // place was taken.
  if (traced.overrun && !s.broken) {
    bound_facts["what"] = words::line(
        "sleeping_producer.bound.overrun",
        {{"pass", std::to_string(traced.overrun)}, {"at", fixed(traced.overrun_at, 3)}});
    bound_check = check("sleeping_producer.bound", false, bound_facts);
  }
  if (o.lines.empty() && o.interrupted && traced.made > 0) {
    facts["traced_made"] = std::to_string(traced.made);
    facts["seconds"] = fixed(o.end, 1);
    std::string why = words::line("sleeping_producer.invariants.silent", facts);
    invariants = unjudged("sleeping_producer.invariants", why);
    bound_check = unjudged("sleeping_producer.bound", why);
  }
  if (invariants.name.empty())
    invariants = check("sleeping_producer.invariants", !s.broken && s.made > bound, facts);
  // With a CPU each, a correct pair's traced stock runs now full, now empty, in spells, and
  // may stand at its bound only for moments in a whole run, or never. On one CPU the
  // producer fills it while the seller waits for the CPU: such a run weighs the CPU instead.
  double first = seconds_at_bound(traced);
  Check sleeps = producer_sleeps(traced);
  // A producer that made more than twice the bound while its stock never stood above a
  // tenth of it has too few places to fill the stock in any run (a correct pair's stock
  // wanders between empty and full); one whose lines broke a rule, or that was seen not to
  // sleep until a sale woke it, is wrong whatever its CPU: another run would decide
  // nothing that counts.
  const bool capped = s.made > 2 * bound && s.top < bound / 10;
  auto wrong = [&] {
    return invariants.verdict == Verdict::failed || sleeps.verdict == Verdict::failed;
  };
  // A stock at its bound only for moments is weighed again on one CPU, where the producer
  // fills it while the seller waits, unless the producer was seen asleep there already.
  if (first < least_at_bound && watcher::cpus() > 1 && !capped && !wrong() &&
      sleeps.verdict != Verdict::passed)
    if (Traced_stock pinned = traced_stock(l, true); pinned.why_not.empty())
      traced = std::move(pinned);
  // A first run too busy to fill the stock showed nothing of the producer's wait: the run
  // that did decides it.
  if (sleeps.verdict == Verdict::not_judged && traced.why_not.empty())
    sleeps = producer_sleeps(traced);
  Check cpu = cpu_shares(traced, first, sleeps);
  // A run that the machine left undecided (the stock never full or at its bound too
  // briefly, the producer kept from a CPU) is traced again, free and pinned by turns,
  // while the lab's time lasts, so that a correct producer loses no point to a busy machine.
  auto undecided = [](const Check &c) { return c.verdict == Verdict::not_judged; };
  for (int again = 0; (undecided(cpu) || undecided(sleeps)) && !capped && !wrong() &&
                      cannot_trace().empty() && again < 4 && seconds_left() > 4;
       ++again)
    if (Traced_stock next = traced_stock(l, again % 2 == 1); next.why_not.empty()) {
      Check here = producer_sleeps(next);  // the CPU is decided by this run's own sleeps
      sleeps = undecided(sleeps) ? here : sleeps;
      cpu = undecided(cpu) ? cpu_shares(next, first, here) : cpu;
    }
  if (wrong() && cpu.verdict == Verdict::not_judged) {
    std::string &why = cpu.facts["why"];
    why.append(why.ends_with('.') ? " " : ". ").append(words::line("sleeping_producer.cpu.not_again"));
  }
  return {invariants, bound_check, sleeps, cpu};
}

// On the page of runs, the stock's bound on each lane its lines drew.
static void draw_bound(page::Part &part, const std::vector<Check> &) {
  for (page::Section &run : part.sections)
    for (page::Lane &lane : run.lanes)
      if (lane.kind == page::Lane::stock)
        lane.bound = bound;
}

const Lab sleeping_producer = {"sleeping_producer",
                               "synchronisation",
                               {"stock_gate.cpp"},
                               25,
                               false,
                               judge_stock,
                               {"invariants", "bound", "sleeps", "cpu"},
                               {"invariants", "bound"},
                               {"sleeps", "cpu"},
                               {"cpu"},
                               draw_bound};

}  // namespace lab
