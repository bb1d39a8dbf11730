// pipe_the_count's facts of a traced run (pipe_the_count_ends.cpp): which descriptor of
// which process was which end of which pipe at each call, worked out from the kernel's
// record of the pipes, dups, closes, forks and execs; what went through the pipe; and
// the pipe ends /proc showed each process holding. Beside them, the count.sh the lab puts
// where the program runs it, and the gate that holds back the rest of a line it cut
// (pipe_the_count_script.cpp). pipe_the_count.cpp and pipe_the_count_numbers.cpp judge
// from them.
#pragma once

#include <atomic>
#include <map>
#include <thread>

#include "lab.hpp"

namespace lab::pipes {

// A descriptor as a process holds it: an end of a pipe the program made (numbered from 0
// in the order they were made), or the program's own standard output as the lab gave it.
struct End {
  static constexpr int own_stdout = -1;
  int pipe = own_stdout;
  bool write = true;
  bool cloexec = false;  // closed by a successful execve
};
using Table = std::map<int, End>;  // by descriptor

// Whether a call came back: one that was still waiting when the run ended shows no result,
// or "?" (a call cut off by a signal).
bool returned(const Event &e);

struct Plumbing {
  pid_t parent = 0, child = 0;
  const Event *fork = nullptr;  // the parent's fork of the child
  const Event *made = nullptr;  // the pipe judged: the parent's first, else the first any
  int pipe = -1;                // process made (numbered from 0)
  int read_fd = -1, write_fd = -1;  // as the pipe call handed them out
  bool before_fork = false;

  const Event *exec = nullptr;         // the child's successful execve of count.sh
  const Event *failed_exec = nullptr;  // the child's last failed execve, if none succeeded
  const Event *to_stdout = nullptr;    // the call that made the child's descriptor 1 the write end
  bool stdout_is_pipe = false;         // the child's descriptor 1 at its execve
  Table child_at_exec;                 // the child's ends of the pipe as it became the script

  std::vector<const Event *> reads;   // the parent's reads of the pipe's read end
  std::vector<const Event *> writes;  // writes into the pipe, by any process
  std::vector<const Event *> script_out;  // writes of the child to the program's own stdout
  long script_bytes = 0;
  Table parent_at_read;  // the parent's ends of the pipe when its last read began (or at its end)
  const Event *closed_write = nullptr;  // the parent's close of the write end, if any

  std::string carried;  // the bytes written into the pipe, in order
  std::string read;     // the bytes the parent read from it
  bool whole = true;    // both as the trace showed them, nothing cut off
  std::string printed;  // what the parent wrote to the program's own stdout
  double child_ended = -1;  // when the child (the script) ended, by the trace's clock
  int script_signal = 0;    // the signal that ended it, if one did (SIGPIPE: a reader gone)
  std::string script_end;   // how the trace saw it end: "exited with 0", "killed by SIGPIPE"
};

Plumbing plumbing(const Traced &t);

// The pipe descriptors of the program and its children, read from /proc/PID/fd and
// fdinfo every 20 ms while it runs and kept as last read, so that a program that hangs
// is seen as it was when the lab ended it.
struct Holders {
  struct Held {
    int fd = 0;
    std::string target;  // "pipe:[1479962]"
    bool write = false;  // fdinfo's flags: open for writing only
  };
  std::map<pid_t, std::vector<Held>> held;  // by process, as last read

  void watch(pid_t pid);  // from a Run's `started`
  void stop();            // once the run is over
  ~Holders() {
    stop();
  }

 private:
  void read(pid_t pid, std::map<pid_t, std::vector<Held>> &into);
  std::atomic<bool> done{false};
  std::thread poller;
};

// The lines of a text, each ended by '\n' (a line still missing its '\n' is not one yet),
// and the sum of the numbers they start with.
struct Count {
  long lines = 0, sum = 0;
};
Count count(const std::string &text);

// The count.sh of one judgement: numbers of its own, a count other than 10, whatever its
// argument. Its first write holds `together` lines and the first digit of the next line;
// it then waits at the gate, a FIFO beside it, and writes the rest of that line and the
// remaining lines one a write: 3 writes fewer than lines. So a reader whose buffer holds a
// write (17 bytes at most) reads fewer times than there are lines, whatever the timing,
// and a reader that empties the pipe while the script waits has a read that ends mid-line.
struct Script {
  std::vector<long> numbers;
  size_t together = 4;
  std::string text(const std::string &gate) const;  // the script, waiting at `gate`
};
Script chosen_script();  // drawn afresh for each judgement
constexpr const char *gate_name = "count.gate";

// The gate's keeper: once the script waits at the gate (its first write made), opens it
// as soon as the program's process has read its pipe empty (FIONREAD on each read end it
// holds, opened through /proc/PID/fd), holds no read end, or sleeps in another call with
// the bytes unread; and after 2 s in any case, which only a machine too busy to run the
// program does.
struct Gate {
  enum class Opened { never, emptied, no_reader, asleep, late };
  std::atomic<Opened> opened{Opened::never};
  std::atomic<double> waited{0};  // seconds between the script's arrival and the opening

  void keep(pid_t pid, const std::string &fifo);  // from a Run's `started`
  void stop();
  ~Gate() {
    stop();
  }

 private:
  std::atomic<bool> done{false};
  std::thread keeper;
};

// "descriptor 3 (the read end)", "descriptors 3 (the read end) and 4 (the write end)".
std::string described(const Table &ends);

// One judgement's traced run and what the lab saw of it while it ran.
struct Judged {
  Traced t;
  Plumbing p;
  Holders holders;
  Gate gate;
  const Event *waiting = nullptr;  // the parent's read of the pipe still waiting at the end
  // The machine was too busy: the run ended at its deadline with the script still going, or
  // the gate held the script's cut line for 2 s while the parent neither read nor slept.
  bool busy = false;
};

Vars facts_of(const Judged &j);  // the facts every check's words may use
// Why a busy run was not judged: the script still going at the deadline, or held at its gate.
std::string busy(const Judged &j, const Vars &facts);
// The parent's printed line against what it read (pipe_the_count_numbers.cpp).
Check numbers_check(const Judged &j);

}  // namespace lab::pipes
