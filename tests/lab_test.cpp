// The lab as a learner and a grader meet it: the listing, a learner's own copy and the way
// back to the starting code, a file that does not build, the results file, and the process
// control and thread lifetime labs judging solutions, starting code and wrong attempts by
// their runs.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <regex>
#include <set>
#include <sstream>

#include "harness.hpp"
#include "lab_judged.hpp"

namespace fs = std::filesystem;

TEST(Lab, ListsEveryLabWithWhatItAsks) {
  Judged j = run_lab({});
  EXPECT_EQ(j.status, 0);
  std::string words;  // every lab's words, for the first line of each task
  for (const auto &file : fs::recursive_directory_iterator(SOURCE_DIR "/tools/lab"))
    if (file.path().extension() == ".txt")
      words += contents(file.path());
  for (const char *name :
       {"reap_the_zombie", "join_the_workers", "lock_the_tally", "sleeping_producer",
        "wake_the_opener", "take_turns", "pipe_the_count", "order_the_locks", "own_records",
        "reap_on_signal"}) {
    std::smatch listed, task;
    EXPECT_TRUE(
        std::regex_search(j.text, listed, std::regex(std::string("\n  ") + name + " +(.*)")))
        << name << " missing from:\n"
        << j.text;
    // One line each: the task's first line, not the task.
    ASSERT_TRUE(
        std::regex_search(words, task, std::regex("\n\\[" + std::string(name) + "\\]\n(.*)")));
    EXPECT_EQ(listed[1], task[1]) << name;
  }
  EXPECT_EQ(j.text.find("missing from the words"), std::string::npos) << j.text;
  // The README names each listed lab, and the program it starts from, which exists.
  std::string readme = contents(SOURCE_DIR "/README.md");
  readme = readme.substr(readme.find("## Labs"));
  readme = readme.substr(0, readme.find("\n## ", 1));
  std::regex listed("\n  ([a-z_]+) +[a-z]");
  size_t labs = 0;
  for (std::sregex_iterator m(j.text.begin(), j.text.end(), listed), end; m != end; ++m, ++labs) {
    std::smatch from;
    std::string name = (*m)[1];
    ASSERT_TRUE(std::regex_search(readme, from, std::regex("`" + name + "` \\(from `([a-z_]+)`")))
        << name << " is not in the README's labs section";
    std::vector<std::string> all = programs();
    EXPECT_EQ(std::count(all.begin(), all.end(), from[1]), 1) << from[1] << " is not a program";
  }
  EXPECT_EQ(labs, 10u);
}

// The tests of a results file, in order, and its total: "name=score/max_score,...".
static std::string tests_of(const Judged &j) {
  std::string all;
  if (!j.parsed.is_object())
    return "no results file: " + j.results;
  for (const auto &t : j.parsed["tests"])
    all += t["name"].get<std::string>() + "=" + std::to_string(t["score"].get<int>()) + "/" +
           std::to_string(t["max_score"].get<int>()) + ",";
  return all + " total " + std::to_string(j.parsed["score"].get<int>()) + "/" +
         std::to_string(j.parsed["max_score"].get<int>());
}

