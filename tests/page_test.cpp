// A page of runs, drawn and opened in a real browser: a run whose picture is known
// (known_picture: a waiter asleep on `sem` until a post 0.2 s in, a child left a zombie
// for 0.3 s) checked against its own trace, then pages the tour and a lab wrote, each
// opened by headless chromium: no console errors, a row for each thread the run made, each
// write on the row of the thread that made it, the verdicts there; and a second of a tally,
// aggregated, under 2 MB. Beside strace's record, the library's: runs made up call by call
// (the locks held, each post's wait, the joins of ended threads), a record of a hundred
// thousand holds kept small, and a lab's page of a learner's program that does each.
// The screenshots stay in the build folder (tests/page-*.png).
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <map>
#include <nlohmann/json.hpp>
#include <regex>
#include <set>
#include <sstream>

#include "album.hpp"
#include "browser.hpp"
#include "draw.hpp"
#include "facts.hpp"
#include "harness.hpp"
#include "lab_judged.hpp"
#include "private_shm.hpp"
#include "timeline.hpp"
#include "words.hpp"

using namespace watcher;
namespace fs = std::filesystem;

namespace {

std::string built(const std::string &name) {
  return BUILD_DIR "/tests/" + name;
}

// The rows of a page as the browser holds them: each row's thread and the writers named by
// the marks drawn inside it, section by section.
struct Drawn {
  pid_t tid;
  std::vector<pid_t> marks;
  int writes = 0;
};
std::vector<std::vector<Drawn>> rows_of(const std::string &dom) {
  std::vector<std::vector<Drawn>> sections;
  for (size_t at = 0; (at = dom.find("<svg class=\"timeline\"", at)) != std::string::npos;) {
    size_t end = dom.find("</svg>", at);
    std::string svg = dom.substr(at, end - at);
    sections.push_back({});
    for (size_t r = 0; (r = svg.find("<g class=\"row\"", r)) != std::string::npos;) {
      size_t close = svg.find("</g>", r);
      std::string row = svg.substr(r, close - r);
      Drawn d{static_cast<pid_t>(std::stol(attributes(row, "g", "data-tid")[0]))};
      for (const std::string &tid : attributes(row, "circle", "data-tid", "mark"))
        d.marks.push_back(std::stol(tid));
      for (const std::string &n : attributes(row, "circle", "data-writes", "mark"))
        d.writes += std::stoi(n);
      sections.back().push_back(d);
      r = close;
    }
    at = end;
  }
  return sections;
}

// Opens a page in the browser, which must write nothing to its console and a screenshot;
// where no browser is installed, says why.
Browsed opened(const std::string &page, const std::string &png, int height = 900) {
  Browsed b = browse(page, png, 1300, height);
  if (!b.skipped.empty())
    return b;
  EXPECT_TRUE(b.console.empty()) << "the page wrote to its console: " << b.console[0];
  EXPECT_GT(b.png, 1000) << "no screenshot in " << png;
  return b;
}

// The page's words, loaded once for the whole program: the album loads them as it starts
// keeping runs, and a second load would add every text to itself.
bool page_words() {
  album::keep_runs(SOURCE_DIR "/tools/words");
  return words::has("page.title.tour");
}

bool made(const Event &e) {
  return called(e, clone_calls) && e.ok() && e.value > 0;
}

// known_picture traced with its page kept: the trace, and the section drawn of it.
struct Known {
  Traced t;
  page::Section s;
  pid_t waiter = 0, poster = 0, child = 0;
  const Event *post = nullptr;
};
Known known() {
  album::keep_runs(SOURCE_DIR "/tools/words");
  album::kept() = {.title = "known_picture: a sleep on a semaphore, a zombie reaped"};
  album::part("known_picture");
  Known k;
  k.t = trace({.argv = {built("known_picture")}, .deadline = 10},
              traced(clone_calls) + "," + traced(futex_calls) + ",write");
  k.s = album::kept().parts.back().sections.back();
  for (const Event *e : all(k.t, made))
    (is_thread(*e) ? (k.waiter ? k.poster : k.waiter) : k.child) = e->value;
  // The poster's wake on the word its thread partner slept on.
  k.post = find(k.t, [&](const Event &e) {
    return e.tid == k.poster && is_futex(e) && !is_futex_wait(e) && e.value > 0;
  });
  return k;
}

const page::Row *row(const page::Section &s, pid_t tid) {
  auto r =
      std::find_if(s.rows.begin(), s.rows.end(), [&](const page::Row &r) { return r.tid == tid; });
  return r == s.rows.end() ? nullptr : &*r;
}

}  // namespace

// The rows, the sleep on `sem`, the post that ended it, the zombie and its reaping: each
// where the trace puts it, by the trace's clock.
// A write may begin or end inside a character, where stdio's buffer split "I’m": the page
// stays UTF-8, each byte that starts no character shown as U+FFFD, every whole one kept.
TEST(Page, TextCutInsideACharacterStaysUtf8) {
  const std::string x = "\xEF\xBF\xBD";  // U+FFFD
  const struct {
    std::string text, shown;
  } cases[] = {
      {"I\xE2\x80\x99m fine \xF0\x9F\x98\x80", "I\xE2\x80\x99m fine \xF0\x9F\x98\x80"},
      {"\x80\x99m fine", x + x + "m fine"},
      {"you?\nI\xE2\x80", "you?&#10;I" + x + x},
      {"\xC0\xAF<", x + x + "&lt;"},                  // an overlong "/"
      {"\xED\xA0\x80", x + x + x},                    // a surrogate
      {"\xF4\x90\x80\x80", x + x + x + x},            // past U+10FFFF
      {"\xE0\x9F\xBF \xC3\xA9", x + x + x + " \xC3\xA9"},  // overlong, then "é"
  };
  for (const auto &c : cases)
    EXPECT_EQ(page::escaped(c.text), c.shown) << c.text;
}

