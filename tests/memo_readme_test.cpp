// The README's shared-memory section as a learner follows it: its two terminals, its
// Ctrl-C, its `ls -l` and `rm` of /dev/shm/OS, read out of the README and typed into a
// shell in the programs' folder, each on a /dev/shm of the test's own.
#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <regex>
#include <thread>

#include "harness.hpp"
#include "private_shm.hpp"

namespace fs = std::filesystem;
using Lines = std::vector<std::string>;

// Each test on a /dev/shm of its own (see private_shm.hpp).
using MemoReadme = PrivateShm;

// What the README's section says: its commands and the lines it quotes.
struct Section {
  std::string folder;   // "shared_memory", of "Open two terminals in `build/shared_memory`"
  std::string opener;   // the command started in the first terminal
  std::string waiting;  // what the opener prints once a second, as the README quotes it
  std::string replier;  // the command started in the second terminal
  std::string updated;  // what the first terminal shows once answered
  std::string ls, rm;   // the commands that name the object's owner and remove it
};

static std::string found(const std::string &text, const std::string &pattern) {
  std::smatch m;
  EXPECT_TRUE(std::regex_search(text, m, std::regex(pattern))) << pattern << " not in:\n" << text;
  return m.empty() ? "" : m[1].str();
}

static Section section() {
  std::string readme = contents(SOURCE_DIR "/README.md");
  size_t start = readme.find("\n## Shared memory\n");
  EXPECT_NE(start, std::string::npos);
  std::string text = readme.substr(start, readme.find("\n## ", start + 1) - start);
  // A sentence may be folded anywhere: one space stands for any run of blanks.
  text = std::regex_replace(text, std::regex("\\s+"), " ");
  return {found(text, "Open two terminals in `build/([a-z_]+)`"),
          found(text, "In the first, start `([^`]+)`"),
          found(text, "In the first, start `[^`]+`\\. It prints \"([^\"]+)\" once a second"),
          found(text, "In the second, start `([^`]+)`"),
          found(text, "the first terminal shows \"([^\"]+)\", and the opener ends"),
          found(text, "`(ls -l [^`]+)` names its owner"),
          found(text, "remove it with `(rm [^`]+)`")};
}

// A README command typed into a shell in the programs' folder, the programs on a terminal
// of their own. ls and rm go to a pipe: a command that ends at once may be ended by the
// terminal's hang-up, which comes when its last descriptor on the terminal closes.
static Outcome typed(const std::string &command, Run r = {}) {
  r.argv = {"/bin/bash", "-c", command};
  r.tty = command.find("memo_") != std::string::npos;
  r.cwd = fs::path(program("memo_opener")).parent_path().string();
  return run(r);
}

static double since(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

TEST_F(MemoReadme, TwoTerminalsAsTheReadmeTellsThem) {
  Section s = section();
  ASSERT_EQ(fs::path(program("memo_opener")).parent_path().filename(), s.folder);
  ASSERT_EQ(fs::path(program("memo_replier")).parent_path().filename(), s.folder);
  auto zero = std::chrono::steady_clock::now();
  double opener_start = 0, replier_start = 0;
  Outcome opener, replier;
  std::thread first([&] {
    opener =
        typed(s.opener, {.deadline = 20, .started = [&](pid_t) { opener_start = since(zero); }});
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(2500));
  EXPECT_TRUE(fs::exists("/dev/shm/OS")) << "the opener made no object";
  std::thread second([&] {
    replier =
        typed(s.replier, {.deadline = 20, .started = [&](pid_t) { replier_start = since(zero); }});
  });
  first.join();
  double opener_end = opener_start + opener.end;
  // The replier sleeps five seconds before it removes the name: the opener is long done.
  EXPECT_TRUE(fs::exists("/dev/shm/OS")) << "the replier removed the name before its sleep";
  second.join();

  // First terminal: the quoted line once a second, then the quoted answer, and its end.
  EXPECT_EQ(opener.status, 0) << opener.err;
  Lines out = texts(opener);
  ASSERT_GE(out.size(), 3u) << "2.5 s of waiting, then the answer";
  for (size_t i = 0; i + 1 < out.size(); ++i) {
    EXPECT_EQ(out[i], s.waiting) << "line " << i;
    EXPECT_NEAR(opener.lines[i].at - opener.lines[0].at, i, 0.5) << "line " << i;
  }
  EXPECT_EQ(out.back(), s.updated);
  EXPECT_GT(opener_end, replier_start) << "the opener ended before it was answered";
  EXPECT_LT(opener_end, replier_start + 1.5) << "within a second of the answer";

  // Second terminal: the greeting found, then the answer that the opener shows.
  EXPECT_EQ(replier.status, 0) << replier.err;
  EXPECT_EQ(texts(replier),
            (Lines{"Read shared memory: Hello Process B",
                   "Shared memory updated: " + s.updated.substr(s.updated.find(": ") + 2)}));
  double replier_end = replier_start + replier.end;
  EXPECT_NEAR(replier_end - opener_end, 5, 1.5) << "five seconds later the replier ends";
  EXPECT_FALSE(fs::exists("/dev/shm/OS")) << "the replier left the name";
}

TEST_F(MemoReadme, ReplierStartedFirstFindsNoObjectAndSaysSo) {
  Section s = section();
  Outcome o = typed(s.replier);
  EXPECT_EQ(o.status, 1);
  EXPECT_EQ(texts(o), Lines{});
  EXPECT_HAS(o.err, "memo_replier: shm_open OS: No such file or directory");
  EXPECT_FALSE(fs::exists("/dev/shm/OS"));
}

TEST_F(MemoReadme, CtrlCLeavesTheObjectForAReplierOrForRm) {
  Section s = section();
  // Stopped with Ctrl-C while it waits (the watcher's SIGINT to the terminal's group).
  Outcome o = typed(s.opener, {.deadline = 1.5});
  EXPECT_TRUE(o.interrupted);
  EXPECT_FALSE(texts(o).empty());
  ASSERT_TRUE(fs::exists("/dev/shm/OS")) << "Ctrl-C removed the object";
  // "A replier answers it" and removes it.
  Outcome answer = typed(s.replier);
  EXPECT_EQ(answer.status, 0) << answer.err;
  EXPECT_EQ(texts(answer).size(), 2u);
  EXPECT_FALSE(fs::exists("/dev/shm/OS"));

  // Left again; ls -l names its owner, this user, and rm removes it.
  typed(s.opener, {.deadline = 1.5});
  ASSERT_TRUE(fs::exists("/dev/shm/OS"));
  Outcome ls = typed(s.ls);
  EXPECT_EQ(ls.status, 0) << ls.err;
  passwd *me = getpwuid(geteuid());
  ASSERT_NE(me, nullptr);
  Lines listed = texts(ls);
  ASSERT_EQ(listed.size(), 1u);
  EXPECT_TRUE(std::regex_match(
      listed[0], std::regex("-[-rw]+ +[0-9]+ " + std::string(me->pw_name) + " .* /dev/shm/OS")))
      << listed[0];
  Outcome rm = typed(s.rm);
  EXPECT_EQ(rm.status, 0) << rm.err;
  EXPECT_FALSE(fs::exists("/dev/shm/OS"));
}
