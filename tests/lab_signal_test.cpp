// The reap_on_signal lab judged end to end: ./lab's own binary builds a file, runs it
// traced on a terminal and writes its results file, and each check's status is read back
// from there. Correct answers of three shapes pass every check, free and pinned to one CPU;
// each wrong answer fails the checks its mistake breaks, and its words name the call that
// broke them.
#include <gtest/gtest.h>

#include <filesystem>

#include "harness.hpp"
#include "lab_judged.hpp"

namespace {

const char *const solution = "reap_on_signal/solution.cpp";

// One mistake, written as the solution plus the lines that make it; the checks it fails,
// and what their words must quote. A check in `unjudged` has nothing to judge in its run.
struct Mistake {
  const char *name;
  std::vector<std::pair<std::string, std::string>> changes;
  std::set<std::string> failed, unjudged;
  std::map<std::string, std::string> says;  // check -> words its verdict holds
};

const Mistake mistakes[] = {
    // main waits for the child: the wait sleeps a second, and it, not the handler, reaps.
    {"main_wait",
     {{"  printf(\"Parent Proces, pid=%d\\n\", pid);\n",
       "  printf(\"Parent Proces, pid=%d\\n\", pid);\n  wait(nullptr);\n"}},
     {"reaped", "working"},
     {},
     {{"working", "without WNOHANG, and slept in it"}, {"reaped", "not inside its SIGCHLD handler"}}},
    // A print in the handler: on a terminal, a write between the delivery and rt_sigreturn.
    {"handler_printf",
     {{"    reaped = pid;\n", "    printf(\"Child %d reaped\\n\", pid);\n"}},
     {"safe"},
     {},
     {{"safe", "write(1, \"Child "}}},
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
};

void PrintTo(const Mistake &m, std::ostream *os) {
  *os << m.name;
}

class ReapOnSignal : public ::testing::TestWithParam<bool> {};  // pinned to one CPU or not

TEST_P(ReapOnSignal, CorrectAnswersOfEveryShapePassEveryCheck) {
  for (const char *file : {solution, "reap_on_signal/siginfo_usleep.cpp"}) {
    Judged j = expect_judged({"reap_on_signal", {file}, {}}, GetParam());
    // Every line the parent wrote, though the child writes to the same terminal at once.
    EXPECT_HAS(unfolded(j.outputs["reap_on_signal.working"]), "wrote 20 lines");
  }
}

INSTANTIATE_TEST_SUITE_P(Lab, ReapOnSignal, ::testing::Values(false, true),
                         [](const auto &info) { return info.param ? "pinned" : "free"; });

// One waitpid in the handler, not a loop: enough for one child.
TEST(ReapOnSignalShapes, OneWaitpidInTheHandlerIsEnoughForOneChild) {
  std::string file = variant_of(solution, {{"while ((pid = waitpid(-1, nullptr, WNOHANG)) > 0)",
                                            "if ((pid = waitpid(-1, nullptr, WNOHANG)) > 0)"}});
  Judged j = judge_lab("reap_on_signal", {file});
  expect_verdicts({"reap_on_signal", {"reap_on_signal/once.cpp"}, {}}, j);
  EXPECT_HAS(unfolded(j.outputs["reap_on_signal.safe"]), "wait4:");
  std::filesystem::remove(file);
}

class ReapOnSignalMistakes : public ::testing::TestWithParam<Mistake> {};

TEST_P(ReapOnSignalMistakes, FailTheChecksTheirMistakeBreaks) {
  const Mistake &m = GetParam();
  std::string file = variant_of(solution, m.changes);
  Judged j = judge_lab("reap_on_signal", {file});
  std::string name = std::string("reap_on_signal/") + m.name + ".cpp";
  expect_verdicts({"reap_on_signal", {name.c_str()}, m.failed, m.unjudged}, j);
  for (const std::string &check : m.unjudged)
    EXPECT_EQ(j.checks["reap_on_signal." + check], "not_judged") << j.output;
  for (const auto &[check, words] : m.says)
    EXPECT_HAS(unfolded(j.outputs["reap_on_signal." + check]), words);
  std::filesystem::remove(file);
}

INSTANTIATE_TEST_SUITE_P(Lab, ReapOnSignalMistakes, ::testing::ValuesIn(mistakes),
                         [](const auto &info) { return std::string(info.param.name); });

}  // namespace