// Whatever a grader's loop hands the lab, it says why it cannot judge it (exit 2) and, with
// --json, writes the results file all the same, with the tests and the highest score of a
// judged submission of that lab, each scored 0.
// ./lab runs the lab from the project's folder: every path a learner names is read or
// written from where they stand. The script is run beside a stand-in cmake and lab that
// only say what they were given.
TEST(Lab, ScriptTakesEveryPathFromWhereTheLearnerStands) {
  fs::path project = fs::temp_directory_path() / ("lab-script-" + std::to_string(getpid()));
  fs::path where = project / "elsewhere";
  fs::create_directories(project / "build/tools");
  fs::create_directories(where);
  fs::copy_file(SOURCE_DIR "/lab", project / "lab");
  std::ofstream(project / "build/CMakeCache.txt");
  for (const fs::path &stand_in : {project / "cmake", project / "build/tools/lab"}) {
    std::ofstream(stand_in) << "#!/bin/sh\nprintf '%s\\n' \"$@\"\n";
    fs::permissions(stand_in, fs::perms::owner_all);
  }
  const std::vector<std::string> flags = {"--file", "--json", "--html", "--trace-events"};
  std::vector<std::string> argv = {(project / "lab").string(), "lock_the_tally"};
  for (const std::string &flag : flags)
    argv.insert(argv.end(), {flag, "mine" + flag});
  argv.insert(argv.end(), {"--file", "/abs/other.cpp"});
  // The stand-in cmake first on PATH; a second PATH in the environment would not do, as
  // the shell keeps the last of two.
  std::string path = getenv("PATH");
  setenv("PATH", (project.string() + ":" + path).c_str(), 1);
  Outcome o = run({.argv = argv, .cwd = where.string()});
  setenv("PATH", path.c_str(), 1);
  fs::remove_all(project);
  std::vector<std::string> given = texts(o);
  ASSERT_EQ(given.size(), 2 * flags.size() + 3) << joined(o) << o.err;
  EXPECT_EQ(given[0], "lock_the_tally");
  for (size_t i = 0; i < flags.size(); ++i) {
    EXPECT_EQ(given[1 + 2 * i], flags[i]);
    EXPECT_EQ(given[2 + 2 * i], (where / ("mine" + flags[i])).string());
  }
  EXPECT_EQ(given.back(), "/abs/other.cpp");
}

TEST(Lab, RefusesWhatItCannotJudgeWithTheSameTestsAsAJudgedRun) {
  std::string start = source_of("process_control/parent_child.cpp");
  Judged judged = judge_lab("reap_the_zombie", {start});  // the starting code: 0 of 3
  ASSERT_EQ(judged.status, 1) << judged.output;
  const std::string reap = tests_of(judged);
  EXPECT_EQ(reap,
            "reap_the_zombie.zombie=0/1,reap_the_zombie.reaped=0/1,reap_the_zombie.printed=0/1, "
            "total 0/3");
  std::string json = fs::temp_directory_path() / ("refused." + std::to_string(getpid()) + ".json");
  struct Case {
    std::vector<std::string> args;
    const char *says, *tests;  // on standard error; the results file's tests ("": none)
    bool learners = false;     // the learner's file is at fault: failed, not "not judged"
  } cases[] = {
      {{"no_such_lab", "--json", json}, "no lab named", "no_such_lab=0/1, total 0/1"},
      {{"reap_the_zombie", "--json", json, "--file"}, "needs a value", reap.c_str()},
      {{"reap_the_zombie", "--file", "/nonexistent.cpp", "--json", json},
       "no file",
       reap.c_str(),
       true},
      {{"reap_the_zombie", "--file", start, "--file", start, "--json", json},
       "1 file (parent_child.cpp)",
       reap.c_str()},
      {{"wake_the_opener", "--file", start}, "2 files (memo_opener.cpp and memo_replier.cpp)", ""},
      {{"reap_the_zombie", "--frobnicate", "--json", json}, "not something", reap.c_str()},
      {{"--json", json}, "need a lab", "lab=0/1, total 0/1"},
  };
  for (const Case &c : cases) {
    fs::remove(json);
    Judged j = run_lab(c.args);
    EXPECT_EQ(j.status, 2) << c.args[0];
    EXPECT_HAS(j.err, c.says);
    EXPECT_HAS(j.err, "usage: ./lab");
    j.results = contents(json);
    j.parsed = nlohmann::json::parse(j.results, nullptr, false);
    EXPECT_EQ(*c.tests ? tests_of(j) : j.results, c.tests) << c.says;
    if (*c.tests) {
      // Each test says why: the complaint itself, after "not judged:" where nothing of the
      // learner's was seen.
      std::string output = j.parsed["tests"][0]["output"];
      EXPECT_EQ(output.starts_with("not judged: "), !c.learners) << output;
      EXPECT_HAS(output, c.says);
      EXPECT_EQ(j.parsed["tests"][0]["status"], "failed");
      EXPECT_EQ(j.parsed["tests"][0]["extra_data"]["verdict"], c.learners ? "failed" : "not_judged");
      // Not judged: every test is listed as the machine's loss, and the file says so before
      // its tests.
      EXPECT_EQ(j.parsed["extra_data"]["not_judged"].size(),
                c.learners ? 0 : j.parsed["tests"].size());
      EXPECT_EQ(std::string(j.parsed["output"]).find("not judged") < 20, !c.learners) << j.results;
    }
  }
  fs::remove(json);
}

