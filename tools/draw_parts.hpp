// What the parts of a run's drawing share (draw.cpp, draw_library.cpp): the frame's sizes,
// the time scale, and the shapes' text.
#pragma once

#include <algorithm>
#include <cstdio>
#include <string>

#include "draw.hpp"
#include "words.hpp"

namespace page::drawing {

constexpr int label = 200, axis = 1000, cpu_room = 170, row_h = 22, gap = 18, top = 36;
constexpr int levels = 8;  // heights a column's share asleep is drawn at

struct Scale {
  double end;
  double x(double t) const {
    return label + std::clamp(t / end, 0.0, 1.0) * axis;
  }
  int column(double t) const {
    return std::clamp(static_cast<int>(t / end * axis), 0, axis - 1);
  }
  double from(int column) const {
    return column * end / axis;
  }
};

inline std::string n(double v) {
  char b[32];
  snprintf(b, sizeof b, "%.1f", v);
  return b;
}

inline std::string when(double seconds) {
  char b[32];
  if (seconds < 1)
    snprintf(b, sizeof b, "%.2f ms", seconds * 1000);
  else
    snprintf(b, sizeof b, "%.3f s", seconds);
  return b;
}

inline std::string span_words(double from, double to) {
  return words::line("page.from_to", {{"from", when(from)}, {"to", when(to)}});
}

inline std::string rect(double x, double y, double w, double h, const std::string &cls,
                 const std::string &title) {
  return "<rect class=\"" + cls + "\" x=\"" + n(x) + "\" y=\"" + n(y) + "\" width=\"" +
         n(std::max(w, 0.6)) + "\" height=\"" + n(h) + "\"><title>" + escaped(title) +
         "</title></rect>";
}

inline double overlap(double a, double b, double c, double d) {
  return std::max(0.0, std::min(b, d) - std::max(a, c));
}

// The row's marks from the library's record: under it, the locks it held; on its lower
// half, the joins of threads that had already ended and the detaches.
void held(std::string &s, const Row &row, double y, const Scale &g);
void noted(std::string &s, const Row &row, double y, const Scale &g);

}  // namespace page::drawing
