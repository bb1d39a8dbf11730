// The wake_the_opener lab judged end to end, each test on a /dev/shm of its own: the
// correct pair passes every check, the starting pair and openers that poll faster or never
// sleep fail the checks their polling should fail, a post before the write fails in the run
// arranged to show it, files given in the wrong order are not judged, an "OS" already there
// is left alone (and nothing judged where the lab has no /dev/shm of its own), two
// judgements started together are both judged, and an "OS" the learner's pair leaves
// behind is removed and named.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <thread>
#include <vector>

#include "harness.hpp"
#include "lab_judged.hpp"
#include "private_shm.hpp"

class MemoLab : public PrivateShm, public ::testing::WithParamInterface<Attempt> {};

TEST_P(MemoLab, FailsExactlyTheChecksItsMistakeBreaks) {
  expect_judged(GetParam());
  EXPECT_FALSE(std::filesystem::exists("/dev/shm/OS"));
}

INSTANTIATE_TEST_SUITE_P(
    Lab, MemoLab,
    ::testing::Values(
        Attempt{"wake_the_opener",
                {"wake_the_opener/solution_opener.cpp", "wake_the_opener/solution_replier.cpp"},
                {}},
        // The semaphore in the page's last bytes, waited on with sem_timedwait.
        Attempt{"wake_the_opener",
                {"wake_the_opener/last_bytes_opener.cpp", "wake_the_opener/last_bytes_replier.cpp"},
                {}},
        Attempt{"wake_the_opener",
                {"shared_memory/memo_opener.cpp", "shared_memory/memo_replier.cpp"},
                {"soon", "wait"}},
        // Polling every 2 ms answers in time, but no post woke it and it never waits.
        Attempt{"wake_the_opener",
                {"wake_the_opener/fast_poll_opener.cpp", "shared_memory/memo_replier.cpp"},
                {"soon", "wait"}}),
    attempt_test_name);

// A replier that posts before it writes: the woken opener reads its own greeting.
INSTANTIATE_TEST_SUITE_P(Race, MemoLab,
                         ::testing::Values(Attempt{
                             "wake_the_opener",
                             {"wake_the_opener/solution_opener.cpp",
                              "wake_the_opener/post_before_write_replier.cpp"},
                             {"greetings"}}),
                         [](const auto &) { return std::string("post_before_write"); });

// What each verdict says must be what its run showed: the run it comes from, the stale
// text the opener printed, and no post or sleep claimed where the traces show none.
using MemoLabVerdicts = PrivateShm;

TEST_F(MemoLabVerdicts, SayWhatTheirRunShowed) {
  struct Case {
    std::vector<const char *> files;
    std::map<std::string, std::vector<std::string>> says;  // check -> words its output holds
  } cases[] = {
      {{"wake_the_opener/solution_opener.cpp", "wake_the_opener/post_before_write_replier.cpp"},
       {{"greetings",
         {"in the pinned run", "\"Memory updated: Hello Process B\"", "held back",
          "before it wrote its update line"}},
        {"soon", {"in the traced run", "FUTEX_WAKE", "offset 64"}}}},
      // Re-reading the page on a CPU: the replier posts nothing and the opener never sleeps.
      {{"wake_the_opener/busy_opener.cpp", "shared_memory/memo_replier.cpp"},
       {{"soon", {"no post of the replier woke it", "no shared FUTEX_WAKE"}},
        {"wait", {"never slept while it waited"}}}},
      {{"wake_the_opener/fast_poll_opener.cpp", "wake_the_opener/solution_replier.cpp"},
       {{"soon", {"nobody slept on its semaphore"}}, {"wait", {"by the clock", "calls: "}}}},
  };
  for (const Case &c : cases) {
    Judged j = judge_lab("wake_the_opener", sources({"wake_the_opener", c.files, {}}));
    for (const auto &[check, says] : c.says)
      for (const std::string &words : says)
        EXPECT_HAS(j.outputs["wake_the_opener." + check], words) << c.files[0] << " " << c.files[1];
    EXPECT_FALSE(std::filesystem::exists("/dev/shm/OS"));
  }
}

