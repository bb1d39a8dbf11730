// The own_records lab judged end to end: ./lab's own binary builds a file, runs it and writes
// its results file, and each check's status is read back from there. Correct answers of
// three shapes (an array, a heap block per thread freed by the thread, the record packed
// into the argument) pass every check, free and pinned to one CPU; a record declared
// inside the loop fails the address check whatever its lines showed; a record freed while
// its thread still reads it is named as such; a record reused only after a join passes.
// And join_the_workers joined through other doors than pthread_join.
#include <gtest/gtest.h>

#include <filesystem>
#include <regex>

#include "harness.hpp"
#include "lab_judged.hpp"

// The classic fault: the solution's array made one record declared in the loop's braces,
// which has one place on main's stack for every pass.
static const std::vector<std::pair<std::string, std::string>> in_the_loop = {
    {"  char_print_params params[threads];  // a record of its own for each thread\n", ""},
    {"    params[i].ch", "    char_print_params params;\n    params.ch"},
    {"params[i].count", "params.count"},
    {"&params[i]", "&params"}};

// The same record in the loop, each thread joined before the next pass writes it: the
// address comes again every pass, each time after the join (and a later thread may get the
// pthread_t of the one joined before it).
static std::string joined_each_pass() {
  auto changes = in_the_loop;
  changes.push_back({"  }\n  for (int i = 0; i < threads; ++i)\n    pthread_join(thread[i], nullptr);",
                     "    pthread_join(thread[i], nullptr);\n  }"});
  return variant_of("own_records/solution.cpp", changes);
}

class OwnRecords : public ::testing::TestWithParam<bool> {};  // pinned to one CPU or not

TEST_P(OwnRecords, CorrectShapesPassEveryCheck) {
  for (const char *file : {"own_records/solution.cpp", "own_records/heap_records.cpp",
                           "own_records/packed_value.cpp"})
    expect_judged({"own_records", {file}, {}}, GetParam());
}

// Lines that came out right by luck do not save it: the address was handed again while the
// earlier thread had not been joined, and ThreadSanitizer sees main's write of it.
TEST_P(OwnRecords, ARecordInsideTheLoopIsOnePlaceOnMainsStack) {
  std::string file = variant_of("own_records/solution.cpp", in_the_loop);
  Judged j = judge_lab("own_records", {file}, {}, GetParam());
  expect_verdicts({"own_records", {"own_records/loop_record.cpp"}, {"addresses", "races"}, {"lines"}}, j);
  EXPECT_TRUE(std::regex_search(unfolded(j.outputs["own_records.addresses"]),
                                std::regex("the same address 0x[0-9a-f]+, on main's stack .*5 of "
                                           "the 5 creations.*main had not joined it")))
      << j.output;
  EXPECT_HAS(unfolded(j.outputs["own_records.races"]), "Location is stack of main thread");
  std::filesystem::remove(file);
}

// Threads that end before the next pass print their own lines, but only by luck: nothing
// made main wait for the end it happened to see.
TEST(OwnRecordsReuse, LinesRightByLuckStillFailTheAddressCheck) {
  auto changes = in_the_loop;
  changes.push_back({"#include <cstring>", "#include <cstring>\n\n#include <unistd.h>"});
  changes.push_back({"      return 1;\n    }\n  }", "      return 1;\n    }\n    usleep(100000);\n  }"});
  std::string file = variant_of("own_records/solution.cpp", changes);
  Judged j = judge_lab("own_records", {file});
  expect_verdicts({"own_records", {"own_records/loop_pause.cpp"}, {"addresses"}, {"races"}}, j);
  EXPECT_TRUE(std::regex_search(unfolded(j.outputs["own_records.addresses"]),
                                std::regex("had ended at [0-9.]+ s \\(the kernel's record\\), but "
                                           "main had not joined it")))
      << j.output;
  std::filesystem::remove(file);
}

