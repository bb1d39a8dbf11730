// The library's record of a run, held against what the recorded program is known to do
// and against strace's record of the same run: the calls the kernel never sees, their
// threads, their order and times on strace's clock, and counts that outlast the entries.
#include "record.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <tuple>

#include "facts.hpp"
#include "harness.hpp"
#include "trace.hpp"

using namespace watcher;

namespace {

struct Recorded {
  Traced t;
  Record r;
};

// The recorded program traced, with its record as the trace read it: on the trace's clock,
// with the ids of threads that ended before their create returned taken from the clones.
Recorded record_run(const std::string &calls) {
  std::string folder =
      std::filesystem::temp_directory_path() / ("record_test." + std::to_string(getpid()));
  std::filesystem::create_directories(folder);
  std::string path = make_record(folder);
  EXPECT_FALSE(path.empty());
  Recorded run;
  run.t = trace({.argv = {RECORDED}, .env = {"LAB_RECORD=" + path}, .deadline = 20}, calls);
  run.r = run.t.record;
  std::filesystem::remove_all(folder);
  return run;
}

}  // namespace

TEST(Record, SeesWhatTheKernelCannotOnStracesClock) {
  if (!tracing_refused().empty())
    GTEST_SKIP() << tracing_refused();
  Recorded run = record_run(traced(clone_calls) + "," + traced(futex_calls) + "," +
                            traced(wait_calls) + ",?fork");
  const Traced &t = run.t;
  const Record &r = run.r;
  ASSERT_EQ(t.out.status, 0) << t.out.err;
  ASSERT_TRUE(r.present);
  auto creates = r.of(Call::thread_create);
  auto joins = r.of(Call::thread_join);
  ASSERT_EQ(creates.size(), 4u);  // three pthread_create and one std::thread
  ASSERT_EQ(joins.size(), 3u);
  // Each creation's thread id is the one the kernel's clone returned, read by the recorder
  // or, for a thread that ended before its create returned, taken from the trace.
  std::vector<const Event *> clones = all(t, is_thread);
  ASSERT_EQ(clones.size(), 4u);
  for (size_t i = 0; i < 4; ++i) {
    EXPECT_EQ(creates[i]->note, clones[i]->value) << i;
    EXPECT_EQ(creates[i]->tid, t.pid);
  }
  // The first join found its thread ended (no id left) and made no system call; the
  // second found it running, and its futex wait lies inside the call's times.
  EXPECT_EQ(joins[0]->note, 0);
  EXPECT_EQ(joins[0]->address, creates[0]->address);
  EXPECT_EQ(joins[1]->note, creates[1]->note);
  EXPECT_EQ(joins[1]->b, 7);  // the value the thread handed back
  const Event *wait =
      find(t, [&](const Event &e) { return e.tid == t.pid && slept(e) && e.at > joins[1]->at; });
  ASSERT_NE(wait, nullptr);
  EXPECT_LE(joins[1]->at, wait->at + 0.0005);
  EXPECT_GE(joins[1]->done, wait->done - 0.0005);
  EXPECT_GT(joins[1]->done - joins[1]->at, 0.05);
  EXPECT_EQ(joins[2]->note, creates[3]->note);  // std::thread's join
  auto detaches = r.of(Call::thread_detach);
  ASSERT_EQ(detaches.size(), 1u);
  EXPECT_EQ(detaches[0]->note, creates[2]->note);
  auto inits = r.of(Call::sem_init);
  ASSERT_EQ(inits.size(), 1u);
  EXPECT_EQ(inits[0]->a, 0);
  EXPECT_EQ(inits[0]->b, 3);
  ASSERT_EQ(r.of(Call::sem_post).size(), 1u);
  EXPECT_EQ(r.of(Call::sem_post)[0]->address, inits[0]->address);
  auto buffered = r.of(Call::setvbuf);
  ASSERT_EQ(buffered.size(), 1u);
  EXPECT_EQ(buffered[0]->note, 1);  // stdout
  EXPECT_EQ(buffered[0]->a, _IOFBF);
  // The forked child's calls carry its own id, which the parent's waitpid returned.
  auto reaped = r.of(Call::waitpid);
  ASSERT_EQ(reaped.size(), 1u);
  pid_t child = static_cast<pid_t>(reaped[0]->result);
  EXPECT_EQ(reaped[0]->note, 7 << 8);
  EXPECT_EQ(r.total(Call::mutex_lock, child), 1u);
  EXPECT_TRUE(std::any_of(r.calls.begin(), r.calls.end(), [&](const LibCall &c) {
    return c.tid == child && c.call == Call::mutex_unlock && c.returned;
  }));
  // Past its entries the record still counts every call.
  EXPECT_TRUE(r.full);
  EXPECT_EQ(r.calls.size(), recorder::default_capacity);
  EXPECT_EQ(r.total(Call::mutex_lock, t.pid), 200'000u);
  EXPECT_EQ(r.total(Call::mutex_unlock), 200'001u);
  EXPECT_EQ(r.crowded + r.homeless, 0u);
  EXPECT_EQ(std::string(t.out.lines.at(0).text), "7");
}

// Recording makes no system call of its own once the file is mapped: the clock comes
// from the vDSO and a thread's id from the C library.
TEST(Record, AddsNoSystemCallWhereTheProgramSynchronises) {
  if (!tracing_refused().empty())
    GTEST_SKIP() << tracing_refused();
  Recorded run = record_run("?gettid,?getpid,?clock_gettime,?gettimeofday,?openat,?mmap,?close");
  ASSERT_TRUE(run.r.present);
  ASSERT_FALSE(run.r.calls.empty());
  double first = run.r.calls.front().at;
  std::vector<std::string> after;
  for (const Event &e : run.t.events)
    if (e.at > first && e.name != "+++" && e.name != "---" &&
        (e.name != "mmap" || has_flag(e.arg(3), "MAP_SHARED")))  // not a thread's stack
      after.push_back(e.text);
  EXPECT_TRUE(after.empty()) << after.size() << " calls, the first: " << after[0];
}

// A call that came through another door than its kind's first is read back as its kind,
// with the door it came through, and named by that door: a judge that reads joins sees a
// thrd_join, and its words quote the function the program called.
TEST(Record, EachCallKeepsTheDoorItCameThrough) {
  using namespace recorder;
  std::string folder =
      std::filesystem::temp_directory_path() / ("record_doors." + std::to_string(getpid()));
  std::filesystem::create_directories(folder);
  std::string path = make_record(folder);
  ASSERT_FALSE(path.empty());
  const std::tuple<Call, Door, const char *> doors[] = {
      {Call::thread_join, Door::posix, "pthread_join"},
      {Call::thread_join, Door::tried, "pthread_tryjoin_np"},
      {Call::thread_join, Door::timed, "pthread_timedjoin_np"},
      {Call::thread_join, Door::clocked, "pthread_clockjoin_np"},
      {Call::thread_join, Door::c11, "thrd_join"},
      {Call::thread_create, Door::c11, "thrd_create"},
      {Call::mutex_timedlock, Door::clocked, "pthread_mutex_clocklock"},
      {Call::mutex_lock, Door::c11, "mtx_lock"},
      {Call::mutex_unlock, Door::c11, "mtx_unlock"},
      {Call::cond_wait, Door::c11, "cnd_wait"},
      {Call::cond_timedwait, Door::clocked, "pthread_cond_clockwait"},
      {Call::sem_timedwait, Door::clocked, "sem_clockwait"},
  };
  {
    // Written as the recorder writes them: the header mapped, then one entry a call.
    std::fstream file(path, std::ios::in | std::ios::out | std::ios::binary);
    Header h;
    file.read(reinterpret_cast<char *>(&h), sizeof h);
    h.mapped_at = 1'000'000'000;
    h.next = std::size(doors);
    file.seekp(0);
    file.write(reinterpret_cast<const char *>(&h), sizeof h);
    file.seekp(static_cast<std::streamoff>(sizeof h + h.threads * sizeof(Thread)));
    for (const auto &[call, door, name] : doors) {
      Entry e{};
      e.call = call;
      e.door = door;
      e.tid = 7;
      e.began = e.returned = 2'000'000'000;
      file.write(reinterpret_cast<const char *>(&e), sizeof e);
    }
  }
  Record r = read_record(path);
  std::filesystem::remove_all(folder);
  ASSERT_TRUE(r.present);
  ASSERT_EQ(r.calls.size(), std::size(doors));
  for (size_t i = 0; i < std::size(doors); ++i) {
    const auto &[call, door, name] = doors[i];
    EXPECT_EQ(r.calls[i].call, call) << name;
    EXPECT_EQ(r.calls[i].door, door) << name;
    EXPECT_EQ(call_name(r.calls[i]), name);
  }
  EXPECT_EQ(r.of(Call::thread_join).size(), 5u);  // every door to a join is a join
}
