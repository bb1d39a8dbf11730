// The kernel's side of the programs, as the tour shows it: strace's record read back, and
// checked against what the programs themselves print.
#include "trace.hpp"

#include <gtest/gtest.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <stddef.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <sstream>
#include <thread>

#include "facts.hpp"
#include "harness.hpp"
#include "tape.hpp"

using watcher::Event;
using watcher::has_flag;
using watcher::Mapping;

TEST(TraceReader, JoinsTheHalvesOfInterleavedCalls) {
  std::istringstream recorded(
      "100  50.000100 clone3({flags=CLONE_VM|CLONE_THREAD, child_tid=0x7f10} => "
      "{parent_tid=[101]}, 88) = 101\n"
      "100  50.000200 futex(0x7f10, FUTEX_WAIT_BITSET|FUTEX_CLOCK_REALTIME, 101, NULL "
      "<unfinished ...>\n"
      "[pid   101] 50.000300 write(1, \"a, b) = 9\\n\", 9 <unfinished ...>\n"
      "100  50.000400 --- SIGCHLD {si_signo=SIGCHLD} ---\n"
      "101  50.000500 <... write resumed>) = 9\n"
      "101  50.000600 execve(\"./x\", [\"./x\"], 0x1 /* 3 vars */) = -1 ENOENT (No such file)\n"
      "101  50.000700 exit(0)                 = ?\n"
      "101  50.000800 +++ exited with 0 +++\n"
      "100  50.700200 <... futex resumed>) = 0\n");
  std::vector<Event> e = watcher::read_trace(recorded);
  ASSERT_EQ(e.size(), 7u);
  EXPECT_EQ(e[0].name, "clone3");
  EXPECT_EQ(e[0].value, 101);
  EXPECT_TRUE(has_flag(e[0].arg(0), "CLONE_THREAD"));
  EXPECT_FALSE(has_flag(e[0].arg(0), "CLONE_V"));
  // The futex began before the write and ended after everything else: it keeps its place,
  // its thread, its start and its whole argument list.
  EXPECT_EQ(e[1].tid, 100);
  EXPECT_EQ(e[1].text, "futex(0x7f10, FUTEX_WAIT_BITSET|FUTEX_CLOCK_REALTIME, 101, NULL) = 0");
  EXPECT_EQ(e[1].args.size(), 4u);
  EXPECT_NEAR(e[1].at, 0.0001, 1e-9);
  EXPECT_NEAR(e[1].done, 0.7001, 1e-9);
  EXPECT_EQ(e[2].tid, 101);  // the other prefix strace uses
  EXPECT_EQ(e[2].args, (std::vector<std::string>{"1", "\"a, b) = 9\\n\"", "9"}));
  EXPECT_EQ(e[2].value, 9) << "a \") = \" inside a string is not the result";
  EXPECT_EQ(e[3].name, "---");
  EXPECT_EQ(e[4].error, "ENOENT");
  EXPECT_EQ(e[4].value, -1);
  EXPECT_EQ(e[5].name, "exit");
  EXPECT_EQ(e[6].result, "exited with 0");
}

