// Each lab's starting code, judged once, fails what the change must bring and passes what
// it must keep: those checks score as every check does, one point a pass, and a solution
// scores them all. On a /dev/shm of the test's own, for wake_the_opener.
#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "harness.hpp"
#include "lab_judged.hpp"
#include "private_shm.hpp"

using StartingCode = PrivateShm;

TEST_F(StartingCode, ScoresOnlyTheChecksItPasses) {
  struct Case {
    const char *lab;
    std::vector<const char *> files;
    size_t checks;
    std::set<std::string> passes;  // what the change must keep, which it passes
  } cases[] = {
      {"reap_the_zombie", {"process_control/parent_child.cpp"}, 3, {}},
      {"join_the_workers", {"thread_lifetime/leader_awaits.cpp"}, 3, {}},
      {"lock_the_tally", {"synchronisation/tally_racy.cpp"}, 4, {"races"}},
      {"sleeping_producer", {"synchronisation/stock_gate.cpp"}, 4, {"invariants", "bound"}},
      {"wake_the_opener",
       {"shared_memory/memo_opener.cpp", "shared_memory/memo_replier.cpp"},
       4,
       {"greetings", "removed"}},
      {"take_turns", {"thread_lifetime/endless_chat.cpp"}, 3, {}},
      {"pipe_the_count", {"process_control/script_launch.cpp"}, 5, {"reaped"}},
      {"order_the_locks", {"tools/lab/order_the_locks/start/order_the_locks.cpp"}, 4, {"both"}},
      {"own_records", {"tools/lab/own_records/start/own_records.cpp"}, 3, {}},
      {"reap_on_signal", {"process_control/parent_child.cpp"}, 5, {"zombie"}},
  };
  for (const Case &c : cases) {
    Judged j = judge_lab(c.lab, sources({c.lab, c.files, {}}));
    ASSERT_TRUE(j.parsed.is_object()) << c.lab << "\n" << j.output;
    int passed = 0;
    for (const auto &test : j.parsed["tests"])
      passed += test["status"] == "passed";
    EXPECT_EQ(j.parsed["score"], passed) << c.lab << "\n" << j.results;
    EXPECT_EQ(j.parsed["max_score"], c.checks) << c.lab << "\n" << j.results;
    EXPECT_EQ(j.parsed["tests"].size(), c.checks) << c.lab;
    EXPECT_EQ(j.status, 1) << c.lab << "\n" << j.output;
    for (const auto &test : j.parsed["tests"]) {
      std::string name = test["name"], check = name.substr(name.find('.') + 1);
      // A pass the machine was too busy to show (a pinned run given no CPU) is no score.
      if (c.passes.count(check) && !too_busy(j, name)) {
        EXPECT_EQ(j.checks[name], "passed") << name << "\n" << j.output;
        EXPECT_EQ(verdict(j, check), "passed") << name;
      }
    }
    // --rules names what the starting code passes, as the judgement found it.
    std::string rules = run_lab({c.lab, "--rules"}).text;
    if (!c.passes.empty())
      for (const std::string &check : c.passes)
        EXPECT_HAS(unfolded(rules.substr(rules.find("The starting code passes"))), check);
    else
      EXPECT_EQ(rules.find("The starting code passes"), std::string::npos) << rules;
  }
}

// The same checks score beside a change: a solution gets every point.
TEST_F(StartingCode, ASolutionScoresTheChecksTheStartingCodePassesToo) {
  Judged j = judge_lab("sleeping_producer", {source_of("sleeping_producer/solution.cpp")});
  ASSERT_TRUE(j.parsed.is_object()) << j.output;
  EXPECT_EQ(j.parsed["score"], 4) << j.results;
  EXPECT_EQ(j.parsed["max_score"], 4) << j.results;
}
