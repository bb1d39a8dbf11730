// A run's quantities on its drawing (see draw_parts.hpp): under the rows, on their time
// axis, each pixel column of a lane spans from the least to the most its lines showed
// there, the level it stood at when the column began included, filled pale down to 0, so
// that a stock that climbs, stands full and falls reads as one shape. Columns with no line keep the level
// the last line left; before the first line and after the last the lane says nothing.
#include <algorithm>
#include <cmath>

#include "draw_parts.hpp"

namespace page::drawing {

namespace {

struct Column {
  long low = 0, high = 0;
  int lines = 0;
};

std::string number(long v) {
  return std::to_string(v);
}

}  // namespace

double lanes(std::string &s, const std::vector<Lane> &all, double y0, const Scale &g) {
  double y = y0;
  for (const Lane &lane : all) {
    if (lane.levels.empty())
      continue;
    long top = lane.bound, bottom = 0;
    for (const Level &l : lane.levels)
      top = std::max(top, l.high), bottom = std::min(bottom, l.low);
    top = std::max(top, bottom + 1);
    auto at = [&](double v) { return y + lane_h - (v - bottom) / double(top - bottom) * lane_h; };
    std::string kind = lane.kind == Lane::stock ? "stock" : "count";
    std::string name = words::line("page.lane." + kind);
    s += "<g class=\"lane\" data-kind=\"" + kind + "\" data-top=\"" + number(top) + "\">";
    s += "<text x=\"6\" y=\"" + n(y + 14) + "\">" + escaped(name) + "</text>";
    for (long v : {top, bottom})
      s += "<text class=\"scale\" x=\"" + n(label - 6) + "\" y=\"" + n(at(v) + 4) +
           "\" text-anchor=\"end\">" + number(v) + "</text>";
    s += "<path class=\"life\" d=\"M" + n(label) + " " + n(y + lane_h) + "H" + n(label + axis) +
         "\"/>";
    // Each column's least and most, the level before its first line included.
    int first = g.column(lane.levels.front().at), last = g.column(lane.levels.back().at);
    std::vector<Column> columns(axis);
    long level = lane.levels.front().low;
    size_t i = 0;
    for (int c = first; c <= last; ++c) {
      Column &col = columns[c];
      col.low = col.high = level;
      for (; i < lane.levels.size() && g.column(lane.levels[i].at) == c; ++i) {
        const Level &l = lane.levels[i];
        col.low = std::min(col.low, l.low), col.high = std::max(col.high, l.high);
        col.lines += l.lines;
        level = l.last;
      }
    }
    // Columns drawn the same merged into one shape, their lines counted together.
    for (int c = first; c <= last;) {
      int end = c, lines = 0;
      long low = columns[c].low, high = columns[c].high;
      auto same = [&](int k) {
        return std::lround(at(columns[k].low)) == std::lround(at(low)) &&
               std::lround(at(columns[k].high)) == std::lround(at(high));
      };
      while (end <= last && same(end))
        lines += columns[end++].lines;
      words::Vars vars = {{"name", name},
                          {"low", number(low)},
                          {"high", number(high)},
                          {"lines", std::to_string(lines)},
                          {"span", span_words(g.from(c), g.from(end))}};
      std::string title = words::line(low == high ? "page.lane.stood" : "page.lane.ranged", vars);
      // The level itself, filled down (or up) to 0, so that a full stock reads as a block.
      long near = low > 0 ? low : high < 0 ? high : 0;
      if (near != 0)
        s += rect(label + c, std::min(at(near), at(0)), end - c, std::abs(at(near) - at(0)),
                  "level_area", title);
      s += rect(label + c, at(high) - 1, end - c, at(low) - at(high) + 2, "level", title);
      c = end;
    }
    if (lane.bound >= 0) {
      std::string said = words::line("page.lane.bound", {{"bound", number(lane.bound)}});
      s += "<path class=\"bound\" d=\"M" + n(label) + " " + n(at(lane.bound)) + "H" +
           n(label + axis) + "\"><title>" + escaped(said) + "</title></path><text x=\"" +
           n(label + axis + 12) + "\" y=\"" + n(at(lane.bound) + 4) + "\">" +
           escaped(words::line("page.lane.bound_short", {{"bound", number(lane.bound)}})) +
           "</text>";
    }
    s += "</g>\n";
    y += lane_h + gap;
  }
  return y - y0;
}

}  // namespace page::drawing