// Futex calls as this machine's strace printed them (strace 6.1, glibc 2.36): a contended
// priority-inheritance mutex, a condition variable, a join, futex_waitv and the other
// operations called directly. Each row is one call, the first of its lines, and what the
// facts make of it: a wait (a thread asks to sleep on a word), whether it slept, a wake.
TEST(FutexCalls, EveryOperationIsAWaitAWakeOrNeither) {
  struct Row {
    const char *what, *lines;
    bool wait, slept, wake;
    uintptr_t word;
  };
  const Row rows[] = {
      // A thread finds the PI mutex taken and sleeps in the kernel until its owner's
      // FUTEX_UNLOCK_PI hands it over: cut in two by that unlock.
      {"lock_pi that slept",
       "3558 30.814556 futex(0x55ba69e0d0a0, FUTEX_LOCK_PI_PRIVATE, NULL <unfinished ...>\n"
       "3557 30.814608 futex(0x55ba69e0d0a0, FUTEX_UNLOCK_PI_PRIVATE <unfinished ...>\n"
       "3558 30.814669 <... futex resumed>) = 0\n",
       true, true, false, 0x55ba69e0d0a0},
      // Printed whole: taken at once, or asleep until an unlock whose call strace handled
      // after this one's return. Either way a wait for a lock seen taken.
      {"lock_pi printed whole",
       "3558 30.814816 futex(0x55ba69e0d0a0, FUTEX_LOCK_PI_PRIVATE, NULL) = 0\n", true, true,
       false, 0x55ba69e0d0a0},
      // pthread_mutex_timedlock: whole, as nothing else ran, but asleep until its time.
      {"lock_pi timed out",
       "3560 30.818608 futex(0x55ba69e0d0a0, FUTEX_LOCK_PI_PRIVATE, {tv_sec=1797175031, "
       "tv_nsec=0}) = -1 ETIMEDOUT (Connection timed out)\n",
       true, true, false, 0x55ba69e0d0a0},
      {"lock_pi of a lock already held",
       "3570 31.254718 futex(0x7ffd9a40908c, FUTEX_LOCK_PI_PRIVATE, NULL) = -1 EDEADLK "
       "(Resource deadlock avoided)\n",
       true, false, false, 0x7ffd9a40908c},
      // pthread_mutex_clocklock on CLOCK_MONOTONIC.
      {"lock_pi2 that slept",
       "7005 39.526194 futex(0x564907510080, FUTEX_LOCK_PI2_PRIVATE, {tv_sec=379, "
       "tv_nsec=763862069} <unfinished ...>\n"
       "7004 39.626130 futex(0x564907510080, FUTEX_UNLOCK_PI_PRIVATE) = 0\n"
       "7005 39.626238 <... futex resumed>) = 0\n",
       true, true, false, 0x564907510080},
      {"unlock_pi", "7004 39.626130 futex(0x564907510080, FUTEX_UNLOCK_PI_PRIVATE) = 0\n", false,
       false, true, 0x564907510080},
      {"trylock_pi", "3570 31.254674 futex(0x7ffd9a40908c, FUTEX_TRYLOCK_PI_PRIVATE) = 0\n", false,
       false, false, 0x7ffd9a40908c},
      // pthread_cond_wait, woken by pthread_cond_broadcast.
      {"condition wait",
       "3565 31.025654 futex(0x5640df9bf0c8, FUTEX_WAIT_BITSET_PRIVATE|FUTEX_CLOCK_REALTIME, 0, "
       "NULL, FUTEX_BITSET_MATCH_ANY <unfinished ...>\n"
       "3564 31.126120 futex(0x5640df9bf0c8, FUTEX_WAKE_PRIVATE, 2147483647) = 2\n"
       "3565 31.126168 <... futex resumed>) = 0\n",
       true, true, false, 0x5640df9bf0c8},
      {"broadcast", "3564 31.126120 futex(0x5640df9bf0c8, FUTEX_WAKE_PRIVATE, 2147483647) = 2\n",
       false, false, true, 0x5640df9bf0c8},
      {"mutex wait on a changed word",
       "3565 31.126228 futex(0x5640df9bf0e0, FUTEX_WAIT_PRIVATE, 2, NULL <unfinished ...>\n"
       "3564 31.126246 <... futex resumed>) = 0\n"
       "3565 31.126266 <... futex resumed>) = -1 EAGAIN (Resource temporarily unavailable)\n",
       true, false, false, 0x5640df9bf0e0},
      {"join",
       "3556 30.817084 futex(0x7fae10dcf990, FUTEX_WAIT_BITSET|FUTEX_CLOCK_REALTIME, 3559, NULL, "
       "FUTEX_BITSET_MATCH_ANY) = 0\n",
       true, true, false, 0x7fae10dcf990},
      // futex_waitv sleeps on its first waiter's word and the others at once.
      {"futex_waitv woken",
       "3570 31.133744 futex_waitv([{val=0, uaddr=0x55c8b7b0d050, "
       "flags=FUTEX_32|FUTEX_PRIVATE_FLAG}, "
       "{val=0, uaddr=0x55c8b7b0d04c, flags=FUTEX_32|FUTEX_PRIVATE_FLAG}], 2, 0, NULL, "
       "CLOCK_MONOTONIC <unfinished ...>\n"
       "3571 31.234063 futex(0x55c8b7b0d04c, FUTEX_WAKE_PRIVATE, 1 <unfinished ...>\n"
       "3570 31.234159 <... futex_waitv resumed>) = 1\n",
       true, true, false, 0x55c8b7b0d050},
      {"futex_waitv on a changed word",
       "3570 31.234301 futex_waitv([{val=0, uaddr=0x55c8b7b0d050, "
       "flags=FUTEX_32|FUTEX_PRIVATE_FLAG}, "
       "{val=0, uaddr=0x55c8b7b0d04c, flags=FUTEX_32|FUTEX_PRIVATE_FLAG}], 2, 0, NULL, "
       "CLOCK_MONOTONIC) = -1 EAGAIN (Resource temporarily unavailable)\n",
       true, false, false, 0x55c8b7b0d050},
      {"futex_waitv timed out",
       "3570 31.234395 futex_waitv([{val=0, uaddr=0x55c8b7b0d050, "
       "flags=FUTEX_32|FUTEX_PRIVATE_FLAG}, "
       "{val=0x1, uaddr=0x55c8b7b0d04c, flags=FUTEX_32|FUTEX_PRIVATE_FLAG}], 2, 0, {tv_sec=166, "
       "tv_nsec=492084403}, CLOCK_MONOTONIC <unfinished ...>\n"
       "3571 31.234478 +++ exited with 0 +++\n"
       "3570 31.254447 <... futex_waitv resumed>) = -1 ETIMEDOUT (Connection timed out)\n",
       true, true, false, 0x55c8b7b0d050},
      {"wait_requeue_pi on a changed word",
       "3570 31.254586 futex(0x7ffd9a40908c, FUTEX_WAIT_REQUEUE_PI_PRIVATE, 1, NULL, "
       "0x7ffd9a409088) = -1 EAGAIN (Resource temporarily unavailable)\n",
       true, false, false, 0x7ffd9a40908c},
      {"wake_op",
       "3570 31.254471 futex(0x7ffd9a40908c, FUTEX_WAKE_OP_PRIVATE, 1, 1, 0x7ffd9a409088, "
       "FUTEX_OP_SET<<28|0x1<<12|FUTEX_OP_CMP_EQ<<24|0) = 0\n",
       false, false, true, 0x7ffd9a40908c},
      {"wake_bitset",
       "3570 31.254609 futex(0x7ffd9a40908c, FUTEX_WAKE_BITSET_PRIVATE, 1, "
       "FUTEX_BITSET_MATCH_ANY) = 0\n",
       false, false, true, 0x7ffd9a40908c},
      {"requeue",
       "3570 31.254496 futex(0x7ffd9a40908c, FUTEX_REQUEUE_PRIVATE, 1, 1, 0x7ffd9a409088) = 0\n",
       false, false, true, 0x7ffd9a40908c},
      {"cmp_requeue",
       "3570 31.254541 futex(0x7ffd9a40908c, FUTEX_CMP_REQUEUE_PRIVATE, 1, 1, 0x7ffd9a409088, 0) = "
       "0\n",
       false, false, true, 0x7ffd9a40908c},
      {"cmp_requeue_pi",
       "3570 31.254564 futex(0x7ffd9a40908c, FUTEX_CMP_REQUEUE_PI_PRIVATE, 1, 1, 0x7ffd9a409088, "
       "0) = 0\n",
       false, false, true, 0x7ffd9a40908c},
  };
  for (const Row &row : rows) {
    SCOPED_TRACE(row.what);
    std::istringstream recorded(row.lines);
    std::vector<Event> e = watcher::read_trace(recorded);
    ASSERT_FALSE(e.empty());
    EXPECT_TRUE(watcher::is_futex(e[0]));
    EXPECT_EQ(watcher::is_futex_wait(e[0]), row.wait);
    EXPECT_EQ(watcher::slept(e[0]), row.slept);
    EXPECT_EQ(watcher::is_futex_wake(e[0]), row.wake);
    EXPECT_EQ(watcher::futex_word(e[0]), row.word);
  }
}

