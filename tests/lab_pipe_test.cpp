// The pipe_the_count lab judged end to end: ./lab's own binary builds a file, runs it with
// the lab's own count.sh beside it and writes its results file, and each check's status is
// read back from there. Correct answers of two shapes pass every check, free and pinned to
// one CPU; each wrong answer, the solution with a few lines changed, fails the check its
// mistake breaks and says what the run showed, and a parent that hangs is ended and named.
// The script's count and numbers are drawn for each judgement, and said in the verdict:
// the tests take them from there and hold them against the line the parent printed.
#include <gtest/gtest.h>

#include <filesystem>
#include <regex>

#include "harness.hpp"
#include "lab_judged.hpp"

class PipeTheCount : public ::testing::TestWithParam<bool> {};  // pinned to one CPU or not

// The read-write solution, which reads while the script runs: the gate holds the cut line
// until the pipe is empty, so exactly one of its reads ends mid-line, and its reads are
// fewer than the lines. And one whose pipe is close-on-exec (only the dup2 onto descriptor
// 1 survives the exec), which waits first and reads through stdio: the gate opens once it
// sleeps in wait4, and its reads cut no line.
TEST_P(PipeTheCount, CorrectAnswersOfEitherShapePassEveryCheck) {
  struct Shape {
    const char *file, *gate;
    int cut;
  } shapes[] = {
      {"pipe_the_count/solution.cpp", "only once your parent had read the pipe empty", 1},
      {"pipe_the_count/stdio_reader.cpp", "once your parent had slept in another call", 0}};
  for (const Shape &shape : shapes) {
    Judged j = expect_judged({"pipe_the_count", {shape.file}, {}}, GetParam());
    std::string said = unfolded(j.outputs["pipe_the_count.numbers"]);
    std::smatch m;
    std::regex told(
        R"re(printed "PARENTS \| Lines = (\d+) \| Sum = (\d+)": the (\d+) lines it read.*)re"
        R"re(count\.sh wrote (\d+) lines into the pipe this time, numbers adding up to )re"
        R"re((\d+), in (\d+) writes\. Its first write held 4 lines and "\d", the start of)re"
        R"re( the next; it wrote the rest of that line (.*?)\. Of your parent's (\d+) )re"
        R"re(reads? that returned bytes, \d+ held several lines and (\d+) ended mid-line)re");
    ASSERT_TRUE(std::regex_search(said, m, told)) << said;
    long lines = std::stol(m[1].str()), sum = std::stol(m[2].str());
    long writes = std::stol(m[6].str()), reads = std::stol(m[8].str());
    // What the script wrote is what the parent counted, and no count of 1 to 10 is it.
    EXPECT_EQ(m[3].str(), m[1].str()) << said;
    EXPECT_EQ(m[4].str(), m[1].str()) << said;
    EXPECT_EQ(m[5].str(), m[2].str()) << said;
    EXPECT_TRUE(lines >= 11 && lines <= 16) << said;
    EXPECT_NE(sum, lines * (lines + 1) / 2) << said;
    // Fewer writes, and so fewer reads, than lines: a count of reads is never right.
    EXPECT_EQ(writes, lines - 3) << said;
    EXPECT_LE(reads, writes) << said;
    EXPECT_HAS(m[7].str(), shape.gate);
    EXPECT_EQ(std::stol(m[9].str()), shape.cut) << said;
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
  bool live = false;        // its check reads /proc while the program runs: never from a tape
};

inline void PrintTo(const Mistake &m, std::ostream *os) {
  *os << m.name;
}

class PipeTheCountWrong : public ::testing::TestWithParam<Mistake> {};

TEST_P(PipeTheCountWrong, FailsTheCheckItsMistakeBreaks) {
  const Mistake &m = GetParam();
  std::string file = variant_of("pipe_the_count/solution.cpp", {m.change});
  Judged j = m.live ? judge_lab("pipe_the_count", {file})
                    : judge_taped("pipe_the_count", file, std::string("pipe_the_count.") + m.name);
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
                R"(\(pipe:\[\d+\]\), open for writing: the pipe's write end\. A read returns 0)",
                true},
        // The script writes to the program's own stdout; the parent reads an empty pipe and
        // counts nothing, which shows nothing of its counting.
        Mistake{"no_dup2",
                {"    dup2(ends[1], STDOUT_FILENO);\n", ""},
                {"pipe"},
                {"numbers"},
                "pipe",
                R"(descriptor 1 was not the pipe's write end.* \d+ writes \(\d+ bytes\) went to )"
                R"(your program's own standard output)"},
        // One read gets the script's first write, 4 lines and the start of the fifth: the
        // gate holds the rest until the parent has closed its read end, and then the
        // script's next write finds no reader. The 4 lines it counted are right; the read
        // that never returned 0 is the fault.
        Mistake{"reads_once",
                {"while ((got = read", "if ((got = read"},
                {"eof"},
                {},
                "eof",
                R"(read the pipe 1 time \((\d+) bytes\) and then stopped: its last read )"
                R"(returned \1 bytes, not 0 .* The script's next write found no reader left: )"
                R"(SIGPIPE ended it\.)"},
        // The script runs holding the read end as well as its stdout.
        Mistake{"child_keeps_read_end",
                {"    close(ends[0]);\n    dup2", "    dup2"},
                {"closed"},
                {},
                "closed",
                R"(still held descriptor \d+ \(a read end\) besides descriptor 1)"},
        // Never reaped: a zombie until the parent ends, whatever it counted.
        Mistake{"no_wait",
                {"  waitpid(pid, nullptr, 0);\n", ""},
                {"reaped"},
                {},
                "reaped",
                R"(no wait4 or waitid of your parent that reaped child \d+)"}),
    [](const auto &info) { return std::string(info.param.name); });