// Both programs agree on a struct of the semaphore first and the text after it: their
// greetings pass, and the post wakes the opener, but the semaphore lies at offset 0, where
// the task puts the text. Only the library's record of sem_init shows where it lies.
TEST_F(MemoLabVerdicts, ASemaphoreOverTheGreetingFailsTheWait) {
  std::vector<std::string> files;
  for (const char *side :
       {"wake_the_opener/solution_opener.cpp", "wake_the_opener/solution_replier.cpp"})
    files.push_back(variant_of(
        side, {{"  char text[64];\n  sem_t answered;", "  sem_t answered;\n  char text[64];"}}));
  Judged j = judge_lab("wake_the_opener", files);
  for (const std::string &file : files)
    std::filesystem::remove(file);
  EXPECT_EQ(j.checks["wake_the_opener.greetings"], "passed") << j.output;
  EXPECT_EQ(j.checks["wake_the_opener.wait"], "failed") << j.output;
  EXPECT_HAS(j.outputs["wake_the_opener.wait"], "at offset 0 of OS, over the greeting");
  EXPECT_FALSE(std::filesystem::exists("/dev/shm/OS"));
}

// The semaphore made after the opener said it waits: a replier that answers at once could
// post it before it exists. The library's record of sem_init beside the kernel's record of
// the waiting line shows the order.
TEST_F(MemoLabVerdicts, ASemaphoreMadeAfterTheWaitingLineFailsTheWait) {
  std::string opener = variant_of(
      "wake_the_opener/solution_opener.cpp",
      {{"  if (sem_init(&memo->answered, 1, 0) != 0)  // 1: shared between processes\n"
        "    return fail(\"sem_init\");\n",
        ""},
       {"  fflush(stdout);\n",
        "  fflush(stdout);\n  if (sem_init(&memo->answered, 1, 0) != 0)\n    return fail(\"sem_init\");\n"}});
  Judged j = judge_lab("wake_the_opener",
                       {opener, source_of("wake_the_opener/solution_replier.cpp")});
  std::filesystem::remove(opener);
  EXPECT_EQ(j.checks["wake_the_opener.wait"], "failed") << j.output;
  EXPECT_HAS(unfolded(j.outputs["wake_the_opener.wait"]), "after it wrote its \"Waiting Process B");
  EXPECT_FALSE(std::filesystem::exists("/dev/shm/OS"));
}

// An opener woken at once by the post, that dawdles before its line: late, and told that
// the post did wake it, never that it looked for the answer.
TEST_F(MemoLabVerdicts, AnOpenerSlowAfterItsWakeFailsSoonAlone) {
  std::string opener = variant_of("wake_the_opener/solution_opener.cpp",
                                  {{"  printf(\"Memory updated: ",
                                    "  usleep(300'000);\n  printf(\"Memory updated: "}});
  Judged j = judge_lab("wake_the_opener",
                       {opener, source_of("wake_the_opener/solution_replier.cpp")});
  std::filesystem::remove(opener);
  expect_verdicts({"wake_the_opener", {"wake_the_opener/slow_opener.cpp"}, {"soon"}}, j);
  EXPECT_HAS(unfolded(j.outputs["wake_the_opener.soon"]), "did wake the opener's sleep in sem_wait");
  EXPECT_FALSE(std::filesystem::exists("/dev/shm/OS"));
}

// A replier that posts once its answer is in the page but before its update line: every
// greeting is right, even pinned, and only the two records on one clock show the order.
TEST_F(MemoLabVerdicts, APostBeforeTheUpdateLineFailsTheGreetings) {
  std::string replier = variant_of(
      "wake_the_opener/solution_replier.cpp",
      {{"  memcpy(memo->text, reply, sizeof reply);\n",
        "  memcpy(memo->text, reply, sizeof reply);\n  sem_post(&memo->answered);\n"},
       {"  sem_post(&memo->answered);  // after", "  // after"}});
  Judged j = judge_lab("wake_the_opener",
                       {source_of("wake_the_opener/solution_opener.cpp"), replier});
  std::filesystem::remove(replier);
  EXPECT_EQ(j.checks["wake_the_opener.greetings"], "failed") << j.output;
  EXPECT_HAS(j.outputs["wake_the_opener.greetings"], "posted before it wrote its update line");
  EXPECT_EQ(j.checks["wake_the_opener.wait"], "passed") << j.output;
}

