// pipe_the_count's script and what /proc shows while it runs (pipe_the_count.hpp): the
// count.sh drawn for each judgement, the gate that holds back the rest of the line it
// cut until the reader has emptied the pipe, and the pipe ends each process holds, for a
// run that hangs.
#include <fcntl.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <climits>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <numeric>
#include <random>

#include "pipe_the_count.hpp"

namespace lab::pipes {

namespace fs = std::filesystem;

std::string Script::text(const std::string &gate) const {
  std::string first, rest, quoted = "'";
  for (char c : gate)
    quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
  quoted += "'";
  for (size_t i = 0; i < numbers.size(); ++i) {
    std::string digits = std::to_string(numbers[i]);
    if (i < together)
      first += digits + "\\n";
    else if (i == together)
      first += digits.substr(0, 1), rest = "printf '" + digits.substr(1) + "\\n'\n";
    else
      rest += "echo " + digits + "\n";
  }
  return "#!/bin/sh\n"
         "# The lab's count.sh for one judgement: its own numbers, whatever its argument.\n"
         "printf '" + first + "'\n" +
         "read -r go < " + quoted + "\n" + rest;
}

Script chosen_script() {
  std::mt19937 draw{std::random_device{}()};
  auto between = [&](long low, long high) {
    return std::uniform_int_distribution<long>(low, high)(draw);
  };
  Script s;
  long n = between(11, 16), sum = 0;
  // Never 1 to n: a sum worked out from the count is never the sum printed.
  while (s.numbers.empty() || sum == n * (n + 1) / 2) {
    s.numbers.clear();
    // The line the first write cuts has two digits at least, one on each side of the cut.
    for (size_t i = 0; i < static_cast<size_t>(n); ++i)
      s.numbers.push_back(between(i == s.together ? 10 : 2, 999));
    sum = std::accumulate(s.numbers.begin(), s.numbers.end(), 0L);
  }
  return s;
}

namespace {

double seconds_now() {
  using namespace std::chrono;
  return duration<double>(steady_clock::now().time_since_epoch()).count();
}

// The pipe descriptors a process holds, read from /proc/PID/fd and fdinfo, each with its
// target ("pipe:[1479962]") and its access mode (O_RDONLY, O_WRONLY or O_RDWR). False when
// the process was gone.
struct Pipe_fd {
  int fd;
  std::string target;
  int mode;
};
bool pipe_fds(pid_t pid, std::vector<Pipe_fd> &found) {
  std::string proc = "/proc/" + std::to_string(pid);
  std::error_code gone, closed;
  for (const auto &entry : fs::directory_iterator(proc + "/fd", gone)) {
    std::string target = fs::read_symlink(entry.path(), closed).string();
    if (closed || !target.starts_with("pipe:"))
      continue;
    std::ifstream info(proc + "/fdinfo/" + entry.path().filename().string());
    for (std::string line; std::getline(info, line);)
      if (line.starts_with("flags:"))
        found.push_back({atoi(entry.path().filename().c_str()), target,
                         int(strtol(line.c_str() + 6, nullptr, 8) & O_ACCMODE)});
  }
  return !gone;
}

// The bytes still unread in the pipes a process holds open for reading, or -1 when it
// holds none. Each is opened afresh through /proc (a reader more for a moment, while the
// script waits at the gate and writes nothing).
long unread(pid_t pid) {
  long bytes = -1;
  std::vector<Pipe_fd> held;
  pipe_fds(pid, held);
  for (const Pipe_fd &p : held) {
    if (p.mode != O_RDONLY)
      continue;
    std::string path = "/proc/" + std::to_string(pid) + "/fd/" + std::to_string(p.fd);
    int fd = open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    int n = 0;
    if (fd >= 0 && ioctl(fd, FIONREAD, &n) == 0)
      bytes = std::max(bytes, 0L) + n;
    if (fd >= 0)
      close(fd);
  }
  return bytes;
}

// Every thread of the process asleep in a call ('S'): none of them is reading the pipe,
// since a read of a pipe that holds bytes returns at once.
bool asleep(pid_t pid) {
  std::vector<std::pair<pid_t, char>> threads = thread_table(pid);
  return !threads.empty() && std::all_of(threads.begin(), threads.end(),
                                         [](const auto &t) { return t.second == 'S'; });
}

}  // namespace

void Gate::keep(pid_t pid, const std::string &fifo) {
  keeper = std::thread([this, pid, fifo] {
    auto pause = [] { std::this_thread::sleep_for(std::chrono::milliseconds(2)); };
    while (!done && !cancelled()) {
      // A writer's open without waiting succeeds only while a reader has the FIFO open,
      // or waits in its open: the script is at the gate.
      int gate = open(fifo.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
      if (gate < 0) {
        pause();
        continue;
      }
      double from = seconds_now(), slept_since = -1;
      Opened why = Opened::late;
      while (opened == Opened::never && !done && seconds_now() - from < 2) {
        long bytes = unread(pid);
        if (bytes <= 0) {
          why = bytes == 0 ? Opened::emptied : Opened::no_reader;
          break;
        }
        // Asleep for 20 ms with the bytes unread: the process waits for something else
        // (the child's end, say) and reads later.
        slept_since = !asleep(pid) ? -1 : slept_since < 0 ? seconds_now() : slept_since;
        if (slept_since >= 0 && seconds_now() - slept_since > 0.02) {
          why = Opened::asleep;
          break;
        }
        pause();
      }
      if (opened == Opened::never)
        waited = seconds_now() - from, opened = why;
      // Any script after the first goes through at once.
      (void)!write(gate, "go\n", 3);
      close(gate);
      pause();
    }
  });
}

void Gate::stop() {
  done = true;
  if (keeper.joinable())
    keeper.join();
}

void Holders::watch(pid_t pid) {
  poller = std::thread([this, pid] {
    // Each reading replaces the last whole, so that a process that has ended since holds
    // nothing; once the program itself has gone, its last reading stays.
    while (!done && !cancelled()) {
      std::map<pid_t, std::vector<Held>> now;
      std::vector<pid_t> all = children(pid);
      all.insert(all.begin(), pid);
      for (pid_t p : all)
        if (state(p) != 0 && state(p) != 'Z')
          read(p, now);
      if (now.count(pid))
        held = now;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  });
}

void Holders::stop() {
  done = true;
  if (poller.joinable())
    poller.join();
}

void Holders::read(pid_t pid, std::map<pid_t, std::vector<Held>> &into) {
  std::vector<Pipe_fd> found;
  if (!pipe_fds(pid, found))
    return;
  std::vector<Held> &now = into[pid];
  for (const Pipe_fd &p : found)
    now.push_back({p.fd, p.target, p.mode == O_WRONLY});
}

}  // namespace lab::pipes
