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

namespace fs = std::filesystem;
using namespace pipes;

namespace {

// count.sh ends in milliseconds even traced: a run still going after this hangs.
constexpr double deadline = 3;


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

namespace pipes {

std::string busy(const Judged &j, const Vars &facts) {
  return words::line(j.gate.opened == Gate::Opened::late ? "pipe_the_count.busy_gate"
                                                         : "pipe_the_count.busy",
                     facts);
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

}  // namespace pipes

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
