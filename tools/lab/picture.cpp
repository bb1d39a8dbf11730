// A lab's checks on its page of runs (--html): each check beside the traced run that
// decided it and, where its facts name a thread or a process of that run (the producer,
// the child, the worker joined first), around that row, over the time its facts give
// (the zombie's interval, the join's start). A check that no one traced run decided
// (one of the lines of untraced runs, ThreadSanitizer's) stands above the runs.
#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <iterator>
#include <map>

#include "album.hpp"
#include "lab.hpp"
#include "memo.hpp"
#include "stock.hpp"
#include "timeline.hpp"

namespace lab {

namespace {

// Which of the lab's programs' traced runs decides a check: the index of its starting
// file; a check not named here is decided by no one traced run.
const std::map<std::string, size_t> decided_by = {
    {"reap_the_zombie.zombie", 0},
    {"reap_the_zombie.reaped", 0},
    {"reap_the_zombie.printed", 0},
    {"join_the_workers.created_first", 0},
    {"join_the_workers.one_worker_time", 0},
    {"join_the_workers.returned", 0},
    {"lock_the_tally.lock", 0},
    {"sleeping_producer.sleeps", 0},
    {"sleeping_producer.cpu", 0},
    {"wake_the_opener.soon", 0},
    {"wake_the_opener.wait", 0},
    {"take_turns.woken", 0},
    {"pipe_the_count.pipe", 0},
    {"pipe_the_count.closed", 0},
    {"pipe_the_count.eof", 0},
    {"pipe_the_count.numbers", 0},
    {"pipe_the_count.reaped", 0},
    {"order_the_locks.both", 0},
    {"own_records.lines", 0},
    {"own_records.addresses", 0},
    {"reap_on_signal.handler", 0},
    {"reap_on_signal.reaped", 0},
    {"reap_on_signal.zombie", 0},
    {"reap_on_signal.working", 0},
    {"reap_on_signal.safe", 0},
};

// The facts that name a row, in the order they are looked for, and those that give a time.
const char *row_facts[] = {"producer", "child", "joined", "tid"};

double time_of(const Vars &facts, const char *name) {
  auto found = facts.find(name);
  return found == facts.end() ? -1 : atof(found->second.c_str());
}

}  // namespace

// A lab of two programs runs them at once, each traced apart: their last traced runs are
// drawn as one, on the first program's clock, so that what one did stands above what the
// other did at the same moment (the replier's post, the opener's wake).
static void draw_together(const Lab &lab, page::Part &part) {
  auto last = [&](const std::string &start) {
    std::string program = std::filesystem::path(start).stem().string();
    for (auto s = part.sections.rbegin(); s != part.sections.rend(); ++s)
      if (s->program == program)
        return std::prev(s.base());
    return part.sections.end();
  };
  if (lab.starts.size() != 2)
    return;
  auto first = last(lab.starts[0]), second = last(lab.starts[1]);
  if (first == part.sections.end() || second == part.sections.end())
    return;
  for (page::Section *run : {&*first, &*second})  // "main 3186" is "memo_opener: main 3186"
    for (page::Row &row : run->rows)
      row.label = run->program + ": " + row.label;
  if (!page::together(*first, *second))
    return;
  first->title = words::line("page.runs_together",
                             {{"first", first->program}, {"second", second->program}});
  part.sections.erase(second);
}

// The wake across the pair that the soon check found, as a link from the replier's row to
// the opener's; the page opens on the exchange around it.
static void wake_across(const Check &c, page::Section &run) {
  for (const char *fact : {"waker", "sleeper", "wake_at", "woke_at", "offset"})
    if (!c.facts.count(fact))
      return;
  Vars vars = c.facts;
  vars["object"] = object;
  double wake = time_of(c.facts, "wake_at"), woke = time_of(c.facts, "woke_at");
  run.links.push_back({page::Link::wake, atoi(vars["waker"].c_str()), atoi(vars["sleeper"].c_str()),
                       wake, woke, words::line("page.link.wake.across", vars)});
  // Some tens of milliseconds on either side: the replier's update line, its post, the
  // opener's return and its answer.
  run.focus_from = std::max(0.0, std::min(wake, woke) - 0.04);
  run.focus_to = std::min(run.end, std::max(wake, woke) + 0.04);
  run.notes.push_back(words::line("page.focus", {{"from", fixed(run.focus_from * 1000, 1)},
                                                 {"to", fixed(run.focus_to * 1000, 1)}}));
}

// The stock's bound, on the lane its lines drew.
static void stock_bound(page::Section &run) {
  for (page::Lane &lane : run.lanes)
    if (lane.kind == page::Lane::stock)
      lane.bound = bound;
}

void draw_checks(const Lab &lab, const std::vector<Scored> &checks) {
  page::Part &part = album::kept().parts.back();
  draw_together(lab, part);
  if (lab.name == "sleeping_producer")
    for (page::Section &run : part.sections)
      stock_bound(run);
  for (const Scored &s : checks) {
    const Check &c = s.check;
    std::string text;
    for (const std::string &line : check_words(c))
      text += (text.empty() ? "" : " ") + line;
    page::Verdict v{.name = c.name,
                    .word = verdict_word(c.verdict),
                    .label = words::line("lab." + verdict_word(c.verdict)),
                    .text = text};
    auto by = decided_by.find(c.name);
    page::Section *run = nullptr;
    if (by != decided_by.end())
      for (page::Section &section : part.sections)
        if (section.program == std::filesystem::path(lab.starts[by->second]).stem().string())
          run = &section;  // the last traced run of that program
    if (!run) {
      part.verdicts.push_back(v);
      continue;
    }
    for (const char *fact : row_facts)
      if (auto found = c.facts.find(fact); found != c.facts.end() && !v.row)
        for (const page::Row &row : run->rows)
          if (std::to_string(row.tid) == found->second)
            v.row = row.tid;
    if (!v.row && !run->rows.empty() && c.name != "sleeping_producer.cpu" &&
        c.name != "join_the_workers.one_worker_time")
      v.row = run->rows[0].tid;  // the program's main thread
    v.from = time_of(c.facts, c.facts.count("from") ? "from" : "join_at");
    v.to = time_of(c.facts, "to");
    if (v.from < 0 && c.facts.count("at"))
      v.from = v.to = time_of(c.facts, "at");
    if (c.name == "wake_the_opener.soon")
      wake_across(c, *run);
    run->verdicts.push_back(v);
  }
}

}  // namespace lab