INSTANTIATE_TEST_SUITE_P(Lab, OwnRecords, ::testing::Values(false, true),
                         [](const auto &info) { return info.param ? "pinned" : "free"; });

// Each rule of the lines breaks the lines check alone: a count one short in every record,
// and stdout fully buffered, which no longer shows who printed what.
TEST(OwnRecordsLines, EachRuleOfTheLinesFailsTheLinesCheckAlone) {
  const std::pair<std::vector<std::pair<std::string, std::string>>, const char *> cases[] = {
      {{{"params[i].count = i + 1;", "params[i].count = i;"}}, "printed no line at all"},
      {{{"  const int threads = 5;", "  setvbuf(stdout, nullptr, _IOFBF, BUFSIZ);\n  const int threads = 5;"}},
       "fully buffered"}};
  int n = 0;
  for (const auto &[changes, says] : cases) {
    std::string file = variant_of("own_records/solution.cpp", changes);
    Judged j = judge_taped("own_records", file, "own_records.lines_" + std::to_string(++n));
    expect_verdicts({"own_records", {"own_records/solution.cpp"}, {"lines"}}, j);
    EXPECT_HAS(unfolded(j.outputs["own_records.lines"]), says);
    std::filesystem::remove(file);
  }
}

// Each thread's own record, written again (with the same value) after the thread is made:
// no address handed twice, the right lines, and a race that ThreadSanitizer sees alone.
TEST(OwnRecordsRaces, ARecordRewrittenWhileItsThreadReadsFailsTheRaceCheckAlone) {
  std::string file = variant_of("own_records/solution.cpp",
                                {{"char_print, &params[i]);",
                                  "char_print, &params[i]);\n    params[i].count = i + 1;"}});
  Judged j = judge_taped("own_records", file, "own_records.rewritten");
  expect_verdicts({"own_records", {"own_records/rewritten.cpp"}, {"races"}}, j);
  std::filesystem::remove(file);
}

// One address again and again is right where each thread was joined before the next pass.
TEST(OwnRecordsReuse, AnAddressHandedAgainAfterAJoinPasses) {
  std::string file = joined_each_pass();
  Judged j = judge_lab("own_records", {file});
  expect_verdicts({"own_records", {"own_records/joined_each_pass.cpp"}, {}}, j);
  std::string said = unfolded(j.outputs["own_records.addresses"]);
  EXPECT_TRUE(std::regex_search(said, std::regex("to thread #5 at [0-9.]+ s, after main joined "
                                                 "thread #4 at")))
      << said;
  EXPECT_HAS(said, "ran one at a time");
  std::filesystem::remove(file);
}

// The heap gives a block out again once it was freed: after the thread that freed it was
// done, that is right; freed by main while its thread still reads it, it is the fault.
TEST(OwnRecordsReuse, TheHeapsBlockAgainIsRightOnlyOnceItsThreadIsDone) {
  // Each thread ends before the next is made, so that the allocator hands its block on.
  std::string done = variant_of("own_records/heap_records.cpp",
                                {{"#include <cstdlib>", "#include <cstdlib>\n\n#include <unistd.h>"},
                                 {"      return 1;\n  }", "      return 1;\n    usleep(100000);\n  }"}});
  Judged j = judge_lab("own_records", {done});
  expect_verdicts({"own_records", {"own_records/heap_after_use.cpp"}, {}}, j);
  EXPECT_HAS(unfolded(j.outputs["own_records.addresses"]), "a block of the heap given out again");
  std::filesystem::remove(done);

  std::string early = variant_of("own_records/heap_records.cpp",
                                 {{"  free(p);\n", ""},
                                  {"      return 1;\n  }", "      return 1;\n    free(p);\n  }"}});
  j = judge_lab("own_records", {early});
  expect_verdicts({"own_records", {"own_records/early_free.cpp"}, {"addresses", "races"}, {"lines"}}, j);
  EXPECT_TRUE(std::regex_search(unfolded(j.outputs["own_records.addresses"]),
                                std::regex("on your program's heap .* it was freed while thread #1 "
                                           "could still read it")))
      << j.output;
  std::filesystem::remove(early);
}

