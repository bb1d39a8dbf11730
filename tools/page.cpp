// A page of runs as one HTML file (see page.hpp): the page's frame, its legend and its
// verdicts here; each run's SVG in draw.cpp.
#include "page.hpp"

#include <fstream>
#include <map>

#include "draw.hpp"
#include "words.hpp"

namespace page {

std::string state_name(State s) {
  static const char *names[] = {"futex", "wait", "sleep", "call", "zombie"};
  return std::string("page.state.") + names[static_cast<int>(s)];
}

const char *link_name(Link::Kind k) {
  static const char *names[] = {"wake", "join", "reap", "post"};
  return names[k];
}

// How many bytes of well-formed UTF-8 start at text[i]: 0 where the byte starts no
// character, as where stdio's buffer ended in the middle of one and the next write begins
// with the rest of it.
static size_t utf8_length(const std::string &text, size_t i) {
  auto byte = [&](size_t k) { return static_cast<unsigned char>(text[k]); };
  unsigned char c = byte(i);
  size_t n = c >= 0xC2 && c <= 0xDF ? 2 : c >= 0xE0 && c <= 0xEF ? 3 : c >= 0xF0 && c <= 0xF4 ? 4 : 0;
  if (n == 0 || i + n > text.size())
    return 0;
  // The second byte's range rules out overlong forms, surrogates and code points past U+10FFFF.
  unsigned char low = c == 0xE0 ? 0xA0 : c == 0xF0 ? 0x90 : 0x80;
  unsigned char high = c == 0xED ? 0x9F : c == 0xF4 ? 0x8F : 0xBF;
  if (byte(i + 1) < low || byte(i + 1) > high)
    return 0;
  for (size_t k = i + 2; k < i + n; ++k)
    if (byte(k) < 0x80 || byte(k) > 0xBF)
      return 0;
  return n;
}

std::string escaped(const std::string &text) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    unsigned char c = text[i];
    if (c >= 0x80) {
      // The page is UTF-8: a byte that starts no character is shown as U+FFFD.
      size_t n = utf8_length(text, i);
      out += n ? text.substr(i, n) : "\xEF\xBF\xBD";
      i += n ? n - 1 : 0;
    } else if (c == '&')
      out += "&amp;";
    else if (c == '<')
      out += "&lt;";
    else if (c == '>')
      out += "&gt;";
    else if (c == '"')
      out += "&quot;";
    else if (c == '\n')
      out += "&#10;";
    else if (c < 0x20 && c != '\t')
      out += ' ';  // a control character a learner's program printed has no place in XML
    else
      out += static_cast<char>(c);
  }
  return out;
}

const char *colour(const std::string &cls) {
  // Okabe and Ito's eight colours, which readers with each common colour blindness still
  // tell apart, for what must be told apart: one green (on a CPU), the sleeps in blues,
  // purple and yellow, and the links each in a hue of its own (a wake vermilion, a reap
  // purple like the wait it ends, a join blue like the futex sleep it ends). Awake time
  // off a CPU is grey, not a second green.
  static const std::map<std::string, const char *> colours = {
      {"ran", "#009E73"},   {"offcpu", "#F2F2F2"}, {"awake", "#CFCFCF"},
      {"futex", "#0072B2"}, {"wait", "#CC79A7"},   {"sleep", "#56B4E9"},
      {"call", "#F0E442"},  {"wake", "#D55E00"},   {"join", "#0072B2"},
      {"reap", "#CC79A7"},  {"post", "#E69F00"},   {"killed", "#000000"}};
  auto c = colours.find(cls);
  return c == colours.end() ? "#000000" : c->second;
}

