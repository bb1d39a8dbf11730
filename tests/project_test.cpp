// The project as a newcomer meets it: the README's table, the installed programs.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <regex>
#include <set>

#include "harness.hpp"

namespace fs = std::filesystem;

TEST(Readme, TableListsExactlyTheBuiltPrograms) {
  std::ifstream readme(SOURCE_DIR "/README.md");
  std::set<std::string> listed;
  // A row counts only when its line starts with a backquoted name of lower-case letters and
  // underscores; comparing sets ignores row order and repeated rows.
  std::regex row("^\\| `([a-z_]+)` \\|");
  std::smatch match;
  for (std::string line; std::getline(readme, line);)
    if (std::regex_search(line, match, row))
      listed.insert(match[1]);
  auto built = programs();
  EXPECT_EQ(listed, std::set<std::string>(built.begin(), built.end()));
}

TEST(Install, PutsTheProgramsInAFolderOfTheirOwn) {
  // The pid in the prefix keeps runs at the same time from sharing one folder.
  fs::path prefix = fs::temp_directory_path() / ("os_mechanisms-" + std::to_string(getpid()));
  Outcome installed =
      run({.argv = {CMAKE_COMMAND, "--install", BUILD_DIR, "--prefix", prefix.string()}});
  fs::path folder = prefix / "libexec/os_mechanisms";
  Outcome o = run({.argv = {(folder / "record_pass").string()}});
  // The folder is counted before removal, and a missing folder counts as zero, so the assertions
  // below report a failure instead of the iterator throwing.
  std::size_t files = fs::exists(folder) ? std::distance(fs::directory_iterator(folder), {}) : 0;
  fs::remove_all(prefix);
  // The assertions come after remove_all, so a failed install still leaves no prefix behind.
  ASSERT_EQ(installed.status, 0) << installed.err;
  EXPECT_EQ(files, programs().size() + 4)
      << "the programs, count.sh, the tour, tour-words and recorded/ (the tour's twin of "
         "tally_locked with the C library's record)";
  EXPECT_EQ(o.status, 0);
  EXPECT_EQ(texts(o), std::vector<std::string>(5, "X"));
}