// Each lab's rules: every check decides at least one rule, every rule names one of the
// lab's checks (or says why none can), and the teachers' page lists them as --rules does.
TEST(Lab, RulesNameEveryCheckAndTheTeachersPageListsThem) {
  std::string teachers = contents(SOURCE_DIR "/docs/teachers.md");
  std::string json = fs::temp_directory_path() / ("rules." + std::to_string(getpid()) + ".json");
  for (const char *lab :
       {"reap_the_zombie", "join_the_workers", "lock_the_tally", "sleeping_producer",
        "wake_the_opener", "take_turns", "pipe_the_count", "order_the_locks", "own_records",
        "reap_on_signal"}) {
    // The lab's checks, from the results file of a file it cannot find.
    run_lab({lab, "--file", "/nonexistent.cpp", "--file", "/nonexistent.cpp", "--json", json});
    nlohmann::json refused = nlohmann::json::parse(contents(json), nullptr, false);
    ASSERT_TRUE(refused.is_object()) << lab;
    Judged j = run_lab({lab, "--rules"}, {"COLUMNS=80"});
    ASSERT_EQ(j.status, 0) << j.output;
    std::set<std::string> checks, decided;
    for (const auto &test : refused["tests"]) {
      std::string name = test["name"];
      checks.insert(name.substr(name.find('.') + 1));
    }
    std::regex named("\n    (check ([a-z_]+)|not judged):");
    size_t rules = 0;
    for (std::sregex_iterator m(j.text.begin(), j.text.end(), named), end; m != end; ++m, ++rules)
      if ((*m)[2].matched) {
        EXPECT_TRUE(checks.count((*m)[2])) << lab << " has no check " << (*m)[2];
        decided.insert((*m)[2]);
      }
    EXPECT_GE(rules, checks.size()) << j.text;
    EXPECT_EQ(decided, checks) << lab << ": a check that decides no rule\n" << j.text;
    // Each rule on the page as a numbered line, and what decides it on the next, unfolded.
    std::string page = teachers.substr(teachers.find("### `" + std::string(lab) + "`"));
    std::string rule, by;
    std::istringstream lines(j.text + "\n");
    for (std::string line; std::getline(lines, line);) {
      std::smatch numbered;
      if (std::regex_match(line, numbered, std::regex(" ?([0-9]+\\. .*)"))) {
        rule = numbered[1], by = "";
      } else if (line.starts_with("    check ") || line.starts_with("    not judged:")) {
        by = line.substr(4);
      } else if (line.starts_with("    ")) {
        (by.empty() ? rule : by) += " " + line.substr(4);
      } else if (!rule.empty()) {
        EXPECT_HAS(page.substr(0, page.find("\n### ")), rule + "\n   " + by + "\n");
        rule = "";
      }
    }
  }
  fs::remove(json);
}