// A futex_waitv waits on each of its words, and a shared waiter's word is counted shared.
// A trylock neither waits nor wakes.
TEST(FutexCalls, AFutexWaitvCountsOnEachOfItsWords) {
  std::istringstream recorded(
      "3570 31.133744 futex_waitv([{val=0, uaddr=0x50, flags=FUTEX_32|FUTEX_PRIVATE_FLAG}, "
      "{val=0, uaddr=0x4c, flags=FUTEX_32}], 2, 0, NULL, CLOCK_MONOTONIC <unfinished ...>\n"
      "3571 31.234063 futex(0x4c, FUTEX_WAKE, 1) = 1\n"
      "3570 31.234159 <... futex_waitv resumed>) = 1\n"
      "3570 31.254674 futex(0x60, FUTEX_TRYLOCK_PI_PRIVATE) = 0\n");
  watcher::Traced t;
  t.events = watcher::read_trace(recorded);
  watcher::Futexes f = watcher::count_futexes(t);
  ASSERT_EQ(f.words.size(), 2u) << "a trylock is no wait or wake";
  EXPECT_EQ(f.waits_on(0x50, 3570), 1);
  EXPECT_EQ(f.sleeps_on(0x4c, 3570), 1);
  EXPECT_FALSE(f.words[0x50].shared);
  EXPECT_TRUE(f.words[0x4c].shared);
  EXPECT_EQ(f.words[0x4c].wakes, 1);
}

