// The order_the_locks lab judged end to end: ./lab's own binary builds a file, runs it and
// writes its results file, and each check's status is read back from there. One lock order
// passes every check, free and pinned to one CPU, as do correct answers of other shapes;
// each wrong answer fails the checks its mistake breaks; the starting code's deadlock is
// named from the kernel's record and its cycle from the library's.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <regex>

#include "harness.hpp"
#include "lab_judged.hpp"

// Thread B takes only y's lock: no cycle, no deadlock, but its passes move x unguarded.
static std::string dropped_lock() {
  return variant_of("order_the_locks/solution.cpp",
                    {{"    pthread_mutex_lock(&x_lock);\n    pthread_mutex_lock(&y_lock);\n    y -= 1;",
                      "    pthread_mutex_lock(&y_lock);\n    y -= 1;"},
                     {"    pthread_mutex_unlock(&y_lock);\n    pthread_mutex_unlock(&x_lock);\n  }\n}\n\nint",
                      "    pthread_mutex_unlock(&y_lock);\n  }\n}\n\nint"}});
}

// Thread B, holding y's lock, tries x's again and again without letting y's go: a wait for
// x's lock on a CPU, while thread A holds x's and waits for y's.
static std::string spinning_trylock() {
  return variant_of("order_the_locks/trylock_backoff.cpp",
                    {{"    if (pthread_mutex_trylock(&x_lock) != 0) {\n"
                      "      pthread_mutex_unlock(&y_lock);  // back off: let thread A have both\n"
                      "      sched_yield();\n      continue;\n    }",
                      "    while (pthread_mutex_trylock(&x_lock) != 0) {\n    }"}});
}

// One pass of thread B in the old order, y's lock then x's, before it keeps to one order:
// the cycle is in the record of every run, though a deadlock strikes in few of them.
static std::string one_pass_reversed() {
  return variant_of("order_the_locks/solution.cpp",
                    {{"void *processB(void *) {\n  for (;;) {",
                      "void *processB(void *) {\n  pthread_mutex_lock(&y_lock);\n"
                      "  pthread_mutex_lock(&x_lock);\n  pthread_mutex_unlock(&x_lock);\n"
                      "  pthread_mutex_unlock(&y_lock);\n  for (;;) {"}});
}

class OrderTheLocks : public ::testing::TestWithParam<bool> {};  // pinned to one CPU or not

TEST_P(OrderTheLocks, OneOrderPassesEveryCheck) {
  Judged j = expect_judged({"order_the_locks", {"order_the_locks/solution.cpp"}, {}}, GetParam());
  // Each thread, named by the function it runs, took x's lock and then y's.
  std::string order = unfolded(j.outputs["order_the_locks.order"]);
  std::regex each("thread (processA|processB) \\([0-9]+\\) took `x_lock`, then `y_lock`");
  EXPECT_EQ(std::distance(std::sregex_iterator(order.begin(), order.end(), each),
                          std::sregex_iterator()),
            2)
      << order;
  EXPECT_HAS(unfolded(j.outputs["order_the_locks.both"]), "held `x_lock` and `y_lock`");
}

// No cycle and no deadlock, so every check but the one that sees each line's locks passes.
TEST_P(OrderTheLocks, APassWithoutOneLockIsNamed) {
  std::string file = dropped_lock();
  Judged j = judge_lab("order_the_locks", {file}, {}, GetParam());
  expect_verdicts({"order_the_locks", {"order_the_locks/dropped_lock.cpp"}, {"both"}}, j);
  EXPECT_HAS(unfolded(j.outputs["order_the_locks.both"]), "without holding `x_lock`");
  EXPECT_HAS(unfolded(j.outputs["order_the_locks.order"]), "processB");
  std::filesystem::remove(file);
}

