// The example commands of the README and of the pages in docs/, read out of them and run as
// a learner types them, against what the text says next to each.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <regex>
#include <sstream>
#include <thread>

#include "harness.hpp"

namespace fs = std::filesystem;
using Lines = std::vector<std::string>;

static long number(const std::string &text) {
  return std::regex_match(text, std::regex("-?[0-9]+")) ? std::stol(text) : -1;
}

// ThreadSanitizer starts a thread of its own in every program.
static size_t extra_threads() {
  return sanitizer() == "thread";
}

// What the commands before it in its block left: the shell's pid and the files they wrote.
struct Context {
  pid_t shell;
  fs::path root;  // stands for the clone: root/build/<topic>/ holds links to the programs
};

struct Check {
  const char *command;  // a regular expression for the whole command, comment cut off
  std::function<void(const Lines &out, const Context &c)> check;
  int runs = 0;
};

// A removed file stays readable to the checks under its name and this (a hard link made
// first).
static const char *kept = ".kept";

// The lines of a tally file, as the README's commands count them.
struct TallyFile {
  long lines = 0, high = 0;
  Lines breaks;         // the first five, "NR: line"
  bool whole = false;  // the file ends with a newline: no line cut short
};

static TallyFile tally_file(const fs::path &path) {
  TallyFile t;
  std::ifstream in(path);
  long previous = 0;
  for (std::string line; std::getline(in, line);) {
    ++t.lines;
    size_t colon = line.find(": ");
    long value = colon == std::string::npos ? 0 : std::atol(line.c_str() + colon + 2);
    t.high += value >= 20;
    if (t.lines > 1 && value != (previous == 19 ? 0 : previous + 1) && t.breaks.size() < 5)
      t.breaks.push_back(std::to_string(t.lines) + ": " + line);
    previous = value;
  }
  std::ifstream end(path, std::ios::ate | std::ios::binary);
  if (end.tellg() > 0) {
    end.seekg(-1, std::ios::end);
    t.whole = end.get() == '\n';
  }
  return t;
}

// One line of `uniq -c` of endless_chat: a run's length and its line.
static const std::regex chat_run(" *([0-9]+) (Hello, How are you\\?|I’m fine, and you\\?)");

static void runs_of_one_kind(const Lines &out) {
  ASSERT_EQ(out.size(), 4u) << "head -n 4";
  for (size_t i = 0; i < out.size(); ++i) {
    std::smatch m;
    ASSERT_TRUE(std::regex_match(out[i], m, chat_run)) << out[i];
    EXPECT_GT(number(m[1]), 0);
    // uniq -c makes a new line only where the kind changes.
    if (i > 0) {
      EXPECT_NE(out[i].substr(out[i].find_first_not_of(" 0123456789")),
                out[i - 1].substr(out[i - 1].find_first_not_of(" 0123456789")));
    }
  }
}

