// pipe_the_count's facts of a traced run (pipe_the_count.hpp). A descriptor is a number in
// one process's table; a pipe end is what it points to. The trace shows only numbers, so
// each process's table is kept here as the kernel keeps it: pipe and pipe2 add both ends,
// dup2, dup3, dup and fcntl's F_DUPFD copy one, close and close_range drop it, a fork
// copies the whole table into the child, and a successful execve drops the ends marked
// close-on-exec and keeps the rest, descriptor 1 included.
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <cstdlib>
#include <filesystem>

#include "pipe_the_count.hpp"

namespace lab::pipes {

namespace fs = std::filesystem;

namespace {

bool ok(const Event &e) {
  return returned(e) && e.error.empty();
}

int number(const std::string &arg) {
  return arg.starts_with("~0") ? INT_MAX : static_cast<int>(strtol(arg.c_str(), nullptr, 0));
}

// A string as strace prints it ("1\n", octal escapes), and whether it was cut off ("...").
std::string decoded(const std::string &arg, bool &whole) {
  std::string text;
  if (!arg.starts_with("\"")) {
    whole = false;
    return text;
  }
  size_t i = 1;
  for (; i < arg.size() && arg[i] != '"'; ++i) {
    if (arg[i] != '\\' || i + 1 == arg.size()) {
      text += arg[i];
      continue;
    }
    char c = arg[++i];
    static const std::string from = "ntrvfab", to = "\n\t\r\v\f\a\b";
    if (size_t k = from.find(c); k != std::string::npos) {
      text += to[k];
    } else if (c == 'x') {
      text += static_cast<char>(strtol(arg.substr(i + 1, 2).c_str(), nullptr, 16));
      i += 2;
    } else if (c >= '0' && c <= '7') {
      size_t n = 1;
      while (n < 3 && i + n < arg.size() && arg[i + n] >= '0' && arg[i + n] <= '7')
        ++n;
      text += static_cast<char>(strtol(arg.substr(i, n).c_str(), nullptr, 8));
      i += n - 1;
    } else {
      text += c;
    }
  }
  if (arg.compare(i, 4, "\"...") == 0)
    whole = false;
  return text;
}

// The bytes a read or write moved: its buffer as printed, cut to what it returned.
std::string moved(const Event &e, bool &whole) {
  std::string text = decoded(e.arg(1), whole);
  size_t n = static_cast<size_t>(std::max(0L, e.value));
  if (text.size() < n)
    whole = false;
  return text.substr(0, n);
}

}  // namespace

bool returned(const Event &e) {
  return !e.result.empty() && e.result[0] != '?';
}

Plumbing plumbing(const Traced &t) {
  Plumbing p;
  p.parent = t.pid;
  std::map<pid_t, pid_t> process = {{t.pid, t.pid}};  // a thread's process
  std::map<pid_t, Table> tables = {{t.pid, {{1, End{}}}}};
  struct Made {
    const Event *call;
    pid_t by;
    int read_fd, write_fd;
  };
  std::vector<Made> made;
  // Which pipe is judged is known only once the forks are seen: the reads and writes of
  // every pipe are kept, and picked afterwards.
  std::map<int, std::vector<const Event *>> reads, writes;
  std::map<int, Table> parent_at_read;
  std::map<pid_t, Table> at_exec;
  std::map<pid_t, const Event *> to_stdout;
  std::vector<std::pair<const Event *, pid_t>> forks;
  std::map<int, const Event *> closed_write;
  long output_at = 0;  // bytes of the program's stdout written so far
  std::string output;
  for (const Line &line : t.out.lines)
    output += line.text + "\n";
  output += t.out.tail;
  for (const Event &e : t.events) {
    pid_t pid = process.count(e.tid) ? process[e.tid] : e.tid;
    Table &fds = tables[pid];
    auto copy = [&](int from, int to, bool cloexec) {
      if (auto end = fds.find(from); end != fds.end()) {
        fds[to] = end->second;
        fds[to].cloexec = cloexec;
      } else {
        fds.erase(to);
      }
      if (to == 1 && pid != p.parent)
        to_stdout[pid] = &e;
    };
    if ((called(e, clone_calls) || e.name == "fork" || e.name == "vfork") && ok(e) && e.value > 0) {
      pid_t made_pid = static_cast<pid_t>(e.value);
      process[made_pid] = is_thread(e) ? pid : made_pid;
      if (!is_thread(e)) {
        tables[made_pid] = fds;
        forks.push_back({&e, pid});
      }
    } else if ((e.name == "pipe" || e.name == "pipe2") && ok(e)) {
      int r = -1, w = -1;
      if (sscanf(e.arg(0).c_str(), "[%d, %d]", &r, &w) == 2) {
        bool cloexec = e.arg(1).find("O_CLOEXEC") != std::string::npos;
        int id = static_cast<int>(made.size());
        fds[r] = {id, false, cloexec};
        fds[w] = {id, true, cloexec};
        made.push_back({&e, pid, r, w});
      }
    } else if ((e.name == "dup2" || e.name == "dup3") && ok(e) && number(e.arg(0)) != number(e.arg(1))) {
      copy(number(e.arg(0)), number(e.arg(1)), e.arg(2).find("O_CLOEXEC") != std::string::npos);
    } else if (e.name == "dup" && ok(e)) {
      copy(number(e.arg(0)), static_cast<int>(e.value), false);
    } else if (e.name == "fcntl" && ok(e) && e.arg(1).starts_with("F_DUPFD")) {
      copy(number(e.arg(0)), static_cast<int>(e.value), e.arg(1) == "F_DUPFD_CLOEXEC");
    } else if (e.name == "fcntl" && ok(e) && e.arg(1) == "F_SETFD") {
      if (auto end = fds.find(number(e.arg(0))); end != fds.end())
        end->second.cloexec = e.arg(2).find("FD_CLOEXEC") != std::string::npos;
    } else if (e.name == "close" && ok(e)) {
      auto end = fds.find(number(e.arg(0)));
      if (end != fds.end() && pid == p.parent && end->second.pipe >= 0 && end->second.write)
        closed_write[end->second.pipe] = &e;
      if (end != fds.end())
        fds.erase(end);
    } else if (e.name == "close_range" && ok(e)) {
      int from = number(e.arg(0)), to = number(e.arg(1));
      bool cloexec = e.arg(2).find("CLOSE_RANGE_CLOEXEC") != std::string::npos;
      for (auto end = fds.lower_bound(from); end != fds.end() && end->first <= to;)
        if (cloexec)
          (end++)->second.cloexec = true;
        else
          end = fds.erase(end);
    } else if (e.name == "execve" && ok(e) && pid != p.parent) {
      std::erase_if(fds, [](const auto &fd) { return fd.second.cloexec; });
      // ./count.sh itself, or a shell handed it as its script.
      bool script = e.arg(0).find("count.sh") != std::string::npos ||
                    e.arg(1).find("count.sh") != std::string::npos;
      if (script && !at_exec.count(pid))
        at_exec[pid] = fds, p.exec = p.exec ? p.exec : &e;
    } else if (e.name == "execve" && returned(e) && !e.error.empty() && pid != p.parent) {
      p.failed_exec = &e;
    } else if (e.name == "read") {
      auto end = fds.find(number(e.arg(0)));
      if (end != fds.end() && !end->second.write && pid == p.parent) {
        reads[end->second.pipe].push_back(&e);
        parent_at_read[end->second.pipe] = fds;
      }
    } else if (e.name == "write" && ok(e)) {
      auto end = fds.find(number(e.arg(0)));
      if (end != fds.end() && end->second.write && end->second.pipe >= 0)
        writes[end->second.pipe].push_back(&e);
      if (end != fds.end() && end->second.pipe == End::own_stdout) {
        size_t from = std::min<size_t>(output_at, output.size());
        size_t n = std::min<size_t>(std::max(0L, e.value), output.size() - from);
        if (pid == p.parent)
          p.printed += output.substr(from, n);
        else
          p.script_out.push_back(&e), p.script_bytes += std::max(0L, e.value);
        output_at += n;
      }
    }
  }
  // The child: the parent's first fork after its first pipe, else its first fork.
  auto first_pipe = std::find_if(made.begin(), made.end(),
                                 [&](const Made &m) { return m.by == p.parent; });
  for (auto [call, by] : forks)
    if (by == p.parent && !p.fork)
      p.fork = call;
  for (auto [call, by] : forks)
    if (by == p.parent && first_pipe != made.end() && call->at > first_pipe->call->at) {
      p.fork = call;
      break;
    }
  p.child = p.fork ? static_cast<pid_t>(p.fork->value) : 0;
  // The pipe judged: the parent's first, else the first any process made.
  if (!made.empty())
    p.pipe = static_cast<int>(first_pipe != made.end() ? first_pipe - made.begin() : 0);
  if (p.exec && !at_exec.count(p.child))  // the script ran in a process other than the child
    p.exec = nullptr;
  if (p.exec)
    p.failed_exec = nullptr;
  for (const Event &e : t.events)
    if (e.tid == p.child && e.name == "+++") {
      p.child_ended = e.at;
      p.script_end = e.result;  // "exited with 0", "killed by SIGPIPE"
      if (e.result.starts_with("killed by SIG"))
        p.script_signal = e.result.find("SIGPIPE") != std::string::npos ? 13 : -1;
    }
  if (p.pipe < 0)
    return p;
  const Made &m = made[p.pipe];
  p.made = m.call, p.read_fd = m.read_fd, p.write_fd = m.write_fd;
  p.before_fork = m.by == p.parent && p.fork && m.call->at < p.fork->at;
  for (const auto &[fd, end] : at_exec[p.child])
    if (end.pipe == p.pipe)
      p.child_at_exec[fd] = end;
  p.stdout_is_pipe = p.child_at_exec.count(1) && p.child_at_exec[1].write;
  if (p.stdout_is_pipe && to_stdout.count(p.child))
    p.to_stdout = to_stdout[p.child];
  p.reads = reads[p.pipe];
  p.writes = writes[p.pipe];
  Table last = p.reads.empty() ? tables[p.parent] : parent_at_read[p.pipe];
  for (const auto &[fd, end] : last)
    if (end.pipe == p.pipe)
      p.parent_at_read[fd] = end;
  p.closed_write = closed_write.count(p.pipe) ? closed_write[p.pipe] : nullptr;
  for (const Event *w : p.writes)
    p.carried += moved(*w, p.whole);
  long bytes = 0;
  std::string read_text;
  bool read_whole = true;
  for (const Event *r : p.reads)
    if (ok(*r) && r->value > 0)
      bytes += r->value, read_text += moved(*r, read_whole);
  // A pipe hands the bytes over in the order they were written: what the parent read is
  // the first of them, whichever side the trace printed in full.
  if (p.whole && static_cast<size_t>(bytes) <= p.carried.size())
    p.read = p.carried.substr(0, bytes);
  else
    p.read = read_text, p.whole = read_whole;
  return p;
}

Count count(const std::string &text) {
  Count c;
  for (size_t at = 0, end; (end = text.find('\n', at)) != std::string::npos; at = end + 1) {
    c.lines++;
    c.sum += strtol(text.c_str() + at, nullptr, 10);
  }
  return c;
}

std::string described(const Table &ends) {
  std::vector<std::string> each;
  for (const auto &[fd, end] : ends)
    each.push_back(words::line(end.write ? "pipe_the_count.write_fd" : "pipe_the_count.read_fd",
                               {{"fd", std::to_string(fd)}}));
  return joined(each);
}

}  // namespace lab::pipes