// One mutex for both counters: no cycle, each line written holding it, but not a mutex
// per counter, which is the rule the both check keeps beside the locks held at a line.
TEST(OrderTheLocksWrong, OneMutexForBothCountersFailsBothAlone) {
  std::string file = variant_of(
      "order_the_locks/solution.cpp",
      {{"    pthread_mutex_lock(&y_lock);  // while it waits here, thread A still holds x's lock\n", ""},
       {"    pthread_mutex_unlock(&y_lock);\n    pthread_mutex_unlock(&x_lock);\n  }\n}\n\n//",
        "    pthread_mutex_unlock(&x_lock);\n  }\n}\n\n//"},
       {"    pthread_mutex_lock(&y_lock);\n", ""},
       {"    pthread_mutex_unlock(&y_lock);\n", ""}});
  Judged j = judge_lab("order_the_locks", {file});
  expect_verdicts({"order_the_locks", {"order_the_locks/one_mutex.cpp"}, {"both"}}, j);
  EXPECT_HAS(unfolded(j.outputs["order_the_locks.both"]), "took only one lock, `x_lock`");
  std::filesystem::remove(file);
}

// main reads a counter without its lock while the threads pass: one order, both locks at
// every line, and a data race that ThreadSanitizer alone can show.
TEST(OrderTheLocksWrong, AnUnlockedReadFailsTsanAlone) {
  std::string file = variant_of("order_the_locks/solution.cpp",
                                {{"  pthread_join(a, nullptr);",
                                  "  volatile int peek = x;\n  (void)peek;\n  pthread_join(a, nullptr);"}});
  Judged j = judge_lab("order_the_locks", {file});
  expect_verdicts({"order_the_locks", {"order_the_locks/unlocked_read.cpp"}, {"tsan"}}, j);
  EXPECT_HAS(unfolded(j.outputs["order_the_locks.tsan"]), "data race");
  std::filesystem::remove(file);
}

INSTANTIATE_TEST_SUITE_P(Lab, OrderTheLocks, ::testing::Values(false, true),
                         [](const auto &info) { return info.param ? "pinned" : "free"; });

// A trylock that lets go and tries again, std::scoped_lock's own back-off, and a third lock
// around both that keeps the opposite orders from meeting: each passes, and ThreadSanitizer's
// report of the gated cycle is weighed against the library's record.
TEST(OrderTheLocksShapes, CorrectAnswersOfOtherShapesPass) {
  struct Row {
    const char *file;
    bool pinned;
    const char *order, *tsan;  // in the words of those checks
  } rows[] = {
      // A run that ran the threads by turns never finds the lock taken, and has nothing
      // to back off from: the trylocks are counted either way.
      {"order_the_locks/trylock_backoff.cpp", false, "opposite orders, but none of them waited",
       "no lock-order"},
      {"order_the_locks/scoped_lock.cpp", true, "trylocks", "no lock-order"},
      {"order_the_locks/gate_lock.cpp", false, "while holding `pass_lock`", "a gate lock"},
  };
  for (const Row &r : rows) {
    Judged j = expect_judged({"order_the_locks", {r.file}, {}}, r.pinned);
    EXPECT_HAS(unfolded(j.outputs["order_the_locks.order"]), r.order);
    EXPECT_HAS(unfolded(j.outputs["order_the_locks.tsan"]), r.tsan);
  }
}

// A trylock spun while holding the other lock keeps the cycle: the run hangs with one
// thread on a CPU and the other asleep. ThreadSanitizer, which sees no wait in a trylock,
// stays silent, and says nothing for a run that hung before it made a few passes.
TEST(OrderTheLocksWrong, ATrylockSpunWhileHoldingIsStillACycle) {
  std::string file = spinning_trylock();
  Judged j = judge_lab("order_the_locks", {file});
  expect_verdicts(
      {"order_the_locks", {"order_the_locks/spinning_trylock.cpp"}, {"progress", "order"}, {"tsan"}},
      j);
  EXPECT_NE(j.checks["order_the_locks.tsan"], "failed") << j.output;
  if (j.checks["order_the_locks.tsan"] == "not_judged") {
    EXPECT_HAS(unfolded(j.outputs["order_the_locks.tsan"]), "too few passes");
  }
  EXPECT_HAS(unfolded(j.outputs["order_the_locks.order"]), "by trylocks retried on a CPU");
  EXPECT_HAS(unfolded(j.outputs["order_the_locks.progress"]), "was on a CPU");
  std::filesystem::remove(file);
}