static std::vector<Check> checks() {
  // A tally file, read once from the link kept when the README removes it.
  auto file = [](const std::string &name) {
    auto read = std::make_shared<std::optional<TallyFile>>();
    return [read, name](const Context &c) {
      if (!*read)
        *read = tally_file(c.root / "build/synchronisation" / (name + kept));
      return **read;
    };
  };
  auto racy = file("racy.txt"), locked = file("locked.txt");
  auto nothing = [](const Lines &out, const Context &) { EXPECT_EQ(out, Lines{}); };
  return {
      {"cd build/process_control", nothing},
      {"\\./script_launch a b",
       [](const Lines &out, const Context &c) {
         // Piped, the child's script writes first, the parent at its exit.
         Lines expected;
         for (int i = 1; i <= 10; ++i)
           expected.push_back(std::to_string(i));
         expected.push_back("PARENTS | PID = P | PPID = " + std::to_string(c.shell));
         expected.push_back("PARENTS | There are 2 arguments");
         ASSERT_EQ(out.size(), expected.size());
         Lines got = out;
         got[10] = std::regex_replace(got[10], std::regex("PID = [0-9]+ \\|"), "PID = P |");
         EXPECT_EQ(got, expected);
       }},
      {"cd /tmp && \"\\$OLDPWD/script_launch\" a b",
       [](const Lines &out, const Context &) {
         ASSERT_EQ(out.size(), 6u);
         std::smatch child, parent;
         ASSERT_TRUE(std::regex_match(
             out[0], child, std::regex("CHILDREN \\| PID = ([0-9]+) \\| PPID = ([0-9]+)")));
         ASSERT_TRUE(std::regex_match(out[4], parent,
                                      std::regex("PARENTS \\| PID = ([0-9]+) \\| PPID = [0-9]+")));
         EXPECT_EQ(child[2], parent[1]) << "the child's PPID is the parent's PID";
         EXPECT_NE(child[1], parent[1]);
         EXPECT_EQ(Lines(out.begin() + 1, out.begin() + 4),
                   (Lines{"CHILDREN | List of arguments: ", "a", "b"}));
         EXPECT_EQ(out[5], "PARENTS | There are 2 arguments");
       }},
      {"cd build/thread_lifetime", nothing},
      {"timeout -s INT 1 \\./endless_chat \\| uniq -c \\| head -n 4",
       [](const Lines &out, const Context &) { runs_of_one_kind(out); }},
      {"timeout -s INT 1 taskset -c 0 \\./endless_chat \\| uniq -c \\| head -n 4",
       [](const Lines &out, const Context &) { runs_of_one_kind(out); }},
      {"timeout -s INT 2 \\./tally_racy > racy\\.txt", nothing},
      {"timeout -s INT 2 \\./tally_locked > locked\\.txt", nothing},
      {"sed -i '\\$d' racy\\.txt locked\\.txt",
       [=](const Lines &out, const Context &c) {
         EXPECT_EQ(out, Lines{});
         // Ctrl-C ends the program between two blocks of its buffer, nearly always in the
         // middle of a line: after the sed every line left is whole.
         EXPECT_TRUE(racy(c).whole) << "racy.txt still ends in a line cut short";
         EXPECT_TRUE(locked(c).whole) << "locked.txt still ends in a line cut short";
       }},
      {"grep -c \\. racy\\.txt",
       [=](const Lines &out, const Context &c) {
         ASSERT_EQ(out.size(), 1u);
         EXPECT_EQ(number(out[0]), racy(c).lines);
         EXPECT_GT(number(out[0]), 1000) << "two seconds of tally_racy";
       }},
      {"grep -cE '.*' racy\\.txt locked\\.txt",
       [=](const Lines &out, const Context &c) {
         ASSERT_EQ(out.size(), 2u);
         EXPECT_EQ(out[0], "racy.txt:" + std::to_string(racy(c).high))
             << "the values of 20 or more";
         EXPECT_EQ(out[1], "locked.txt:0") << "tally_locked never prints 20";
         EXPECT_EQ(locked(c).high, 0);
       }},
      {"awk .* locked\\.txt",
       [=](const Lines &out, const Context &c) {
         EXPECT_EQ(out, Lines{}) << "tally_locked's count broke";
         EXPECT_EQ(locked(c).breaks, Lines{});
         EXPECT_GT(locked(c).lines, 1000) << "two seconds of tally_locked";
       }},
      {"awk .* racy\\.txt",
       [=](const Lines &out, const Context &c) {
         EXPECT_EQ(out, racy(c).breaks) << "the first five breaks";
         if (sanitizer() != "thread") {  // whose scheduling can hide the race
           EXPECT_FALSE(out.empty()) << "no break in two seconds of tally_racy";
         }
       }},
      {"rm racy\\.txt locked\\.txt",
       [](const Lines &out, const Context &c) {
         EXPECT_EQ(out, Lines{});
         EXPECT_FALSE(fs::exists(c.root / "build/synchronisation/racy.txt"));
         EXPECT_FALSE(fs::exists(c.root / "build/synchronisation/locked.txt"));
       }},
      {"cd build/synchronisation", nothing},
      {"\\./stock_gate > /dev/null & sleep 2; cut -d' ' -f1 \\$\\(ls -v "
       "/proc/\\$!/task/\\*/schedstat\\); kill \\$!",
       [](const Lines &out, const Context &) {
         // Nanoseconds on a CPU by thread id: main, the seller, the producer (after
         // ThreadSanitizer's own).
         ASSERT_EQ(out.size(), 3u + extra_threads());
         long main = number(out[0]), seller = number(out[out.size() - 2]),
              producer = number(out.back());
         EXPECT_GE(main, 0);
         // Under ThreadSanitizer main's time holds its runtime's start, a fifth of a
         // second of mapping shadow memory, which a seller on a busy CPU may not reach.
         if (sanitizer() != "thread") {
           EXPECT_LT(main * 4, seller) << "main, which only waits, used almost no CPU";
         }
         EXPECT_LT(main * 4, producer);
       }},
  };
}