TEST(Page, AKnownRunIsDrawnAsItsTraceShows) {
  Known k = known();
  ASSERT_EQ(k.t.out.status, 0) << k.t.out.err;
  ASSERT_EQ(all(k.t, made).size(), 3u);
  ASSERT_NE(k.post, nullptr) << "no post traced";
  EXPECT_EQ(k.s.clones, 3);
  ASSERT_EQ(k.s.rows.size(), 4u);
  std::set<pid_t> tids = {k.t.pid, k.waiter, k.poster, k.child};
  for (const page::Row &r : k.s.rows)
    EXPECT_TRUE(tids.count(r.tid)) << r.label;

  const page::Row *waiter = row(k.s, k.waiter);
  ASSERT_TRUE(waiter);
  // The longest: a wait that strace's attach to a new thread interrupts is made again.
  auto on_sem = waiter->spans.end();
  for (auto span = waiter->spans.begin(); span != waiter->spans.end(); ++span)
    if (span->state == page::State::futex && span->what.find("`sem`") != std::string::npos &&
        (on_sem == waiter->spans.end() || span->to - span->from > on_sem->to - on_sem->from))
      on_sem = span;
  ASSERT_NE(on_sem, waiter->spans.end()) << "the waiter's sleep on sem is not drawn";
  EXPECT_GT(on_sem->to - on_sem->from, 0.15);  // the poster's 0.2 s, less its start
  EXPECT_GE(on_sem->to, k.post->at - 1e-3);  // strace stamps each thread's stops apart
  EXPECT_LT(on_sem->to - k.post->at, 0.05);
  // The CPU readings are on the trace's clock: a dozen fall inside the 0.2 s sleep, and
  // over them the waiter ran almost never.
  std::vector<std::pair<double, double>> inside;
  for (const auto &reading : waiter->readings)
    if (reading.first > on_sem->from && reading.first < on_sem->to)
      inside.push_back(reading);
  ASSERT_GT(inside.size(), 5u);
  EXPECT_LT(inside.back().second - inside.front().second,
            0.1 * (inside.back().first - inside.front().first));
  auto woke = std::find_if(k.s.links.begin(), k.s.links.end(), [&](const page::Link &l) {
    return l.kind == page::Link::wake && l.from == k.poster && l.to == k.waiter;
  });
  ASSERT_NE(woke, k.s.links.end()) << "no wake from the poster to the waiter";
  EXPECT_DOUBLE_EQ(woke->from_at, k.post->at);

  const page::Row *child = row(k.s, k.child);
  ASSERT_TRUE(child);
  std::vector<Reap> reaped = reaps(k.t);
  ASSERT_EQ(reaped.size(), 1u);
  auto zombie = std::find_if(child->spans.begin(), child->spans.end(),
                             [](const page::Span &s) { return s.state == page::State::zombie; });
  ASSERT_NE(zombie, child->spans.end()) << "the zombie is not drawn";
  EXPECT_DOUBLE_EQ(zombie->from, child->ended);
  EXPECT_DOUBLE_EQ(zombie->to, reaped[0].call->done);
  EXPECT_GT(zombie->to - zombie->from, 0.25);  // the joins' 0.2 s and the 0.1 s sleep
  EXPECT_TRUE(std::any_of(k.s.links.begin(), k.s.links.end(), [&](const page::Link &l) {
    return l.kind == page::Link::reap && l.from == k.t.pid && l.to == k.child;
  }));
  EXPECT_TRUE(std::any_of(k.s.links.begin(), k.s.links.end(), [&](const page::Link &l) {
    return l.kind == page::Link::join && l.from == k.waiter && l.to == k.t.pid;
  })) << "main's join of the waiter, asleep until it ended";
}

// Drawn from plain rows: a thread that ran half of every 10 ms of its life is dark green
// half its row's height down from the top, one asleep in futex throughout lies pale, its
// sleep blue from the bottom, and a row whose CPU time was never read is mid green.
TEST(Page, TimeOnACpuFromTheTopSleepsFromTheBottom) {
  page::Row half{.tid = 1, .process = 1, .label = "half", .made = 0, .ended = 1};
  page::Row sleeper{.tid = 2, .process = 1, .label = "sleeper", .made = 0, .ended = 1};
  page::Row unread{.tid = 3, .process = 1, .label = "unread", .made = 0, .ended = 1};
  for (int i = 0; i <= 100; ++i) {
    half.readings.push_back({i / 100.0, i / 200.0});
    sleeper.readings.push_back({i / 100.0, 0.0});
  }
  sleeper.spans.push_back({0.0, 1.0, page::State::futex, "futex wait on `sem`"});
  page::Section run{.end = 1.0, .rows = {half, sleeper, unread}};
  std::string svg = page::svg(run);
  // Each row's shapes by class: their area, and the top and bottom of the first.
  struct Shape {
    double area = 0, top = -1, bottom = -1;
  };
  std::map<int, std::map<std::string, Shape>> rows;
  std::regex row_re("<g class=\"row\" data-tid=\"(\\d+)\""), rect_re(
      "<rect class=\"(\\w+)\" x=\"[-\\d.]+\" y=\"([-\\d.]+)\" width=\"([\\d.]+)\" "
      "height=\"([\\d.]+)\"");
  for (auto r = std::sregex_iterator(svg.begin(), svg.end(), row_re); r != std::sregex_iterator();
       ++r) {
    size_t from = r->position(), to = svg.find("</g>", from);
    std::string inside = svg.substr(from, to - from);
    for (auto m = std::sregex_iterator(inside.begin(), inside.end(), rect_re);
         m != std::sregex_iterator(); ++m) {
      Shape &shape = rows[std::stoi((*r)[1])][(*m)[1]];
      double y = std::stod((*m)[2]), w = std::stod((*m)[3]), h = std::stod((*m)[4]);
      shape.area += w * h;
      if (shape.top < 0)
        shape.top = y, shape.bottom = y + h;
    }
  }
  const double whole = 1000 * 34;  // a row's width and height
  Shape life = rows[1]["offcpu"], ran = rows[1]["ran"];
  EXPECT_NEAR(life.area, whole, 0.02 * whole);
  EXPECT_NEAR(ran.area, whole / 2, 0.05 * whole);
  EXPECT_DOUBLE_EQ(ran.top, life.top);
  EXPECT_NEAR(ran.bottom, life.top + 17, 0.1);
  EXPECT_EQ(rows[1].count("awake"), 0u);

  EXPECT_NEAR(rows[2]["offcpu"].area, whole, 0.02 * whole);
  EXPECT_EQ(rows[2].count("ran"), 0u);
  EXPECT_NEAR(rows[2]["futex"].area, whole, 0.02 * whole);
  EXPECT_DOUBLE_EQ(rows[2]["futex"].bottom, rows[2]["offcpu"].bottom);

  EXPECT_NEAR(rows[3]["awake"].area, whole, 0.02 * whole);
  EXPECT_EQ(rows[3].count("offcpu") + rows[3].count("ran"), 0u);
}

// The same run opened in chromium: its rows, its marks on their writers' rows, its links.
TEST(Page, AKnownRunOpensInABrowserAsDrawn) {
  Known k = known();
  std::string html = built("page-known.html"), failed;
  ASSERT_TRUE(album::write(html, built("page-known.json"), failed)) << failed;
  Browsed b = opened(html, built("page-known.png"), 640);  // the README's docs/page.png
  if (!b.skipped.empty())
    GTEST_SKIP() << b.skipped;
  auto sections = rows_of(b.dom);
  ASSERT_EQ(sections.size(), 1u);
  std::map<pid_t, int> writes;
  for (const Event *e :
       all(k.t, [](const Event &e) { return e.name == "write" && e.arg(0) == "1"; }))
    writes[e->tid]++;
  std::set<pid_t> drawn;
  for (const Drawn &d : sections[0]) {
    drawn.insert(d.tid);
    for (pid_t writer : d.marks)
      EXPECT_EQ(writer, d.tid) << "a write of " << writer << " on the row of " << d.tid;
    EXPECT_EQ(d.writes, writes[d.tid]) << "the writes of " << d.tid;
  }
  EXPECT_EQ(drawn, (std::set<pid_t>{k.t.pid, k.waiter, k.poster, k.child}));
  // Each thread writes one line at a time: "a write at 0.21 s, 1 line:".
  EXPECT_HAS(b.dom, ", 1 line:");
  EXPECT_EQ(b.dom.find(" 1 lines"), std::string::npos);
  EXPECT_HAS(b.dom, "class=\"link wake\" data-from=\"" + std::to_string(k.poster) +
                        "\" data-to=\"" + std::to_string(k.waiter) + "\"");
  EXPECT_HAS(b.dom, "class=\"link reap\" data-from=\"" + std::to_string(k.t.pid) + "\" data-to=\"" +
                        std::to_string(k.child) + "\"");
  auto events = nlohmann::json::parse(contents(built("page-known.json")));
  int threads = 0;
  for (const auto &e : events["traceEvents"])
    threads += e["name"] == "thread_name";
  EXPECT_EQ(threads, 4);
}

