// The library's record on a row's drawing (see draw_parts.hpp): calls that the kernel
// sees only when they wait, or never.
#include <cmath>
#include <map>
#include <vector>

#include "draw_parts.hpp"

namespace page::drawing {

// Under the row, from the library's record, the share of each column that the thread held
// a lock, as high as that share (a thread may hold two locks at once: it counts once);
// columns of the same height and the same lock drawn as one band, which counts the holds
// that began in it. A tally's hundred thousand holds are so at most a thousand bands.
void held(std::string &s, const Row &row, double y, const Scale &g) {
  if (row.held.empty())
    return;
  std::vector<double> share(axis), most(axis);
  std::vector<int> top_hold(axis, -1), starts(axis);
  double width = g.width();
  for (size_t i = 0; i < row.held.size(); ++i) {
    const Held &h = row.held[i];
    starts[g.column(h.from)]++;
    for (int c = g.column(h.from); c <= g.column(h.to); ++c) {
      double o = overlap(g.from(c), g.from(c) + width, h.from, h.to);
      share[c] += o;
      if (o > most[c] || top_hold[c] < 0)
        most[c] = o, top_hold[c] = static_cast<int>(i);
    }
  }
  constexpr int band_levels = 4;
  constexpr double band = 6;  // pixels under the row at most
  auto level = [&](int c) {
    if (top_hold[c] < 0)
      return 0;
    int l = static_cast<int>(std::lround(std::min(1.0, share[c] / width) * band_levels));
    return std::max(1, l);  // a hold however short stays visible
  };
  for (int c = 0; c < axis;) {
    int l = level(c);
    if (l == 0) {
      ++c;
      continue;
    }
    const Held &first = row.held[top_hold[c]];
    int end = c, holds = 0;
    double for_how_long = 0;
    while (end < axis && level(end) == l && row.held[top_hold[end]].what == first.what)
      holds += starts[end], for_how_long += std::min(share[end], width), ++end;
    // One hold, or a part of one: its own times; more: how many began, for how long held.
    std::string title = first.what + '\n';
    if (holds > 1)
      title += words::line("page.held.aggregated",
                           {{"holds", std::to_string(holds)}, {"held", when(for_how_long)}}) +
               '\n' + span_words(g.from(c), g.from(end));
    else
      title += span_words(first.from, first.to);
    s += "<rect class=\"held\" data-holds=\"" + std::to_string(holds) + "\" x=\"" + n(label + c) +
         "\" y=\"" + n(y + row_h + 1) + "\" width=\"" + n(end - c) + "\" height=\"" +
         n(band * l / band_levels) + "\"><title>" + escaped(title) + "</title></rect>";
    c = end;
  }
}

// The library's calls that strace cannot show, on the lower half of the row: a diamond for
// a join of a thread that had already ended, a triangle for a detach; one of each kind per
// column, counting the calls it stands for.
void noted(std::string &s, const Row &row, double y, const Scale &g) {
  static const char *kinds[] = {"ended_join", "detach"};
  std::map<std::pair<int, int>, std::pair<const Noted *, int>> shown;  // (kind, column)
  for (const Noted &c : row.noted) {
    auto &one = shown[{c.kind, g.column(c.at)}];
    one = {one.first ? one.first : &c, one.second + 1};
  }
  for (const auto &[key, one] : shown) {
    const Noted &c = *one.first;
    double x = g.x(c.at), mid = y + row_h - 7;
    // Built by appending: g++ 12 at -O3 misreads "M" + a temporary as an overlapping copy.
    std::string shape = "M";
    if (c.kind == Noted::ended_join)
      shape.append(n(x)).append(" ").append(n(mid - 5)).append("l5 5l-5 5l-5 -5z");
    else
      shape.append(n(x - 5)).append(" ").append(n(mid - 4)).append("h10l-5 9z");
    std::string title = c.what + "\n" + words::line("page.noted.at", {{"at", when(c.at)}});
    if (one.second > 1)
      title += '\n' + words::line("page.link.times", {{"times", std::to_string(one.second)}});
    s += "<path class=\"noted " + std::string(kinds[c.kind]) + "\" data-tid=\"" +
         std::to_string(row.tid) + "\" data-calls=\"" + std::to_string(one.second) + "\" d=\"" +
         shape + "\"><title>" + escaped(title) + "</title></path>";
  }
}

}  // namespace page::drawing