// Fenced commands not run here, each for its reason. Of the commands in the prose ps,
// timeout and head are run below; the shared-memory pair's two terminals, `ls -l` and `rm`
// of /dev/shm/OS in memo_readme_test.cpp, on a /dev/shm of its own; the tour and the build
// have tests of their own.
static const std::vector<std::pair<std::regex, const char *>> left_out = {
    {std::regex("sudo .*"), "installs packages as root"},
    {std::regex("\\./tour.*"), "the tour, tested on its own"},
    {std::regex("\\./check.*"), "the whole suite under three builds"},
    {std::regex("\\./lab.*"), "the labs, tested on their own"},
    {std::regex("cmake --install .*"), "installs into a system folder; tested with a private one"},
    {std::regex("[0-9]+ [0-9.]+ s .*"), "a quoted trace, not a command"},
};

// The README and the pages in docs/ for teachers, graders and contributors.
static std::vector<const char *> pages() {
  return {"/README.md", "/docs/teachers.md", "/docs/graders.md", "/docs/contributors.md"};
}

// The fenced blocks of a page: runs of lines indented four spaces, without comment lines.
static std::vector<Lines> blocks(const std::string &readme) {
  std::vector<Lines> all;
  std::istringstream in(readme);
  bool open = false;
  for (std::string line; std::getline(in, line);) {
    bool code = line.rfind("    ", 0) == 0;
    if (code && !open)
      all.emplace_back();
    open = code || (open && line.empty());
    std::string command = code ? std::regex_replace(line, std::regex("^ +"), "") : "";
    if (code && command[0] != '#')
      all.back().push_back(command);
  }
  return all;
}

TEST(Readme, FencedCommandsDoWhatTheReadmeSays) {
  auto table = checks();
  fs::path root = fs::temp_directory_path() / ("readme-" + std::to_string(getpid()));
  struct Remove {
    fs::path path;
    ~Remove() {
      fs::remove_all(path);
    }
  } remove{root};  // also after a failed assertion: racy.txt is hundreds of megabytes
  for (const std::string &name : programs()) {
    fs::path path = program(name), topic = root / "build" / path.parent_path().filename();
    fs::create_directories(topic);
    fs::create_symlink(path, topic / name);
  }
  fs::create_symlink(BUILD_DIR "/process_control/count.sh",
                     root / "build/process_control/count.sh");

  std::vector<Lines> all;
  for (const char *page : pages())
    for (Lines &block : blocks(contents(std::string(SOURCE_DIR) + page)))
      all.push_back(std::move(block));
  for (const Lines &block : all) {
    std::string first = std::regex_replace(block.at(0), std::regex(" +#.*"), "");
    bool skip = false;
    for (const auto &[pattern, why] : left_out)
      skip = skip || std::regex_match(first, pattern);
    if (skip)
      continue;
    // One shell for the block, as in one terminal; a marker line before each command's
    // output, and a hard link keeping what a command removes for the checks.
    std::string script;
    std::vector<Check *> checked;
    for (size_t i = 0; i < block.size(); ++i) {
      std::string command = std::regex_replace(block[i], std::regex(" +#.*"), "");
      Check *found = nullptr;
      for (Check &c : table)
        if (!found && std::regex_match(command, std::regex(c.command)))
          found = &c;
      if (!found)
        ADD_FAILURE() << "no check for the README's command: " << command;
      checked.push_back(found);
      std::smatch removed;
      if (std::regex_match(command, removed, std::regex("rm ([a-z. ]+)"))) {
        std::istringstream names(removed[1].str());
        for (std::string name; names >> name;)
          script += "ln -f " + name + " " + name + kept + "\n";
      }
      script += "echo @@@ " + std::to_string(i) + "\n" + block[i] + "\n";
    }
    pid_t shell = 0;
    Outcome o = run({.argv = {"/bin/bash", "-c", script},
                     .cwd = root.string(),
                     .deadline = 30,
                     .started = [&](pid_t pid) { shell = pid; }});
    SCOPED_TRACE(script);
    EXPECT_EQ(o.status, 0) << o.err;
    EXPECT_EQ(o.err, "");
    std::vector<Lines> outputs;
    for (const std::string &text : texts(o))
      if (text.rfind("@@@ ", 0) == 0)
        outputs.emplace_back();
      else if (!outputs.empty())
        outputs.back().push_back(text);
    ASSERT_EQ(outputs.size(), block.size());
    for (size_t i = 0; i < block.size(); ++i)
      if (checked[i]) {
        SCOPED_TRACE(block[i]);
        checked[i]->check(outputs[i], {shell, root});
        ++checked[i]->runs;
      }
  }
  for (const Check &c : table)
    EXPECT_GT(c.runs, 0) << "no README command for the check " << c.command;
}

