// The reap_the_zombie and join_the_workers labs on learners' mistakes whose verdicts must
// say what the run showed: the line that holds a raw status, a parent that printed nothing,
// a parent that ignores SIGCHLD (the kernel reaps the child, the wait finds none), a wrong
// returned value quoted as main printed it, workers whose sleeps overlapped in a run that
// ended late, and workers whose lines a buffered stdout wrote
// out together at the end, which shows nothing of who printed them.
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "harness.hpp"
#include "lab_judged.hpp"

struct Told {
  const char *lab, *file;
  std::map<std::string, std::string> verdicts;                    // check -> status in the results
  std::map<std::string, std::vector<std::string>> says;           // check -> its words hold these
  std::map<std::string, std::vector<std::string>> not_says = {};  // and never these
  // Where given, `file` is the solution, changed by these (text, replacement) pairs.
  std::vector<std::pair<std::string, std::string>> changes = {};
};

class LabTells : public ::testing::TestWithParam<Told> {};

TEST_P(LabTells, EachVerdictWhatItsRunShowed) {
  const Told &c = GetParam();
  std::string file = std::string(c.lab) + "/" + c.file + ".cpp";
  std::string changed = c.changes.empty() ? "" : variant_of(file, c.changes);
  Judged j = judge_lab(c.lab, {changed.empty() ? source_of(file) : changed});
  if (!changed.empty())
    std::filesystem::remove(changed);
  for (const auto &[check, status] : c.verdicts)
    EXPECT_EQ(j.checks[std::string(c.lab) + "." + check], status) << check << "\n" << j.output;
  for (const auto &[check, says] : c.says)
    for (const std::string &words : says)
      EXPECT_HAS(j.outputs[std::string(c.lab) + "." + check], words);
  for (const auto &[check, says] : c.not_says)
    for (const std::string &words : says)
      EXPECT_EQ(j.outputs[std::string(c.lab) + "." + check].find(words), std::string::npos)
          << words << " in " << j.outputs[std::string(c.lab) + "." + check];
}

INSTANTIATE_TEST_SUITE_P(
    Lab, LabTells,
    ::testing::Values(
        // The raw status on a line of its own after "Parent Proces": that line is quoted.
        Told{"reap_the_zombie",
             "raw_status_line",
             {{"zombie", "passed"}, {"reaped", "passed"}, {"printed", "failed"}},
             {{"printed", {"printed \"Child's exit status: 768\"", "768 is the whole status"}}},
             {{"printed", {"Parent Proces"}}}},
        Told{"reap_the_zombie",
             "prints_nothing",
             {{"printed", "failed"}},
             {{"printed", {"your parent printed nothing:"}}},
             {{"printed", {"\"nothing\""}}}},
        // It slept, the kernel reaped the child: no word of a missing sleep or of a zombie
        // that stayed.
        Told{"reap_the_zombie",
             "sigchld_ignored",
             {{"zombie", "failed"}, {"reaped", "failed"}, {"printed", "failed"}},
             {{"zombie", {"SIG_IGN", "reaped by the kernel"}}, {"reaped", {"ECHILD", "SIGCHLD"}}},
             {{"zombie", {"Let the parent sleep"}}, {"reaped", {"stayed a zombie"}}}},
        // Its parent waited two seconds on a CPU: a zombie all that time, never while it slept.
        Told{"reap_the_zombie",
             "solution",
             {{"zombie", "failed"}, {"reaped", "passed"}},
             {{"zombie", {"stayed on a CPU"}}},
             {{"zombie", {"for a moment at most"}}},
             {{"#include <cstdio>", "#include <cstdio>\n#include <ctime>"},
              {"  sleep(2);",
               "  timespec start, now;\n  clock_gettime(CLOCK_MONOTONIC, &start);\n  do\n"
               "    clock_gettime(CLOCK_MONOTONIC, &now);\n  while (now.tv_sec - start.tv_sec < "
               "2);"}}},
        // A SIGCHLD handler reaped the child as it ended, during the parent's sleep.
        Told{"reap_the_zombie",
             "solution",
             {{"zombie", "failed"}},
             {{"zombie", {"gave SIGCHLD a handler", "while the parent's sleep was still due"}}},
             {{"zombie", {"had not yet ended"}}},
             {{"#include <cstdio>", "#include <csignal>\n#include <cstdio>"},
              {"int main() {",
               "void reap(int) {\n  int status;\n  wait(&status);\n}\n\nint main() {\n"
               "  signal(SIGCHLD, reap);"}}},
        // It slept, but its child outlived the sleep: the sleep is not what was missing.
        Told{"reap_the_zombie",
             "child_outlasts_sleep",
             {{"zombie", "failed"}, {"reaped", "passed"}, {"printed", "passed"}},
             {{"zombie", {"asked to sleep 2.00 s between its fork and its wait"}}},
             {{"zombie", {"Let the parent sleep before"}}}},
        // The child ends half a second before the parent's sleep does: a zombie, briefly.
        Told{"reap_the_zombie",
             "child_ends_late",
             {{"zombie", "failed"}, {"reaped", "passed"}, {"printed", "passed"}},
             {{"zombie", {"asked to sleep 2.00 s between its fork and its wait"}}},
             {{"zombie", {"did not sleep long enough"}}}},
        // A child that ends with 0 chooses no status of its own: that rule's check alone.
        Told{"reap_the_zombie",
             "solution",
             {{"zombie", "passed"}, {"reaped", "failed"}, {"printed", "passed"}},
             {{"reaped", {"with exit status 0", "0 is the status of a child that chose none"}}},
             {},
             {{"    exit(3);", "    exit(0);"}}},
        Told{
            "join_the_workers",
            "wrong_value",
            {{"created_first", "passed"}, {"returned", "failed"}},
            {{"returned", {"main printed \"Thread #0 returned 0\" and \"Thread #1 returned 1\""}}}},
        Told{"join_the_workers",
             "workers_print",
             {{"returned", "failed"}},
             {{"returned", {"main printed nothing", "wrote these lines themselves"}}}},
        // Its end comes 2 s after the 1-s sleeps, which overlapped: judged by the sleeps (the
        // second may start a few ms after the first on a busy machine).
        Told{"join_the_workers",
             "late_end",
             {{"created_first", "passed"}, {"one_worker_time", "passed"}},
             {{"one_worker_time", {"took 1.0", "Their sleeps overlapped"}}}},
        // Everything written by main at exit in one write, after a setvbuf that the task
        // forbids: failed by the library's record of the setvbuf, never "main printed".
        Told{"join_the_workers",
             "buffered_workers",
             {{"created_first", "passed"}, {"returned", "failed"}},
             {{"returned", {"fully buffered", "setvbuf with _IOFBF and 65536 bytes"}}},
             {{"returned", {"main printed each"}}}},
        // The solution with stdout fully buffered: only the buffering rule is broken.
        Told{"join_the_workers",
             "solution",
             {{"created_first", "passed"}, {"one_worker_time", "passed"}, {"returned", "failed"}},
             {{"returned", {"setvbuf with _IOFBF"}}},
             {},
             {{"  pthread_t threads[num_threads];",
               "  setvbuf(stdout, nullptr, _IOFBF, BUFSIZ);\n  pthread_t threads[num_threads];"}}}),
    [](const auto &info) {
      return std::string(info.param.lab) + "_" + info.param.file +
             (info.param.changes.empty() ? "" : "_changed_" + std::to_string(info.index));
    });
