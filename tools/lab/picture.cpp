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
#include "timeline.hpp"

namespace lab {

// The facts that name a row, in the order they are looked for.
static const char *row_facts[] = {"producer", "child", "joined", "tid"};

double time_of(const Vars &facts, const char *name) {
  auto found = facts.find(name);
  return found == facts.end() ? -1 : atof(found->second.c_str());
}

page::Section *last_run(page::Part &part, const std::string &start) {
  std::string program = std::filesystem::path(start).stem().string();
  for (auto s = part.sections.rbegin(); s != part.sections.rend(); ++s)
    if (s->program == program)
      return &*s;
  return nullptr;
}

// A lab of two programs runs them at once, each traced apart: their last traced runs are
// drawn as one, on the first program's clock, so that what one did stands above what the
// other did at the same moment (the replier's post, the opener's wake).
static void draw_together(const Lab &lab, page::Part &part) {
  if (lab.starts.size() != 2)
    return;
  page::Section *first = last_run(part, lab.starts[0]), *second = last_run(part, lab.starts[1]);
  if (!first || !second)
    return;
  for (page::Section *run : {first, second})  // "main 3186" is "memo_opener: main 3186"
    for (page::Row &row : run->rows)
      row.label = run->program + ": " + row.label;
  if (!page::together(*first, *second))
    return;
  first->title = words::line("page.runs_together",
                             {{"first", first->program}, {"second", second->program}});
  part.sections.erase(part.sections.begin() + (second - part.sections.data()));
}

void draw_checks(const Lab &lab, const std::vector<Scored> &checks) {
  page::Part &part = album::kept().parts.back();
  draw_together(lab, part);
  if (lab.draw) {
    std::vector<Check> all;
    for (const Scored &s : checks)
      all.push_back(s.check);
    lab.draw(part, all);
  }
  auto named = [&](const std::vector<std::string> &list, const std::string &check) {
    return std::find(list.begin(), list.end(), check.substr(lab.name.size() + 1)) != list.end();
  };
  for (const Scored &s : checks) {
    const Check &c = s.check;
    std::string text;
    for (const std::string &line : check_words(c))
      text += (text.empty() ? "" : " ") + line;
    page::Verdict v{.name = c.name,
                    .word = verdict_word(c.verdict),
                    .label = words::line("lab." + verdict_word(c.verdict)),
                    .text = text};
    page::Section *run = c.name.starts_with(lab.name + ".") && named(lab.drawn, c.name)
                             ? last_run(part, lab.starts[0])
                             : nullptr;
    if (!run) {
      part.verdicts.push_back(v);
      continue;
    }
    for (const char *fact : row_facts)
      if (auto found = c.facts.find(fact); found != c.facts.end() && !v.row)
        for (const page::Row &row : run->rows)
          if (std::to_string(row.tid) == found->second)
            v.row = row.tid;
    if (!v.row && !run->rows.empty() && !named(lab.whole, c.name))
      v.row = run->rows[0].tid;  // the program's main thread
    v.from = time_of(c.facts, c.facts.count("from") ? "from" : "join_at");
    v.to = time_of(c.facts, "to");
    if (v.from < 0 && c.facts.count("at"))
      v.from = v.to = time_of(c.facts, "at");
    run->verdicts.push_back(v);
  }
}

}  // namespace lab