// The commands quoted in the README's prose: the `ps` that shows leader_leaves' threads, and
// the `timeout -s INT 2` and `| head -n 20` that bound a program that never ends.
static Lines spans(const std::string &text, const std::string &pattern) {
  Lines found;
  std::regex span("`(" + pattern + ")`");
  for (std::sregex_iterator i(text.begin(), text.end(), span), end; i != end; ++i)
    found.push_back((*i)[1]);
  return found;
}

// A ps command quoted with N for the pid, as argv for this pid.
static std::vector<std::string> ps_argv(const std::string &command, pid_t pid) {
  std::istringstream words(std::regex_replace(command, std::regex(" N$"), " " + std::to_string(pid)));
  std::vector<std::string> argv;
  for (std::string word; words >> word;)
    argv.push_back(word);
  argv[0] = "/usr/bin/ps";
  return argv;
}

TEST(Readme, PsShowsMainDefunctBesideTwoSleepingWorkers) {
  std::string readme = contents(SOURCE_DIR "/README.md");
  Lines ps = spans(readme, "ps -L [^`]*"), whole = spans(readme, "ps -[^L][^`]*");
  ASSERT_FALSE(ps.empty());
  for (const char *header :
       {"/thread_lifetime/leader_leaves.cpp", "/thread_lifetime/workers_quit.cpp"})
    for (const std::string &command : spans(contents(std::string(SOURCE_DIR) + header), "ps [^`]*"))
      (command.starts_with("ps -L ") ? ps : whole).push_back(command);
  for (const std::string &command : ps)
    EXPECT_EQ(command, ps[0]) << "one ps command with threads throughout";
  for (const std::string &command : whole)
    EXPECT_TRUE(std::regex_match(command, std::regex("ps (-o [a-z,]+ )?-p N"))) << command;
  // The README's names the state column it speaks of (plain ps -p N shows no state).
  for (const std::string &command : spans(readme, "ps -[^L][^`]*"))
    EXPECT_TRUE(std::regex_match(command, std::regex("ps -o pid,stat,cmd -p N"))) << command;

  // On a terminal, so that its lines come at once; main is gone right after its last line.
  // The watcher makes it the leader of the terminal's session, which ps marks with an "s";
  // run with nice, ps marks it "N" as well.
  std::atomic<pid_t> pid = 0;
  std::atomic<size_t> lines = 0;
  std::thread leaves([&] {
    run({.argv = {"leader_leaves"},
         .tty = true,
         .deadline = 20,
         .stop_when = [&](const std::vector<Line> &l) { return lines = l.size(), false; },
         .started = [&](pid_t started) { pid = started; }});
  });
  Lines shown;
  std::string main_line;
  for (int tries = 0; tries < 100 && main_line.empty(); ++tries) {
    watcher::pause(0.05);
    if (lines < 3)
      continue;
    shown = texts(run({.argv = ps_argv(ps[0], pid)}));
    for (const std::string &line : shown)
      if (std::regex_match(line,
                           std::regex(" *" + std::to_string(pid) + " +" + std::to_string(pid) +
                                      " Z[N<]?s?l\\+ +\\[leader_leaves\\] <defunct>")))
        main_line = line;
  }
  // Without -L, ps and /proc/N/status report main's state for the whole living process.
  for (const std::string &command : whole) {
    Lines one = main_line.empty() ? Lines{} : texts(run({.argv = ps_argv(command, pid)}));
    EXPECT_EQ(one.size(), 2u) << command << ": a heading and the process";
    if (one.size() != 2)
      continue;  // main_line's failure below says what ps showed
    EXPECT_NE(one[1].find(std::to_string(pid)), std::string::npos) << one[1];
    if (command.find("stat,cmd") != std::string::npos) {
      EXPECT_TRUE(std::regex_search(one[1], std::regex(" Z[N<]?s?l\\+ +\\[leader_leaves\\] <defunct>$")))
          << one[1];
    }
  }
  std::string status =
      main_line.empty() ? "" : contents("/proc/" + std::to_string(pid) + "/status");
  EXPECT_TRUE(std::regex_search(status, std::regex("\nState:\tZ \\(zombie\\)\n"))) << status;
  EXPECT_TRUE(std::regex_search(
      status, std::regex("\nThreads:\t" + std::to_string(3 + extra_threads()) + "\n")))
      << status;
  if (pid > 0)
    kill(pid, SIGKILL);
  leaves.join();
  ASSERT_EQ(shown.size(), 4u + extra_threads()) << "a heading and three threads";
  EXPECT_TRUE(std::regex_match(shown[0], std::regex(" *PID +LWP STAT CMD")));
  std::string all;
  for (const std::string &line : shown)
    all += line + "\n";
  EXPECT_NE(main_line, "") << "main is not shown Zl and defunct:\n" << all;
  int sleeping = 0;
  for (const std::string &line : shown)
    sleeping += std::regex_match(
        line, std::regex(" *" + std::to_string(pid) + " +[0-9]+ S[N<]?s?l\\+ +.*leader_leaves"));
  // Both workers asleep; ThreadSanitizer's own thread may be caught awake.
  EXPECT_GE(sleeping, 2) << "two workers asleep:\n" << all;
  EXPECT_LE(sleeping, 2 + static_cast<int>(extra_threads())) << all;
}

