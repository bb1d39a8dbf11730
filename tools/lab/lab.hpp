// The lab: a learner changes one of the programs, and the kernel's record of a run of
// their program judges the change. A lab names its starting code (the program's own
// source, never overwritten), its task and hints (in the words), and a judge that builds
// nothing itself: it is handed the learner's built program, runs it under limits, works
// out the run's facts with the same code as the tour (facts.hpp), and returns its checks.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <string>
#include <vector>

#include "facts.hpp"
#include "record.hpp"
#include "trace.hpp"
#include "watch.hpp"
#include "words.hpp"

namespace page {
struct Part;
struct Section;
}  // namespace page

namespace lab {

using namespace watcher;
using words::Vars;

enum class Verdict { passed, failed, not_judged };

// One check of a run. The words "<name>.passed", "<name>.failed" or "<name>.not_judged"
// say the fact that decided it, filled in from `facts`; a failure's words also say what
// that fact means.
struct Check {
  std::string name;  // "lock_the_tally.breaks"
  Verdict verdict = Verdict::not_judged;
  Vars facts;
};

// What a judge is handed: the learner's files, built, and a folder of its own to run in.
struct Learner {
  std::vector<std::string> sources;   // as given, one per starting file, in the lab's order
  std::vector<std::string> programs;  // the built programs, same order
  std::string folder;                 // a fresh folder for the runs, removed afterwards
  std::string tsan;                   // the first program built with ThreadSanitizer, or ""
  std::string tsan_why;               // why there is none, when asked for and not built
  std::vector<std::string> env;       // settings every run of it gets ("LAB_SPURIOUS=1")
};

struct Lab {
  std::string name;                 // "reap_the_zombie"
  std::string topic;                // "process_control": the starting code's folder
  std::vector<std::string> starts;  // starting code, from the source tree: "parent_child.cpp"
  double seconds;                   // the most judging may take, the build not counted
  bool tsan;                        // also build the first file with ThreadSanitizer
  std::vector<Check> (*judge)(const Learner &);
  // Its checks' short names ("zombie" for "reap_the_zombie.zombie"), in the order every
  // judgement reports them, whatever the judge returned: a grader's loop sees the same
  // tests and the same highest score for every submission.
  std::vector<std::string> checks;
  // Those of its checks that the unchanged starting code passes by construction: they keep
  // what the change must not break, and score as every check does (./lab NAME --rules).
  std::vector<std::string> given = {};
  // Those of its checks that the last traced run of its first program decides: on the page
  // of runs (--html) each stands beside that run, on the row of the thread its facts name,
  // else on main's; those also in `whole` stand over the run, on no one row.
  std::vector<std::string> drawn = {};
  std::vector<std::string> whole = {};
  // Marks of its own on its part of that page, drawn before the checks (null: none).
  void (*draw)(page::Part &part, const std::vector<Check> &checks) = nullptr;
  // Its programs meet in a shared memory object in /dev/shm: each judgement has a /dev/shm
  // of its own, or takes turns on the machine's (its words "<name>.waiting", ".waited",
  // ".gave_up").
  bool own_shm = false;
};

// Every lab, in the order they are listed; the topics' files add theirs.
const std::vector<Lab> &labs();
extern const Lab reap_the_zombie, join_the_workers, lock_the_tally, sleeping_producer,
    wake_the_opener, take_turns, pipe_the_count, order_the_locks, own_records, reap_on_signal;

// ---- running a learner's program -------------------------------------------------------

// A learner's program is untrusted input: this adds the limits under which any run of it
// is harmless (processes, file size, CPU time, memory, lines kept, a deadline), and runs it
// in the learner's folder. Use it for every Run of a learner's program, watched or traced.
Run limited(const Learner &l, Run r);

// Keeps the library's record of the run: a record file in the learner's folder, named in
// r's environment. Read it with read_record(path, zero) once the run has ended; "" when
// none could be made (read_record then finds none).
std::string recording(const Learner &l, Run &r);

// The seconds left of the lab's time for judging (a judge may run again what a busy
// machine left undecided while they last).
double seconds_left();

// "" when strace can trace here; otherwise why not, in one line (words).
std::string cannot_trace();

// A check that could not be made on this machine: not judged, with the reason.
Check unjudged(const std::string &name, const std::string &why);
Check check(const std::string &name, bool passed, const Vars &facts);

// The lines of a text that hold `number` as a whole number (not inside a longer one).
std::vector<std::string> lines_with(const std::string &text, long number);
std::string joined(const std::vector<std::string> &items);  // "a, b and c"
std::string fixed(double value, int decimals);
// The value as fixed(value, decimals) shows it: a verdict judged on it agrees with the
// number its words print (0.996 s is shown as 1.00 s, and must pass a limit of 1 s).
double shown(double value, int decimals);
std::string hex(uintptr_t address);
// Bytes of the learner's program as a verdict may quote them: printable characters and
// UTF-8 as they are, every control byte and every byte that is not UTF-8 as \xNN.
std::string printable(const std::string &bytes);
// A sentence to follow another: " " and the text. (Built by appending: g++ 12 at -O3
// misreads " " + a temporary as an overlapping copy.)
inline std::string spaced(const std::string &text) {
  return std::string(" ").append(text);
}

// ---- the framework (run.cpp), for main.cpp ---------------------------------------------

// The compiler a learner's files are built with: $CXX where it is set, as make and CMake
// take it, else the one the lab was built with. The library's record, linked into every
// program, was compiled by the latter; g++ and clang++ link each other's objects.
std::string compiler();

// A learner's files built in a fresh folder: ok, or the compiler's first errors. The
// compiler's warnings are kept either way, for the learner to read.
struct Built {
  bool ok = false;
  std::string messages;  // the compiler's output, cut to its first lines
  Learner learner;
};
Built build(const Lab &lab, const std::vector<std::string> &sources);
// Runs the lab's judge on a built learner within the lab's seconds, then removes the
// learner's folder and everything in it. The checks come in the lab's order; one the judge
// did not return is not judged, with the reason.
std::vector<Check> judge(const Lab &lab, Built &built);

std::string verdict_word(Verdict v);  // "passed", "failed", "not_judged"
// ./lab NAME --rules: the task's rules, each with the check that decides it, folded to
// `width` columns (rules.cpp).
int list_rules(const Lab &lab, size_t width);

// A check as it counts: one point when it passed, whatever the other checks said.
struct Scored {
  Check check;
  bool scores = false;
};
std::vector<Scored> scored(const std::vector<Check> &checks);

// One test of a results file, as course autograding platforms read it.
struct Result {
  std::string name, status, output;  // status "passed" or "failed"
  int score = 0, max_score = 1;
  std::string verdict;  // "passed", "failed" or "not_judged", which the status cannot say
};
// The results file: the tests and their total, as JSON with any bytes that are not
// UTF-8 replaced, so that it parses whatever the learner's program printed.
bool write_results(const std::string &path, const std::vector<Result> &tests);
// A judgement's tests: each check's words and verdict.
std::vector<Result> results(const std::vector<Scored> &checks);
// A check's words, filled in from its facts and folded to `room` columns (0: as written).
std::vector<std::string> check_words(const Check &c, size_t room = 0);
// The same tests for a submission that could not be judged: each of the lab's checks,
// scored 0, with `why`: failed where the learner's file is at fault (`learners`: it does
// not build, or is missing), otherwise not judged. For no lab at all (a name mistyped),
// one test named after it.
std::vector<Result> unjudged_results(const Lab *lab, const std::string &asked,
                                     const std::string &why, bool learners = false);
// With a page of the runs asked for (--html): each check beside the traced run that
// decided it, on the lab's part of the page (picture.cpp).
void draw_checks(const Lab &lab, const std::vector<Scored> &checks);
// The last traced run of the program built from `start` on that part, or null.
page::Section *last_run(page::Part &part, const std::string &start);
// A time the facts give ("from", "at"), or -1 when they give none.
double time_of(const Vars &facts, const char *name);
// The real user id a learner's program runs as when the lab runs as root (RLIMIT_NPROC
// holds for every user but root): an id no account has, one per lab process.
uid_t learner_uid();

}  // namespace lab