// Both threads print after letting go of both locks: each line is written holding no lock,
// and the verdict names the two locks the threads took, not an empty pair.
TEST(OrderTheLocksWrong, APrintAfterTheUnlocksIsNamed) {
  std::string file = variant_of(
      "order_the_locks/solution.cpp",
      {{"    printf(\"Thread A: x = %d, y = %d\\n\", x, y);\n    pthread_mutex_unlock(&y_lock);\n"
        "    pthread_mutex_unlock(&x_lock);",
        "    pthread_mutex_unlock(&y_lock);\n    pthread_mutex_unlock(&x_lock);\n"
        "    printf(\"Thread A: x = %d, y = %d\\n\", x, y);"},
       {"    printf(\"Thread B: x = %d, y = %d\\n\", x, y);\n    pthread_mutex_unlock(&y_lock);\n"
        "    pthread_mutex_unlock(&x_lock);",
        "    pthread_mutex_unlock(&y_lock);\n    pthread_mutex_unlock(&x_lock);\n"
        "    printf(\"Thread B: x = %d, y = %d\\n\", x, y);"}});
  Judged j = judge_lab("order_the_locks", {file});
  expect_verdicts({"order_the_locks", {"order_the_locks/print_after_unlock.cpp"}, {"both", "tsan"}}, j);
  std::string both = unfolded(j.outputs["order_the_locks.both"]);
  EXPECT_HAS(both, "without holding `x_lock`, `y_lock`");
  EXPECT_HAS(both, "while it held no lock");
  std::filesystem::remove(file);
}

// Passes that print nothing show the lab no progress, and give ThreadSanitizer's silence
// nothing to vouch for: not a pass.
TEST(OrderTheLocksWrong, SilenceOverNoPassesIsNoPass) {
  std::string file = variant_of("order_the_locks/solution.cpp",
                                {{"    printf(\"Thread A: x = %d, y = %d\\n\", x, y);\n", ""},
                                 {"    printf(\"Thread B: x = %d, y = %d\\n\", x, y);\n", ""}});
  Judged j = judge_lab("order_the_locks", {file});
  EXPECT_NE(j.checks["order_the_locks.progress"], "passed") << j.output;
  EXPECT_EQ(j.checks["order_the_locks.tsan"], "not_judged") << j.output;
  EXPECT_HAS(unfolded(j.outputs["order_the_locks.tsan"]), "printed only 0 and 0 lines");
  std::filesystem::remove(file);
}

// A cycle that struck in no run is still a cycle.
TEST(OrderTheLocksWrong, ACycleThatDidNotStrikeFails) {
  std::string file = one_pass_reversed();
  Judged j = judge_lab("order_the_locks", {file});
  // The deadlock may strike at thread B's one reversed pass, in a few runs of a hundred:
  // struck or not, the record decides, and the score is the same.
  expect_verdicts(
      {"order_the_locks", {"order_the_locks/one_pass_reversed.cpp"}, {"progress", "order", "tsan"}},
      j);
  EXPECT_EQ(j.parsed["score"], 1) << j.results;
  // order reads the traced run, progress every run: the deadlock may strike in one and not
  // in the other, and progress says which it met.
  std::string progress = unfolded(j.outputs["order_the_locks.progress"]);
  EXPECT_TRUE(progress.find("the deadlock did not strike") != std::string::npos ||
              progress.find("asleep in futex on") != std::string::npos)
      << progress;
  EXPECT_HAS(unfolded(j.outputs["order_the_locks.tsan"]), "lock-order-inversion");
  std::filesystem::remove(file);
}

// The starting code deadlocks: the kernel's record shows each thread asleep on the lock
// the other holds, and the order check says the deadlock struck.
TEST(OrderTheLocksStart, TheDeadlockIsNamedFromBothRecords) {
  Judged j = judge_lab("order_the_locks",
                       {source_of("tools/lab/order_the_locks/start/order_the_locks.cpp")});
  ASSERT_TRUE(j.parsed.is_object()) << j.output;
  // The lines written before the deadlock hold both locks: that check alone may score.
  EXPECT_LE(j.parsed["score"], 1) << j.results;
  for (const char *check : {"progress", "order", "tsan"})
    EXPECT_EQ(j.checks[std::string("order_the_locks.") + check], "failed") << j.output;
  std::string progress = unfolded(j.outputs["order_the_locks.progress"]);
  EXPECT_HAS(progress, "asleep in futex on `y_lock`, which thread processB");
  EXPECT_HAS(progress, "asleep in futex on `x_lock`, which thread processA");
  EXPECT_HAS(unfolded(j.outputs["order_the_locks.order"]), "the deadlock struck");
  EXPECT_EQ(j.status, 1);
}