// main joins the workers through other doors than pthread_join: each is a join, in the
// library's record or the kernel's. The workers sleep 1 s, as a traced run of 7-s sleeps
// would only take longer.
TEST(JoinTheWorkers, EveryDoorToAJoinIsAJoin) {
  const std::pair<std::string, std::string> short_sleeps = {"  sleep(7);", "  sleep(1);"};
  std::string timed = variant_of(
      "join_the_workers/solution.cpp",
      {short_sleeps,
       {"#include <cstdlib>", "#include <cstdlib>\n#include <ctime>"},
       {"    pthread_join(threads[t], &result);",
        "    timespec until;\n    clock_gettime(CLOCK_REALTIME, &until);\n    until.tv_sec += 30;\n"
        "    pthread_timedjoin_np(threads[t], &result, &until);"}});
  std::string c11 = variant_of(
      "join_the_workers/solution.cpp",
      {short_sleeps,
       {"#include <pthread.h>\n", "#include <pthread.h>\n#include <threads.h>\n"},
       {"void *thread_print(void *arg) {", "int thread_print(void *arg) {"},
       {"  pthread_exit(reinterpret_cast<void *>(intptr_t{gettid()}));", "  thrd_exit(gettid());"},
       {"  pthread_t threads[num_threads];", "  thrd_t threads[num_threads];"},
       {"pthread_create(&threads[t], nullptr, thread_print, number) != 0",
        "thrd_create(&threads[t], thread_print, number) != thrd_success"},
       {"    void *result = nullptr;\n    pthread_join(threads[t], &result);\n"
        "    printf(\"Thread #%ld returned %ld\\n\", t, "
        "static_cast<long>(reinterpret_cast<intptr_t>(result)));",
        "    int result = 0;\n    thrd_join(threads[t], &result);\n"
        "    printf(\"Thread #%ld returned %d\\n\", t, result);"}});
  // pthread_join looked up by name is the C library's own, which no wrapper sees: the
  // first join waits in futex on the worker's id word until it ends (the kernel's record);
  // the second, of a worker that has ended by then, leaves no trace in either record.
  std::string unseen = variant_of(
      "join_the_workers/solution.cpp",
      {short_sleeps,
       {"#include <pthread.h>\n", "#include <dlfcn.h>\n#include <pthread.h>\n"},
       {"    pthread_join(threads[t], &result);",
        "    auto join = reinterpret_cast<int (*)(pthread_t, void **)>(dlsym(RTLD_DEFAULT, "
        "\"pthread_join\"));\n    if (t == 1)\n      usleep(300'000);\n"
        "    join(threads[t], &result);"}});
  struct Case {
    std::string file;
    const char *created_first, *returned, *says;
  } cases[] = {
      {timed, "passed", "passed", "pthread_timedjoin_np of worker"},
      {c11, "passed", "passed", "thrd_join of worker"},
      {unseen, "passed", "not_judged", "a futex wait on worker"},
  };
  for (const Case &c : cases) {
    Judged j = judge_lab("join_the_workers", {c.file});
    EXPECT_EQ(j.checks["join_the_workers.created_first"], c.created_first) << j.output;
    EXPECT_HAS(unfolded(j.outputs["join_the_workers.created_first"]), c.says);
    EXPECT_EQ(j.checks["join_the_workers.one_worker_time"], "passed") << j.output;
    EXPECT_EQ(j.checks["join_the_workers.returned"], c.returned) << j.output;
    if (c.file == unseen) {  // the kernel's fact stands for the first worker
      EXPECT_TRUE(std::regex_search(unfolded(j.outputs["join_the_workers.returned"]),
                                    std::regex("neither record shows it joining worker [0-9]+:")))
          << j.outputs["join_the_workers.returned"];
    }
    std::filesystem::remove(c.file);
  }
}