// The replier given first: nothing runs, and every check says how to give the files.
TEST_F(MemoLabVerdicts, FilesGivenTheOtherWayRoundAreNotJudged) {
  Judged j = judge_lab(
      "wake_the_opener",
      sources({"wake_the_opener",
               {"wake_the_opener/solution_replier.cpp", "wake_the_opener/solution_opener.cpp"},
               {}}));
  EXPECT_EQ(j.status, 2) << j.output;
  EXPECT_EQ(j.checks.size(), 4u) << j.output;
  for (const auto &[name, status] : j.checks) {
    EXPECT_EQ(status, "not_judged") << name << "\n" << j.output;
    EXPECT_HAS(j.outputs[name], "--file OPENER --file REPLIER");
  }
  EXPECT_FALSE(std::filesystem::exists("/dev/shm/OS"));
}

using MemoLabObject = PrivateShm;

// Someone else's "OS" where the lab has no /dev/shm of its own (namespaces refused): nothing
// judged, nothing touched, and the lab says what to do.
TEST_F(MemoLabObject, ObjectInTheWayIsLeftAloneAndNothingJudged) {
  const std::string theirs = "someone else's memo";
  int fd = open("/dev/shm/OS", O_CREAT | O_EXCL | O_WRONLY, 0644);
  ASSERT_GE(fd, 0) << strerror(errno);
  ASSERT_EQ(write(fd, theirs.data(), theirs.size()), ssize_t(theirs.size()));
  close(fd);
  Judged j = judge_lab(
      "wake_the_opener",
      sources({"wake_the_opener",
               {"wake_the_opener/solution_opener.cpp", "wake_the_opener/solution_replier.cpp"},
               {}}),
      {}, false, true);
  EXPECT_EQ(j.status, 2) << j.output;
  EXPECT_EQ(j.checks.size(), 4u) << j.output;
  for (const auto &[name, status] : j.checks) {
    EXPECT_EQ(status, "not_judged") << name << "\n" << j.output;
    EXPECT_NE(j.outputs[name].find("rm /dev/shm/OS"), std::string::npos) << j.outputs[name];
  }
  std::ifstream kept("/dev/shm/OS");
  std::string now((std::istreambuf_iterator<char>(kept)), {});
  EXPECT_EQ(now, theirs);
}

// Two judgements started together, as a grader's two lanes start them. Where the kernel
// gives each a /dev/shm of its own they run side by side, and an "OS" made outside the lab
// is neither in their way nor touched. With namespaces and mounts refused they share the
// test's /dev/shm and take turns: one waits for the other, and both are judged.
TEST_F(MemoLabObject, TwoJudgementsAtOnceAreBothJudged) {
  const Attempt solution = {
      "wake_the_opener",
      {"wake_the_opener/solution_opener.cpp", "wake_the_opener/solution_replier.cpp"},
      {}};
  const std::string theirs = "someone else's memo";
  for (bool confined : {false, true}) {
    std::string why;
    bool own = !confined && private_shm_possible(why);
    SCOPED_TRACE(confined ? "namespaces refused" : own ? "namespaces" : "namespaces: " + why);
    if (own) {
      int fd = open("/dev/shm/OS", O_CREAT | O_EXCL | O_WRONLY, 0644);
      ASSERT_GE(fd, 0) << strerror(errno);
      ASSERT_EQ(write(fd, theirs.data(), theirs.size()), ssize_t(theirs.size()));
      close(fd);
    }
    Judged lanes[2];
    std::thread started[2];
    for (int i = 0; i < 2; ++i)
      started[i] = std::thread(
          [&, i] { lanes[i] = judge_lab(solution.lab, sources(solution), {}, false, confined); });
    for (std::thread &t : started)
      t.join();
    int waited = 0;
    for (const Judged &j : lanes) {
      expect_verdicts(solution, j);
      waited += j.text.find("waits for its turn") != std::string::npos;
    }
    EXPECT_EQ(waited, own ? 0 : 1) << lanes[0].seconds << " s: " << lanes[0].output << "\n"
                                   << lanes[1].seconds << " s: " << lanes[1].output;
    if (own) {
      EXPECT_EQ(contents("/dev/shm/OS"), theirs);
      unlink("/dev/shm/OS");
    }
    EXPECT_FALSE(std::filesystem::exists("/dev/shm/OS"));
  }
}

