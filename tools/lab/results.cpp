// What a judgement counts for: which passes score, and the results file that course
// autograding platforms read. Every submission of a lab gets the same tests in the same
// order, each worth one point, whether it was judged, did not build or was never found,
// and the file is valid JSON whatever bytes the learner's program printed.
#include <algorithm>
#include <fstream>
#include <nlohmann/json.hpp>

#include "lab.hpp"

namespace lab {

std::string verdict_word(Verdict v) {
  return v == Verdict::passed ? "passed" : v == Verdict::failed ? "failed" : "not_judged";
}

std::vector<std::string> check_words(const Check &c, size_t room) {
  std::string name = c.name + "." + verdict_word(c.verdict);
  // A check the judge never returned has no words of its own: its reason says it all.
  if (!words::has(name) && c.verdict == Verdict::not_judged)
    name = "lab.why";
  // Facts quote what the learner's program printed, which may be any bytes: each is shown
  // as it can be read, never a raw control byte or a byte that is not UTF-8.
  Vars facts = c.facts;
  for (auto &[word, value] : facts)
    value = printable(value);
  return words::text(name, facts, room);
}

// Every check scores on its own: one point when it passed, none when it failed or was not
// judged. No check's points depend on another's verdict, so a grader can add them up.
std::vector<Scored> scored(const std::vector<Check> &checks) {
  std::vector<Scored> all;
  for (const Check &c : checks)
    all.push_back({c, c.verdict == Verdict::passed});
  return all;
}

// A check's words in one paragraph per line, as the results file gives them.
static std::string told(const Scored &s) {
  std::string all;
  for (const std::string &line : check_words(s.check))
    all += (all.empty() || line.empty() ? "" : " ") + line + (line.empty() ? "\n" : "");
  if (s.check.verdict == Verdict::not_judged)
    return words::line("lab.not_judged_json") + " " + all;
  return all;
}

std::vector<Result> results(const std::vector<Scored> &checks) {
  std::vector<Result> tests;
  for (const Scored &s : checks)
    tests.push_back({s.check.name, s.check.verdict == Verdict::passed ? "passed" : "failed",
                     told(s), s.scores ? 1 : 0, 1, verdict_word(s.check.verdict)});
  return tests;
}

std::vector<Result> unjudged_results(const Lab *lab, const std::string &asked,
                                     const std::string &why, bool learners) {
  // A file that does not build, or is not there, fails each check: the learner's loss. A
  // command the lab cannot take leaves each check not judged: nothing of the learner's was
  // seen.
  std::string output = learners ? why : words::line("lab.not_judged_json") + " " + why;
  std::string verdict = learners ? "failed" : "not_judged";
  // A name that is no lab's has no checks to list: one test, failed, worth one point, so
  // that a grader's total reads 0 of 1 and not 0 of 0, which some platforms show as full
  // marks.
  if (!lab)
    return {{asked.empty() ? "lab" : asked, "failed", output, 0, 1, verdict}};
  std::vector<Result> tests;
  for (const std::string &check : lab->checks)
    tests.push_back({lab->name + "." + check, "failed", output, 0, 1, verdict});
  return tests;
}

bool write_results(const std::string &path, const std::vector<Result> &tests) {
  using json = nlohmann::ordered_json;
  json list = json::array(), unjudged = json::array();
  int score = 0, max_score = 0;
  for (const Result &t : tests) {
    // Platforms take a status of passed or failed only: a check not judged is failed with
    // no points there, and says what it really was in extra_data, which they keep as it is.
    list.push_back({{"name", t.name},
                    {"score", t.score},
                    {"max_score", t.max_score},
                    {"status", t.status},
                    {"output", t.output},
                    {"extra_data", {{"verdict", t.verdict}}}});
    score += t.score;
    max_score += t.max_score;
    if (t.verdict == "not_judged")
      unjudged.push_back(t.name);
  }
  json file = {{"score", score}, {"max_score", max_score}};
  // The points the machine, not the student, lost are said first, for a grader to judge
  // those checks again.
  file["output"] = unjudged.empty()
                       ? words::line("lab.json_scoring")
                       : words::line("lab.json_not_judged", {{"count", std::to_string(unjudged.size())}}) +
                             " " + words::line("lab.json_scoring");
  file["extra_data"] = {{"not_judged", unjudged}};
  file["tests"] = list;
  std::ofstream out(path);
  // The learner's program may print any bytes, and verdicts quote its lines: bytes that
  // are not UTF-8 become U+FFFD instead of making the file one that JSON readers reject.
  out << file.dump(2, ' ', false, json::error_handler_t::replace) << "\n";
  return static_cast<bool>(out.flush());
}

}  // namespace lab
