// What a run established, worked out once (see facts.hpp).
#include "facts.hpp"

#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

namespace watcher {

namespace fs = std::filesystem;

// Returns the first event in trace order that matches, or nullptr when none does; the pointer
// points into t.events, so it is valid only while that vector is left unchanged.
const Event *find(const Traced &t, const Match &match) {
  for (const Event &e : t.events)
    if (match(e))
      return &e;
  return nullptr;
}

// Runs the same scan as find but keeps every match, in trace order; the vector is empty when
// nothing matches.
std::vector<const Event *> all(const Traced &t, const Match &match) {
  std::vector<const Event *> found;
  for (const Event &e : t.events)
    if (match(e))
      found.push_back(&e);
  return found;
}

bool called(const Event &e, const std::vector<std::string> &names) {
  return std::find(names.begin(), names.end(), e.name) != names.end();
}

// Joins with ", " and puts " or " before the last name: {"a", "b", "c"} gives "a, b or c", a
// single name stands alone and no names give "".
std::string names(const std::vector<std::string> &names) {
  std::string all;
  for (size_t i = 0; i < names.size(); ++i)
    all += (i == 0 ? "" : i + 1 == names.size() ? " or " : ", ") + names[i];
  return all;
}

// Each name gets "?" and all but the first a leading comma, so {"open", "openat"} becomes
// "?open,?openat".
std::string traced(const std::vector<std::string> &names) {
  std::string all;
  for (const std::string &name : names)
    all += (all.empty() ? "?" : ",?") + name;
  return all;
}

const std::vector<std::string> clone_calls = {"clone3", "clone"};
const std::vector<std::string> futex_calls = {"futex", "futex_time64", "futex_waitv"};
const std::vector<std::string> wait_calls = {"wait4", "waitid"};

// clone3 carries its flags in a structure, clone as its second argument ("flags=...").
static std::string clone_flags(const Event &e) {
  return e.name == "clone3" ? e.arg(0) : e.arg(1);
}

// The call must have succeeded and carry both flags; a clone without CLONE_THREAD, as a fork
// makes, is not a thread here.
bool is_thread(const Event &e) {
  return called(e, clone_calls) && e.ok() && has_flag(clone_flags(e), "CLONE_VM") &&
         has_flag(clone_flags(e), "CLONE_THREAD");
}

// Tries clone3's field name before clone's and returns the text after the first one found, up to
// the next ',', '}' or ')': "child_tid=0x7f12, ..." gives "0x7f12". Returns "" when neither field
// appears.
std::string child_tid(const Event &e) {
  for (const char *field : {"child_tid=", "child_tidptr="}) {
    size_t at = e.text.find(field);
    if (at != std::string::npos) {
      std::string word = e.text.substr(at + std::string(field).size());
      return word.substr(0, word.find_first_of(",})"));
    }
  }
  return "";
}

bool is_futex(const Event &e) {
  return called(e, futex_calls);
}

// A futex call's operation without its flags: "FUTEX_WAIT_BITSET" of strace's
// "FUTEX_WAIT_BITSET_PRIVATE|FUTEX_CLOCK_REALTIME"; "" for futex_waitv, which has none.
static std::string futex_op(const Event &e) {
  if (!is_futex(e) || e.name == "futex_waitv")
    return "";
  // Cuts at the first '|', then drops a trailing "_PRIVATE" (8 characters):
  // "FUTEX_WAKE_PRIVATE|FUTEX_CLOCK_REALTIME" gives "FUTEX_WAKE".
  std::string op = e.arg(1).substr(0, e.arg(1).find('|'));
  return op.ends_with("_PRIVATE") ? op.substr(0, op.size() - 8) : op;
}

bool is_futex_wait(const Event &e) {
  static const std::vector<std::string> waits = {"FUTEX_WAIT", "FUTEX_WAIT_BITSET",
                                                 "FUTEX_WAIT_REQUEUE_PI", "FUTEX_LOCK_PI",
                                                 "FUTEX_LOCK_PI2"};
  std::string op = futex_op(e);
  // futex_waitv has no operation (futex_op gives ""), so it is matched by its name.
  return e.name == "futex_waitv" || std::find(waits.begin(), waits.end(), op) != waits.end();
}

bool is_futex_wake(const Event &e) {
  static const std::vector<std::string> wakes = {
      "FUTEX_WAKE",    "FUTEX_WAKE_BITSET", "FUTEX_WAKE_OP",       "FUTEX_UNLOCK_PI",
      "FUTEX_REQUEUE", "FUTEX_CMP_REQUEUE", "FUTEX_CMP_REQUEUE_PI"};
  std::string op = futex_op(e);
  return std::find(wakes.begin(), wakes.end(), op) != wakes.end();
}

bool slept(const Event &e) {
  static const std::vector<std::string> at_once = {"EAGAIN", "EDEADLK", "EINVAL", "EFAULT",
                                                   "ENOSYS", "EPERM",   "ESRCH",  "ENOMEM"};
  // A wait that failed with one of these errors came back without sleeping; any other futex wait
  // counts as slept, whatever it returned.
  if (!is_futex_wait(e) || std::find(at_once.begin(), at_once.end(), e.error) != at_once.end())
    return false;
  // A lock-PI call is made only for a lock seen taken, and the kernel sleeps in it until the
  // owner's unlock hands the lock over; one that found it let go meanwhile takes it at once,
  // which the trace cannot tell apart: strace may print the call whole even when it slept,
  // where it handled the sleeper's return before the unlocker's call.
  return true;
}

// The words of a futex call, each with whether it is private to its process: futex's first
// argument, flagged by its operation; each waiter of a futex_waitv, whose array strace
// prints as "[{val=0, uaddr=0x55c8b7b0d050, flags=FUTEX_32|FUTEX_PRIVATE_FLAG}, ...]".
static std::vector<std::pair<uintptr_t, bool>> futex_words(const Event &e) {
  std::vector<std::pair<uintptr_t, bool>> words;
  const std::string &a = e.arg(0);
  // For plain futex there is one word, parsed as hex from the first argument, and it is private
  // when the operation text holds "PRIVATE".
  if (e.name != "futex_waitv")
    return {{strtoul(a.c_str(), nullptr, 16), e.arg(1).find("PRIVATE") != std::string::npos}};
  // Each '{' opens one waiter whose text runs to the next '}'; "uaddr=" is 6 characters and is
  // followed by the hex address. A waiter without uaddr adds nothing.
  for (size_t open = a.find('{'); open != std::string::npos; open = a.find('{', open + 1)) {
    std::string waiter = a.substr(open, a.find('}', open) - open);
    size_t at = waiter.find("uaddr=");
    if (at != std::string::npos)
      words.push_back({strtoul(waiter.c_str() + at + 6, nullptr, 16),
                       waiter.find("PRIVATE") != std::string::npos});
  }
  return words;
}

uintptr_t futex_word(const Event &e) {
  std::vector<std::pair<uintptr_t, bool>> words = futex_words(e);
  // Returns 0 when the call names no word, as with a futex_waitv whose array shows no uaddr.
  return words.empty() ? 0 : words.front().first;
}

static int count(const std::map<std::pair<uintptr_t, pid_t>, Futexes::Word> &by, uintptr_t word,
                 pid_t tid, int Futexes::Word::*what) {
  // `what` picks the counter through a member pointer; a (word, thread) pair never seen counts 0,
  // and find adds no entry for it.
  auto found = by.find({word, tid});
  return found == by.end() ? 0 : found->second.*what;
}

int Futexes::waits_on(uintptr_t word, pid_t tid) const {
  return count(by_thread, word, tid, &Word::waits);
}

int Futexes::sleeps_on(uintptr_t word, pid_t tid) const {
  return count(by_thread, word, tid, &Word::sleeps);
}

int Futexes::sleeps_of(pid_t tid) const {
  int n = 0;
  // by_thread is keyed word first, so one thread's entries are scattered and the whole map is
  // walked.
  for (const auto &[key, w] : by_thread)
    n += key.second == tid ? w.sleeps : 0;
  return n;
}

Futexes count_futexes(const Traced &t) {
  Futexes f;
  for (const Event *e : all(t, is_futex)) {
    bool wait = is_futex_wait(*e), wake = is_futex_wake(*e);
    // Operations that neither wait nor wake, such as FUTEX_TRYLOCK_PI, touch neither map.
    if (!wait && !wake)
      continue;
    for (const auto &[word, private_word] : futex_words(*e))
      for (Futexes::Word *w : {&f.words[word], &f.by_thread[{word, e->tid}]}) {
        // Once any call without the private flag sets shared, it stays set.
        w->shared = w->shared || !private_word;
        if (wake)
          w->wakes++;
        else
          w->waits++, w->sleeps += slept(*e);
      }
  }
  return f;
}

Writes count_writes(const Traced &t) {
  Writes w;
  // Only writes to file descriptor 1 count, matched as the printed first argument "1".
  for (const Event *e :
       all(t, [](const Event &e) { return e.name == "write" && e.arg(0) == "1"; }))
    if (e->value > 0) {  // not one the run's end cut off ("= ?"), nor one that failed
      w.calls++;
      w.bytes += e->value;
    }
  return w;
}

Tally tally(const std::vector<Line> &lines) {
  Tally f;
  f.lines = lines.size();
  int previous = 0;
  for (size_t i = 0; i < lines.size(); ++i) {
    // The value starts after the first ten characters; min keeps a shorter line's pointer at its
    // terminator, where atoi yields 0.
    int value = atoi(lines[i].text.c_str() + std::min<size_t>(10, lines[i].text.size()));
    // The expected value is previous + 1, with 19 wrapping to 0: after 5, a 6 is fine and a 7 is a
    // break; after 19, only 0 is fine. The post-increment makes !f.breaks++ true only at the first
    // break, so `first` keeps that break's index.
    if (i > 0 && value != (previous == 19 ? 0 : previous + 1) && !f.breaks++)
      f.first = i;
    f.high += value >= 20;
    f.top = std::max(f.top, value);
    previous = value;
  }
  return f;
}

// wait4 shows the status as "[{WIFEXITED(s) && WEXITSTATUS(s) == 3}]" and returns the
// child; waitid fills a siginfo: "{..., si_code=CLD_EXITED, si_pid=1234, ..., si_status=3...".
std::vector<Reap> reaps(const Traced &t) {
  std::vector<Reap> found;
  // Only calls that succeeded count; a failed wait reaped no child.
  for (const Event *e : all(t, [](const Event &e) { return called(e, wait_calls) && e.ok(); })) {
    Reap r{.call = e};
    const std::string &s = e->text;
    size_t at;
    if (e->name == "wait4") {
      // wait4 returns the reaped child's id; "WEXITSTATUS(s) == " is 18 characters, so atoi reads
      // the status right after it.
      r.child = e->value;
      if ((at = s.find("WEXITSTATUS(s) == ")) != std::string::npos)
        r.status = atoi(s.c_str() + at + 18);
      else if ((at = s.find("WTERMSIG(s) == ")) != std::string::npos)
        r.signal = 1;  // named below
    } else if ((at = s.find("si_pid=")) != std::string::npos) {
      // "si_pid=" is 7 characters and "si_status=" 10; the status is taken as an exit code only
      // when the text says CLD_EXITED, and otherwise as a signal.
      r.child = atoi(s.c_str() + at + 7);
      size_t st = s.find("si_status=");
      if (st != std::string::npos && s.find("CLD_EXITED") != std::string::npos)
        r.status = atoi(s.c_str() + st + 10);
      else if (st != std::string::npos)
        r.signal = 1;
    }
    if (r.signal) {
      // The placeholder 1 is replaced by the number of any listed name found in the call's text;
      // when several match, the later entry wins, and a signal not listed stays 1.
      static const std::vector<std::pair<std::string, int>> signals = {
          {"SIGKILL", 9}, {"SIGSEGV", 11}, {"SIGABRT", 6}, {"SIGTERM", 15},
          {"SIGINT", 2},  {"SIGBUS", 7},   {"SIGFPE", 8},  {"SIGPIPE", 13}};
      for (const auto &[name, number] : signals)
        if (s.find(name) != std::string::npos)
          r.signal = number;
    }
    // A wait4 that returned 0, or a waitid without si_pid, leaves child at 0 and is dropped.
    if (r.child > 0)
      found.push_back(r);
  }
  return found;
}

// The fields after the name in /proc/.../stat; the name may hold spaces and parentheses.
static std::string stat_after_name(const fs::path &stat) {
  std::string text;
  std::getline(std::ifstream(stat), text);
  // The last ')' ends the name even when the name itself holds ')'; an unreadable file gives an
  // empty line and so "".
  size_t name_end = text.rfind(')');
  return name_end == std::string::npos ? "" : text.substr(name_end + 1);
}

static char state_in(const fs::path &stat) {
  std::string rest = stat_after_name(stat);
  // The rest starts with a space before the state letter, so " S 1 ..." gives 'S'; a missing stat
  // gives 0.
  return rest.size() > 1 ? rest[1] : 0;
}

char state(pid_t pid) {
  return state_in("/proc/" + std::to_string(pid) + "/stat");
}

char state(pid_t pid, pid_t tid) {
  return state_in("/proc/" + std::to_string(pid) + "/task/" + std::to_string(tid) + "/stat");
}

static std::vector<pid_t> tasks(pid_t pid) {
  std::vector<pid_t> tids;
  // With the error_code form, a process that has vanished gives an empty list instead of an
  // exception.
  std::error_code gone;
  for (const auto &task : fs::directory_iterator("/proc/" + std::to_string(pid) + "/task", gone))
    tids.push_back(atoi(task.path().filename().c_str()));
  // Sorted as numbers, since the directory's order is not specified.
  std::sort(tids.begin(), tids.end());
  return tids;
}

std::vector<std::pair<pid_t, char>> thread_table(pid_t pid) {
  std::vector<std::pair<pid_t, char>> rows;
  // A thread that ended between the listing and the reading of its stat has state 0 and is left
  // out.
  for (pid_t tid : tasks(pid))
    if (char s = state(pid, tid))
      rows.push_back({tid, s});
  // Moves the main thread (tid equal to pid) to the front while keeping the others in thread-id
  // order.
  std::stable_partition(rows.begin(), rows.end(), [&](auto &row) { return row.first == pid; });
  return rows;
}

std::vector<std::pair<pid_t, double>> cpu_times(pid_t pid) {
  std::vector<std::pair<pid_t, double>> times;
  for (pid_t tid : tasks(pid)) {
    std::string rest =
        stat_after_name("/proc/" + std::to_string(pid) + "/task/" + std::to_string(tid) + "/stat");
    // utime and stime are counted in clock ticks: 150 ticks at 100 per second make 1.5 s. A thread
    // whose stat cannot be parsed is left out.
    unsigned long user = 0, system = 0;
    // After the name: state, then fields 4 to 13, then utime and stime.
    if (sscanf(rest.c_str(), " %*c %*d %*d %*d %*d %*d %*u %*u %*u %*u %*u %lu %lu", &user,
               &system) == 2)
      times.push_back({tid, static_cast<double>(user + system) / sysconf(_SC_CLK_TCK)});
  }
  return times;
}

std::vector<Scheduled> schedstat(pid_t pid) {
  std::vector<Scheduled> times;
  for (pid_t tid : tasks(pid)) {
    std::string task = "/proc/" + std::to_string(pid) + "/task/" + std::to_string(tid);
    std::ifstream in(task + "/schedstat");
    unsigned long long ran = 0, waited = 0;
    // When any thread lacks a readable schedstat, everything read so far is dropped, and every
    // thread falls back to its stat CPU time as both ran and wanted, with slept left at 0; the
    // list never mixes the two sources.
    if (!(in >> ran >> waited)) {
      times.clear();
      for (const auto &[tid, seconds] : cpu_times(pid))
        times.push_back({tid, seconds, seconds});
      break;
    }
    long slept = -1;
    std::ifstream status(task + "/status");
    for (std::string line; std::getline(status, line);)
      if (sscanf(line.c_str(), "voluntary_ctxt_switches: %ld", &slept) == 1)
        break;
    if (slept < 0)
      continue;  // ended between its two files: read as gone, not as a thread that never slept
    // schedstat counts nanoseconds: 2,500,000 on a CPU and 500,000 waiting give ran 0.0025 and
    // wanted 0.003.
    times.push_back({tid, ran / 1e9, (ran + waited) / 1e9, slept});
  }
  std::sort(times.begin(), times.end(),
            [](const Scheduled &a, const Scheduled &b) { return a.tid < b.tid; });
  return times;
}

std::vector<pid_t> children(pid_t pid) {
  std::vector<pid_t> kids;
  // Each thread's children file lists only the children that thread created, so every thread's
  // file is read and appended.
  for (pid_t tid : tasks(pid)) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/task/" + std::to_string(tid) + "/children");
    for (pid_t child; in >> child;)
      kids.push_back(child);
  }
  return kids;
}