// A file that does not build: nothing run, and each of the lab's checks in the results
// file failed, 0 of 1, with the compiler's messages: the learner's loss, not the machine's.
TEST(Lab, AFileThatDoesNotBuildShowsTheCompilersErrorsAndRunsNothing) {
  fs::path dir = fs::temp_directory_path() / ("lab-test-" + std::to_string(getpid()));
  fs::create_directories(dir);
  std::ofstream(dir / "broken.cpp") << "int main() {\n  return undeclared_name;\n}\n";
  Judged j = judge_lab("reap_the_zombie", {(dir / "broken.cpp").string()});
  EXPECT_EQ(j.status, 2);
  EXPECT_HAS(j.text, "broken.cpp:2");
  EXPECT_HAS(j.text, "undeclared_name");
  EXPECT_EQ(verdict(j, "zombie"), "missing");
  EXPECT_EQ(tests_of(j),
            "reap_the_zombie.zombie=0/1,reap_the_zombie.reaped=0/1,reap_the_zombie.printed=0/1, "
            "total 0/3");
  EXPECT_TRUE(j.parsed["extra_data"]["not_judged"].empty()) << j.results;
  for (const auto &[name, status] : j.checks) {
    EXPECT_EQ(status, "failed") << name;
    EXPECT_HAS(j.outputs[name], "does not build");
    EXPECT_HAS(j.outputs[name], "broken.cpp:2");
  }
  // A results file that cannot be written is said, with no usage: the command was right.
  Judged unwritten = run_lab({"reap_the_zombie", "--file", (dir / "broken.cpp").string(), "--json",
                              (dir / "no" / "such" / "folder.json").string()});
  EXPECT_EQ(unwritten.status, 2);
  EXPECT_HAS(unwritten.err, "results file");
  EXPECT_EQ(unwritten.err.find("usage:"), std::string::npos) << unwritten.err;
  fs::remove_all(dir);
}

// A program that prints bytes that are not UTF-8, which its verdict quotes: the verdict
// shows each such byte escaped, the rest of the line kept, and the results file is JSON.
TEST(Lab, OutputThatIsNotUtf8LeavesAResultsFileThatParses) {
  Judged j = judge_lab("reap_the_zombie", {source_of("reap_the_zombie/not_utf8.cpp")});
  ASSERT_TRUE(j.parsed.is_object()) << j.results;
  EXPECT_EQ(j.checks["reap_the_zombie.printed"], "passed") << j.output;
  const std::string &quoted = j.outputs["reap_the_zombie.printed"];
  EXPECT_HAS(quoted, "\\xff\\xfe Child's exit status: 3 \\xc3");
  EXPECT_EQ(j.results.find('\xff'), std::string::npos);
  EXPECT_EQ(j.status, 0) << j.output;
}

// The first ./lab NAME hands out a copy, later ones judge it, --restart puts the starting
// code back and keeps the learner's file under a name of its own, however often.
TEST(Lab, ALearnersCopyIsTheirsUntilTheyRestart) {
  fs::path dir = fs::temp_directory_path() / ("my-labs-" + std::to_string(getpid()));
  std::vector<std::string> env = {"MY_LABS=" + dir.string()};
  fs::path copy = dir / "reap_the_zombie/parent_child.cpp";
  std::string start = contents(source_of("process_control/parent_child.cpp"));

  Judged first = run_lab({"reap_the_zombie"}, env);
  EXPECT_EQ(first.status, 0);
  EXPECT_EQ(contents(copy), start);
  EXPECT_HAS(first.text, "parent_child.cpp");
  EXPECT_EQ(verdict(first, "zombie"), "missing");  // nothing judged yet

  std::string solution = source_of("reap_the_zombie/solution.cpp");
  fs::copy_file(solution, copy, fs::copy_options::overwrite_existing);
  Judged second = run_lab({"reap_the_zombie"}, env);
  EXPECT_EQ(second.status, 0) << second.text;
  EXPECT_EQ(contents(copy), contents(solution));  // judged, not replaced

  Judged back = run_lab({"reap_the_zombie", "--restart"}, env);
  EXPECT_EQ(back.status, 0);
  EXPECT_EQ(contents(copy), start);
  EXPECT_EQ(contents(copy.string() + ".old"), contents(solution));
  EXPECT_TRUE(
      std::regex_search(back.text, std::regex("kept as\\s+\\S*/parent_child\\.cpp\\.old\\.\\s")))
      << back.text;

  // A second edit and a second restart: the first edit stays where it was kept.
  const std::string edit = start + "// a second attempt\n";
  std::ofstream(copy) << edit;
  Judged again = run_lab({"reap_the_zombie", "--restart"}, env);
  EXPECT_EQ(again.status, 0);
  EXPECT_EQ(contents(copy), start);
  EXPECT_EQ(contents(copy.string() + ".old"), contents(solution));
  EXPECT_EQ(contents(copy.string() + ".old.2"), edit);
  EXPECT_TRUE(std::regex_search(again.text,
                                std::regex("kept as\\s+\\S*/parent_child\\.cpp\\.old\\.2\\.\\s")))
      << again.text;
  fs::remove_all(dir);
}