// The colours of the states, the marks and the links, named once (colour()) for the SVG
// and the legend; the zombie's hatching shows on grey. What the library's record adds
// stays apart from them without its hue: a dark slate band under the row, an orange link
// dashed, white shapes outlined in black.
static std::string style() {
  std::string s;
  for (const char *fill : {"ran", "offcpu", "awake", "futex", "wait", "sleep", "call"})
    s += std::string(".") + fill + "{fill:" + colour(fill) + "}";
  for (const char *link : {"wake", "join", "reap", "post"})
    s += std::string(".link.") + link + "{stroke:" + colour(link) + "}";
  return s + R"(
body{font:15px/1.4 sans-serif;margin:1.5em;color:#222;max-width:1400px}
h1{font-size:1.5em}h2{font-size:1.25em;border-top:2px solid #ccc;padding-top:.6em}
h3{font-size:1.05em}.note{margin:.2em 0 .2em 1em;white-space:pre-wrap}
.run{overflow-x:auto;border:1px solid #ddd;padding:.4em}
svg.timeline{width:100%;min-width:900px;height:auto;font:12px sans-serif}
.offcpu{stroke:#bdbdbd;stroke-width:.5}.zombie{fill:url(#hatch);stroke:#616161}.life{stroke:#9e9e9e}
.mark{fill:#111}.made,.ended{stroke:#111;stroke-width:2}.cpu{fill:#6d4c41}
.link{fill:none;stroke-width:1.4;stroke-opacity:.85}.link.post{stroke-dasharray:5 2}
.killed{stroke:#000;stroke-width:2.2;fill:none}
.held{fill:#455a64}.noted{fill:#fff;stroke:#111;stroke-width:1.5}.link.many{stroke-width:1;stroke-opacity:.6}.anchor{fill:none;stroke-width:2.5;stroke-dasharray:5 3}
.anchor.passed{stroke:#2e7d32}.anchor.failed{stroke:#c62828}.anchor.not_judged{stroke:#757575}
.verdict{margin:.3em 0;padding:.3em .6em;border-left:6px solid #757575;background:#f5f5f5}
.verdict.passed{border-color:#2e7d32}.verdict.failed{border-color:#c62828}
.verdict b{margin-right:.5em}.legend span{display:inline-block;margin:0 1.2em .3em 0}
.legend svg{vertical-align:middle;margin-right:.3em}.zoom{margin:.2em .3em .2em 0}
.level{fill:#333}.level_area{fill:#E69F00;fill-opacity:.35}.bound{stroke:#000;stroke-width:1.5;stroke-dasharray:6 3;fill:none}.scale{font-size:10px}
)";
}

static std::string swatch(const std::string &cls, const std::string &shape = "rect") {
  std::string s = "<svg width=\"28\" height=\"14\" aria-hidden=\"true\">";
  if (shape == "rect")
    s += "<rect class=\"" + cls + "\" width=\"28\" height=\"14\"/>";
  else if (shape == "dot")
    s += "<circle class=\"" + cls + "\" cx=\"14\" cy=\"7\" r=\"4\"/>";
  else if (shape == "band")
    s += "<rect class=\"" + cls + "\" y=\"4\" width=\"28\" height=\"6\"/>";
  else if (shape == "ended_join")
    s += "<path class=\"noted\" d=\"M14 2l5 5l-5 5l-5 -5z\"/>";
  else if (shape == "detach")
    s += "<path class=\"noted\" d=\"M9 3h10l-5 9z\"/>";
  else if (shape == "lane")
    s += "<rect class=\"level_area\" y=\"4\" width=\"28\" height=\"10\"/><rect class=\"level\" y=\"3\" "
         "width=\"28\" height=\"2\"/>";
  else if (shape == "bound")
    s += "<path class=\"bound\" d=\"M0 7H28\"/>";
  else if (shape == "killed")
    s += "<path class=\"killed\" d=\"M9 2l10 10M19 2l-10 10\"/>";
  else
    s += "<path class=\"link " + cls + "\" d=\"M2 7H20\"/><path d=\"M18 3L26 7L18 11z\" fill=\"" +
         colour(cls) + "\"/>";
  return s + "</svg>";
}

static std::string legend() {
  std::string s = "<div class=\"legend\">";
  auto item = [&](const std::string &sw, const std::string &name) {
    s += "<span>" + sw + escaped(words::line(name)) + "</span>";
  };
  item(swatch("ran"), "page.legend.ran");
  item(swatch("offcpu"), "page.offcpu");
  item(swatch("awake"), "page.awake");
  for (State st : {State::futex, State::wait, State::sleep, State::call, State::zombie})
    item(swatch(state_name(st).substr(11)), state_name(st));
  item(swatch("mark", "dot"), "page.legend.mark");
  item(swatch("", "killed"), "page.legend.killed");
  for (const char *kind : {"wake", "join", "reap"})
    item(swatch(kind, "link"), std::string("page.link.") + kind);
  item(swatch("cpu"), "page.legend.cpu");
  // Under the rows, where the run's lines show a quantity of its own.
  item(swatch("", "lane"), "page.legend.level");
  item(swatch("", "bound"), "page.legend.bound");
  // From the library's record, which only the lab's runs have.
  item(swatch("held", "band"), "page.legend.held");
  item(swatch("post", "link"), "page.link.post");
  item(swatch("", "ended_join"), "page.legend.ended_join");
  item(swatch("", "detach"), "page.legend.detach");
  s += "</div>\n<p class=\"note\">";
  for (const std::string &line : words::text("page.legend.how"))  // a line each
    s += escaped(line) + "\n";
  s += "</p>\n";
  return s;
}

static std::string verdicts(const std::vector<Verdict> &list) {
  std::string s;
  for (const Verdict &v : list)
    s += "<div class=\"verdict " + escaped(v.word) + "\" data-check=\"" + escaped(v.name) +
         "\"><b>" + escaped(v.label) + "</b>" + escaped(v.name) + "<div class=\"note\">" +
         escaped(v.text) + "</div></div>\n";
  return s;
}

static std::string notes(const std::vector<std::string> &lines) {
  std::string s;
  for (const std::string &line : lines)
    s += "<p class=\"note\">" + escaped(line) + "</p>\n";
  return s;
}

// Zoom: buttons that the script adds (without scripting there is nothing to press), which
// widen the drawing inside its scrolling frame. Hover needs no script: each shape's
// <title> is its tooltip.
static const char *script = R"(
document.querySelectorAll('.run').forEach(function (run) {
  var svg = run.querySelector('svg'), zoom = 1;
  [['+', 2], ['-', 0.5], ['1:1', 0]].forEach(function (b) {
    var button = document.createElement('button');
    button.className = 'zoom';
    button.textContent = b[0];
    button.onclick = function () {
      zoom = b[1] ? Math.min(64, Math.max(1, zoom * b[1])) : 1;
      svg.style.width = (100 * zoom) + '%';
    };
    run.parentNode.insertBefore(button, run);
  });
});
)";

std::string html(const Page &p) {
  std::string s = "<!DOCTYPE html>\n<html lang=\"en\"><head><meta charset=\"utf-8\">\n<title>" +
                  escaped(p.title) + "</title>\n<link rel=\"icon\" href=\"data:,\">\n<style>" +
                  style() + "</style></head>\n<body>\n<h1>" + escaped(p.title) + "</h1>\n" +
                  notes(p.intro) + legend();
  for (const Part &part : p.parts) {
    s += "<section class=\"part\"><h2>" + escaped(part.title) + "</h2>\n" + notes(part.notes) +
         verdicts(part.verdicts);
    for (const Section &run : part.sections) {
      s += "<div class=\"section\" data-clones=\"" + std::to_string(run.clones) + "\"><h3>" +
           escaped(run.title) + "</h3>\n" + notes(run.notes);
      // A run whose lesson is a few moments of it opens on a closer look at them.
      if (std::string near = closer(run); !near.empty())
        s += "<div class=\"run closer\">" + near + "</div>\n" +
             notes({words::line("page.whole_run")});
      s += "<div class=\"run\">" + svg(run) + "</div>\n" + verdicts(run.verdicts) + "</div>\n";
    }
    s += "</section>\n";
  }
  return s + "<script>" + script + "</script>\n</body></html>\n";
}

bool write_file(const std::string &path, const std::string &content) {
  std::ofstream file(path, std::ios::binary | std::ios::trunc);
  file << content;
  file.close();
  return !file.fail();
}

}  // namespace page
