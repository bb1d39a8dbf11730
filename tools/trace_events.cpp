// The runs of a page as Trace Event Format JSON (see page.hpp), the format that Perfetto
// and chrome://tracing open: each run a process of its own, each row a thread in it named
// by its label, its life, its sleeps and the locks it held as nested complete events
// ("X"), its writes and the library's calls that strace cannot show (a join of an ended
// thread, a detach) as instant events ("i"), each link a flow from one row's call to the
// other row's return: a post's from the post to the wait that returned next; each
// quantity the lines show a counter.
// Times are in microseconds by the trace's clock. Written with the JSON library of the
// lab's results file, which replaces bytes that are not UTF-8.
#include <algorithm>
#include <nlohmann/json.hpp>

#include "page.hpp"
#include "words.hpp"

namespace page {

using nlohmann::json;

static double us(double seconds) {
  return seconds * 1e6;
}

// The library's record holds many calls that never enter the kernel (a tally's uncontended
// locks, a producer's posts while its stock has room): past `budget` of them in a row or a
// run, each event written stands for the next `every` together, so that the file stays a
// few megabytes.
constexpr size_t budget = 5000;

static size_t every(size_t many) {
  return (many + budget - 1) / budget;
}

std::string trace_events(const Page &p) {
  json events = json::array();
  int run = 0, flow = 0;
  for (const Part &part : p.parts)
    for (const Section &s : part.sections) {
      ++run;
      events.push_back({{"ph", "M"},
                        {"name", "process_name"},
                        {"pid", run},
                        {"args", {{"name", part.title + ": " + s.title}}}});
      for (const Row &row : s.rows) {
        auto at = [&](json e) {
          e["pid"] = run;
          e["tid"] = row.tid;
          events.push_back(e);
        };
        at({{"ph", "M"}, {"name", "thread_name"}, {"args", {{"name", row.label}}}});
        double to = row.ended < 0 ? s.end : row.ended;
        json life = {
            {"ph", "X"},          {"name", row.label},        {"cat", "life"},
            {"ts", us(row.made)}, {"dur", us(to - row.made)}, {"args", {{"end", row.end}}}};
        if (row.cpu >= 0)
          life["args"]["cpu_seconds"] = row.cpu;
        at(life);
        for (const Span &sp : row.spans)
          at({{"ph", "X"},
              {"name", sp.what},
              {"cat", words::line(state_name(sp.state))},
              {"ts", us(sp.from)},
              {"dur", us(sp.to - sp.from)}});
        for (size_t i = 0, k = every(row.held.size()); i < row.held.size(); i += k) {
          size_t j = std::min(row.held.size(), i + k);
          double held = 0;
          for (size_t h = i; h < j; ++h)
            held += row.held[h].to - row.held[h].from;
          json e = {{"ph", "X"},
                    {"name", row.held[i].what},
                    {"cat", "lock"},
                    {"ts", us(row.held[i].from)},
                    {"dur", us(row.held[j - 1].to - row.held[i].from)}};
          if (k > 1)
            e["args"] = {{"holds", j - i}, {"held_ms", held * 1e3}};
          at(e);
        }
        for (const Noted &c : row.noted)
          at({{"ph", "i"}, {"s", "t"}, {"name", c.what}, {"cat", "library"}, {"ts", us(c.at)}});
        for (const Mark &m : row.marks)
          at({{"ph", "i"},
              {"s", "t"},
              {"name", "write"},
              {"cat", "output"},
              {"ts", us(m.at)},
              {"args", {{"text", m.text}, {"lines", m.lines}}}});
      }
      // Each quantity a counter, its level after each write (every k-th past the budget).
      for (const Lane &lane : s.lanes)
        for (size_t i = 0, k = every(lane.levels.size()); i < lane.levels.size(); i += k)
          events.push_back({{"ph", "C"},
                            {"name", words::line(lane.kind == Lane::stock ? "page.lane.stock"
                                                                          : "page.lane.count")},
                            {"pid", run},
                            {"ts", us(lane.levels[i].at)},
                            {"args", {{"level", lane.levels[i].last}}}});
      size_t quiet =
          std::count_if(s.links.begin(), s.links.end(), [](const Link &l) { return !l.kernel; });
      size_t k = every(quiet), passed = 0;
      for (const Link &l : s.links) {
        if (!l.kernel && passed++ % k != 0)
          continue;
        json what = {{"what", l.what}};
        if (!l.kernel && k > 1)
          what["stands_for"] = k;
        ++flow;
        events.push_back({{"ph", "s"},
                          {"id", flow},
                          {"name", link_name(l.kind)},
                          {"cat", "link"},
                          {"pid", run},
                          {"tid", l.from},
                          {"ts", us(l.from_at)},
                          {"args", what}});
        events.push_back({{"ph", "f"},
                          {"bp", "e"},
                          {"id", flow},
                          {"name", link_name(l.kind)},
                          {"cat", "link"},
                          {"pid", run},
                          {"tid", l.to},
                          {"ts", us(l.to_at)}});
      }
      for (const Verdict &v : s.verdicts)
        events.push_back({{"ph", "i"},
                          {"s", "p"},
                          {"name", v.label + ": " + v.name},
                          {"cat", "verdict"},
                          {"pid", run},
                          {"tid", v.row},
                          {"ts", us(std::max(0.0, v.from))},
                          {"args", {{"text", v.text}}}});
    }
  json all = {{"traceEvents", events}, {"displayTimeUnit", "ms"}};
  return all.dump(-1, ' ', false, json::error_handler_t::replace) + "\n";
}

}  // namespace page