bool own_data(const std::vector<Mapping> &maps, const std::string &exe, uintptr_t address) {
  uintptr_t exe_end = 0;  // a nameless mapping that starts where the executable's end: its bss
  for (const Mapping &m : maps) {
    // A nameless mapping counts as bss only when it starts exactly where the executable's mapping,
    // or an earlier bss, ended.
    bool bss = m.path.empty() && exe_end && m.start == exe_end;
    if ((m.path == exe || m.path == "[heap]" || m.path == "[stack]" || bss) && address >= m.start &&
        address < m.end)
      return true;
    // Any other mapping resets the chain, so a nameless mapping further on is not taken for bss.
    // For example, with the executable mapped up to 0x5000 and a nameless mapping from 0x5000 to
    // 0x7000, address 0x6000 is own data.
    exe_end = m.path == exe || bss ? m.end : 0;
  }
  return false;
}

static bool library(const std::string &path) {
  std::string name = fs::path(path).filename().string();
  // Matches "libc.so" and the versioned "libc.so.6" alike, by file name only.
  return name.ends_with(".so") || name.find(".so.") != std::string::npos;
}

Place place_of(const std::vector<Mapping> &maps, const std::string &exe, uintptr_t address) {
  Place::Kind zeroed = Place::none;  // what a nameless mapping just here would belong to
  uintptr_t after = 0;               // where the mapping before it ended
  for (const Mapping &m : maps) {
    // A "/dev/zero (deleted)" mapping is treated as nameless.
    bool nameless = m.path.empty() || m.path == "/dev/zero (deleted)";
    // Order matters: a nameless mapping right after the executable or a library takes that kind
    // before the shared test (a fourth perms character 's'), and bracketed names other than heap
    // and stack, such as [vdso], give none.
    Place::Kind kind = m.path == exe                                         ? Place::data
                       : m.path == "[heap]"                                  ? Place::heap
                       : m.path == "[stack]"                                 ? Place::stack
                       : nameless && m.start == after && zeroed              ? zeroed
                       : nameless && m.perms.size() > 3 && m.perms[3] == 's' ? Place::shared
                       : nameless                                            ? Place::anonymous
                       : m.path.starts_with("[")                             ? Place::none
                       : library(m.path)                                     ? Place::library
                                                                             : Place::file;
    // Only file and library places carry the path.
    if (address >= m.start && address < m.end)
      return {kind, kind == Place::file || kind == Place::library ? m.path : "", m.start};
    // Records what a nameless mapping directly after this one would be: data after the executable,
    // library after a library, and nothing otherwise, so a nameless mapping after another nameless
    // one is plain.
    zeroed = m.path == exe ? Place::data : library(m.path) ? Place::library : Place::none;
    after = m.end;
  }
  // An address in no mapping gives a default Place of kind none.
  return {};
}

