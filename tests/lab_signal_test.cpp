// The reap_on_signal lab judged end to end: ./lab's own binary builds a file, runs it
// traced on a terminal and writes its results file, and each check's status is read back
// from there. Correct answers of three shapes pass every check, free and pinned to one CPU;
// each wrong answer fails the checks its mistake breaks, and its words name the call that
// broke them. A wrong attempt of one rule (tools/lab/reap_on_signal/attempts/) is the solution plus
// a few changed lines, and fails that rule's check alone.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>

#include "harness.hpp"
#include "lab_judged.hpp"

namespace {

const char *const solution = "reap_on_signal/solution.cpp";

// One mistake, written as the solution plus the lines that make it (or, with no changes,
// the attempt reap_on_signal/NAME.cpp); the checks it fails, and what their words must
// quote. A check in `unjudged` has nothing to judge in its run.
struct Mistake {
  const char *name;
  std::vector<std::pair<std::string, std::string>> changes;
  std::set<std::string> failed, unjudged;
  std::vector<std::pair<std::string, std::string>> says;  // check, words its verdict holds
};

const Mistake mistakes[] = {
    // main waits for the child: the wait sleeps a second, and it, not the handler, reaps.
    {"main_wait",
     {{"  printf(\"Parent Proces, pid=%d\\n\", pid);\n",
       "  printf(\"Parent Proces, pid=%d\\n\", pid);\n  wait(nullptr);\n"}},
     {"reaped", "working"},
     {},
     {{"working", "without WNOHANG, and slept in it"}, {"reaped", "not inside its SIGCHLD handler"}}},
    // A print in the handler: on a terminal, a write between the delivery and rt_sigreturn,
    // quoted with its UTF-8 character whole, though strace writes its bytes in octal.
    {"handler_printf",
     {{"    reaped = pid;\n", "    printf(\"Child %d reaped \\u2713\\n\", pid);\n"}},
     {"safe"},
     {},
     {{"safe", "write(1, \"Child "}, {"safe", "reaped \u2713\\n\", "}}},
    // A wait without WNOHANG in the handler returns at once here, but could sleep.
    {"no_wnohang",
     {{"waitpid(-1, nullptr, WNOHANG)", "waitpid(-1, nullptr, 0)"}},
     {"working"},
     {},
     {{"working", "It returned at once here"}}},
    // The handler only sets a flag; main reaps after its work: a zombie for a second.
    {"flag_only",
     {{"  while ((pid = waitpid(-1, nullptr, WNOHANG)) > 0)\n    reaped = pid;\n",
       "  reaped = 1;\n  (void)pid;\n"},
      {"  exit(0);\n}\n", "  waitpid(-1, nullptr, WNOHANG);\n  exit(0);\n}\n"}},
     {"reaped", "zombie"},
     {},
     {{"zombie", "more than 5.0 ms"}}},
    // No handler (SIGCHLD left at its default): nothing reaps the child, which stands a
    // zombie until its parent ends; strace shows the signal delivered, but no handler ran.
    {"no_handler",
     {{"action.sa_handler = on_child;", "action.sa_handler = SIG_DFL;"}},
     {"handler", "reaped", "zombie"},
     {"safe"},
     {{"zombie", "nothing reaped it before your parent ended"}}},
    // SIGCHLD ignored: the kernel reaps the child, and no handler runs to be looked into.
    {"ignored",
     {{"action.sa_handler = on_child;", "action.sa_handler = SIG_IGN;"}},
     {"handler", "reaped"},
     {"safe"},
     {{"handler", "SIG_IGN"}, {"reaped", "the kernel reaped the child"}}},
    // The parent ends at 0.5 s, before its child: an orphan, which the lab reaps, and no
    // zombie of the parent's.
    {"parent_ends_first",
     {{"step <= 20", "step <= 5"}},
     {"reaped", "zombie", "working"},
     {"safe"},
     {{"handler", "before its fork"},
      {"handler", "Your parent ended at"},
      {"reaped", "handed the orphan to the lab"},
      {"zombie", "after your parent had ended"}}},
    // The handler given after the fork: in force before the child ended, but not from
    // the child's start.
    {"after_fork",
     {{"  sigaction(SIGCHLD, &action, nullptr);\n  pid_t pid = fork();\n", "  pid_t pid = fork();\n"},
      {"  printf(\"Parent Proces, pid=%d\\n\", pid);\n",
       "  printf(\"Parent Proces, pid=%d\\n\", pid);\n  sigaction(SIGCHLD, &action, nullptr);\n"}},
     {"handler"},
     {},
     {{"handler", "after its fork at"}}},
    // One waitpid, not a loop: one SIGCHLD may stand for several ended children.
    {"once",
     {{"while ((pid = waitpid(-1, nullptr, WNOHANG)) > 0)", "if ((pid = waitpid(-1, nullptr, WNOHANG)) > 0)"}},
     {"reaped"},
     {},
     {{"reaped", "had found a child"}}},
    // A print without a newline in the handler: no write there, but printf all the same.
    {"printf_no_newline",
     {{"    reaped = pid;\n", "    printf(\"reaped %d; \", pid);\n"}},
     {"safe"},
     {},
     {{"safe", "called printf(\"reaped %\""}}},
    // Formatting into a buffer in the handler: nothing printed, but not async-signal-safe.
    {"snprintf_in_handler",
     {{"    reaped = pid;\n",
       "    {\n      char note[32];\n      snprintf(note, sizeof note, \"%d\", pid);\n"
       "      reaped = pid;\n    }\n"}},
     {"safe"},
     {},
     {{"safe", "snprintf"}}},
    // errno not saved and put back: the loop's last waitpid leaves ECHILD in it.
    {"no_errno",
     {{"  int saved = errno;  // waitpid may change errno under main's feet\n", ""},
      {"  errno = saved;\n", ""}},
     {"safe"},
     {},
     {{"safe", "found errno at 0 and left it at ECHILD"}}},
    // A handler slow before its wait: it reaps, but the child stands a zombie meanwhile.
    {"slow_handler",
     {{"  int saved = errno;",
       "  for (volatile long spin = 0; spin < 20'000'000; ++spin) {\n  }\n  int saved = errno;"}},
     {"zombie"},
     {},
     {{"zombie", "your handler began its wait"}}},
    // Five lines fewer: the parent's work is cut short, and nothing else changes.
    {"fewer_lines",
     {{"step <= 20", "step <= 15"}},
     {"working"},
     {},
     {}},
    // stdout fully buffered: the lines no longer show when each was printed.
    {"buffered",
     {{"  struct sigaction action = {};",
       "  setvbuf(stdout, nullptr, _IOFBF, BUFSIZ);\n  struct sigaction action = {};"}},
     {"working"},
     {},
     {{"working", "fully buffered"}}},
};

void PrintTo(const Mistake &m, std::ostream *os) {
  *os << m.name;
}

class ReapOnSignal : public ::testing::TestWithParam<bool> {};  // pinned to one CPU or not

// The handler given by signal() and checked by sigaction runs once, free: the program
// stops at once if the lab's trampoline shows through either.
TEST_P(ReapOnSignal, CorrectAnswersOfEveryShapePassEveryCheck) {
  std::vector<const char *> files = {solution, "reap_on_signal/siginfo_usleep.cpp"};
  if (!GetParam())
    files.push_back("reap_on_signal/signal_call.cpp");
  for (const char *file : files) {
    Judged j = expect_judged({"reap_on_signal", {file}, {}}, GetParam());
    // Every line the parent wrote, though the child writes to the same terminal at once.
    EXPECT_HAS(unfolded(j.outputs["reap_on_signal.working"]), "wrote 20 lines");
    // Its waitpid set errno to ECHILD, which it put back: the library's record of the run.
    EXPECT_HAS(unfolded(j.outputs["reap_on_signal.safe"]), "set errno to ECHILD, put back to");
  }
}

INSTANTIATE_TEST_SUITE_P(Lab, ReapOnSignal, ::testing::Values(false, true),
                         [](const auto &info) { return info.param ? "pinned" : "free"; });

class ReapOnSignalMistakes : public ::testing::TestWithParam<Mistake> {};

TEST_P(ReapOnSignalMistakes, FailTheChecksTheirMistakeBreaks) {
  const Mistake &m = GetParam();
  std::string name = std::string("reap_on_signal/") + m.name + ".cpp";
  std::string file = m.changes.empty() ? source_of(name) : variant_of(solution, m.changes);
  Judged j = judge_taped("reap_on_signal", file, "reap_on_signal." + std::string(m.name));
  expect_verdicts({"reap_on_signal", {name.c_str()}, m.failed, m.unjudged}, j);
  for (const std::string &check : m.unjudged)
    EXPECT_EQ(j.checks["reap_on_signal." + check], "not_judged") << j.output;
  for (const auto &[check, words] : m.says)
    EXPECT_HAS(unfolded(j.outputs["reap_on_signal." + check]), words);
  if (!m.changes.empty())
    std::filesystem::remove(file);
}

INSTANTIATE_TEST_SUITE_P(Lab, ReapOnSignalMistakes, ::testing::ValuesIn(mistakes),
                         [](const auto &info) { return std::string(info.param.name); });

}  // namespace
