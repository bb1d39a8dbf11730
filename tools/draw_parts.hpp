// What the parts of a run's drawing share (draw.cpp, draw_library.cpp): the frame's sizes,
// the time scale, and the shapes' text.
#pragma once

#include <algorithm>
#include <cstdio>
#include <string>
#include <vector>

#include "draw.hpp"
#include "words.hpp"

namespace page::drawing {

constexpr int label = 200, axis = 1000, cpu_room = 170, row_h = 34, gap = 20, top = 36;
constexpr int lane_h = 64;  // a lane's height, its bound and its level included
constexpr int levels = 8;  // heights a column's share asleep is drawn at

// The moments from `begin` to `end` over the axis: the whole run, or a closer look at a
// part of it (a run's focus), which leaves out what lies outside (windowed()).
struct Scale {
  double begin, end;
  double width() const {  // a pixel column's seconds
    return (end - begin) / axis;
  }
  double x(double t) const {
    return label + std::clamp((t - begin) / (end - begin), 0.0, 1.0) * axis;
  }
  int column(double t) const {
    return std::clamp(static_cast<int>((t - begin) / (end - begin) * axis), 0, axis - 1);
  }
  double from(int column) const {
    return begin + column * width();
  }
  bool shows(double t) const {
    return t >= begin && t <= end;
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

// The run as a closer look shows it: what lies wholly outside `from` to `to` left out,
// the lanes' levels starting from where they stood at `from`.
Section windowed(const Section &run, double from, double to);

// The run's quantities, each a lane `lane_h` high from `y` down, one after the other
// with a gap; returns the height they took.
double lanes(std::string &s, const std::vector<Lane> &all, double y, const Scale &g);

}  // namespace page::drawing