TEST(Readme, TimeoutAndHeadBoundAProgramThatNeverEnds) {
  std::string readme = contents(SOURCE_DIR "/README.md");
  Lines timeouts = spans(readme, "timeout -s INT [0-9]+"),
        heads = spans(readme, "\\| head -n [0-9]+");
  ASSERT_FALSE(timeouts.empty() || heads.empty());
  for (const std::string &bound : timeouts) {
    double seconds = std::stod(bound.substr(bound.rfind(' ')));
    // Into a file, as the README runs it; timeout's own status 124 says it had to stop it.
    Outcome o =
        run({.argv = {"/bin/bash", "-c", bound + " \"$0\" > /dev/null", program("endless_chat")},
             .deadline = seconds + 5});
    EXPECT_EQ(o.status, 124) << bound;
    EXPECT_NEAR(o.end, seconds, 1) << bound;
  }
  for (const std::string &bound : heads) {
    size_t count = std::stoul(bound.substr(bound.rfind(' ')));
    Outcome o = run(
        {.argv = {"/bin/bash", "-c", "\"$0\" " + bound, program("endless_chat")}, .deadline = 5});
    EXPECT_EQ(o.lines.size(), count) << bound;
    EXPECT_EQ(o.status, 0) << bound;
    EXPECT_LT(o.end, 2.5) << bound << " must end it as soon as head has its lines";
  }
}

