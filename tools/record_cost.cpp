// What the library's record costs a program: the lines a second tally_locked writes to a
// pipe, built plain and built with the recorder linked in as the lab links it into a
// learner's program, five runs of a second each, on every CPU and pinned to the first.
// A benchmark, not a test: the figures are this machine's, to be read side by side.
//
// Run:   build/tools/record_cost
// Watch: the recorded column a little below the plain one, and the record's count of
//        locks a little above the lines the same run delivered: one lock a line, and the
//        lines still in stdout's buffer when Ctrl-C ended the run were never written.
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "record.hpp"
#include "watch.hpp"

using namespace watcher;

namespace {

const int runs = 5;

// The lines one run wrote to a pipe in a second, as wc counted them.
long lines_in_a_second(const std::string &program, const std::string &record, bool pinned) {
  std::string run = pinned ? "taskset -c 0 \"$0\"" : "\"$0\"";
  Outcome o = watch({.argv = {"sh", "-c", "timeout -s INT 1 " + run + " | wc -l", program},
                     .env = record.empty() ? std::vector<std::string>{}
                                           : std::vector<std::string>{"LAB_RECORD=" + record},
                     .deadline = 10});
  return o.lines.empty() ? -1 : std::stol(o.lines[0].text);
}

std::string millions(long lines) {
  char text[32];
  snprintf(text, sizeof text, "%.1f", lines / 1e6);
  return text;
}

}  // namespace

int main() {
  std::string folder = std::filesystem::temp_directory_path() /
                       ("record_cost." + std::to_string(getpid()));
  std::filesystem::create_directories(folder);
  printf("tally_locked, lines a second on a pipe, millions (least, median, most of %d runs)\n",
         runs);
  printf("%-8s %-18s %-18s %s\n", "", "plain", "recorded", "locks recorded / lines");
  for (bool pinned : {false, true}) {
    std::vector<long> plain, recorded;
    std::string counted;
    for (int i = 0; i < runs; ++i) {
      plain.push_back(lines_in_a_second(PLAIN, "", pinned));
      std::string record = make_record(folder);
      recorded.push_back(lines_in_a_second(RECORDED, record, pinned));
      uint64_t locks = read_record(record, 0).total(Call::mutex_lock);
      counted.append(i ? ", " : "").append(std::to_string(locks) + "/" +
                                           std::to_string(recorded.back()));
      std::filesystem::remove(record);
    }
    std::string columns[2];
    for (int c = 0; c < 2; ++c) {
      std::vector<long> &v = c ? recorded : plain;
      std::sort(v.begin(), v.end());
      columns[c] = millions(v.front()) + ", " + millions(v[runs / 2]) + ", " + millions(v.back());
    }
    printf("%-8s %-18s %-18s %s\n", pinned ? "pinned" : "free", columns[0].c_str(),
           columns[1].c_str(), counted.c_str());
  }
  std::filesystem::remove_all(folder);
  return 0;
}
