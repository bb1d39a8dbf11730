// A closer look at a run (see draw_parts.hpp): the drawing clamps every moment to its
// axis, so what lies wholly outside the moments shown would stand as a sliver at an edge.
// It is left out here: the sleeps, holds, marks, calls and links, and the CPU readings but
// for the last before and the first after, which give the share of the edges' intervals.
#include <algorithm>

#include "draw_parts.hpp"

namespace page::drawing {

Section windowed(const Section &run, double from, double to) {
  Section s = run;
  auto outside = [&](double a, double b) { return b < from || a > to; };
  for (Row &row : s.rows) {
    std::erase_if(row.spans, [&](const Span &sp) { return outside(sp.from, sp.to); });
    std::erase_if(row.held, [&](const Held &h) { return outside(h.from, h.to); });
    std::erase_if(row.marks, [&](const Mark &m) { return outside(m.at, m.at); });
    std::erase_if(row.noted, [&](const Noted &c) { return outside(c.at, c.at); });
    auto &r = row.readings;
    auto first = std::lower_bound(r.begin(), r.end(), from,
                                  [](const auto &reading, double t) { return reading.first < t; });
    auto last = std::upper_bound(r.begin(), r.end(), to,
                                 [](double t, const auto &reading) { return t < reading.first; });
    r = {first == r.begin() ? first : first - 1, last == r.end() ? last : last + 1};
  }
  std::erase_if(s.links, [&](const Link &l) { return outside(l.to_at, l.to_at); });
  std::erase_if(s.verdicts, [&](const Verdict &v) { return v.from >= 0 && outside(v.from, v.to); });
  for (Lane &lane : s.lanes) {
    // The level it stood at as the window begins, then the lines inside it.
    std::vector<Level> kept;
    for (const Level &l : lane.levels)
      if (l.at < from)
        kept = {{.at = from, .low = l.last, .high = l.last, .last = l.last}};
      else if (l.at <= to)
        kept.push_back(l);
    lane.levels = kept;
  }
  return s;
}

}  // namespace page::drawing
