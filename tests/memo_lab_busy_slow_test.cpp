// The wake_the_opener lab beside two busy loops, which take the CPUs from the woken opener
// now and then. Run alone (its loops would crowd every other test's CPUs), on a /dev/shm of
// the test's own.
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <thread>

#include "harness.hpp"
#include "lab_judged.hpp"
#include "private_shm.hpp"

static const Attempt solution = {
    "wake_the_opener",
    {"wake_the_opener/solution_opener.cpp", "wake_the_opener/solution_replier.cpp"},
    {}};

using MemoLabBusy = PrivateShm;

// The time the woken opener waits for a CPU is the machine's: a correct pair is never
// failed for it.
TEST_F(MemoLabBusy, SolutionIsNeverFailedBesideTwoBusyLoops) {
  std::atomic<bool> busy{true};
  auto spin = [&] {
    while (busy.load(std::memory_order_relaxed)) {
    }
  };
  std::thread one(spin), two(spin);
  for (int i = 0; i < 10; ++i) {
    SCOPED_TRACE("run " + std::to_string(i + 1));
    Judged j = judge_lab(solution.lab, sources(solution));
    for (const auto &[name, status] : j.checks)
      EXPECT_NE(status, "failed") << name << "\n" << j.output;
    EXPECT_FALSE(std::filesystem::exists("/dev/shm/OS"));
  }
  busy = false;
  one.join();
  two.join();
}