TEST(Lab, ReapTheZombieJudgesTheRun) {
  struct Case {
    const char *file;
    const char *zombie, *reaped, *printed, *says;
  } cases[] = {
      {"solution", "passed", "passed", "passed", "exit status 3"},
      // The child may end just before its parent's wait, or while the parent already
      // waits: the zombie is then seen for a moment or not at all, and the verdict names
      // the parent's missing sleep either way.
      {"no_sleep", "FAILED", "passed", "passed", "before its wait"},
      {"raw_status", "passed", "passed", "FAILED", "768"},
      // Correct in other shapes: waitid and its siginfo_t, two sleeps of a second; waitpid
      // after nanosleep, a child that flushes and ends with _exit.
      {"waitid_status", "passed", "passed", "passed", "the status 42 that the kernel"},
      {"waitpid_nanosleep", "passed", "passed", "passed", "the status 200 that the kernel"},
  };
  for (const Case &c : cases) {
    std::string file = source_of("reap_the_zombie/" + std::string(c.file) + ".cpp");
    Judged j = run_lab({"reap_the_zombie", "--file", file});
    EXPECT_EQ(verdict(j, "zombie"), c.zombie) << c.file << "\n" << j.text;
    EXPECT_EQ(verdict(j, "reaped"), c.reaped) << c.file << "\n" << j.text;
    EXPECT_EQ(verdict(j, "printed"), c.printed) << c.file << "\n" << j.text;
    EXPECT_HAS(unfolded(j.text.substr(0, j.text.find("\nHints:"))), c.says);
    bool right = c.zombie == std::string("passed") && c.printed == std::string("passed");
    EXPECT_EQ(j.status, right ? 0 : 1) << c.file;
  }
  // The starting code: nothing left a zombie, the child reaped with no place for a status.
  Judged start =
      run_lab({"reap_the_zombie", "--file", source_of("process_control/parent_child.cpp")});
  EXPECT_EQ(start.status, 1);
  EXPECT_EQ(verdict(start, "zombie"), "FAILED") << start.text;
  EXPECT_EQ(verdict(start, "reaped"), "FAILED") << start.text;
}

TEST(Lab, JoinTheWorkersJudgesTheRunAndWritesResults) {
  Judged good = judge_lab("join_the_workers", {source_of("join_the_workers/solution.cpp")});
  EXPECT_EQ(good.status, 0) << good.text;
  for (const char *c : {"created_first", "one_worker_time", "returned"})
    EXPECT_EQ(verdict(good, c), "passed") << good.text;
  EXPECT_EQ(tests_of(good),
            "join_the_workers.created_first=1/1,join_the_workers.one_worker_time=1/1,"
            "join_the_workers.returned=1/1, total 3/3");
  EXPECT_TRUE(good.outputs["join_the_workers.created_first"].starts_with("main created"))
      << good.results;
}

