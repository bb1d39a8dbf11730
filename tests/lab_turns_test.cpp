// The take_turns lab judged end to end: ./lab's own binary builds a file, runs it and writes
// its results file, and each check's status is read back from there. Correct answers of
// two shapes pass every check, free and pinned to one CPU; each wrong answer fails the
// checks its mistake breaks, and only those; the starting code scores nothing.
#include <gtest/gtest.h>

#include <filesystem>
#include <regex>

#include "harness.hpp"
#include "lab_judged.hpp"

// One semaphore taken and given back by both threads: the solution with the second
// semaphore's two uses made uses of the first.
static std::string one_semaphore() {
  return variant_of("take_turns/solution.cpp", {{"sem_post(&answer_turn);", "sem_post(&ask_turn);"},
                                                {"sem_wait(&answer_turn);", "sem_wait(&ask_turn);"}});
}

// The flag looked at between sleeps by the clock instead of on a CPU.
static std::string usleep_turns() {
  return variant_of("take_turns/polled_flag.cpp",
                    {{"#include <atomic>", "#include <unistd.h>\n\n#include <atomic>"},
                     {"while (asking.load() != 1) {\n    }", "while (asking.load() != 1)\n      usleep(100);"},
                     {"while (asking.load() != 0) {\n    }", "while (asking.load() != 0)\n      usleep(100);"}});
}

// A condition wait that trusts any return: each thread tests whose turn it is once, not
// after every return. The lab makes each thread's first wait return without a signal, as
// POSIX allows, and the pair goes out of turn in every judgement.
TEST(TakeTurnsWrong, AWaitWithoutItsLoopGoesOutOfTurnWhenAWaitReturnsUnsignalled) {
  std::string file = variant_of("take_turns/condvar_solution.cpp",
                                {{"    while (!asking)\n", "    if (!asking)\n"},
                                 {"    while (asking)\n", "    if (asking)\n"}});
  Judged j = judge_lab("take_turns", {file});
  // Once out of turn, the wakes and the CPU time may be judged either way; the score the
  // alternation gives is the same every time.
  expect_verdicts({"take_turns", {"take_turns/condvar_if.cpp"}, {"alternate"}, {"cpu", "woken"}}, j);
  EXPECT_HAS(unfolded(j.outputs["take_turns.alternate"]), "return without a signal");
  std::filesystem::remove(file);
}

// Line buffering asked for: the same as the default on a terminal, not on a pipe. The
// library's record shows it, and the task keeps the default.
TEST(TakeTurnsWrong, StdoutGivenABufferingOfItsOwnFailsTheTurns) {
  std::string file = variant_of("take_turns/solution.cpp",
                                {{"int main() {\n", "int main() {\n  setvbuf(stdout, nullptr, _IOLBF, 0);\n"}});
  Judged j = judge_lab("take_turns", {file});
  expect_verdicts({"take_turns", {"take_turns/line_buffered.cpp"}, {"alternate"}}, j);
  EXPECT_HAS(unfolded(j.outputs["take_turns.alternate"]), "mode _IOLBF");
  std::filesystem::remove(file);
}

// The answer first: the turns are kept, but begin with the wrong line. Only the
// alternation fails; the wakes and the waits' CPU time are judged as for any pair.
TEST(TakeTurnsWrong, TheAnswerFirstFailsTheTurnsAlone) {
  std::string file = variant_of("take_turns/solution.cpp",
                                {{"sem_init(&ask_turn, 0, 1);  // the question comes first\n"
                                  "  sem_init(&answer_turn, 0, 0);",
                                  "sem_init(&ask_turn, 0, 0);\n  sem_init(&answer_turn, 0, 1);"}});
  Judged j = judge_lab("take_turns", {file});
  expect_verdicts({"take_turns", {"take_turns/answer_first.cpp"}, {"alternate"}}, j);
  EXPECT_HAS(unfolded(j.outputs["take_turns.alternate"]), "the answer came before any question");
  std::filesystem::remove(file);
}

class TakeTurns : public ::testing::TestWithParam<bool> {};  // pinned to one CPU or not

TEST_P(TakeTurns, CorrectAnswersOfEitherShapePassEveryCheck) {
  for (const char *file : {"take_turns/solution.cpp", "take_turns/condvar_solution.cpp"}) {
    Judged j = expect_judged({"take_turns", {file}, {}}, GetParam());
    EXPECT_TRUE(std::regex_search(unfolded(j.text), std::regex("passed +woken .*woke it there")))
        << j.text;
  }
}

// A flag tested on a CPU alternates, but nothing wakes either thread and the waiting one
// burns a CPU: free, both are on a CPU at once; pinned, each line costs a time slice.
TEST_P(TakeTurns, APolledFlagIsNeitherWokenNorIdle) {
  expect_judged({"take_turns", {"take_turns/polled_flag.cpp"}, {"woken", "cpu"}}, GetParam());
}