std::vector<Line> symbols(const std::string &exe) {
  // Returns nm's output lines for the executable's defined symbols, demangled and with sizes.
  return watch({.argv = {"nm", "-C", "-S", "--defined-only", exe}, .deadline = 10}).lines;
}

std::string global_at(const std::vector<Line> &symbols, const std::vector<Mapping> &maps,
                      const std::string &exe, uintptr_t address) {
  // The load base is the start of the first executable mapping at file offset 0. If there is none,
  // base stays 0 and both tries below look up the same address.
  uintptr_t base = 0;
  for (const Mapping &m : maps)
    if (m.path == exe && m.offset == 0 && !base)
      base = m.start;
  // The offset from the base is tried first, for a position-independent executable, then the
  // address itself.
  for (uintptr_t at : {address - base, address})
    for (const Line &line : symbols) {
      std::istringstream in(line.text);
      std::string value, size, type, name;
      // A line needs value, size and type, then the rest of the line as the name, which may hold
      // spaces after demangling; a line whose second field is under eight characters, as when nm
      // prints no size, is skipped.
      if (!(in >> value >> size >> type) || size.size() < 8 || !std::getline(in >> std::ws, name))
        continue;
      uintptr_t from = strtoull(value.c_str(), nullptr, 16);
      // A symbol covers [value, value + size): one at 0x4010 of size 0x8 holds 0x4014 but not
      // 0x4018.
      if (at >= from && at < from + strtoull(size.c_str(), nullptr, 16))
        return name;
    }
  return "";
}

}  // namespace watcher