// The plain build, as the tour shows it: a sanitizer's runtime makes clones of its own
// (ThreadSanitizer a thread at start, LeakSanitizer a helper at exit).
class Kernel : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!sanitizer().empty())
      GTEST_SKIP() << "a sanitizer's runtime makes clones of its own";
    if (std::string why = watcher::tracing_refused(); !why.empty())
      GTEST_SKIP() << why;
  }
};

// Traced for 1.5 s: long enough for every thread to start, or a short program to end.
static watcher::Traced traced(const std::string &name, const std::string &calls, bool tty = false,
                              std::string cwd = "") {
  return watcher::trace({.argv = {program(name)}, .tty = tty, .cwd = cwd, .deadline = 1.5}, calls);
}

static std::vector<const Event *> calls(const watcher::Traced &t, const std::string &name) {
  std::vector<const Event *> found;
  for (const Event &e : t.events)
    if (e.name == name)
      found.push_back(&e);
  return found;
}

TEST_F(Kernel, ForkIsACloneWithoutSharedMemoryReturningThePrintedPid) {
  auto t = traced("parent_child", "clone,clone3,wait4");
  auto clones = calls(t, "clone");
  ASSERT_EQ(clones.size(), 1u);
  EXPECT_FALSE(has_flag(clones[0]->arg(1), "CLONE_VM"));
  EXPECT_TRUE(has_flag(clones[0]->arg(1), "SIGCHLD"));
  ASSERT_EQ(t.out.lines.size(), 2u);
  EXPECT_EQ(t.out.lines[1].text, "Parent Proces, pid=" + std::to_string(clones[0]->value));
  auto waits = calls(t, "wait4");
  ASSERT_EQ(waits.size(), 1u);
  EXPECT_EQ(waits[0]->value, clones[0]->value);
}

TEST_F(Kernel, EveryThreadIsAClone3SharingTheMemory) {
  struct Row {
    const char *program;
    size_t threads;
  };
  for (Row row : {Row{"endless_chat", 1}, Row{"record_pass", 1}, Row{"leader_awaits", 1},
                  Row{"leader_leaves", 2}, Row{"workers_quit", 2}, Row{"tally_racy", 2},
                  Row{"tally_locked", 2}, Row{"stock_gate", 2}}) {
    SCOPED_TRACE(row.program);
    auto t = traced(row.program, "clone,clone3");  // 1.5 s: one worker of leader_awaits
    auto clones = calls(t, "clone3");
    EXPECT_EQ(clones.size(), row.threads);
    EXPECT_TRUE(calls(t, "clone").empty());
    for (const Event *e : clones) {
      EXPECT_TRUE(has_flag(e->arg(0), "CLONE_VM") && has_flag(e->arg(0), "CLONE_THREAD"))
          << e->text;
      EXPECT_EQ(e->tid, t.pid) << "created by main";
    }
  }
}

TEST_F(Kernel, LeaderLeavesPrintsTheIdsTheKernelGaveItsThreads) {
  auto t = traced("leader_leaves", "clone3,exit", true);
  std::vector<int> printed;
  for (const Line &line : t.out.lines)
    for (size_t at = 0; (at = line.text.find("Thread ID ", at)) != std::string::npos; ++at)
      printed.push_back(std::stoi(line.text.substr(at + 10)));
  std::vector<int> kernel = {t.pid};
  for (const Event *e : calls(t, "clone3"))
    kernel.push_back(e->value);
  ASSERT_EQ(printed.size(), 3u);
  std::sort(printed.begin() + 1, printed.end());  // the workers may print in either order
  EXPECT_EQ(printed, kernel);
  auto exits = calls(t, "exit");
  ASSERT_EQ(exits.size(), 1u) << "main alone leaves, with exit, not exit_group";
  EXPECT_EQ(exits[0]->tid, t.pid);
}