// The tour's page of record_pass: each traced run a row for main and one per clone.
TEST(Page, TheToursPageHasARowForEachThreadOfEachRun) {
  std::string html = built("page-tour.html");
  fs::remove(html);
  Outcome o = run({.argv = {BUILD_DIR "/tools/tour", "record_pass", "--html", html}});
  ASSERT_EQ(o.status, 0) << o.err;
  Browsed b = opened(html, built("page-tour.png"));
  if (!b.skipped.empty())
    GTEST_SKIP() << b.skipped;
  auto sections = rows_of(b.dom);
  std::vector<std::string> clones = attributes(b.dom, "div", "data-clones", "section");
  ASSERT_EQ(sections.size(), 2u);  // into a pipe and on a terminal
  ASSERT_EQ(clones.size(), sections.size());
  // A sanitizer's runtime makes processes and writes of its own in the program it runs
  // (LeakSanitizer's tracer at exit): there only the rows of the trace's clones are known.
  bool plain = sanitizer().empty();
  for (size_t i = 0; i < sections.size(); ++i) {
    if (plain) {
      EXPECT_EQ(sections[i].size(), 2u);  // main and its one thread
    }
    EXPECT_EQ(sections[i].size(), 1 + std::stoul(clones[i]));
    int writes = 0;
    for (const Drawn &d : sections[i])
      for (pid_t writer : d.marks) {
        EXPECT_EQ(writer, d.tid);
        writes++;
      }
    if (plain) {
      EXPECT_GT(writes, 0);
    }
  }
  EXPECT_HAS(b.dom, "each thread's life, from its creation to its end");  // the evidence
  // What an evidence line announces with ":" follows it on the page, as on the terminal.
  for (size_t at = 0; (at = b.dom.find("<p class=\"note\">", at)) != std::string::npos; ++at) {
    std::string note = b.dom.substr(at, b.dom.find("</p>", at) - at);
    EXPECT_FALSE(note.ends_with(":")) << note;
  }
}

// The lab's page: every check beside the run, the zombie check around the child's row.
TEST(Page, TheLabsPageShowsEachVerdictBesideItsRun) {
  std::string html = built("page-lab.html");
  fs::remove(html);
  Judged j = run_lab(
      {"reap_the_zombie", "--file", source_of("reap_the_zombie/solution.cpp"), "--html", html});
  ASSERT_EQ(j.status, 0) << j.output;
  Browsed b = opened(html, built("page-lab.png"));
  if (!b.skipped.empty())
    GTEST_SKIP() << b.skipped;
  for (const char *check : {"zombie", "reaped", "printed"})
    EXPECT_HAS(b.dom, std::string("class=\"verdict passed\" data-check=\"reap_the_zombie.") +
                          check + "\"");
  auto sections = rows_of(b.dom);
  ASSERT_EQ(sections.size(), 1u);
  ASSERT_EQ(sections[0].size(), 2u);  // the parent and its child
  EXPECT_HAS(b.dom, "data-check=\"reap_the_zombie.zombie\"><rect class=\"anchor passed\"");
  EXPECT_HAS(b.dom, "<rect class=\"zombie\"");
}

// Two processes traced apart, drawn on the first one's clock: everything of the second
// later by the difference of their clocks' zeros; one that began first is left apart.
TEST(Page, TwoRunsAtOnceShareTheFirstOnesClock) {
  page::Row opener{.tid = 10, .process = 10, .label = "opener", .made = 0, .ended = 2};
  page::Row replier{.tid = 20, .process = 20, .label = "replier", .made = 0.1, .ended = 1};
  replier.spans.push_back({0.2, 0.4, page::State::futex, "futex wait"});
  replier.marks.push_back({.at = 0.3, .text = "hi\n", .lines = 1});
  replier.readings = {{0.1, 0}, {0.2, 0.01}};
  replier.held.push_back({0.25, 0.35, "`lock` held"});
  replier.noted.push_back({page::Noted::detach, 0.3, "pthread_detach"});
  page::Section a{.end = 2, .zero = 1000.0, .clones = 0, .rows = {opener}};
  page::Section b{.end = 1, .zero = 1000.5, .clones = 1, .rows = {replier}};
  ASSERT_TRUE(page::together(a, b));
  ASSERT_EQ(a.rows.size(), 2u);
  const page::Row &r = a.rows[1];
  EXPECT_DOUBLE_EQ(r.made, 0.6);
  EXPECT_DOUBLE_EQ(r.ended, 1.5);
  EXPECT_DOUBLE_EQ(r.spans[0].from, 0.7);
  EXPECT_DOUBLE_EQ(r.spans[0].to, 0.9);
  EXPECT_DOUBLE_EQ(r.marks[0].at, 0.8);
  EXPECT_DOUBLE_EQ(r.readings[1].first, 0.7);
  EXPECT_DOUBLE_EQ(r.held[0].from, 0.75);
  EXPECT_DOUBLE_EQ(r.held[0].to, 0.85);
  EXPECT_DOUBLE_EQ(r.noted[0].at, 0.8);
  EXPECT_DOUBLE_EQ(a.end, 2);
  EXPECT_EQ(a.clones, 1);
  b.zero = 999;
  EXPECT_FALSE(page::together(a, b));
  EXPECT_EQ(a.rows.size(), 2u);
}

// A page for every judgement asked for one: a file that does not build gets the
// compiler's messages and each check not judged; a judgement stopped by Ctrl-C, the run
// made until then and a word that nothing was judged.
TEST(Page, ALabPageIsWrittenWhenTheFileDoesNotBuildAndOnCtrlC) {
  std::string html = built("page-unbuilt.html");
  fs::path file = fs::temp_directory_path() / ("page_test." + std::to_string(getpid()) + ".cpp");
  std::ofstream(file) << "int main() { return no_such_name; }\n";
  fs::remove(html);
  Judged j = run_lab({"reap_the_zombie", "--file", file.string(), "--html", html});
  EXPECT_EQ(j.status, 2) << j.output;
  std::string page = contents(html);
  EXPECT_HAS(page, "no_such_name");
  for (const char *check : {"zombie", "reaped", "printed"})
    EXPECT_HAS(page, std::string("class=\"verdict not_judged\" data-check=\"reap_the_zombie.") +
                         check + "\"");

  html = built("page-stopped.html");
  fs::remove(html);
  std::ofstream(file) << "#include <unistd.h>\nint main() { pause(); }\n";
  Outcome o = run({.argv = {BUILD_DIR "/tools/lab", "join_the_workers", "--file", file.string(),
                            "--html", html},
                   .deadline = 6});
  fs::remove(file);
  EXPECT_EQ(o.status, 130) << joined(o) << o.err;
  page = contents(html);
  EXPECT_HAS(page, "Interrupted");
  EXPECT_HAS(page, "<g class=\"row\"");
  EXPECT_EQ(page.find("class=\"verdict"), std::string::npos);
}

