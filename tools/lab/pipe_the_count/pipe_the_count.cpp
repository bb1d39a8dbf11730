// pipe_the_count: script_launch's parent reads what ./count.sh 10 prints through a pipe,
// counts the lines and adds them up, prints both and reaps the child. One traced run
// decides every check, from the kernel's record of it (pipe_the_count_ends.cpp works out
// each process's descriptors): the pipe made before the fork, the child's dup2 onto its
// standard output before its execve, the ends each side left open, the parent's reads
// until one returned 0, its line against the bytes it read, and its wait. A run that hangs
// is ended at its deadline; /proc/PID/fd, read while it ran, names the descriptor that
// kept the pipe open. The count.sh it runs is the lab's own, drawn for each judgement: a
// count other than 10, numbers other than 1 to n, several lines in one write and a line
// cut in two by a gate (pipe_the_count.hpp), so that what POSIX allows a pipe to do
// happens in every run, and a count of reads, or numbers known in advance, never pass.
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <fstream>
#include <regex>

#include "pipe_the_count.hpp"

namespace lab {

namespace {

namespace fs = std::filesystem;
using namespace pipes;

// count.sh ends in milliseconds even traced: a run still going after this hangs.
constexpr double deadline = 3;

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

// Whether the child ended before the lab ended the run: not by the lab's SIGINT at the
// deadline, nor by its SIGKILL after.
bool ended_itself(const Judged &j) {
  const std::string &end = j.p.script_end;
  return j.p.child_ended >= 0 &&
         !(j.t.out.interrupted && (end.find("SIGINT") != std::string::npos ||
                                   end.find("SIGKILL") != std::string::npos));
}

void judged_run(const Learner &l, Judged &j) {
  Run r = limited(l, {.argv = {l.programs[0]}, .deadline = deadline});
  recording(l, r);
  r.started = [&](pid_t pid) {
    j.holders.watch(pid);
    j.gate.keep(pid, (fs::path(l.folder) / gate_name).string());
  };
  j.t = trace(r, traced(clone_calls) + ",?fork,?vfork,?pipe,?pipe2,dup,dup2,?dup3,fcntl,close," +
                     "?close_range,read,write," + traced(wait_calls));
  j.holders.stop();
  j.gate.stop();
  j.p = plumbing(j.t);
  if (!j.p.reads.empty() && !returned(*j.p.reads.back()) && j.t.out.interrupted)
    j.waiting = j.p.reads.back();
  j.busy = (j.t.out.interrupted && j.p.exec && !ended_itself(j)) ||
           j.gate.opened == Gate::Opened::late;
}

// Why a busy run was not judged: the script still going at the deadline, or held at its gate.
std::string busy(const Judged &j, const Vars &facts) {
  return words::line(j.gate.opened == Gate::Opened::late ? "pipe_the_count.busy_gate"
                                                         : "pipe_the_count.busy",
                     facts);
}

// A call as strace printed it, without the spaces it pads short calls with before " = ".
std::string call(const Event *e) {
  if (!e)
    return "";
  std::string text = e->text;
  size_t equals = text.rfind(" = ");
  size_t from = equals == std::string::npos ? 0 : text.find_last_not_of(' ', equals);
  if (equals != std::string::npos && from != std::string::npos && from + 1 < equals)
    text.erase(from + 1, equals - from - 1);
  return shorten_call(text, 90);
}

Vars facts_of(const Judged &j) {
  const Plumbing &p = j.p;
  Count read = count(p.read), carried = count(p.carried);
  return {{"parent", std::to_string(p.parent)},
          {"child", std::to_string(p.child)},
          {"pipe_call", call(p.made)},
          {"fork_call", call(p.fork)},
          {"exec_call", call(p.exec ? p.exec : p.failed_exec)},
          {"dup_call", call(p.to_stdout)},
          {"close_call", call(p.closed_write)},
          {"read_fd", std::to_string(p.read_fd)},
          {"write_fd", std::to_string(p.write_fd)},
          {"writes", std::to_string(p.writes.size())},
          {"carried_bytes", std::to_string(p.carried.size())},
          {"carried_lines", std::to_string(carried.lines)},
          {"carried_sum", std::to_string(carried.sum)},
          {"reads", std::to_string(std::count_if(p.reads.begin(), p.reads.end(),
                                                 [](const Event *e) { return returned(*e); }))},
          {"bytes", std::to_string(p.read.size())},
          {"lines", std::to_string(read.lines)},
          {"sum", std::to_string(read.sum)},
          {"script_writes", std::to_string(p.script_out.size())},
          {"script_bytes", std::to_string(p.script_bytes)},
          {"end", fixed(j.t.out.end, 1)}};
}

// Every check but `numbers` and `reaped` needs the pipe the parent made and its child;
// `pipe` says the whole story, the others the part that is theirs.
bool no_pipe(const Judged &j, Vars &facts, const std::string &check) {
  if (j.p.made && j.p.child)
    return false;
  std::string what = j.p.made ? "pipe_the_count.no_fork" : "pipe_the_count.no_pipe";
  facts["what"] = words::line(what + (check == "pipe" ? "" : "." + check), facts);
  return true;
}

Check pipe_check(const Judged &j) {
  const std::string name = "pipe_the_count.pipe";
  const Plumbing &p = j.p;
  Vars facts = facts_of(j);
  if (no_pipe(j, facts, "pipe"))
    return check(name, false, facts);
  if (p.fork)
    facts["at"] = fixed(p.made->at, 3), facts["fork_at"] = fixed(p.fork->at, 3);
  std::string why = !p.before_fork  ? "pipe_the_count.after_fork"
                    : !p.exec       ? "pipe_the_count.no_exec"
                    : !p.stdout_is_pipe ? "pipe_the_count.no_dup2"
                                    : "";
  if (!why.empty()) {
    if (why == "pipe_the_count.no_exec")
      facts["what_exec"] = words::line(p.failed_exec ? "pipe_the_count.exec_failed"
                                                     : "pipe_the_count.exec_none",
                                       facts);
    facts["what"] = words::line(why, facts);
    return check(name, false, facts);
  }
  facts["dup"] = words::line(p.to_stdout ? "pipe_the_count.dup_seen" : "pipe_the_count.dup_given",
                             facts);
  return check(name, true, facts);
}

Check closed_check(const Judged &j) {
  const std::string name = "pipe_the_count.closed";
  const Plumbing &p = j.p;
  Vars facts = facts_of(j);
  if (no_pipe(j, facts, "closed"))
    return check(name, false, facts);
  if (j.busy)
    return unjudged(name, busy(j, facts));
  std::vector<std::string> wrong;
  // The parent's run hung: /proc names what kept the end of file from coming.
  if (j.waiting) {
    facts["fd"] = j.waiting->arg(0);
    std::vector<std::string> seen;
    auto found = j.holders.held.find(p.parent);
    std::string target;
    if (found != j.holders.held.end())
      for (const auto &h : found->second)
        target = h.fd == atoi(j.waiting->arg(0).c_str()) ? h.target : target;
    for (const auto &[pid, held] : j.holders.held)
      for (const auto &h : held)
        if (h.write && h.target == target)
          seen.push_back(words::line(pid == p.parent  ? "pipe_the_count.held_parent"
                                     : pid == p.child ? "pipe_the_count.held_child"
                                                      : "pipe_the_count.held_other",
                                     {{"pid", std::to_string(pid)},
                                      {"fd", std::to_string(h.fd)},
                                      {"target", h.target}}));
    std::string held;
    for (const std::string &sentence : seen)
      held += (held.empty() ? "" : " ") + sentence;
    facts["held"] = seen.empty() ? words::line("pipe_the_count.held_unseen", facts) : held;
    facts["after"] = words::line(ended_itself(j) ? "pipe_the_count.after_script"
                                                    : "pipe_the_count.child_running",
                                 facts);
    wrong.push_back(words::line("pipe_the_count.hang", facts));
  }
  Table extra = p.child_at_exec;
  if (p.stdout_is_pipe)
    extra.erase(1);
  if (!extra.empty()) {
    facts["ends"] = described(extra);
    wrong.push_back(words::line("pipe_the_count.child_ends", facts));
  }
  Table writes;
  for (const auto &[fd, end] : p.parent_at_read)
    if (end.write)
      writes[fd] = end;
  if (!writes.empty() && !j.waiting) {
    facts["ends"] = described(writes);
    facts["at"] = p.reads.empty() ? "" : fixed(p.reads.back()->at, 3);
    wrong.push_back(words::line(p.reads.empty() ? "pipe_the_count.parent_kept"
                                                : "pipe_the_count.parent_write",
                                facts));
  }
  if (!wrong.empty()) {
    facts["what"] = wrong[0] + (wrong.size() > 1 ? " " + wrong[1] : "");
    return check(name, false, facts);
  }
  facts["child_side"] = words::line(!p.exec              ? "pipe_the_count.child_unseen"
                                    : p.stdout_is_pipe ? "pipe_the_count.child_clean"
                                                       : "pipe_the_count.child_none",
                                    facts);
  facts["parent_side"] = words::line(p.closed_write ? "pipe_the_count.parent_closed"
                                                    : "pipe_the_count.parent_never_had",
                                     facts);
  return check(name, true, facts);
}

Check eof_check(const Judged &j) {
  const std::string name = "pipe_the_count.eof";
  const Plumbing &p = j.p;
  Vars facts = facts_of(j);
  facts.erase("child");  // on the page, beside the parent's row
  if (no_pipe(j, facts, "eof"))
    return check(name, false, facts);
  if (j.busy)
    return unjudged(name, busy(j, facts));
  if (j.waiting) {
    facts["fd"] = j.waiting->arg(0);
    return unjudged(name, words::line("pipe_the_count.eof.hang", facts));
  }
  if (p.reads.empty()) {
    facts["what"] = words::line("pipe_the_count.no_reads", facts);
    return check(name, false, facts);
  }
  const Event &last = *p.reads.back();
  facts["call"] = call(&last);
  facts["at"] = fixed(last.done, 3);
  facts["last"] = std::to_string(last.value);
  if (returned(last) && last.error.empty() && last.value == 0)
    return check(name, true, facts);
  facts["sigpipe"] = p.script_signal == 13 ? words::line("pipe_the_count.sigpipe", facts) : "";
  facts["what"] = words::line(last.error.empty() && returned(last) ? "pipe_the_count.stopped"
                              : returned(last)                     ? "pipe_the_count.read_error"
                                                                   : "pipe_the_count.read_cut",
                              facts);
  return check(name, false, facts);
}

// What the parent's reads made of the script's writes: the reads that returned bytes, those
// that held several lines, those that ended mid-line (the first such: the bytes before its
// end in that line, and the rest of the line in the reads after); and the sum its numbers
// make when each read is parsed on its own: every piece of a cut line a number, or only
// the piece that ends it.
struct Reads {
  long with_bytes = 0, several = 0, cut = 0;
  std::string head, tail;
  long sum_pieces = 0, sum_ends = 0;
};

Reads reads_of(const Plumbing &p) {
  Reads r;
  size_t at = 0;
  for (const Event *e : p.reads) {
    if (!returned(*e) || !e->error.empty() || e->value <= 0 || at >= p.read.size())
      continue;
    std::string piece = p.read.substr(at, static_cast<size_t>(e->value));
    at += piece.size();
    r.with_bytes++;
    r.several += std::count(piece.begin(), piece.end(), '\n') > 1;
    // A read that ends inside a line, whether or not a later read brought the rest.
    if (!piece.ends_with('\n') && r.cut++ == 0) {
      r.head = piece.substr(piece.rfind('\n') == std::string::npos ? 0 : piece.rfind('\n') + 1);
      size_t end = p.read.find('\n', at);
      r.tail = p.read.substr(at, end == std::string::npos ? std::string::npos : end - at);
    }
    for (size_t from = 0; from < piece.size();) {
      size_t end = std::min(piece.find('\n', from), piece.size());
      long number = strtol(piece.c_str() + from, nullptr, 10);
      r.sum_pieces += number;
      r.sum_ends += end < piece.size() ? number : 0;
      from = end + 1;
    }
  }
  return r;
}

// What the lab's script provoked in this run, as the trace shows it: what went into the
// pipe, its first write cut mid-line and how the gate let the rest through, and what the
// parent's reads made of it.
std::string provoked(const Judged &j, Vars facts) {
  const Plumbing &p = j.p;
  if (p.writes.empty())
    return "";
  std::string said = words::line("pipe_the_count.script", facts);
  std::string first = p.carried.substr(0, static_cast<size_t>(std::max(0L, p.writes[0]->value)));
  size_t last = first.rfind('\n');
  Gate::Opened opened = j.gate.opened;
  if (last != std::string::npos && last + 1 < first.size() && opened != Gate::Opened::never) {
    facts["together"] = std::to_string(count(first).lines);
    facts["head"] = first.substr(last + 1);
    facts["waited"] = fixed(j.gate.waited, 2);
    const char *how = opened == Gate::Opened::emptied     ? "pipe_the_count.gate_emptied"
                      : opened == Gate::Opened::no_reader ? "pipe_the_count.gate_no_reader"
                                                          : "pipe_the_count.gate_asleep";
    facts["held"] = words::line(how, facts);
    said += spaced(words::line("pipe_the_count.first_write", facts));
  }
  Reads r = reads_of(p);
  if (r.with_bytes > 0) {
    facts["with_bytes"] = std::to_string(r.with_bytes);
    facts["several"] = std::to_string(r.several);
    facts["cut"] = std::to_string(r.cut);
    said += spaced(words::line("pipe_the_count.reads_seen", facts));
  }
  return said;
}

// Why the numbers printed are not those read, where the run shows it: those of ./count.sh
// 10, Lines the count of reads, Sum 1 + 2 + ... + Lines, or Sum the numbers of a line cut
// between two reads taken apart.
std::string mistaken(const Judged &j, Vars facts, long lines, long sum) {
  Count read = count(j.p.read);
  Reads r = reads_of(j.p);
  facts["head"] = r.head, facts["tail"] = r.tail;
  std::vector<std::string> why;
  // 10 and 55, the numbers of the project's own count.sh, say it all.
  bool known = lines == 10 && sum == 55 && read.lines != 10;
  if (known)
    why.push_back(words::line("pipe_the_count.numbers_known", facts));
  if (!known && lines != read.lines && lines == r.with_bytes)
    why.push_back(words::line("pipe_the_count.lines_are_reads", facts));
  if (!known && sum != read.sum && lines > 0 && sum == lines * (lines + 1) / 2)
    why.push_back(words::line("pipe_the_count.sum_of_count", facts));
  else if (!known && sum != read.sum && r.cut > 0 && (sum == r.sum_pieces || sum == r.sum_ends))
    why.push_back(words::line(sum == r.sum_pieces ? "pipe_the_count.sum_pieces"
                                                  : "pipe_the_count.sum_ends",
                              facts));
  if (why.empty())
    why.push_back(words::line("pipe_the_count.print_counted"));
  std::string said;
  for (const std::string &sentence : why)
    said += (said.empty() ? "" : " ") + sentence;
  return said;
}

// "PARENTS | Lines = 10 | Sum = 55", spaced as the learner likes.
const std::regex counted(R"(PARENTS\s*\|\s*Lines\s*=\s*(-?\d+)\s*\|\s*Sum\s*=\s*(-?\d+))");

Check numbers_check(const Judged &j) {
  const std::string name = "pipe_the_count.numbers";
  const Plumbing &p = j.p;
  Vars facts = facts_of(j);
  facts.erase("child");  // on the page, beside the parent's row
  if (j.busy)
    return unjudged(name, busy(j, facts));
  std::smatch m;
  std::string line;
  std::vector<std::string> printed;
  for (size_t at = 0; at < p.printed.size();) {
    size_t end = std::min(p.printed.find('\n', at), p.printed.size());
    printed.push_back(p.printed.substr(at, end - at));
    if (line.empty() && std::regex_search(printed.back(), m, counted))
      line = printed.back();
    at = end + 1;
  }
  if (line.empty() && j.waiting) {
    facts["fd"] = j.waiting->arg(0);
    return unjudged(name, words::line("pipe_the_count.unreached", facts));
  }
  if (line.empty()) {
    std::vector<std::string> quoted;
    for (size_t i = 0; i < printed.size() && i < 2; ++i)
      quoted.push_back("\"" + printed[i] + "\"");
    facts["printed"] = quoted.empty() ? words::line("pipe_the_count.printed_nothing")
                                      : words::line("pipe_the_count.printed_lines",
                                                    {{"lines", joined(quoted)}});
    facts["what"] = words::line("pipe_the_count.absent", facts);
    return check(name, false, facts);
  }
  std::regex_search(line, m, counted);
  facts["line"] = line;  // shown escaped, as every fact is
  if (!p.whole)
    return unjudged(name, words::line("pipe_the_count.cut", facts));
  Count read = count(p.read);
  long lines = atol(m[1].str().c_str()), sum = atol(m[2].str().c_str());
  if (p.read.empty() && p.carried.empty() && lines == 0 && sum == 0)
    return unjudged(name, words::line("pipe_the_count.nothing", facts));
  facts["printed_lines"] = std::to_string(lines), facts["printed_sum"] = std::to_string(sum);
  facts["provoked"] = provoked(j, facts);
  bool passed = lines == read.lines && sum == read.sum;
  if (!passed && p.made)
    facts["why"] = mistaken(j, facts, lines, sum);
  if (!passed)
    facts["what"] = words::line(p.made ? "pipe_the_count.wrong" : "pipe_the_count.wrong_no_pipe",
                                facts);
  return check(name, passed, facts);
}

Check reaped_check(const Judged &j) {
  const std::string name = "pipe_the_count.reaped";
  const Plumbing &p = j.p;
  Vars facts = facts_of(j);
  if (!p.child) {
    facts["what"] = words::line("pipe_the_count.no_child", facts);
    return check(name, false, facts);
  }
  for (const Reap &r : reaps(j.t))
    if (r.child == p.child && r.call->tid == p.parent) {
      facts["call"] = call(r.call);
      facts["at"] = fixed(r.call->done, 3);
      facts["ended"] = p.script_end;
      return check(name, true, facts);
    }
  if (j.busy)
    return unjudged(name, busy(j, facts));
  if (j.waiting) {
    facts["fd"] = j.waiting->arg(0);
    return unjudged(name, words::line("pipe_the_count.unreached", facts));
  }
  facts["what"] = words::line("pipe_the_count.unreaped", facts);
  return check(name, false, facts);
}

std::vector<Check> judge(const Learner &l) {
  const std::vector<std::string> names = {"pipe", "closed", "eof", "numbers", "reaped"};
  auto none = [&](const std::string &why) {
    std::vector<Check> checks;
    for (const std::string &n : names)
      checks.push_back(unjudged("pipe_the_count." + n, why));
    return checks;
  };
  if (std::string why = cannot_trace(); !why.empty())
    return none(why);
  // The script the child runs, drawn for this judgement, executable, in the folder the
  // program runs in, with its gate beside it.
  std::error_code failed;
  fs::path script = fs::path(l.folder) / "count.sh", gate = fs::path(l.folder) / gate_name;
  std::ofstream(script) << chosen_script().text(fs::absolute(gate).string());
  fs::permissions(script, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                              fs::perms::others_read | fs::perms::others_exec,
                  failed);
  if (!failed && mkfifo(gate.c_str(), 0644) != 0)
    failed = std::error_code(errno, std::generic_category());
  if (failed)
    return none(words::line("pipe_the_count.no_script", {{"why", failed.message()}}));
  auto j = std::make_unique<Judged>();
  judged_run(l, *j);
  // A script still going at the deadline, or held at its gate: the machine was too busy.
  // Run again while the lab's time lasts.
  for (int again = 0; again < 3 && j->busy && seconds_left() > deadline + 2; ++again) {
    j = std::make_unique<Judged>();
    judged_run(l, *j);
  }
  return {pipe_check(*j), closed_check(*j), eof_check(*j), numbers_check(*j), reaped_check(*j)};
}

}  // namespace

const Lab pipe_the_count = {"pipe_the_count",
                            "process_control",
                            {"script_launch.cpp"},
                            20,
                            false,
                            judge,
                            {"pipe", "closed", "eof", "numbers", "reaped"},
                            {"reaped"},
                            {"pipe", "closed", "eof", "numbers", "reaped"}};

}  // namespace lab