// The README's prose with each run of white space made one space, as a sentence reads.
static std::string prose() {
  return std::regex_replace(contents(SOURCE_DIR "/README.md"), std::regex("\\s+"), " ");
}

// Whether some mapping of this process covers `address`.
static bool mapped(uintptr_t address) {
  std::ifstream maps("/proc/self/maps");
  for (std::string line; std::getline(maps, line);) {
    unsigned long from = 0, to = 0;
    if (sscanf(line.c_str(), "%lx-%lx", &from, &to) == 2 && from <= address && address < to)
      return true;
  }
  return false;
}

// Where the calling thread's stack lies, and its kernel id.
struct Stack {
  std::atomic<uintptr_t> low = 0;
  std::atomic<pid_t> tid = 0;  // stored last: once set, low is there
};
static void *own_stack(void *into) {
  pthread_attr_t attr;
  void *low = nullptr;
  size_t size = 0;
  if (pthread_getattr_np(pthread_self(), &attr) == 0) {
    pthread_attr_getstack(&attr, &low, &size);
    pthread_attr_destroy(&attr);
  }
  static_cast<Stack *>(into)->low = reinterpret_cast<uintptr_t>(low);
  static_cast<Stack *>(into)->tid = gettid();
  return nullptr;
}

// A joined thread's stack, and a detached one's once the kernel has ended the thread, are
// still mapped: the C library keeps them for its next thread, as the README says.
TEST(Readme, StacksStayMappedAfterAJoinAndAfterADetach) {
  std::string readme = prose();
  EXPECT_HAS(readme, "join or a detach would not unmap them either");
  EXPECT_HAS(readme, "The mapping holds address space, not memory");
  EXPECT_EQ(readme.find("until a join or a detach"), std::string::npos);
  Stack joined, detached;
  pthread_t thread;
  ASSERT_EQ(pthread_create(&thread, nullptr, own_stack, &joined), 0);
  ASSERT_EQ(pthread_join(thread, nullptr), 0);
  ASSERT_NE(joined.low, 0u);
  EXPECT_TRUE(mapped(joined.low)) << "the joined thread's stack was unmapped";
  ASSERT_EQ(pthread_create(&thread, nullptr, own_stack, &detached), 0);
  ASSERT_EQ(pthread_detach(thread), 0);
  // Ended once the kernel no longer lists it (the C library frees its stack before that).
  for (int tries = 0; tries < 400; ++tries) {
    pid_t tid = detached.tid;
    if (tid && access(("/proc/self/task/" + std::to_string(tid)).c_str(), F_OK) != 0)
      break;
    watcher::pause(0.005);
  }
  ASSERT_NE(detached.tid, 0) << "the detached thread never ran";
  ASSERT_NE(detached.low, 0u);
  ASSERT_NE(access(("/proc/self/task/" + std::to_string(detached.tid)).c_str(), F_OK), 0)
      << "the detached thread did not end";
  EXPECT_TRUE(mapped(detached.low)) << "the detached thread's stack was unmapped";
}

// Open files survive an exec, but for those marked close-on-exec: the new program, a
// shell as count.sh is, finds the one and not the other.
TEST(Readme, ExecKeepsOpenFilesButThoseMarkedCloseOnExec) {
  std::string readme = prose();
  EXPECT_HAS(readme, "The pid and the open files survive the exec");
  EXPECT_HAS(readme, "The exception is descriptors marked close-on-exec");
  int kept = open("/dev/null", O_RDONLY), closed = open("/dev/null", O_RDONLY | O_CLOEXEC);
  ASSERT_GE(kept, 0);
  ASSERT_GE(closed, 0);
  std::string k = std::to_string(kept), c = std::to_string(closed);
  Outcome o = run({.argv = {"/bin/sh", "-c",
                            "for fd in " + k + " " + c +
                                "; do if [ -e /proc/$$/fd/$fd ]; then echo $fd open; else echo "
                                "$fd closed; fi; done"}});
  close(kept);
  close(closed);
  EXPECT_EQ(texts(o), (Lines{k + " open", c + " closed"}));
}

