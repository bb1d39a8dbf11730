// The tour's process-control stops as a learner meets them: the zombie caught in /proc at
// parent_child, and script_launch's texts following a count.sh that can or cannot run.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <regex>

#include "harness.hpp"

namespace fs = std::filesystem;

// The child the zombie line names is the one the parent printed: fork's number in the
// parent, taken from the program's own line. On a busy machine the tour may miss the
// moment (about one run in four with twice as many busy threads as CPUs); it then says
// so, and claims no zombie, but it catches one in a few runs.
TEST(ProcessTour, TheZombieIsTheParentsChildCaughtInProc) {
  int caught = 0, runs = 0;
  while (!caught && runs < 12) {
    ++runs;
    Outcome o = run({.argv = {BUILD_DIR "/tools/tour", "--no-trace", "parent_child"}});
    ASSERT_EQ(o.status, 0) << o.err;
    long child = -1;
    for (const std::string &text : texts(o))
      sscanf(text.c_str(), "Parent Proces, pid=%ld", &child);
    ASSERT_GT(child, 0);
    std::string all = unfolded(o);
    std::string proc = "/proc/" + std::to_string(child);
    bool said = all.find("state Z, a zombie") != std::string::npos;
    caught += said;
    if (said) {
      EXPECT_HAS(all, proc + "/stat showed it in state Z");
      EXPECT_HAS(all, "its wait reaped the child and " + proc + " was gone");
    } else {
      EXPECT_HAS(all, "the tour did not catch this run's child in that state");
    }
    EXPECT_NE(access(proc.c_str(), F_OK), 0) << "the zombie outlived the tour";
  }
  EXPECT_GT(caught, 0) << "no zombie caught in " << runs << " runs";
}

// Installed beside a count.sh of this mode: every text follows what the child's execl met.
TEST(ProcessTour, ScriptLaunchTextsFollowWhetherCountShCanRun) {
  struct Row {
    fs::perms mode;
    std::vector<std::string> said, unsaid;
  };
  Row rows[] = {
      {fs::perms(0755),
       {"counts to 10", "=> the script printed 10 numbers in the child"},
       {"the script did not run", "tries to become a script"}},
      {fs::perms(0644),
       {"a child that tries to become a script", "Watch the child's execl fail",
        "=> the script did not run: the child printed 2 lines of the program's own code"},
       {"it counts to 10", "the script printed"}},
  };
  for (const Row &row : rows) {
    fs::path folder = fs::temp_directory_path() / ("tour-count-" + std::to_string(getpid()));
    fs::create_directories(folder / "tour-words");
    for (const auto &entry : fs::directory_iterator(SOURCE_DIR "/tools/tour/words"))
      fs::copy_file(entry.path(), folder / "tour-words" / entry.path().filename());
    fs::copy_file(BUILD_DIR "/tools/tour", folder / "tour");
    fs::copy_file(program("script_launch"), folder / "script_launch");
    fs::copy_file(SOURCE_DIR "/process_control/count.sh", folder / "count.sh");
    fs::permissions(folder / "count.sh", row.mode);
    Outcome o = run({.argv = {(folder / "tour").string(), "script_launch"}, .deadline = 30});
    fs::remove_all(folder);
    EXPECT_EQ(o.status, 0) << o.err;
    std::string all = unfolded(o);
    // The first part, beside count.sh, ends where the run elsewhere begins.
    std::string beside = all.substr(0, all.find("from a folder without count.sh"));
    for (const std::string &part : row.said)
      EXPECT_HAS(beside, part);
    for (const std::string &part : row.unsaid)
      EXPECT_EQ(beside.find(part), std::string::npos) << part << " in:\n" << beside;
    // Traced, the call's result gets the note that says what it means.
    if (beside.find("execve(\"./count.sh\"") == std::string::npos)
      continue;  // strace cannot trace here: the tour said why
    if (row.mode == fs::perms(0755)) {
      EXPECT_HAS(beside, "A successful execve never returns");
      // Its "= 0" comes from the new program: no return time is quoted beside it.
      std::string quoted = beside.substr(beside.find("execve(\"./count.sh\""));
      quoted = quoted.substr(0, quoted.find("A successful execve"));
      EXPECT_EQ(quoted.find("(returned"), std::string::npos) << quoted;
    } else {
      EXPECT_HAS(beside, "= -1 EACCES (Permission denied)");
      EXPECT_HAS(beside, "execve returns -1 with EACCES: count.sh's mode here is 0644");
    }
  }
}
