// The labs' judges are not flaky: a correct solution passes every check on repeated runs,
// on every CPU and pinned to one, and so is each mistake judged the same way every time;
// and the runs that take long by design (workers joined one by one, 14 s each) fail with
// the right reason.
#include <gtest/gtest.h>

#include <cstdlib>
#include <regex>

#include "harness.hpp"
#include "lab_judged.hpp"

TEST(LabSlow, SolutionsPassEveryCheckOnEveryRunPinnedOrNot) {
  for (const char *name : {"reap_the_zombie", "join_the_workers"})
    for (bool pinned : {false, true, false, true}) {
      std::string file = source_of(name + std::string("/solution.cpp"));
      Judged j = run_lab({name, "--file", file}, {}, pinned);
      EXPECT_EQ(j.status, 0) << name << (pinned ? " pinned to one CPU\n" : "\n") << j.output;
      EXPECT_TRUE(std::regex_search(j.text, std::regex("\n3 of 3 checks passed"))) << j.text;
    }
}

// A learner's compiler is a door too: each lab's solution built with clang++ ($CXX) passes
// every check, as it does built with g++. (wake_the_opener's pair, which meets in "OS",
// is built with clang in its own repeated judgements.)
TEST(LabSlow, SolutionsBuiltWithClangPassEveryCheck) {
  if (system("command -v clang++ >/dev/null 2>&1") != 0)
    GTEST_SKIP() << "clang++ is not installed";
  for (const char *lab : {"reap_the_zombie", "join_the_workers", "lock_the_tally",
                          "sleeping_producer", "take_turns", "pipe_the_count", "order_the_locks",
                          "own_records", "reap_on_signal"}) {
    std::string solution = lab + std::string("/solution.cpp");
    Judged j = judge_lab(lab, {source_of(solution)}, {"CXX=clang++"});
    expect_verdicts({lab, {solution.c_str()}, {}}, j);
    EXPECT_TRUE(std::regex_search(j.text, std::regex("with\\s+clang\\+\\+"))) << j.text;
  }
}

TEST(LabSlow, WorkersJoinedOneByOneFailForTheirOrderAndTime) {
  for (const std::string &file : {source_of("join_the_workers/one_by_one.cpp"),
                                  source_of("thread_lifetime/leader_awaits.cpp")}) {
    Judged j = run_lab({"join_the_workers", "--file", file});
    std::string text = unfolded(j.text);
    EXPECT_EQ(j.status, 1) << text;
    EXPECT_TRUE(std::regex_search(text, std::regex("FAILED +created_first .*one after the other")))
        << text;
    EXPECT_TRUE(std::regex_search(text, std::regex("FAILED +one_worker_time .*did not overlap")))
        << text;
    bool returns = file.find("one_by_one") != std::string::npos;  // the starting code prints none
    EXPECT_TRUE(
        std::regex_search(text, std::regex(returns ? "passed +returned" : "FAILED +returned")))
        << text;
  }
}

// Each mistake judged on every CPU and pinned to one, the same checks failed both times.
// Workers whose lines a fully buffered stdout wrote out together fail "returned" by the
// library's record of the setvbuf, which the task forbids.
TEST(LabSlow, MistakesAreJudgedTheSameOnEveryRunPinnedOrNot) {
  const Attempt mistakes[] = {
      {"reap_the_zombie", {"reap_the_zombie/raw_status_line.cpp"}, {"printed"}},
      {"reap_the_zombie", {"reap_the_zombie/prints_nothing.cpp"}, {"printed"}},
      {"reap_the_zombie", {"reap_the_zombie/sigchld_ignored.cpp"}, {"zombie", "reaped", "printed"}},
      {"join_the_workers", {"join_the_workers/wrong_value.cpp"}, {"returned"}},
      {"join_the_workers", {"join_the_workers/workers_print.cpp"}, {"returned"}},
      {"join_the_workers", {"join_the_workers/buffered_workers.cpp"}, {"returned"}},
  };
  for (const Attempt &a : mistakes)
    for (int run = 0; run < 2; ++run) {
      bool pinned = run % 2;
      SCOPED_TRACE(std::string(a.files[0]) + (pinned ? " pinned" : " free"));
      Judged j = judge_lab(a.lab, sources(a), {}, pinned);
      expect_verdicts(a, j);
    }
}

// A main that joins one worker and detaches the other, reading its id from a global once
// it has ended, prints the right ids. Its detach makes no system call, and the kernel's
// record of a join of an ended thread is nothing at all: only the library's record tells
// the two apart. A main that joins each worker only after both have ended is right, though
// neither of its joins waits in futex.
TEST(LabSlow, JoinsAreTakenFromTheLibrarysRecordWhetherOrNotTheyWaited) {
  std::string detached = variant_of(
      "join_the_workers/solution.cpp",
      {{"const long num_threads = 2;",
        "const long num_threads = 2;\nvolatile long ids[num_threads];"},
       {"  pthread_exit(", "  ids[t] = gettid();\n  pthread_exit("},
       {"    pthread_join(threads[t], &result);",
        "    if (t == 0) {\n      pthread_join(threads[t], &result);\n    } else {\n"
        "      pthread_detach(threads[t]);\n      while (ids[t] == 0)\n        usleep(1000);\n"
        "      usleep(1000);\n      result = reinterpret_cast<void *>(intptr_t{ids[t]});\n    }"}});
  std::string late =
      variant_of("join_the_workers/solution.cpp",
                 {{"  for (long t = 0; t < num_threads; t++) {\n    void *result",
                   "  sleep(8);\n  for (long t = 0; t < num_threads; t++) {\n    void *result"}});
  for (bool pinned : {false, true}) {
    SCOPED_TRACE(pinned ? "pinned" : "free");
    Judged j = judge_lab("join_the_workers", {detached}, {}, pinned);
    EXPECT_EQ(j.checks["join_the_workers.returned"], "failed") << j.output;
    EXPECT_HAS(j.outputs["join_the_workers.returned"], "was detached at");
    Judged k = judge_lab("join_the_workers", {late}, {}, pinned);
    EXPECT_EQ(k.checks["join_the_workers.created_first"], "passed") << k.output;
    // A worker still on its way out when main's join began (a busy machine, pinned) is
    // joined at once all the same.
    EXPECT_TRUE(std::regex_search(k.outputs["join_the_workers.created_first"],
                                  std::regex("which had already ended|which waited 0\\.0")))
        << k.outputs["join_the_workers.created_first"];
    EXPECT_EQ(k.status, 0) << k.output;
  }
  std::filesystem::remove(detached);
  std::filesystem::remove(late);
}
