// The tape: every run that watch() makes, kept in a folder (what it printed, how it ended,
// and the files it wrote that are read back afterwards: strace's record and the library's),
// so that the same runs can be given back later without starting anything. A judge that
// decides from records alone then decides a kept run again in milliseconds.
#include "tape.hpp"

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>

namespace watcher {

namespace fs = std::filesystem;

namespace {

std::mutex tape_lock;
std::string tape_folder;
bool tape_replays = false;
std::map<std::string, int> tape_taken;  // each run's name -> how many runs of it so far
const size_t block = 4096;

// A run's name on the tape: the program, traced or not, on a terminal or a pipe. Runs of
// one name are told apart by their order.
std::string name_of(const Run &r) {
  auto dashes = std::find(r.argv.begin(), r.argv.end(), "--");
  bool traced = !r.argv.empty() && fs::path(r.argv[0]).filename() == "strace" &&
                dashes != r.argv.end() && dashes + 1 != r.argv.end();
  std::string program = traced ? *(dashes + 1) : r.argv.empty() ? "" : r.argv[0];
  return fs::path(program).filename().string() + (traced ? ".traced" : "") +
         (r.tty ? ".tty" : ".pipe");
}

// The files the run writes that its caller reads once it has ended: strace's record
// (-o PATH) and the library's (LAB_RECORD=PATH).
std::vector<std::pair<std::string, std::string>> files_of(const Run &r) {
  std::vector<std::pair<std::string, std::string>> files;
  auto dashes = std::find(r.argv.begin(), r.argv.end(), "--");
  bool traced = !r.argv.empty() && fs::path(r.argv[0]).filename() == "strace";
  for (auto a = r.argv.begin(); traced && a != dashes && a + 1 != r.argv.end(); ++a)
    if (*a == "-o" && a[1] != "/dev/null")
      files.push_back({"trace", a[1]});
  for (const std::string &setting : r.env)
    if (setting.starts_with("LAB_RECORD="))
      files.push_back({"record", setting.substr(11)});
  return files;
}

void put_bytes(std::ostream &out, const std::string &word, const std::string &bytes) {
  out << word << ' ' << bytes.size() << '\n' << bytes << '\n';
}

std::string get_bytes(std::istream &in) {
  size_t size = 0;
  in >> size;
  in.get();
  std::string bytes(size, '\0');
  in.read(bytes.data(), static_cast<std::streamsize>(size));
  in.get();
  return bytes;
}

std::string number(double value) {
  char text[40];
  snprintf(text, sizeof text, "%.9f", value);
  return text;
}

}  // namespace

void use_tape(const std::string &folder, bool replay) {
  std::lock_guard<std::mutex> hold(tape_lock);
  tape_folder = folder;
  tape_replays = replay;
  tape_taken.clear();
  if (!folder.empty() && !replay)
    fs::create_directories(folder);
}

bool replaying() {
  std::lock_guard<std::mutex> hold(tape_lock);
  return !tape_folder.empty() && tape_replays;
}

// The path of the next run of this name, counted once per run.
static std::string next_path(const Run &r) {
  std::lock_guard<std::mutex> hold(tape_lock);
  if (tape_folder.empty())
    return "";
  std::string name = name_of(r);
  return tape_folder + "/" + name + "." + std::to_string(++tape_taken[name]);
}

void keep(const Run &r, const Outcome &o) {
  if (replaying())
    return;
  std::string path = next_path(r);
  if (path.empty())
    return;
  std::ofstream out(path + ".run", std::ios::binary);
  out << "status " << o.status << "\nsignal " << o.signal << "\ninterrupted " << o.interrupted
      << "\nstopped " << number(o.stopped) << "\nleft_behind " << o.left_behind
      << "\ncancelled " << o.cancelled << "\nend " << number(o.end) << '\n';
  put_bytes(out, "tail", o.tail);
  put_bytes(out, "err", o.err);
  for (const Line &line : o.lines) {
    out << "line " << number(line.at) << ' ';
    put_bytes(out, "", line.text);
  }
  for (const auto &[kind, file] : files_of(r)) {
    std::ifstream in(file, std::ios::binary);
    std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // The library's record is a file of fixed size, mostly zeros: kept as its size and its
    // blocks that hold anything else.
    std::vector<size_t> blocks;
    for (size_t at = 0; at < bytes.size(); at += block)
      if (std::any_of(bytes.begin() + at, bytes.begin() + std::min(at + block, bytes.size()),
                      [](char c) { return c != 0; }))
        blocks.push_back(at);
    out << "file " << kind << ' ' << bytes.size() << ' ' << blocks.size() << '\n';
    for (size_t at : blocks) {
      out << at << ' ';
      put_bytes(out, "", bytes.substr(at, block));
    }
  }
}

Outcome replay(const Run &r) {
  std::string path = next_path(r);
  std::ifstream in(path + ".run", std::ios::binary);
  if (!in) {
    fprintf(stderr, "tape: no run %s kept\n", path.c_str());
    return {.cancelled = true};
  }
  Outcome o;
  auto files = files_of(r);
  std::map<std::string, int *> numbers = {{"status", &o.status}, {"signal", &o.signal}};
  std::map<std::string, bool *> flags = {{"interrupted", &o.interrupted},
                                         {"left_behind", &o.left_behind},
                                         {"cancelled", &o.cancelled}};
  std::map<std::string, double *> times = {{"stopped", &o.stopped}, {"end", &o.end}};
  for (std::string word; in >> word;) {
    if (numbers.count(word)) {
      in >> *numbers[word];
    } else if (flags.count(word)) {
      in >> *flags[word];
    } else if (times.count(word)) {
      in >> *times[word];
    } else if (word == "tail" || word == "err") {
      (word == "tail" ? o.tail : o.err) = get_bytes(in);
    } else if (word == "line") {
      Line line;
      in >> line.at;
      line.text = get_bytes(in);
      o.lines.push_back(line);
    } else if (word == "file") {  // written back where this run's caller will read it
      std::string kind;
      size_t size = 0, count = 0;
      in >> kind >> size >> count;
      std::vector<std::pair<size_t, std::string>> kept;
      for (size_t n = 0, at = 0; n < count && in >> at; ++n)
        kept.push_back({at, get_bytes(in)});
      for (const auto &[wanted, file] : files) {
        if (wanted != kind)
          continue;
        std::ofstream(file, std::ios::binary | std::ios::trunc).close();
        fs::resize_file(file, size);  // its zeros as a hole, as the record made them
        std::fstream back(file, std::ios::binary | std::ios::in | std::ios::out);
        for (const auto &[at, bytes] : kept)
          back.seekp(static_cast<std::streamoff>(at)).write(bytes.data(), bytes.size());
      }
    }
  }
  // The lines come to the run's watchers as they came then, one after another.
  std::vector<Line> seen;
  for (size_t n = 0; r.stop_when && n < o.lines.size(); ++n) {
    seen.push_back(o.lines[n]);
    if (r.stop_when(seen))
      break;
  }
  return o;
}

}  // namespace watcher