// The units a student reads in a page: each prose sentence, each list item's sentences and
// each table cell's, in the order written. Fenced code (lines indented four spaces),
// headings and a table's rule are left out. A sentence ends at ".", "!" or "?" (and any
// closing quote or bracket) followed by a blank and something not in lower case: "e.g. a"
// and "0.5 s" go on.
static Lines sentences(const std::string &page) {
  Lines units;
  auto split = [&](const std::string &text) {
    std::string sentence;
    for (size_t i = 0; i < text.size(); ++i) {
      sentence += text[i];
      if (!std::strchr(".!?", text[i]))
        continue;
      size_t end = i + 1;
      while (end < text.size() && std::strchr("\"')]`", text[end]))
        end++;
      size_t next = end;
      while (next < text.size() && text[next] == ' ')
        next++;
      if (next > end && next < text.size() && !(text[next] >= 'a' && text[next] <= 'z')) {
        sentence += text.substr(i + 1, end - i - 1);
        units.push_back(sentence);
        sentence.clear();
        i = next - 1;
      }
    }
    if (std::regex_search(sentence, std::regex("[A-Za-z0-9]")))
      units.push_back(sentence);
  };
  std::string paragraph;
  auto end_paragraph = [&] {
    split(paragraph);
    paragraph.clear();
  };
  std::istringstream in(page);
  for (std::string line; std::getline(in, line);) {
    if (line.empty() || line.starts_with("    ") || line.starts_with("#")) {
      end_paragraph();
    } else if (line.starts_with("|")) {
      end_paragraph();
      if (std::regex_match(line, std::regex("[|: -]+")))
        continue;  // the rule under a table's heading
      std::istringstream cells(line.substr(1));
      for (std::string cell; std::getline(cells, cell, '|');)
        split(std::regex_replace(cell, std::regex("^ +| +$"), ""));
    } else {
      if (std::regex_search(line, std::regex("^(- |[0-9]+\\. )")))
        end_paragraph();  // a list item reads as a unit of its own
      paragraph += (paragraph.empty() ? "" : " ") + line;
    }
  }
  end_paragraph();
  return units;
}

// The words of a sentence: its blank-separated pieces with a letter or a digit in them.
static size_t words(const std::string &sentence) {
  std::istringstream in(sentence);
  size_t n = 0;
  for (std::string word; in >> word;)
    n += std::regex_search(word, std::regex("[A-Za-z0-9]"));
  return n;
}

TEST(Readme, SentencesSplitAsAStudentReadsThem) {
  std::string page =
      "# A heading of many words that is no sentence\n"
      "One two three. Four five, e.g. six\n"
      "seven at 0.5 s. `./tour`. \"Quoted.\" Eight?\n"
      "\n"
      "    code that is never read as prose. None of it\n"
      "| Program | What it shows |\n"
      "|---|---|\n"
      "| `fork` | One cell. Two |\n"
      "- an item without a full stop\n"
      "- another\n";
  EXPECT_EQ(sentences(page),
            (Lines{"One two three.", "Four five, e.g. six seven at 0.5 s.", "`./tour`.",
                   "\"Quoted.\"", "Eight?", "Program", "What it shows", "`fork`", "One cell.",
                   "Two", "- an item without a full stop", "- another"}));
  EXPECT_EQ(words("- an item, `rm /dev/shm/OS` — 2 ’"), 5u);  // not "-", "—" nor "’"
}

// The README is read by students once: sentences short on average and none long. A
// sentence run on into the next fails it, as does a paragraph whose stops became commas.
TEST(Readme, SentencesAreShortForAStudent) {
  Lines all = sentences(contents(SOURCE_DIR "/README.md"));
  ASSERT_GT(all.size(), 100u) << "the README's sentences were not found";
  size_t total = 0;
  for (const std::string &sentence : all) {
    total += words(sentence);
    EXPECT_LE(words(sentence), 50u) << sentence;
  }
  EXPECT_LT(static_cast<double>(total) / all.size(), 25) << "words a sentence on average";
}
