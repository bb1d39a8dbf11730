// own_records' run built with ThreadSanitizer: main's write of a record that a thread
// may still read is a race the sanitizer reports whatever the run's timing.
#include <algorithm>
#include <filesystem>

#include "own_records.hpp"

namespace lab {

// ThreadSanitizer reports two accesses to one place, one of them a write, that nothing
// ordered: main's write of a record against a thread's read of it. It judges the
// accesses of the run it watched, whatever their timing, and no others.
Check records_races(const Learner &l) {
  const std::string name = "own_records.races";
  if (l.tsan.empty())
    return unjudged(name, l.tsan_why);
  Outcome o = watch(limited(l, {.argv = {l.tsan}, .deadline = 6}));
  // Its reports of the kinds a record shared between threads makes: a race, or a thread's
  // read of a record that main had freed.
  size_t at = std::string::npos, count = 0;
  std::string first;
  for (const std::string kind : {"data race", "heap-use-after-free"}) {
    const std::string warning = "WARNING: ThreadSanitizer: " + kind;
    for (size_t from = 0; (from = o.err.find(warning, from)) != std::string::npos;
         from += warning.size()) {
      ++count;
      if (from < at)
        at = from, first = kind;
    }
  }
  Vars facts = {{"lines", std::to_string(o.lines.size())}, {"seconds", fixed(o.end, 1)}};
  if (at == std::string::npos) {
    // A sanitizer that cannot run here says so on stderr and ends the program at once.
    if (!o.interrupted && o.lines.empty() && o.err.find("ThreadSanitizer") != std::string::npos) {
      std::string said = o.err.substr(o.err.find("ThreadSanitizer"));
      return unjudged(name, words::line("own_records.races.no_run",
                                        {{"said", said.substr(0, said.find('\n'))}}));
    }
    return check(name, true, facts);
  }
  // The report's lines after its title, each without its leading spaces, up to its summary.
  std::vector<std::string> report;
  for (size_t nl = o.err.find('\n', at); nl != std::string::npos; nl = o.err.find('\n', nl + 1)) {
    size_t begin = o.err.find_first_not_of(' ', nl + 1);
    if (begin == std::string::npos || o.err.compare(begin, 7, "SUMMARY") == 0)
      break;
    report.push_back(o.err.substr(begin, o.err.find('\n', begin) - begin));
  }
  // The first access ("Write of size 1 at 0x7ffd... by main thread:"), then its stack, from
  // "#0 free ..." down to the learner's own code: "#1 main /tmp/own_records.cpp:32 (...)".
  std::string access = report.empty() ? "" : report[0], frame, location;
  std::string file = std::filesystem::path(l.sources[0]).filename().string() + ":";
  for (size_t i = 1; i < report.size() && report[i].starts_with("#"); ++i)
    if (frame.empty() || (report[i].find(file) != std::string::npos &&
                          frame.find(file) == std::string::npos))
      frame = report[i];
  for (const std::string &line : report)
    if (line.starts_with("Location is") && location.empty())
      location = line.substr(0, std::min(line.find(" at 0x"), line.find_last_not_of('.') + 1));
  // "#1 main /tmp/lab.x/own_records.cpp:32 (own_records.tsan+0x12d4)": "main own_records.cpp:32"
  std::string function = frame.substr(std::min(frame.size(), frame.find(' ') + 1));
  function = function.substr(0, function.find(" ("));
  if (size_t slash = function.rfind('/'), space = function.find(' ');
      slash != std::string::npos && space != std::string::npos && slash > space)
    function = function.substr(0, space + 1) + function.substr(slash + 1);
  facts.insert({{"access", access.substr(0, access.find(" at 0x"))},
                {"where", function},
                {"location", location.empty() ? ""
                                              : spaced(words::line("own_records.races.location",
                                                                   {{"location", location}}))},
                {"races", std::to_string(count)},
                {"kind", first}});
  return check(name, false, facts);
}

}  // namespace lab
