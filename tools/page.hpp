// A page of runs: what a traced run did, as plain structs (a row per thread or process on
// one time axis, its sleeps in the kernel, its output, what linked it to another row), and
// the two files drawn from them: one self-contained HTML page with inline SVG, readable
// offline and with scripting off, and the Trace Event Format JSON that trace viewers
// (Perfetto, chrome://tracing) open. timeline.hpp fills the structs from a trace.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

namespace page {

// What a row was doing over a span of time. Between its spans a row is awake: on a CPU or
// ready for one, which strace's record cannot tell apart (the CPU bar tells how much).
enum class State { futex, wait, sleep, call, zombie };

struct Span {
  double from = 0, to = 0;  // seconds by the trace's clock
  State state = State::call;
  std::string what;  // "futex wait on `sem`", for the hover text
};

// A write to stdout: the lines it carried, on the row of the thread that made it.
struct Mark {
  double at = 0;
  std::string text;
  int lines = 0;
};

// A lock the thread held, read from the library's record: from its lock call's return to
// the start of its unlock by the same thread (or, for a condition variable's mutex, of the
// wait that let go of it). A lock taken without contention never enters the kernel, so
// strace's record has no trace of it.
struct Held {
  double from = 0, to = 0;
  std::string what;  // "`lock` (pthread_mutex_lock)", for the hover text
};

// A call of the library's record that strace's cannot show, marked where it began on the
// caller's row: a join of a thread that had already ended returns at once, without a
// system call; a detach only marks the thread, in the caller's memory.
struct Noted {
  enum Kind { ended_join, detach } kind = ended_join;
  double at = 0;
  std::string what;
};

struct Row {
  pid_t tid = 0, process = 0;   // the thread, and the process it belongs to
  std::string label;            // "main 1234", "thread 1235", "child 1236"
  double made = 0, ended = -1;  // -1: still there when the trace ended
  std::string end;              // how it ended: "exit_group(0)", "killed by SIGINT"...
  bool killed = false;          // a signal ended it
  std::vector<Span> spans;      // in time order
  std::vector<Held> held;       // in time order, each lock's holds apart
  std::vector<Noted> noted;     // in time order
  std::vector<Mark> marks;
  double cpu = -1;  // seconds on a CPU, as /proc last showed them; -1 unknown
  // /proc counts that time in clock ticks of this many seconds (0: to the nanosecond): a
  // thread that ran 3 ms may show 0 ticks, or one.
  double tick = 0;
  // Its CPU time so far as /proc showed it every 10 ms: (seconds by the trace's clock,
  // seconds on a CPU); drawn under the row as the share of each interval it ran.
  std::vector<std::pair<double, double>> readings;
};

// One row's call or end that made another row go on: a wake that woke a sleeper, a
// thread's end that let a join return, a wait that reaped an ended child; and from the
// library's record, a semaphore's post and the wait on it that returned next.
struct Link {
  enum Kind { wake, join, reap, post } kind = wake;
  pid_t from = 0, to = 0;
  double from_at = 0, to_at = 0;
  std::string what;
  // Whether the kernel's record shows it: a post's does where its wait slept in futex.
  bool kernel = true;
};

// A verdict on a run: a lab's check, a tour prediction, beside what decided it.
struct Verdict {
  std::string name;           // "sleeping_producer.sleeps", or a prediction's question
  std::string word;           // "passed", "failed", "not_judged"
  std::string label;          // the same, in the words
  std::string text;           // what decided it
  pid_t row = 0;              // the row it is about, when known
  double from = -1, to = -1;  // and the time, when known
};

// A quantity of the run's own, read from its lines: the stock a producer made and its
// seller has not sold (products less sells), a tally's count as its threads printed it.
// Drawn as a lane under the rows, on their time axis.
struct Level {
  double at = 0;                     // the write that carried the lines
  long low = 0, high = 0, last = 0;  // the quantity over its lines, and after the last
  int lines = 0;
};

struct Lane {
  enum Kind { stock, count } kind = stock;
  std::vector<Level> levels;  // a write's each, in time order
  long bound = -1;            // the most the program lets it reach, drawn as a line; -1 none
};

// One traced run, drawn.
struct Section {
  std::string title;
  std::string program;  // the file name of the program traced
  std::vector<std::string> notes;
  double end = 0;   // seconds: the trace's last event
  double zero = 0;  // when its clock's 0 was, in seconds since the epoch; 0 unknown
  int clones = 0;  // the threads and processes the trace shows made
  std::vector<Row> rows;
  std::vector<Link> links;
  std::vector<Verdict> verdicts;
  std::vector<Lane> lanes;
  // The moments the page opens on, zoomed in, where the run's lesson is a few
  // milliseconds of a long run (an exchange between two processes); -1: the whole run.
  double focus_from = -1, focus_to = -1;
};

// A tour stop or a lab: what was said of it, its verdicts, its traced runs.
struct Part {
  std::string title;
  std::vector<std::string> notes;
  std::vector<Verdict> verdicts;  // those not drawn beside one run
  std::vector<Section> sections;
};

struct Page {
  std::string title;
  std::vector<std::string> intro;
  std::vector<Part> parts;
};

// The page as one HTML file, each long run drawn aggregated: one state, one mark and one
// link per pixel column and row at most, with what they stand for on hover.
std::string html(const Page &p);
// The same runs as Trace Event Format JSON: a process and a thread per row, each span and
// each lock held a complete event, each write and each noted call an instant event, each
// link a flow.
std::string trace_events(const Page &p);
// The quantities a run's writes to stdout show, in the order the bytes came: a line cut
// where one write ended is whole in the next.
std::vector<Lane> lanes(const std::vector<std::pair<double, std::string>> &writes);
// Writes a file whole; false when it cannot.
bool write_file(const std::string &path, const std::string &content);
// The words' name of a state: "page.state.futex"...
std::string state_name(State s);
// A link's kind as the page's classes and the Trace Event file name it: "wake"...
const char *link_name(Link::Kind k);
// The colour of a class of the page's shapes ("ran", "futex", "wake"...), as "#RRGGBB".
const char *colour(const std::string &cls);

}  // namespace page