TEST_F(Kernel, ScriptReplacesTheChildOnlyBesideCountSh) {
  std::string folder = std::filesystem::path(program("script_launch")).parent_path();
  for (const std::string &cwd : {folder, std::string("/")}) {
    SCOPED_TRACE(cwd);
    auto t = traced("script_launch", "clone", false, cwd);
    auto execs = calls(t, "execve");
    ASSERT_EQ(execs.size(), 2u);
    EXPECT_NE(execs[1]->tid, t.pid) << "the child's, not the parent's";
    EXPECT_EQ(execs[1]->arg(0), "\"./count.sh\"");
    EXPECT_EQ(execs[1]->arg(1), "[\"./count.sh\", \"10\"]");
    EXPECT_EQ(execs[1]->error, cwd == folder ? "" : "ENOENT");
  }
}

TEST_F(Kernel, OnlyTallyLockedWaitsOnAWordOfItsOwn) {
  for (const char *name : {"tally_locked", "tally_racy"}) {
    SCOPED_TRACE(name);
    std::vector<Mapping> own;
    uintptr_t lock = 0, out = 0;
    auto t = watcher::trace({.argv = {program(name)},
                             .deadline = 0.5,
                             .started =
                                 [&](pid_t pid) {
                                   for (const Mapping &m : watcher::maps(pid))
                                     if (m.path == program(name))
                                       own.push_back(m);
                                   lock = watcher::symbol_address(pid, program(name), "lock");
                                   out = watcher::stdout_lock(pid);
                                 }},
                            "futex");
    size_t on_lock = 0, on_stdout = 0;
    for (const Event *e : calls(t, "futex")) {
      uintptr_t word = std::stoul(e->arg(0), nullptr, 16);
      on_lock += word == lock;
      on_stdout += word == out;
      bool inside = false;
      for (const Mapping &m : own)
        inside = inside || (word >= m.start && word < m.end);
      EXPECT_EQ(inside, word == lock && lock != 0) << e->text;
    }
    ASSERT_FALSE(own.empty());
    EXPECT_NE(out, 0u);
    if (name == std::string("tally_locked")) {
      EXPECT_GT(on_lock, 0u) << "two threads never met at the mutex";
    } else {
      EXPECT_EQ(lock, 0u) << "tally_racy has no lock";
      EXPECT_GT(on_stdout, 0u) << "the threads never met at stdout's lock";
    }
  }
}

// Child hook: ptrace fails as it does where a container forbids it.
static void refuse_ptrace() {
  sock_filter code[] = {BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
                        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, SYS_ptrace, 0, 1),
                        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | EPERM),
                        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW)};
  sock_fprog filter = {sizeof code / sizeof code[0], code};
  prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0);
  if (prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &filter) != 0)
    _exit(125);
}

// A write the run's end cut off ("= ?") or that failed put nothing out: no text is said
// by it, no write is counted, and the bytes that follow belong to the next write that
// returned them.
TEST(TraceReader, OnlyWritesThatPutBytesOutSaySomething) {
  std::istringstream recorded(
      "7 1.000 write(1, \"A 1\\n\", 4) = 4\n"
      "7 1.100 write(1, \"A 2\\n\", 4) = -1 EAGAIN (Resource temporarily unavailable)\n"
      "8 1.200 write(1, \"B 1\\n\", 4) = 4\n"
      "7 1.300 write(1, \"A 2\\n\", 4) = ?\n");
  watcher::Traced t;
  t.events = watcher::read_trace(recorded);
  t.out.lines = {{"A 1", 0}, {"B 1", 0}};
  std::vector<watcher::Said> said = watcher::said(t);
  ASSERT_EQ(said.size(), 2u);
  EXPECT_EQ(said[0].tid, 7);
  EXPECT_EQ(said[0].text, "A 1\n");
  EXPECT_EQ(said[1].tid, 8);
  EXPECT_EQ(said[1].text, "B 1\n");
  EXPECT_EQ(watcher::count_writes(t).calls, 2);  // the page marks the writes said() finds
  EXPECT_EQ(watcher::count_writes(t).bytes, 8);
}

