// The pipe_the_count lab judged end to end: ./lab's own binary builds a file, runs it with
// count.sh beside it and writes its results file, and each check's status is read back
// from there. Correct answers of two shapes pass every check, free and pinned to one CPU;
// each wrong answer, the solution with one line changed, fails the check its mistake
// breaks and says what the run showed, and a parent that hangs is ended and named.
#include <gtest/gtest.h>

#include <filesystem>
#include <regex>

#include "harness.hpp"
#include "lab_judged.hpp"

class PipeTheCount : public ::testing::TestWithParam<bool> {};  // pinned to one CPU or not

// The read-write solution, and one whose pipe is close-on-exec (only the dup2 onto
// descriptor 1 survives the exec), which waits first and reads through stdio.
TEST_P(PipeTheCount, CorrectAnswersOfEitherShapePassEveryCheck) {
  for (const char *file : {"pipe_the_count/solution.cpp", "pipe_the_count/stdio_reader.cpp"}) {
    Judged j = expect_judged({"pipe_the_count", {file}, {}}, GetParam());
    EXPECT_HAS(unfolded(j.outputs["pipe_the_count.numbers"]),
               "printed \"PARENTS | Lines = 10 | Sum = 55\": the 10 lines it read");
    EXPECT_HAS(unfolded(j.outputs["pipe_the_count.eof"]), "until a read returned 0");
  }
}

INSTANTIATE_TEST_SUITE_P(Lab, PipeTheCount, ::testing::Values(false, true),
                         [](const auto &info) { return info.param ? "pinned" : "free"; });

// A wrong answer: the solution with one change, the checks it fails, those its run may
// leave undecided, and what the failed check's words must say.
struct Mistake {
  const char *name;
  std::pair<std::string, std::string> change;
  std::set<std::string> failed, either;
  std::string check, says;  // a pattern
};

inline void PrintTo(const Mistake &m, std::ostream *os) {
  *os << m.name;
}

class PipeTheCountWrong : public ::testing::TestWithParam<Mistake> {};

TEST_P(PipeTheCountWrong, FailsTheCheckItsMistakeBreaks) {
  const Mistake &m = GetParam();
  std::string file = variant_of("pipe_the_count/solution.cpp", {m.change});
  Judged j = judge_lab("pipe_the_count", {file});
  std::filesystem::remove(file);
  expect_verdicts({"pipe_the_count", {m.name}, m.failed, m.either}, j);
  EXPECT_TRUE(std::regex_search(unfolded(j.outputs["pipe_the_count." + m.check]), std::regex(m.says)))
      << j.outputs["pipe_the_count." + m.check];
  // A run that hangs is ended at the lab's 3 s, well within its time.
  EXPECT_LT(j.seconds, 15) << j.output;
}

INSTANTIATE_TEST_SUITE_P(
    Lab, PipeTheCountWrong,
    ::testing::Values(
        // The parent's own write end keeps the pipe open: its read waits for ever. /proc
        // names that end, and no other (the ended child's, read while it ran, is gone).
        // What the parent would have done after the end of file is not seen: not judged.
        Mistake{"keeps_write_end",
                {"  close(ends[1]);\n  long", "  long"},
                {"closed"},
                {"eof", "numbers", "reaped"},
                "closed",
                R"(ended the run at 3\.\d s: your parent was still waiting in a read of )"
                R"(descriptor \d+.*/proc/\d+/fd showed your parent still holding descriptor \d+ )"
                R"(\(pipe:\[\d+\]\), open for writing: the pipe's write end\. A read returns 0)"},
        // The script writes to the program's own stdout; the parent reads an empty pipe and
        // counts nothing, which shows nothing of its counting.
        Mistake{"no_dup2",
                {"    dup2(ends[1], STDOUT_FILENO);\n", ""},
                {"pipe"},
                {"numbers"},
                "pipe",
                R"(descriptor 1 was not the pipe's write end.* 10 writes \(21 bytes\) went to )"
                R"(your program's own standard output)"},
        // One read gets the first line or all ten, as the script's timing gives: the numbers
        // may be right for what it read; the read that never returned 0 is the fault.
        Mistake{"reads_once",
                {"while ((got = read", "if ((got = read"},
                {"eof"},
                {"numbers"},
                "eof",
                R"(its last read returned [1-9]\d* bytes, not 0)"},
        // The script runs holding the read end as well as its stdout.
        Mistake{"child_keeps_read_end",
                {"    close(ends[0]);\n    dup2", "    dup2"},
                {"closed"},
                {},
                "closed",
                R"(still held descriptor \d+ \(a read end\) besides descriptor 1)"}),
    [](const auto &info) { return std::string(info.param.name); });

// Counts printed that are not what the parent read: the line is quoted beside the kernel's
// record of the reads.
TEST(PipeTheCountNumbers, ANumberOffByOneIsComparedWithTheReads) {
  std::string file = variant_of("pipe_the_count/solution.cpp", {{"long lines = 0", "long lines = 1"}});
  Judged j = judge_lab("pipe_the_count", {file});
  std::filesystem::remove(file);
  expect_verdicts({"pipe_the_count", {"off_by_one"}, {"numbers"}}, j);
  EXPECT_HAS(unfolded(j.outputs["pipe_the_count.numbers"]),
             "printed \"PARENTS | Lines = 11 | Sum = 55\", but the kernel's record of its reads "
             "shows 10 lines read from the pipe (21 bytes)");
}