// A replier that never removes "OS": the one check fails, and the lab removes it.
TEST_F(MemoLabObject, ObjectLeftBehindIsRemovedAndNamed) {
  Attempt a = {"wake_the_opener",
               {"wake_the_opener/solution_opener.cpp", "wake_the_opener/keeps_object_replier.cpp"},
               {"removed"}};
  expect_judged(a);
  EXPECT_FALSE(std::filesystem::exists("/dev/shm/OS"));
}

// A pinned run whose opener said nothing while the lab waited for it found no object for
// the replier: it shows nothing of the pair, and the verdict says so.
TEST_F(MemoLabObject, APinnedRunWhoseOpenerSaidNothingJudgesNothing) {
  if (watcher::cpus() < 2)
    GTEST_SKIP() << "the free run needs a second CPU";
  // The correct opener, made to say nothing for six seconds when pinned to one CPU.
  std::string code = contents(source_of("wake_the_opener/solution_opener.cpp"));
  const std::string from = "int main() {";
  size_t at = code.find(from);
  ASSERT_NE(at, std::string::npos);
  code.replace(at, from.size(),
               "#include <sched.h>\nint main() {\n  cpu_set_t cpus;\n"
               "  if (sched_getaffinity(0, sizeof cpus, &cpus) == 0 && CPU_COUNT(&cpus) == 1)\n"
               "    sleep(6);");
  std::string late =
      std::filesystem::temp_directory_path() / ("late_opener." + std::to_string(getpid()) + ".cpp");
  std::ofstream(late) << code;
  Judged j =
      judge_lab("wake_the_opener", {late, source_of("wake_the_opener/solution_replier.cpp")});
  std::filesystem::remove(late);
  EXPECT_EQ(j.checks["wake_the_opener.greetings"], "not_judged") << j.output;
  EXPECT_TRUE(too_busy(j, "wake_the_opener.greetings")) << j.output;
  EXPECT_HAS(j.outputs["wake_the_opener.greetings"], "the opener said nothing in the");
  EXPECT_FALSE(std::filesystem::exists("/dev/shm/OS"));
}

// A pinned run whose replier never got to say anything shows nothing of its post's order:
// the greetings are not judged on it, and the verdict says which run and why. A replier
// that the lab stopped before its last step shows nothing of whether it removes "OS".
TEST_F(MemoLabObject, RunsTheLabCutShortJudgeNothingTheyDidNotReach) {
  if (watcher::cpus() < 2)
    GTEST_SKIP() << "the free run needs a second CPU";
  // The correct replier, made to say nothing for half a minute when pinned to one CPU, and
  // to sleep half a minute before it removes the object.
  std::string code = contents(source_of("wake_the_opener/solution_replier.cpp"));
  for (const auto &[from, to] :
       {std::pair<std::string, std::string>{
            "int main() {",
            "#include <sched.h>\nint main() {\n  cpu_set_t cpus;\n"
            "  if (sched_getaffinity(0, sizeof cpus, &cpus) == 0 && CPU_COUNT(&cpus) == 1)\n"
            "    sleep(30);"},
        {"sleep(5);", "sleep(30);"}}) {
    size_t at = code.find(from);
    ASSERT_NE(at, std::string::npos) << from;
    code.replace(at, from.size(), to);
  }
  std::string starved = std::filesystem::temp_directory_path() /
                        ("starved_replier." + std::to_string(getpid()) + ".cpp");
  std::ofstream(starved) << code;
  Judged j =
      judge_lab("wake_the_opener", {source_of("wake_the_opener/solution_opener.cpp"), starved});
  std::filesystem::remove(starved);
  EXPECT_EQ(j.checks["wake_the_opener.greetings"], "not_judged") << j.output;
  EXPECT_TRUE(too_busy(j, "wake_the_opener.greetings")) << j.output;
  EXPECT_HAS(j.outputs["wake_the_opener.greetings"], "pinned run 1 of");
  EXPECT_EQ(j.checks["wake_the_opener.wait"], "passed") << j.output;
  EXPECT_EQ(j.checks["wake_the_opener.removed"], "not_judged") << j.output;
  EXPECT_HAS(j.outputs["wake_the_opener.removed"], "the lab stopped it");
  EXPECT_EQ(j.status, 2) << j.output;
}