// A second of tally_racy on a terminal, traced as the lab traces it: hundreds of thousands
// of writes, drawn one mark per pixel column, under 2 MB, and the browser opens it. On a
// busy machine strace lets through far fewer writes in a second: the run then goes on
// until it has made enough to fill every pixel column of both rows.
TEST(Page, ASecondOfATallyIsUnderTwoMegabytes) {
  album::keep_runs(SOURCE_DIR "/tools/words");
  album::kept() = {};
  album::part("tally_racy");
  auto enough = [](const std::vector<Line> &lines) {
    return lines.size() >= 4000 && lines.back().at >= 1;
  };
  Traced t = trace({.argv = {program("tally_racy")},
                    .tty = true,
                    .deadline = 5,
                    .stop_when = enough,
                    .max_lines = 400'000},
                   traced(clone_calls) + "," + traced(futex_calls) + ",write");
  ASSERT_GT(count_writes(t).calls, 2000);  // more than one mark per pixel column
  std::string html = built("page-tally.html"), failed;
  ASSERT_TRUE(album::write(html, "", failed)) << failed;
  EXPECT_LT(fs::file_size(html), 2'000'000u);
  Browsed b = opened(html, built("page-tally.png"));
  if (!b.skipped.empty())
    GTEST_SKIP() << b.skipped;
  auto sections = rows_of(b.dom);
  ASSERT_EQ(sections.size(), 1u);
  EXPECT_EQ(sections[0].size(), 1 + all(t, is_thread).size());
  long writes = 0;
  for (const Drawn &d : sections[0]) {
    writes += d.writes;
    EXPECT_LE(d.marks.size(), 1000u);  // one mark per pixel column at most
  }
  EXPECT_EQ(writes, count_writes(t).calls);  // every write counted in some mark
}

namespace {

// A run made up in the test: rows 1 (main), 2 and 3 from their calls, one second long, and
// the library's record of it.
Traced made_up(std::vector<LibCall> calls, std::vector<Event> events = {}) {
  EXPECT_TRUE(page_words());
  Traced t;
  t.pid = 1;
  for (pid_t tid : {1, 2, 3})
    t.events.push_back({.tid = tid, .at = 0.001, .done = 0.001, .name = "getpid", .result = "1"});
  t.events.push_back({.tid = 1, .at = 1.0, .done = 1.0, .name = "getpid", .result = "1"});
  t.events.insert(t.events.end(), events.begin(), events.end());
  std::sort(t.events.begin(), t.events.end(),
            [](const Event &a, const Event &b) { return a.at < b.at; });
  t.record.present = true;
  t.record.calls = std::move(calls);
  return t;
}

LibCall lib(Call c, pid_t tid, double at, double done, uintptr_t address, int64_t result = 0) {
  return {.call = c,
          .tid = tid,
          .at = at,
          .done = done,
          .returned = true,
          .address = address,
          .result = result};
}

// Thread `tid` asleep in futex from `at` to `done`, as strace prints it.
Event asleep(pid_t tid, double at, double done) {
  return {.tid = tid,
          .at = at,
          .done = done,
          .name = "futex",
          .args = {"0x5000", "FUTEX_WAIT_BITSET_PRIVATE|FUTEX_CLOCK_REALTIME", "0", "NULL"},
          .result = "0"};
}

constexpr uintptr_t lock_a = 0x4000, lock_b = 0x4040, sem = 0x5000;

}  // namespace

// The locks a thread held, from the library's record: from the lock's return to the
// unlock's start by the same thread on the same lock; a lock never let go is held to the
// row's end, or to when the record ran out.
TEST(Page, ALockIsHeldFromItsReturnToItsUnlock) {
  using Holds = std::vector<std::pair<double, double>>;
  LibCall never = lib(Call::mutex_lock, 2, 0.1, 0, lock_a);
  never.returned = false;
  LibCall wait = lib(Call::cond_wait, 2, 0.2, 0.5, 0x6000);
  wait.a = lock_a;
  const struct {
    const char *what;
    std::vector<LibCall> calls;
    bool full;
    Holds holds;  // thread 2's
  } cases[] = {
      {"lock, unlock",
       {lib(Call::mutex_lock, 2, 0.09, 0.1, lock_a), lib(Call::mutex_unlock, 2, 0.2, 0.21, lock_a)},
       false,
       {{0.1, 0.2}}},
      {"a trylock that found it taken",
       {lib(Call::mutex_trylock, 2, 0.1, 0.1, lock_a, EBUSY),
        lib(Call::mutex_unlock, 2, 0.2, 0.21, lock_a)},
       false,
       {}},
      {"a recursive mutex, held until its last unlock",
       {lib(Call::mutex_lock, 2, 0.1, 0.1, lock_a), lib(Call::mutex_lock, 2, 0.2, 0.2, lock_a),
        lib(Call::mutex_unlock, 2, 0.3, 0.3, lock_a), lib(Call::mutex_unlock, 2, 0.4, 0.4, lock_a)},
       false,
       {{0.1, 0.4}}},
      {"let go by another thread: still held when the run ended",
       {lib(Call::spin_lock, 2, 0.1, 0.1, lock_a), lib(Call::spin_unlock, 3, 0.2, 0.2, lock_a)},
       false,
       {{0.1, 1.0}}},
      {"another lock's unlock",
       {lib(Call::mutex_lock, 2, 0.1, 0.1, lock_a), lib(Call::mutex_lock, 2, 0.15, 0.15, lock_b),
        lib(Call::mutex_unlock, 2, 0.2, 0.2, lock_b), lib(Call::mutex_unlock, 2, 0.3, 0.3, lock_a)},
       false,
       {{0.1, 0.3}, {0.15, 0.2}}},
      {"a condition variable's wait lets go of its mutex while it waits",
       {lib(Call::mutex_lock, 2, 0.1, 0.1, lock_a), wait,
        lib(Call::mutex_unlock, 2, 0.6, 0.6, lock_a)},
       false,
       {{0.1, 0.2}, {0.5, 0.6}}},
      {"the record ran out at 0.3 s",
       {lib(Call::mutex_lock, 2, 0.1, 0.1, lock_a)},
       true,
       {{0.1, 0.3}}},
      {"a lock that never returned", {never}, false, {}},
  };
  for (const auto &c : cases) {
    Traced t = made_up(c.calls);
    t.record.full = c.full;
    t.record.full_at = 0.3;
    page::Section s = page::timeline(t, {});
    Holds holds;
    for (const page::Held &h : row(s, 2)->held)
      holds.push_back({h.from, h.to});
    EXPECT_EQ(holds, c.holds) << c.what;
    EXPECT_TRUE(row(s, 3)->held.empty() && row(s, 1)->held.empty()) << c.what;
  }
}

// Each post is linked to the wait on its semaphore, by another thread, that returned 0
// first after the post began; the link says whether strace saw that wait asleep in futex.
TEST(Page, APostIsLinkedToTheWaitThatReturnedNext) {
  struct Linked {
    pid_t from, to;
    double from_at, to_at;
    bool kernel;
    bool operator==(const Linked &) const = default;
  };
  LibCall failed = lib(Call::sem_trywait, 3, 0.15, 0.15, sem, -1);
  LibCall one_place = lib(Call::sem_init, 1, 0.01, 0.01, sem);
  one_place.b = 1;  // the semaphore starts at 1
  const struct {
    const char *what;
    std::vector<LibCall> calls;
    std::vector<Event> events;
    std::vector<Linked> links;
  } cases[] = {
      {"a wait asleep in futex until the post",
       {lib(Call::sem_wait, 3, 0.05, 0.12, sem), lib(Call::sem_post, 2, 0.1, 0.1, sem)},
       {asleep(3, 0.06, 0.12)},
       {{2, 3, 0.1, 0.12, true}}},
      {"a wait that never slept",
       {lib(Call::sem_post, 2, 0.1, 0.1, sem), lib(Call::sem_wait, 3, 0.11, 0.11, sem)},
       {},
       {{2, 3, 0.1, 0.11, false}}},
      {"the waiter's next sleep, after its wait returned",
       {lib(Call::sem_post, 2, 0.1, 0.1, sem), lib(Call::sem_wait, 3, 0.11, 0.11, sem)},
       {asleep(3, 0.110005, 0.2)},
       {{2, 3, 0.1, 0.11, false}}},
      {"the poster's own wait is passed over",
       {lib(Call::sem_post, 2, 0.1, 0.1, sem), lib(Call::sem_wait, 2, 0.11, 0.11, sem),
        lib(Call::sem_timedwait, 3, 0.12, 0.13, sem)},
       {},
       {{2, 3, 0.1, 0.13, false}}},
      {"a wait that returned before the post, and a trywait that failed after it",
       {lib(Call::sem_wait, 3, 0.05, 0.06, sem), lib(Call::sem_post, 2, 0.1, 0.1, sem), failed},
       {},
       {}},
      {"first come, first served",
       {lib(Call::sem_wait, 3, 0.05, 0.3, sem), lib(Call::sem_post, 2, 0.1, 0.1, sem),
        lib(Call::sem_post, 2, 0.2, 0.2, sem), lib(Call::sem_wait, 1, 0.22, 0.25, sem)},
       {},
       {{2, 1, 0.1, 0.25, false}, {2, 3, 0.2, 0.3, false}}},
      {"the wait that took the count it started with is no post's",
       {one_place, lib(Call::sem_post, 2, 0.1, 0.1, sem), lib(Call::sem_wait, 3, 0.105, 0.11, sem),
        lib(Call::sem_wait, 3, 0.115, 0.12, sem)},
       {},
       {{2, 3, 0.1, 0.12, false}}},
      {"another semaphore's wait",
       {lib(Call::sem_post, 2, 0.1, 0.1, sem), lib(Call::sem_wait, 3, 0.11, 0.11, sem + 32)},
       {},
       {}},
  };
  for (const auto &c : cases) {
    page::Section s = page::timeline(made_up(c.calls, c.events), {});
    std::vector<Linked> links;
    for (const page::Link &l : s.links)
      if (l.kind == page::Link::post)
        links.push_back({l.from, l.to, l.from_at, l.to_at, l.kernel});
    EXPECT_EQ(links.size(), c.links.size()) << c.what;
    EXPECT_TRUE(links == c.links) << c.what;
  }
}

// A join of a thread that had already ended, and a detach, are marked on the caller's row
// and name the thread by the id its pthread_create saw; a join that found it running is
// not: its sleep in futex shows it.
TEST(Page, AJoinOfAnEndedThreadAndADetachAreMarked) {
  LibCall made = lib(Call::thread_create, 1, 0.01, 0.02, 0x7000);
  made.note = 2;
  LibCall ended = lib(Call::thread_join, 1, 0.3, 0.3, 0x7000);
  LibCall running = lib(Call::thread_join, 3, 0.4, 0.5, 0x7000);
  running.note = 2;
  LibCall detach = lib(Call::thread_detach, 3, 0.6, 0.6, 0x7000);
  detach.note = 2;
  page::Section s = page::timeline(made_up({made, ended, running, detach}), {});
  ASSERT_EQ(row(s, 1)->noted.size(), 1u);
  EXPECT_EQ(row(s, 1)->noted[0].kind, page::Noted::ended_join);
  EXPECT_DOUBLE_EQ(row(s, 1)->noted[0].at, 0.3);
  EXPECT_HAS(row(s, 1)->noted[0].what, "thread 2,");
  ASSERT_EQ(row(s, 3)->noted.size(), 1u);
  EXPECT_EQ(row(s, 3)->noted[0].kind, page::Noted::detach);
  EXPECT_TRUE(row(s, 2)->noted.empty());
}

// A tally's record, a hundred thousand holds: drawn as at most one band per pixel column,
// each hold counted in one; written to the Trace Event file as at most a few thousand
// events that together count every hold.
TEST(Page, ARecordOfManyHoldsStaysSmall) {
  std::vector<LibCall> calls;
  const int holds = 100'003;  // not a whole number of the file's groups
  for (int i = 0; i < holds; ++i) {
    double at = 0.01 + i * 9e-6;
    calls.push_back(lib(Call::mutex_lock, 2, at, at + 1e-6, lock_a));
    calls.push_back(lib(Call::mutex_unlock, 2, at + 5e-6, at + 6e-6, lock_a));
  }
  page::Section s = page::timeline(made_up(calls), {});
  ASSERT_EQ(row(s, 2)->held.size(), static_cast<size_t>(holds));
  std::string svg = page::svg(s);
  std::vector<std::string> bands = attributes(svg, "rect", "data-holds", "held");
  long counted = 0;
  for (const std::string &n : bands)
    counted += std::stol(n);
  EXPECT_EQ(counted, holds);
  EXPECT_LE(bands.size(), 1000u);
  EXPECT_LT(svg.size(), 200'000u);

  page::Page p{.parts = {{.sections = {s}}}};
  auto events = nlohmann::json::parse(page::trace_events(p))["traceEvents"];
  long written = 0, held = 0;
  for (const auto &e : events)
    if (e.value("cat", "") == "lock") {
      written++;
      held += e.contains("args") ? e["args"]["holds"].get<long>() : 1;
      EXPECT_EQ(e["tid"], 2);
    }
  EXPECT_LE(written, 5000);
  EXPECT_EQ(held, holds);
}

// A learner's program drawn by the lab with the library's record beside strace's: main
// holds `lock` for 50 ms and again until it ends, joins a thread that ended long before,
// sleeps in sem_wait until the second thread it made posts 100 ms in, and detaches a
// third. Each is drawn on its row, and the Trace Event file carries them.
TEST(Page, ALabPageDrawsTheLibrarysRecord) {
  fs::path file =
      fs::temp_directory_path() / ("page_test.record." + std::to_string(getpid()) + ".cpp");
  std::ofstream(file) << R"(#include <pthread.h>
#include <semaphore.h>
#include <unistd.h>
#include <cstdio>
pthread_mutex_t lock = PTHREAD_MUTEX_INITIALIZER;
sem_t ready;
void *quick(void *) { return nullptr; }
void *poster(void *) {
  usleep(100000);
  sem_post(&ready);
  return nullptr;
}
int main() {
  sem_init(&ready, 0, 0);
  pthread_t ended, post, loose;
  pthread_create(&ended, nullptr, quick, nullptr);
  pthread_create(&post, nullptr, poster, nullptr);
  pthread_mutex_lock(&lock);
  usleep(50000);
  pthread_mutex_unlock(&lock);
  pthread_join(ended, nullptr);
  sem_wait(&ready);
  pthread_create(&loose, nullptr, poster, nullptr);
  pthread_detach(loose);
  pthread_mutex_lock(&lock);
  printf("done\n");
  return 0;
}
)";
  std::string html = built("page-record.html"), json = built("page-record.json");
  fs::remove(html);
  Judged j = run_lab(
      {"join_the_workers", "--file", file.string(), "--html", html, "--trace-events", json});
  fs::remove(file);
  ASSERT_TRUE(fs::exists(html)) << j.output;
  Browsed b = opened(html, built("page-record.png"));
  std::string dom = b.skipped.empty() ? b.dom : contents(html);
  auto sections = rows_of(dom);
  ASSERT_EQ(sections.size(), 1u);
  ASSERT_EQ(sections[0].size(), 4u) << "main and the three threads it made";
  // The rows in the order the threads were made: main, `ended`, the poster, `loose`.
  std::string main_tid = std::to_string(sections[0][0].tid),
              poster = std::to_string(sections[0][2].tid);
  std::map<std::string, std::string> rows;
  for (size_t at = 0; (at = dom.find("<g class=\"row\"", at)) != std::string::npos; ++at)
    rows[attributes(dom.substr(at), "g", "data-tid")[0]] =
        dom.substr(at, dom.find("</g>", at) - at);
  std::map<std::string, long> holds;
  for (const auto &[tid, inside] : rows)
    for (const std::string &n : attributes(inside, "rect", "data-holds", "held"))
      holds[tid] += std::stol(n);
  EXPECT_EQ(holds, (std::map<std::string, long>{{main_tid, 2}}))
      << "main's two holds of `lock`, on main's row only";
  // Each mark's hover text names the thread it is about, by the id its creation gave it.
  auto marked = [&](const std::string &kind, const std::string &text) {
    const std::string &inside = rows[main_tid];
    size_t at = inside.find("class=\"noted " + kind + "\"");
    return at != std::string::npos &&
           inside.find("<title>" + text, at) == inside.find("<title>", at);
  };
  EXPECT_EQ(attributes(rows[main_tid], "path", "data-calls", "noted").size(), 2u);
  EXPECT_TRUE(marked("ended_join", "pthread_join of thread " + std::to_string(sections[0][1].tid) +
                                       ", which had already ended"));
  EXPECT_TRUE(marked("detach", "pthread_detach of thread " + std::to_string(sections[0][3].tid)));
  EXPECT_HAS(dom, "class=\"link post\" data-from=\"" + poster + "\" data-to=\"" + main_tid + "\"");
  EXPECT_HAS(dom, "which slept in futex: the kernel saw it");

  auto events = nlohmann::json::parse(contents(json))["traceEvents"];
  std::vector<double> held;  // main's holds, in ms
  double main_end = -1, posted = -1, returned = -1;
  int library = 0;
  for (const auto &e : events) {
    std::string tid = e.contains("tid") ? e["tid"].dump() : "";
    if (e.value("cat", "") == "life" && tid == main_tid)
      main_end = (e["ts"].get<double>() + e["dur"].get<double>()) / 1e3;
    if (e.value("cat", "") == "lock") {
      EXPECT_EQ(tid, main_tid);
      held.push_back(e["dur"].get<double>() / 1e3);
      if (held.size() == 2) {
        EXPECT_NEAR((e["ts"].get<double>() + e["dur"].get<double>()) / 1e3, main_end, 0.01)
            << "held to the end of main's row";
      }
    }
    if (e.value("name", "") == "post")
      (e["ph"] == "s" ? posted : returned) = e["ts"].get<double>() / 1e3;
    library += e.value("cat", "") == "library" && tid == main_tid;
  }
  ASSERT_EQ(held.size(), 2u);
  EXPECT_GE(held[0], 50);  // the usleep inside the lock
  EXPECT_LT(held[0], 150);
  EXPECT_GE(returned, posted);
  EXPECT_GT(posted, 90);  // the poster's 100 ms sleep, less its start
  EXPECT_EQ(library, 2);  // the join and the detach
}

namespace {

// A run as strace wrote it (-f -ttt -T), read as the watcher reads it: main 100 makes
// thread 101 (its end word 0x7f0000000990) or child 102, at 1000 s since the epoch.
Traced strace_lines(const std::string &lines) {
  EXPECT_TRUE(page_words());
  std::istringstream in(lines);
  Traced t;
  t.events = read_trace(in, &t.zero);
  t.pid = 100;
  return t;
}

const std::string made_thread =
    "100 1000.000000 clone3({flags=CLONE_VM|CLONE_FS|CLONE_FILES|CLONE_SIGHAND|CLONE_THREAD|"
    "CLONE_SYSVSEM|CLONE_SETTLS|CLONE_PARENT_SETTID|CLONE_CHILD_CLEARTID, "
    "child_tid=0x7f0000000990, parent_tid=0x7f0000000990, exit_signal=0} => "
    "{parent_tid=[101]}, 88) = 101 <0.000040>\n";
const std::string join_wait =
    "futex(0x7f0000000990, FUTEX_WAIT_BITSET|FUTEX_CLOCK_REALTIME, 101, NULL, "
    "FUTEX_BITSET_MATCH_ANY)";
const std::string broken = " = ? ERESTARTSYS (To be restarted if SA_RESTART is set)";

size_t links_of(const page::Section &s, page::Link::Kind kind) {
  return std::count_if(s.links.begin(), s.links.end(),
                       [&](const page::Link &l) { return l.kind == kind; });
}

}  // namespace

// A join is drawn only where its futex wait returned. One that a signal broke off ("= ?
// ERESTARTSYS") and that the signal's death ended has none, and each row that death ended
// is marked killed; one made again after the signal is joined by the wait made again, and
// the broken one says why its word counts two waits.
TEST(Page, AJoinIsDrawnOnlyWhereItsWaitReturned) {
  const struct {
    const char *what;
    std::string lines;
    size_t joins;
    std::vector<bool> killed;  // main's, the thread's
    const char *first_wait;    // in the hover of main's first futex sleep
  } cases[] = {
      {"the join returned",
       made_thread + "100 1000.000100 " + join_wait + " = 0 <0.400000>\n" +
           "101 1000.400000 exit(0) = ?\n101 1000.400050 +++ exited with 0 +++\n"
           "100 1000.401000 exit_group(0) = ?\n100 1000.402000 +++ exited with 0 +++\n",
       1, {false, false}, "the end of thread 101"},
      {"SIGINT broke it off and killed the process",
       made_thread + "100 1000.000100 " + join_wait + broken + " <0.400000>\n" +
           "100 1000.400200 --- SIGINT {si_signo=SIGINT, si_code=SI_USER} ---\n"
           "101 1000.400300 +++ killed by SIGINT +++\n100 1000.400400 +++ killed by SIGINT +++\n",
       0, {true, true}, "It did not return: a signal broke it off (ERESTARTSYS). The thread ended: killed by SIGINT."},
      {"a signal broke it off and the wait was made again",
       made_thread + "100 1000.000100 " + join_wait + broken + " <0.100000>\n" +
           "100 1000.100200 --- SIGCHLD {si_signo=SIGCHLD} ---\n100 1000.100300 " + join_wait +
           " = 0 <0.299800>\n101 1000.400000 exit(0) = ?\n101 1000.400050 +++ exited with 0 +++\n"
           "100 1000.401000 exit_group(0) = ?\n",
       1, {false, false}, "the wait was made again. So this word counts two waits"},
  };
  for (const auto &c : cases) {
    page::Section s = page::timeline(strace_lines(c.lines), {});
    ASSERT_EQ(s.rows.size(), 2u) << c.what;
    EXPECT_EQ(links_of(s, page::Link::join), c.joins) << c.what;
    EXPECT_EQ((std::vector<bool>{s.rows[0].killed, s.rows[1].killed}), c.killed) << c.what;
    ASSERT_FALSE(s.rows[0].spans.empty()) << c.what;
    EXPECT_HAS(s.rows[0].spans[0].what, c.first_wait);
    // Drawn: a cross on each row a signal ended, none on another.
    std::string svg = page::svg(s);
    EXPECT_EQ(attributes(svg, "path", "class", "killed").size(),
              static_cast<size_t>(std::count(c.killed.begin(), c.killed.end(), true)))
        << c.what;
  }
}

// A reap says the status the run shows: the one wait4 wrote, the signal, or, where the
// parent passed NULL, that it did not ask and how the child ended; never "exit status -1".
// A wait asleep before the child ended leaves a zombie that only the tracer made.
TEST(Page, AReapSaysTheStatusTheRunShows) {
  const std::string fork =
      "100 1000.000000 clone(child_stack=NULL, flags=CLONE_CHILD_CLEARTID|CLONE_CHILD_SETTID|"
      "SIGCHLD, child_tidptr=0x7f0000000a10) = 102 <0.000100>\n";
  const struct {
    const char *what;
    std::string child_end, wait_at, status;
    const char *said;
    bool tracer;  // the zombie's hover says the gap is the tracer's
  } cases[] = {
      {"NULL, the wait asleep first", "102 1000.004000 exit_group(0) = ?\n", "1000.001000", "NULL",
       "it did not ask for the status (NULL); the child had ended by exit_group(0)", true},
      {"NULL, the child ended first", "102 1000.004000 exit_group(7) = ?\n", "1000.005000", "NULL",
       "it did not ask for the status (NULL); the child had ended by exit_group(7)", false},
      {"an exit status", "102 1000.004000 exit_group(3) = ?\n", "1000.001000",
       "[{WIFEXITED(s) && WEXITSTATUS(s) == 3}]", "wait4: exit status 3", true},
      {"a signal", "102 1000.004000 +++ killed by SIGKILL +++\n", "1000.001000",
       "[{WIFSIGNALED(s) && WTERMSIG(s) == SIGKILL}]", "wait4: ended by signal 9", true},
  };
  for (const auto &c : cases) {
    double at = std::stod(c.wait_at);
    char wait[200];
    snprintf(wait, sizeof wait, "100 %s wait4(-1, %s, 0, NULL) = 102 <%.6f>\n", c.wait_at.c_str(),
             c.status.c_str(), 1000.006 - at);
    page::Section s = page::timeline(strace_lines(fork + c.child_end + wait), {});
    auto reap = std::find_if(s.links.begin(), s.links.end(),
                             [](const page::Link &l) { return l.kind == page::Link::reap; });
    ASSERT_NE(reap, s.links.end()) << c.what;
    EXPECT_HAS(reap->what, c.said);
    EXPECT_EQ(reap->what.find("-1"), std::string::npos) << reap->what;
    const page::Row *child = row(s, 102);
    ASSERT_TRUE(child && !child->spans.empty()) << c.what;
    EXPECT_EQ(child->spans.back().what.find("are the tracer's") != std::string::npos, c.tracer)
        << c.what << ": " << child->spans.back().what;
  }
}

// The page's colours as a colour-blind reader needs them: each kind of link its own hue
// (a wake and a reap far apart), and one green at most among a row's states.
TEST(Page, ColoursStayApartForAColourBlindReader) {
  EXPECT_TRUE(page_words());
  struct Rgb {
    double r, g, b;
  };
  auto rgb = [](const std::string &hex) {
    unsigned v = std::stoul(hex.substr(1), nullptr, 16);
    return Rgb{(v >> 16) / 255.0, (v >> 8 & 255) / 255.0, (v & 255) / 255.0};
  };
  // Seen through deuteranopia (Machado et al.'s matrix, severity 1): where red and green
  // meet, so that a wake and a reap in two reds fall together.
  auto distance = [](Rgb a, Rgb b) {
    auto see = [](Rgb c) {
      return Rgb{0.367 * c.r + 0.861 * c.g - 0.228 * c.b, 0.280 * c.r + 0.673 * c.g + 0.047 * c.b,
                 -0.012 * c.r + 0.043 * c.g + 0.969 * c.b};
    };
    Rgb x = see(a), y = see(b);
    return std::sqrt((x.r - y.r) * (x.r - y.r) + (x.g - y.g) * (x.g - y.g) +
                     (x.b - y.b) * (x.b - y.b));
  };
  std::string html = page::html({});
  std::map<std::string, Rgb> links;
  for (const char *kind : {"wake", "join", "reap", "post"}) {
    std::string css = std::string(".link.") + kind + "{stroke:" + page::colour(kind) + "}";
    EXPECT_HAS(html, css);
    links[kind] = rgb(page::colour(kind));
  }
  for (const auto &[a, ca] : links)
    for (const auto &[b, cb] : links)
      if (a < b) {
        EXPECT_GT(distance(ca, cb), 0.25) << a << " and " << b;
      }
  int greens = 0;
  for (const char *fill : {"ran", "offcpu", "awake", "futex", "wait", "sleep", "call"}) {
    EXPECT_HAS(html, std::string(".") + fill + "{fill:" + page::colour(fill) + "}");
    Rgb c = rgb(page::colour(fill));
    greens += c.g > c.r + 0.15 && c.g > c.b + 0.1;
  }
  EXPECT_LE(greens, 1);
}

// Past 300 links each arrow keeps its head; a CPU time /proc counted in 10-ms ticks is
// shown to the tick, not as "50.00 ms" or "0.00 ms".
TEST(Page, ManyArrowsKeepTheirHeadsAndTicksAreNotMilliseconds) {
  EXPECT_TRUE(page_words());
  page::Row a{.tid = 1, .process = 1, .label = "a", .made = 0, .ended = 1, .cpu = 0.05,
              .tick = 0.01};
  page::Row b{.tid = 2, .process = 1, .label = "b", .made = 0, .ended = 1, .cpu = 0.0,
              .tick = 0.01};
  page::Row c{.tid = 3, .process = 1, .label = "c", .made = 0, .ended = 1, .cpu = 0.0123};
  page::Section s{.end = 1, .rows = {a, b, c}};
  for (int i = 0; i < 400; ++i)
    s.links.push_back({page::Link::wake, 1, 2, i / 400.0, i / 400.0 + 0.001, "woke"});
  std::string svg = page::svg(s);
  std::vector<std::string> paths = attributes(svg, "path", "data-from", "link");
  ASSERT_GT(paths.size(), 50u);
  EXPECT_EQ(attributes(svg, "path", "marker-end", "link").size(), paths.size());
  EXPECT_HAS(svg, ">~50 ms</text>");
  EXPECT_HAS(svg, ">&lt; 10 ms</text>");
  EXPECT_HAS(svg, ">12.30 ms</text>");  // read to the nanosecond: shown so
  EXPECT_EQ(svg.find("50.00 ms"), std::string::npos);
  EXPECT_EQ(svg.find(">0.00 ms"), std::string::npos);
}

// A run drawn has its writes whatever calls its stop traced: known_picture traced without
// write still shows a dot for each write it made.
TEST(Page, ARunDrawnShowsItsWritesThoughItsStopDidNotTraceThem) {
  album::keep_runs(SOURCE_DIR "/tools/words");
  album::kept() = {};
  album::part("known_picture");
  Traced t = trace({.argv = {built("known_picture")}, .deadline = 10}, traced(clone_calls));
  ASSERT_EQ(t.out.status, 0) << t.out.err;
  ASSERT_FALSE(t.out.lines.empty());
  const page::Section &s = album::kept().parts.back().sections.back();
  size_t marks = 0;
  for (const page::Row &r : s.rows)
    marks += r.marks.size();
  EXPECT_GT(marks, 0u);
  EXPECT_EQ(marks, static_cast<size_t>(count_writes(t).calls));
}

// The quantities a run's lines show, write by write: the stock (products less sells) and
// a tally's count, a line cut where a pipe's write ended read whole from the next write,
// and a line that only begins like one of theirs left out.
TEST(Page, ALaneReadsItsQuantityFromTheLines) {
  struct Case {
    const char *what;
    std::vector<std::pair<double, std::string>> writes;
    page::Lane::Kind kind;
    std::vector<std::vector<long>> levels;  // each write's {low, high, last, lines}
  } cases[] = {
      {"made less sold",
       {{0.1, "products = 1\nproducts = 2\nproducts = 3\nsells = 1\n"}},
       page::Lane::stock,
       {{1, 3, 2, 4}}},
      {"a line cut between two writes",
       {{0.1, "products = 1\nprodu"}, {0.2, "cts = 12\nsells = 2\n"}},
       page::Lane::stock,
       {{1, 1, 1, 1}, {10, 12, 10, 2}}},
      {"a tally's count",
       {{0.1, "Thread A: 5\nThread B: 7\n"}, {0.3, "Thread B: 25\nThread A: 0\n"}},
       page::Lane::count,
       {{5, 7, 7, 2}, {0, 25, 0, 2}}},
      {"not a number, and a last line cut",
       {{0.1, "products = 4\nproducts = 5x\nsells = 1"}},
       page::Lane::stock,
       {{4, 4, 4, 1}}},
  };
  for (const Case &c : cases) {
    std::vector<page::Lane> lanes = page::lanes(c.writes);
    ASSERT_EQ(lanes.size(), 1u) << c.what;
    EXPECT_EQ(lanes[0].kind, c.kind) << c.what;
    ASSERT_EQ(lanes[0].levels.size(), c.levels.size()) << c.what;
    for (size_t i = 0; i < c.levels.size(); ++i) {
      const page::Level &l = lanes[0].levels[i];
      EXPECT_EQ((std::vector<long>{l.low, l.high, l.last, l.lines}), c.levels[i])
          << c.what << ", write " << i;
    }
  }
  EXPECT_TRUE(page::lanes({{0.1, "Memory updated: Hello Process A\n"}}).empty());
}

// A stock's lane on the drawing: its scale reaches its bound, the bound drawn there, the
// levels under it as high as they stood, from the first line's column to the last's.
TEST(Page, AStockLaneIsDrawnUnderItsBound) {
  EXPECT_TRUE(page_words());
  page::Row a{.tid = 1, .process = 1, .label = "a", .made = 0, .ended = 1};
  page::Lane stock{.kind = page::Lane::stock,
                   .levels = {{.at = 0.1, .low = 0, .high = 40, .last = 40, .lines = 40},
                              {.at = 0.5, .low = 40, .high = 100, .last = 100, .lines = 60},
                              {.at = 0.9, .low = 90, .high = 100, .last = 90, .lines = 20}},
                   .bound = 120};
  page::Section s{.end = 1, .rows = {a}, .lanes = {stock}};
  std::string svg = page::svg(s);
  EXPECT_HAS(svg, "data-kind=\"stock\" data-top=\"120\"");
  std::vector<std::string> bound = attributes(svg, "path", "d", "bound");
  ASSERT_EQ(bound.size(), 1u);
  double bound_y = std::stod(bound[0].substr(bound[0].find(' ') + 1));
  std::vector<std::string> ys = attributes(svg, "rect", "y", "level");
  std::vector<std::string> xs = attributes(svg, "rect", "x", "level");
  ASSERT_FALSE(ys.empty());
  double highest = 1e9;
  for (const std::string &y : ys)
    highest = std::min(highest, std::stod(y) + 1);  // a level's shape starts 1 above it
  // 100 of 120 on a lane 64 high: 20/120 of it under the bound.
  EXPECT_NEAR(highest - bound_y, 64.0 * 20 / 120, 0.2);
  // From the first line's column (0.1 s of 1 s: x 300) to the last's (0.9 s: x 1100).
  EXPECT_NEAR(std::stod(xs.front()), 300, 1);
  EXPECT_NEAR(std::stod(xs.back()), 1100, 1);
  // Without a bound the scale stops at the highest level.
  s.lanes[0].bound = -1;
  EXPECT_HAS(page::svg(s), "data-kind=\"stock\" data-top=\"100\"");
  EXPECT_TRUE(attributes(page::svg(s), "path", "d", "bound").empty());
}

// A run with a focus opens on a closer look at it: only what lies in those moments, on an
// axis of those moments, the link there drawn where it happened, before the whole run.
TEST(Page, AFocusIsDrawnCloserFirst) {
  EXPECT_TRUE(page_words());
  page::Row opener{.tid = 10, .process = 10, .label = "opener", .made = 0, .ended = 0.03};
  opener.spans = {{0.002, 0.021, page::State::futex, "futex wait on a word in /dev/shm/OS"}};
  opener.marks = {{0.001, "Waiting\n", 1}, {0.022, "Memory updated\n", 1}};
  page::Row replier{.tid = 20, .process = 20, .label = "replier", .made = 0.015, .ended = 5};
  replier.spans = {{0.03, 5, page::State::sleep, "sleep"}};
  replier.marks = {{0.0195, "Shared memory updated\n", 1}, {4.9, "late\n", 1}};
  page::Section s{.end = 5, .rows = {opener, replier}};
  s.links = {{page::Link::wake, 20, 10, 0.02, 0.021, "woke"}};
  EXPECT_EQ(page::closer(s), "");  // no focus: no closer look
  s.focus_from = 0.01, s.focus_to = 0.03;
  std::string near = page::closer(s);
  EXPECT_HAS(near, "data-from=\"10.0\" data-to=\"30.0\"");
  // The marks inside the window, none from outside clamped to its edges.
  EXPECT_EQ(attributes(near, "circle", "data-tid", "mark").size(), 2u);
  // The wake at 20 ms of 10-30 ms: halfway along the axis (x 200 + 500).
  std::vector<std::string> link = attributes(near, "path", "d", "link wake");
  ASSERT_EQ(link.size(), 1u);
  EXPECT_EQ(link[0].substr(0, 7), "M700.0 ");
  // The opener was made before the window: no tick for its making in it.
  EXPECT_EQ(attributes(near, "path", "d", "made").size(), 1u);  // the replier's, at 15 ms
  // On the page, the closer look comes before the whole run.
  std::string html = page::html({.parts = {{.sections = {s}}}});
  size_t closer_at = html.find("<div class=\"run closer\">"), whole = html.find("<div class=\"run\">");
  ASSERT_NE(closer_at, std::string::npos);
  EXPECT_LT(closer_at, whole);
}

// wake_the_opener's page, on a /dev/shm of the test's own: the replier's wake that woke
// the opener drawn from the replier's row to the opener's, within the replier's life and
// no later than the opener's return, on a closer look at the exchange that comes first.
using PageOfAPair = PrivateShm;

TEST_F(PageOfAPair, AWakeAcrossProcessesIsDrawnAndThePageOpensOnIt) {
  EXPECT_TRUE(page_words());
  std::string html = built("page-memo.html");
  fs::remove(html);
  Judged j = run_lab({"wake_the_opener", "--file",
                      source_of("wake_the_opener/solution_opener.cpp"), "--file",
                      source_of("wake_the_opener/solution_replier.cpp"), "--html", html});
  EXPECT_FALSE(fs::exists("/dev/shm/OS"));
  ASSERT_EQ(j.status, 0) << j.output;  // every check passed, the soon one's wake found
  std::string page = contents(html);
  size_t closer = page.find("<div class=\"run closer\">"), whole = page.find("<div class=\"run\">");
  ASSERT_NE(closer, std::string::npos);
  ASSERT_LT(closer, whole);
  std::string near = page.substr(closer, whole - closer);
  std::smatch opener, replier;
  ASSERT_TRUE(std::regex_search(near, opener, std::regex(">memo_opener: main (\\d+)<")));
  ASSERT_TRUE(std::regex_search(near, replier, std::regex(">memo_replier: main (\\d+)<")));
  std::vector<std::string> from = attributes(near, "path", "data-from", "link wake");
  std::vector<std::string> to = attributes(near, "path", "data-to", "link wake");
  std::vector<std::string> d = attributes(near, "path", "d", "link wake");
  ASSERT_EQ(from.size(), 1u) << near;
  EXPECT_EQ(from[0], replier[1].str());
  EXPECT_EQ(to[0], opener[1].str());
  double x1 = 0, y1 = 0, x2 = 0, y2 = 0;
  ASSERT_EQ(sscanf(d[0].c_str(), "M%lf %lfL%lf %lf", &x1, &y1, &x2, &y2), 4) << d[0];
  // The wake is on the opener's clock after the replier's making: the tick of its making,
  // unless it was made before the closer look begins.
  size_t row = near.find("<g class=\"row\" data-tid=\"" + replier[1].str() + "\"");
  ASSERT_NE(row, std::string::npos);
  std::string replier_row = near.substr(row, near.find("</g>", row) - row);
  for (const std::string &made : attributes(replier_row, "path", "d", "made"))
    EXPECT_GE(x1, std::stod(made.substr(1)));
  EXPECT_LE(x1, x2 + 15);  // strace may stamp the return up to a millisecond early
}