// A process with many mappings, killed while its maps are read again and again: the file
// comes a page at a time, and a reading cut short by the end must not pass for the whole
// memory. Each reading is all of it, with the stack at its top, or none.
TEST(Maps, AReadingCutShortByTheProcessEndIsNone) {
  int ready[2];
  ASSERT_EQ(pipe(ready), 0);
  pid_t child = fork();
  if (child == 0) {
    // Pages of alternate protection, so that no two of them merge into one mapping.
    for (int i = 0; i < 20000; ++i)
      mmap(nullptr, 4096, i % 2 ? PROT_READ : PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    char c = 1;
    (void)!write(ready[1], &c, 1);
    pause();
    _exit(0);
  }
  close(ready[1]);
  char c;
  ASSERT_EQ(read(ready[0], &c, 1), 1);
  close(ready[0]);
  std::atomic<bool> ended{false};
  int readings = 0, whole = 0;
  std::thread reader([&] {
    while (!ended) {
      std::vector<Mapping> now = watcher::maps(child);
      readings += !now.empty();
      whole +=
          std::any_of(now.begin(), now.end(), [](const Mapping &m) { return m.path == "[stack]"; });
    }
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  kill(child, SIGKILL);
  waitpid(child, nullptr, 0);
  ended = true;
  reader.join();
  EXPECT_GT(readings, 0);
  EXPECT_EQ(whole, readings);
}

TEST(Tour, WithoutTracingSaysWhyInOneLineAndGoesOn) {
  struct Row {
    const char *why;
    std::vector<std::string> env;
    void (*hook)();
  };
  for (const Row &row : {Row{"strace is not installed", {"PATH=/nowhere"}, nullptr},
                         Row{"strace cannot trace here", {}, refuse_ptrace}}) {
    SCOPED_TRACE(row.why);
    Outcome o = run({.argv = {BUILD_DIR "/tools/tour", "parent_child"},
                     .env = row.env,
                     .before_exec = row.hook});
    EXPECT_EQ(o.status, 0) << o.err;
    auto lines = texts(o);
    auto hood = std::find_if(lines.begin(), lines.end(),
                             [](auto &l) { return l.starts_with("-- under the hood"); });
    ASSERT_NE(hood, lines.end());
    EXPECT_NE(hood->find(row.why), std::string::npos) << *hood;
    EXPECT_EQ(std::count(lines.begin(), lines.end(), "Child process, pid=0"), 1);
    EXPECT_EQ(std::count_if(lines.begin(), lines.end(),
                            [](auto &l) { return l.find("clone(") != std::string::npos; }),
              0);
  }
}

// A traced run kept on a tape comes back whole, its lines (a cut one and bytes that are not
// text among them), its end and strace's record, with nothing started: no `started` call,
// and a second replay of the same name is one the tape does not have.
TEST(Tape, ATracedRunComesBackAsItWasKept) {
  std::string folder = std::filesystem::temp_directory_path() /
                       ("tape." + std::to_string(getpid()));
  watcher::Run r = {.argv = {"/bin/sh", "-c", "printf 'one\\n\\377two\\nthree'; sleep 0.2; exit 3"}};
  watcher::use_tape(folder, false);
  watcher::Traced kept = watcher::trace(r, "write");
  int started = 0;
  r.started = [&](pid_t) { ++started; };
  watcher::use_tape(folder, true);
  watcher::Traced again = watcher::trace(r, "write");
  watcher::Traced missing = watcher::trace(r, "write");
  watcher::use_tape("", false);
  std::filesystem::remove_all(folder);
  ASSERT_EQ(kept.out.status, 3);
  EXPECT_EQ(again.out.status, 3);
  EXPECT_EQ(texts(again.out), (std::vector<std::string>{"one", "\377two"}));
  EXPECT_EQ(again.out.tail, "three");
  EXPECT_DOUBLE_EQ(again.out.end, kept.out.end);
  ASSERT_EQ(again.events.size(), kept.events.size());
  for (size_t i = 0; i < kept.events.size(); ++i)
    EXPECT_EQ(again.events[i].text, kept.events[i].text);
  EXPECT_EQ(again.pid, kept.pid);
  EXPECT_EQ(started, 0);
  EXPECT_TRUE(missing.out.cancelled);
}