// Counts printed that are not what the parent read, each quoted beside the kernel's record
// of the reads and with what in the run explains it. Each breaks the one rule of the
// numbers, in a way the lab's count.sh makes fail every time: numbers written into the
// code, a sum worked out from the count, a count of reads, a number cut by a read taken
// as its last part. The first, the solution with one line changed, also prints bytes that
// are not text after its line: they are quoted escaped, its UTF-8 as it is.
struct Miscount {
  const char *name;
  std::vector<std::pair<std::string, std::string>> changes;  // of the solution, or none: a file
  std::string says;                                          // a pattern
};

inline void PrintTo(const Miscount &m, std::ostream *os) {
  *os << m.name;
}

class PipeTheCountNumbers : public ::testing::TestWithParam<Miscount> {};

TEST_P(PipeTheCountNumbers, AreComparedWithTheReads) {
  const Miscount &m = GetParam();
  std::string file = m.changes.empty()
                         ? source_of("pipe_the_count/" + std::string(m.name) + ".cpp")
                         : variant_of("pipe_the_count/solution.cpp", m.changes);
  Judged j = judge_lab("pipe_the_count", {file});
  if (!m.changes.empty())
    std::filesystem::remove(file);
  expect_verdicts({"pipe_the_count", {m.name}, {"numbers"}}, j);
  std::string said = unfolded(j.outputs["pipe_the_count.numbers"]);
  EXPECT_TRUE(std::regex_search(said, std::regex(m.says))) << said;
  // The script's numbers are said beside the mistake.
  std::regex script(R"(The lab's count\.sh wrote 1\d lines into the pipe)");
  EXPECT_TRUE(std::regex_search(said, script)) << said;
}

INSTANTIATE_TEST_SUITE_P(
    Lab, PipeTheCountNumbers,
    ::testing::Values(
        Miscount{"off_by_one",
                 {{"long lines = 0", "long lines = 1"},
                  {R"(Sum = %ld\n")", R"(Sum = %ld \xc3\xa9\x1b[0m\xff\n")"}},
                 R"(printed "PARENTS \| Lines = (\d+) \| Sum = (\d+) é\\x1b\[0m\\xff", but )"
                 R"(the kernel's record of its reads shows \d+ lines read from the pipe )"
                 R"(\(\d+ bytes\), whose numbers add up to \2\. Print what your parent counted)"},
        // Numbers written into the code: what ./count.sh 10 prints.
        Miscount{"numbers_in_code",
                 {{R"(Sum = %ld\n", lines, sum);)", R"(Sum = %d\n", 10, 55);)"}},
                 R"(printed "PARENTS \| Lines = 10 \| Sum = 55", but .* 10 and 55 are what )"
                 R"(\./count\.sh 10 prints in process_control, not what your parent read here\.)"},
        // The sum worked out from the count, as if the numbers were 1 to n.
        Miscount{"sum_from_count",
                 {{R"(Sum = %ld\n", lines, sum);)", R"(Sum = %ld\n", lines, lines * (lines + 1) / 2);)"}},
                 R"re(Lines = (\d+) \| Sum = (\d+)", but .* shows \1 lines .* Sum = \2 is )re"
                 R"re(1 \+ 2 \+ \.\.\. \+ \1, not the sum of the numbers read\.)re"},
        // A line counted for each read, not for each newline.
        Miscount{"line_per_read",
                 {{"sizeof buffer)) > 0)\n", "sizeof buffer)) > 0) {\n    ++lines;\n"},
                  {"        ++lines;\n        sum += value;", "        sum += value;"},
                  {"    }\n  close(ends[0]);", "    }\n  }\n  close(ends[0]);"}},
                 R"re(Lines = (\d+) \| Sum = (\d+)", but .* whose numbers add up to \2\. )re"
                 R"re(Lines = \1 is the number of your parent's reads that returned bytes)re"},
        // A number started afresh at each read, as if no read ended inside a line.
        Miscount{"number_per_read",
                 {{"long lines = 0, sum = 0, value = 0;", "long lines = 0, sum = 0;"},
                  {"for (ssize_t i = 0; i < got; ++i)", "for (ssize_t i = 0, value = 0; i < got; ++i)"}},
                 R"re(Lines = (\d+) \| Sum = \d+", but .* shows \1 lines .* takes the line cut )re"
                 R"re(between two reads \("(\d)" at the end of one, "(\d+)" at the start of the )re"
                 R"re(next\) as "\3" alone\.)re"}),
    [](const auto &info) { return std::string(info.param.name); });