// Sleeping by the clock between looks keeps the turns and rests the CPU: only the wakes fail.
TEST_P(TakeTurns, ASleepByTheClockIsNotAWake) {
  std::string file = usleep_turns();
  Judged j = judge_lab("take_turns", {file}, {}, GetParam());
  expect_verdicts({"take_turns", {"take_turns/usleep_turns.cpp"}, {"woken"}}, j);
  EXPECT_HAS(unfolded(j.outputs["take_turns.woken"]), "by the clock (nanosleep)");
  std::filesystem::remove(file);
}

// One semaphore is a lock: the thread that posts it mostly takes it again, so the lines
// come in runs and a thread prints again with no turn handed over.
TEST_P(TakeTurns, OneSemaphoreIsALockNotATurn) {
  std::string file = one_semaphore();
  Judged j = judge_lab("take_turns", {file}, {}, GetParam());
  expect_verdicts({"take_turns", {"take_turns/one_semaphore.cpp"}, {"alternate", "woken"}, {"cpu"}},
                  j);
  // The one semaphore lets either thread print first: the answer, or a line twice.
  EXPECT_TRUE(std::regex_search(unfolded(j.outputs["take_turns.alternate"]),
                                std::regex("the same line twice|the answer came before any question")))
      << j.outputs["take_turns.alternate"];
  EXPECT_HAS(unfolded(j.outputs["take_turns.woken"]), "before the other had its turn");
  std::filesystem::remove(file);
}

// Two std::binary_semaphore wait in futex directly, after a short spin that under strace
// mostly finds the turn handed over: the other's wake of each thread's turn word after its
// line is the turn, in the kernel's record, which the library's record cannot see.
TEST(TakeTurnsDoors, BinarySemaphoresHandTheTurnsOver) {
  std::string file =
      variant_of("take_turns/solution.cpp",
                 {{"#include <semaphore.h>\n\n#include <cstdio>", "\n#include <cstdio>\n#include <semaphore>"},
                  {"sem_t ask_turn, answer_turn;", "std::binary_semaphore ask_turn{1}, answer_turn{0};"},
                  {"    sem_wait(&ask_turn);", "    ask_turn.acquire();"},
                  {"    sem_post(&answer_turn);", "    answer_turn.release();"},
                  {"    sem_wait(&answer_turn);", "    answer_turn.acquire();"},
                  {"    sem_post(&ask_turn);", "    ask_turn.release();"},
                  {"  sem_init(&ask_turn, 0, 1);  // the question comes first\n  sem_init(&answer_turn, 0, 0);\n", ""}});
  Judged j = judge_lab("take_turns", {file});
  expect_verdicts({"take_turns", {"take_turns/binary_semaphore.cpp"}, {}, {"cpu"}}, j);
  EXPECT_HAS(unfolded(j.outputs["take_turns.woken"]), "the word of this thread's turn");
  std::filesystem::remove(file);
}

INSTANTIATE_TEST_SUITE_P(Lab, TakeTurns, ::testing::Values(false, true),
                         [](const auto &info) { return info.param ? "pinned" : "free"; });

// The starting code neither takes turns nor is woken, and with no turns there is no wait
// whose CPU time could be weighed.
TEST(TakeTurnsStart, StartingCodeScoresNothing) {
  Judged j = judge_lab("take_turns", {source_of("thread_lifetime/endless_chat.cpp")});
  ASSERT_TRUE(j.parsed.is_object()) << j.output;
  EXPECT_EQ(j.parsed["score"], 0) << j.results;
  EXPECT_EQ(j.parsed["max_score"], 3) << j.results;
  EXPECT_EQ(j.checks["take_turns.alternate"], "failed") << j.output;
  EXPECT_EQ(j.checks["take_turns.woken"], "failed") << j.output;
  EXPECT_HAS(unfolded(j.outputs["take_turns.woken"]), "before the other had its turn");
  EXPECT_EQ(j.checks["take_turns.cpu"], "not_judged") << j.output;
  EXPECT_HAS(unfolded(j.outputs["take_turns.cpu"]), "did not take turns");
  EXPECT_EQ(j.status, 1);
}

// A line that is neither of the two is named, with its place in the run.
TEST(TakeTurnsStart, ALineOfAnotherFormIsNamed) {
  std::string file =
      variant_of("take_turns/solution.cpp", {{"puts(\"Hello, How are you?\");", "puts(\"Hello?\");"}});
  Judged j = judge_lab("take_turns", {file});
  EXPECT_EQ(j.checks["take_turns.alternate"], "failed") << j.output;
  EXPECT_HAS(unfolded(j.outputs["take_turns.alternate"]), "line 1 \"Hello?\" is neither");
  std::filesystem::remove(file);
}
