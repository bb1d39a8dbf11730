// reap_on_signal, from parent_child: the parent goes on working, a line every 0.1 s for
// 2 s, while its child works for 1 s; a SIGCHLD handler reaps the child as it ends. One
// traced run on a terminal decides every check: the handler in force at the fork and
// still when the child ended (rt_sigaction), the signal's delivery to the parent, the reap
// between it and the handler's rt_sigreturn and the handler's last wait finding no child
// left, the time the child stood a zombie (from its exit_group to the reaping wait4's
// return, less what the machine took: the tracer collecting the child's end, the parent
// and the tracer waiting for a CPU), the parent's lines through it with no wait that may
// block, and what else the handler did: a write there is a print (the kernel's record),
// a call into the C library that is not async-signal-safe, or errno not put back (the
// library's record, from the trampoline between the kernel and the handler).
#include <signal.h>
#include <stdio.h>
#include <string.h>

#include <algorithm>
#include <map>

#include "reap_on_signal.hpp"

namespace lab {

namespace {

using namespace reaping;

const std::string working = "Parent working";  // the start of each of the parent's lines
const size_t least_lines = 19;     // 20 asked; a sleep cut short may merge two steps
const double least_span = 1.7;     // s from the first to the last line: 1.9 asked
const double widest_gap = 0.25;    // s between two lines, net of waits for a CPU: 0.1 asked
const double zombie_limit = 5e-3;  // s the child may stand a zombie, net of the machine

std::string ms(double seconds) {
  return fixed(1000 * seconds, 1);
}

// The learner's bytes as a C string literal: printable ASCII and whole UTF-8 characters as
// they are, \n and \t as written in C, every other byte (a control byte, a byte of no UTF-8
// character) as \xNN. Nothing the program printed reaches the verdict raw.
std::string literal(const std::string &bytes) {
  static const char digits[] = "0123456789abcdef";
  auto at = [&](size_t i) { return i < bytes.size() ? static_cast<unsigned char>(bytes[i]) : 0; };
  std::string out = "\"";
  for (size_t i = 0; i < bytes.size(); ++i) {
    unsigned char c = at(i);
    // A character's length by its first byte, and the range its second byte must lie in
    // (no overlong forms, no surrogates, nothing past U+10FFFF).
    size_t length = c >= 0xc2 && c <= 0xdf   ? 2
                    : c >= 0xe0 && c <= 0xef ? 3
                    : c >= 0xf0 && c <= 0xf4 ? 4
                                             : 1;
    unsigned char low = c == 0xe0 ? 0xa0 : c == 0xf0 ? 0x90 : 0x80;
    unsigned char high = c == 0xed ? 0x9f : c == 0xf4 ? 0x8f : 0xbf;
    bool whole = length > 1 && at(i + 1) >= low && at(i + 1) <= high;
    for (size_t k = 2; whole && k < length; ++k)
      whole = (at(i + k) & 0xc0) == 0x80;
    if (whole) {
      out.append(bytes, i, length);
      i += length - 1;
    } else if (c == '"' || c == '\\') {
      out.push_back('\\');
      out.push_back(static_cast<char>(c));
    } else if (c == '\n' || c == '\t') {
      out.append(c == '\n' ? "\\n" : "\\t");
    } else if (c >= 0x20 && c < 0x7f) {
      out.push_back(static_cast<char>(c));
    } else {
      out.append("\\x").append(1, digits[c >> 4]).append(1, digits[c & 15]);
    }
  }
  return out + "\"";
}

// A call as strace printed it, its strings quoted again by literal(): strace writes a
// byte it does not print in octal (\303), one of a UTF-8 character as well.
std::string requoted(const std::string &text) {
  static const std::string named = "nrtvf", byte = "\n\r\t\v\f";
  std::string out, bytes;
  bool quoted = false;
  for (size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (!quoted) {
      quoted = c == '"';
      if (!quoted)
        out.push_back(c);
      continue;
    }
    if (c == '"') {
      out += literal(bytes);
      bytes.clear();
      quoted = false;
    } else if (c == '\\' && i + 1 < text.size()) {
      char e = text[++i];
      size_t n = named.find(e);
      if (e >= '0' && e <= '7') {
        int value = e - '0';
        auto octal = [&](size_t at) {
          return at < text.size() && text[at] >= '0' && text[at] <= '7';
        };
        for (int k = 0; k < 2 && octal(i + 1); ++k)
          value = value * 8 + (text[++i] - '0');
        bytes.push_back(static_cast<char>(value));
      } else {
        bytes.push_back(n != std::string::npos ? byte[n] : e);
      }
    } else {
      bytes.push_back(c);
    }
  }
  if (quoted)  // a string strace did not close: its bytes, quoted, without the end
    out += literal(bytes).substr(0, literal(bytes).size() - 1);
  return out;
}

// errno as a name: "ECHILD", or "0".
std::string errno_name(int64_t number) {
  const char *name =
      number > 0 && number < 4096 ? strerrorname_np(static_cast<int>(number)) : nullptr;
  return name ? name : std::to_string(number);
}

Check handler_check(const Facts &f) {
  const std::string name = "reap_on_signal.handler";
  Vars facts = {{"child_pid", std::to_string(f.child)}, {"ended", ended_words(f)}};
  if (f.fork)
    facts["fork_at"] = fixed(f.fork->at, 3);
  if (f.parent_end)
    facts["parent_end"] = fixed(f.parent_end->at, 3);
  // The handler in force at the fork, where there was one; else the setting that stood.
  const Event *shown = f.fork_kind == Facts::handler ? f.at_fork : f.setting;
  if (shown)
    facts["call"] = shorten_call(shown->text, 100), facts["set_at"] = fixed(shown->at, 3);
  if (const Event *late = f.late ? f.late : f.after_fork)
    facts["late"] = shorten_call(late->text, 100), facts["late_at"] = fixed(late->at, 3);
  if (f.fork && f.fork_kind == Facts::handler && f.kind == Facts::handler) {
    facts["then"] = f.orphan  ? words::line(name + ".parent_gone", facts)
                    : f.ended ? words::line(name + ".in_force", facts)
                              : "";
    return check(name, true, facts);
  }
  std::string why = !f.fork                     ? "no_fork"
                    : f.kind == Facts::ignored  ? "ignored"
                    : f.kind == Facts::handler  ? "after_fork"
                    : f.late                    ? "late"
                    : f.kind == Facts::defaults ? "defaults"
                                                : "none";
  facts["why"] = words::line(name + "." + why, facts);
  return check(name, false, facts);
}

Check reaped_check(const Facts &f) {
  const std::string name = "reap_on_signal.reaped";
  Vars facts = {{"child_pid", std::to_string(f.child)},
                {"deliveries", std::to_string(f.handled.size())},
                {"forks", std::to_string(f.forks)}};
  if (f.reap) {
    facts["call"] = shorten_call(f.reap->call->text, 90);
    facts["at"] = fixed(f.reap->call->done, 3);
  }
  if (f.parent_end)
    facts["parent_end"] = fixed(f.parent_end->at, 3);
  if (f.reaped_in) {
    facts["delivered"] = fixed(f.reaped_in->delivered->at, 3);
    facts["returned"] = f.reaped_in->returned ? fixed(f.reaped_in->returned->at, 3) : "?";
    // The handler's last wait: one SIGCHLD may stand for several ended children, so the
    // handler asks until a wait finds none left.
    Found last = found(*f.last_wait);
    facts["last"] = shorten_call(f.last_wait->text, 90);
    facts["last_found"] = f.last_wait == f.reap->call ? "" : " (" + facts["last"] + ")";
    if (last == Found::none_left)
      return check(name, true, facts);
    facts["why"] = words::line(name + (last == Found::child ? ".once" : ".stopped"), facts);
    return check(name, false, facts);
  }
  facts["ended"] = ended_words(f);
  std::string why = !f.fork ? "no_fork"
                    : f.reap && f.reap->call->tid == f.parent
                        ? (f.handled.empty() ? "outside_undelivered" : "outside")
                    : f.reap                   ? "other"
                    : !f.ended                 ? (f.forks > 1 ? "fork_loop" : "running")
                    : f.orphan                 ? "orphan"
                    : f.kind == Facts::ignored ? "kernel"
                    : f.handled.empty()        ? "undelivered"
                                               : "unreaped";
  if (!f.handled.empty())
    facts["delivered"] = fixed(f.handled.front().delivered->at, 3);
  if (f.setting)
    facts["setting"] = shorten_call(f.setting->text, 90);
  facts["why"] = words::line(name + "." + why, facts);
  return check(name, false, facts);
}

// From the child's exit_group to the return of the wait that reaped it (or, where none
// did, to the tracer's collecting its end, or to the parent's own end). Until the tracer
// has collected a traced child's end the kernel does not tell its parent: that time, and
// the parent's and the tracer's waits for a CPU after it, are the machine's.
struct Zombie {
  bool known = false, busy = false, passed = false;
  Vars facts;
};

Zombie zombie_of(const Facts &f) {
  Zombie z;
  const Event *ended = f.ended;
  if (!f.fork || !ended)
    return z;
  z.known = true;
  if (f.orphan) {  // not your parent's zombie: it had no parent of yours left to wait
    z.facts = {{"child", std::to_string(f.child)},
               {"from", fixed(ended->at, 3)},
               {"parent_end", fixed(f.parent_end->at, 3)}};
    z.facts["why"] = words::line("reap_on_signal.zombie.orphan", z.facts);
    return z;
  }
  double from = ended->at;
  double told = f.collected ? std::max(from, f.collected->at) : from;
  double to = f.reap ? f.reap->call->done : f.kind == Facts::ignored && f.collected ? told : f.end;
  double lasted = std::max(0.0, to - from);
  double tracer = (told - from) + f.delays.of(true, f.t.zero, told, to);
  double cpu = f.delays.of(false, f.t.zero, told, to);
  double machine = std::min(lasted, tracer + cpu);
  double own = shown(1000 * (lasted - machine), 1) / 1000;
  // The readings come every 2 ms and are taken on either side of the window: the machine's
  // share is an upper bound, said only where the time itself is over the limit.
  bool within = shown(1000 * lasted, 1) / 1000 <= zombie_limit;
  z.passed = within || own <= zombie_limit;
  z.busy = !z.passed && machine >= zombie_limit;
  z.facts = {{"child", std::to_string(f.child)},
             {"from", fixed(from, 3)},
             {"to", fixed(to, 3)},
             {"lasted", ms(lasted)},
             {"tracer", ms(std::min(lasted, tracer))},
             {"cpu", ms(std::min(lasted, cpu))},
             {"own", ms(lasted - machine)},
             {"limit", ms(zombie_limit)},
             {"how", f.reap ? shorten_call(f.reap->call->text, 90) : ""}};
  z.facts["share"] = "", z.facts["net"] = "";
  if (!within) {
    z.facts["net"].append(words::line("reap_on_signal.zombie.net", z.facts));
    if (machine >= 1e-3)
      z.facts["share"].append(" ").append(words::line("reap_on_signal.zombie.share", z.facts));
  }
  z.facts["end"] = words::line(f.reap                      ? "reap_on_signal.zombie.by_wait"
                               : f.kind == Facts::ignored ? "reap_on_signal.zombie.by_kernel"
                                                          : "reap_on_signal.zombie.by_end",
                               z.facts);
  return z;
}

Check zombie_check(const Facts &f, const Zombie &z) {
  const std::string name = "reap_on_signal.zombie";
  if (!z.known)
    return check(name, false,
                 {{"why", words::line(f.fork ? "reap_on_signal.zombie.unseen"
                                             : "reap_on_signal.no_fork")}});
  Vars facts = z.facts;
  // A handler that reaped the child, but late, was slow before its wait: the advice to
  // reap in the handler would not fit it.
  if (!z.passed && !facts.count("why") && f.reaped_in && f.reaped_in->delivered && f.reap) {
    facts["delivered"] = fixed(f.reaped_in->delivered->at, 3);
    facts["after"] = ms(std::max(0.0, f.reap->call->at - f.reaped_in->delivered->at));
    facts["why"] = words::line(name + ".slow_handler", facts);
  }
  if (!z.passed && !facts.count("why"))
    facts["why"] = words::line(name + ".long", facts);
  return check(name, z.passed, facts);
}

// The parent's working lines (the kernel's record of its writes, on a terminal one a
// line), and its waits: each must ask WNOHANG, which never sleeps.
struct Work {
  std::vector<double> at;  // when each working line was written
  double gap = 0, gap_from = 0, net = 0;
  bool busy = false, passed = false;
  Vars facts;
};

Work work_of(const Facts &f) {
  Work w;
  // Each write's own bytes, as strace quoted them: parent and child write to one terminal
  // at about the same moments, so the order of the bytes read there may not be theirs.
  for (const Event *e : all(f.t, [&](const Event &e) {
         return e.tid == f.parent && e.name == "write" && e.arg(0) == "1";
       })) {
    const std::string &text = e->arg(1);  // "\"Parent working, step 1\\n\""
    for (size_t at = text.find(working); at != std::string::npos; at = text.find(working, at + 1))
      if (at == 1 || (at >= 2 && text.compare(at - 2, 2, "\\n") == 0))
        w.at.push_back(e->at);
  }
  // Traced, the parent stops at each call until strace has seen it: a strace kept waiting
  // for a CPU holds the parent back as surely as the parent's own waits do.
  for (size_t i = 1; i < w.at.size(); ++i) {
    double machine = f.delays.of(false, f.t.zero, w.at[i - 1], w.at[i]) +
                     f.delays.of(true, f.t.zero, w.at[i - 1], w.at[i]);
    double net = (w.at[i] - w.at[i - 1]) - machine;
    if (net > w.net)
      w.net = net, w.gap = w.at[i] - w.at[i - 1], w.gap_from = w.at[i - 1];
  }
  double span = w.at.size() > 1 ? w.at.back() - w.at.front() : 0;
  const Event *ended = f.ended;
  w.facts = {{"lines", std::to_string(w.at.size())},
             {"first", w.at.empty() ? "?" : fixed(w.at.front(), 2)},
             {"last", w.at.empty() ? "?" : fixed(w.at.back(), 2)},
             {"span", fixed(span, 2)},
             {"gap", fixed(w.gap, 2)},
             {"gap_from", fixed(w.gap_from, 2)},
             {"net", fixed(w.net, 2)},
             {"widest", fixed(widest_gap, 2)},
             {"least_lines", std::to_string(least_lines)},
             {"least_span", fixed(least_span, 1)},
             {"ended", ended_words(f)},
             {"text", working},
             {"child_pid", std::to_string(f.child)}};
  const Event *blocking = nullptr;
  for (const Event *e : all(f.t, [&](const Event &e) {
         return e.tid == f.parent && called(e, wait_calls);
       }))
    if (!has_flag(e->arg(e->name == "waitid" ? 3 : 2), "WNOHANG") && !blocking)
      blocking = e;
  // A stdout fully buffered by the program writes its lines together, not as printed;
  // the task keeps stdout's default buffering (the library's record).
  const LibCall *buffered = nullptr;
  for (const LibCall *c : f.t.record.of(Call::setvbuf))
    if (c->note == 1 && c->a == _IOFBF && !buffered)
      buffered = c;
  std::string why;
  if (buffered) {
    w.facts["at"] = fixed(buffered->at, 3);
    w.facts["size"] = std::to_string(buffered->b);
    why = "buffered";
  } else if (blocking) {
    w.facts["call"] = shorten_call(blocking->text, 90);
    w.facts["wait_at"] = fixed(blocking->at, 3);
    w.facts["waited"] = ms(blocking->done - blocking->at);
    // It slept where it began before the child's end, or took long to come back.
    bool before_end = ended && blocking->at < ended->at;
    why = before_end || blocking->done - blocking->at >= 0.01 ? "blocked" : "could_block";
  } else if (w.at.empty()) {
    why = "none";
  } else if (w.at.size() < least_lines || shown(span, 2) < least_span) {
    why = "short";
  } else if (shown(w.net, 2) > widest_gap) {
    why = "gap";
    w.busy = w.gap - w.net >= 0.05;
  } else if (!ended || ended->at < w.at.front() || ended->at > w.at.back()) {
    why = "around";
  }
  w.passed = why.empty();
  if (!why.empty())
    w.facts["why"] = words::line("reap_on_signal.working." + why, w.facts);
  return w;
}

// The first eight bytes that a call not async-signal-safe was asked to print, as the
// recorder kept them; "" for none.
std::string first_text(const LibCall &c) {
  char text[9] = {};
  memcpy(text, &c.note, 8);
  return text;
}

// Its name, sixteen bytes in a and b.
std::string unsafe_name(const LibCall &c) {
  char name[17] = {};
  memcpy(name, &c.a, 8);
  memcpy(name + 8, &c.b, 8);
  return name;
}

// What the parent's SIGCHLD handler did besides reaping. The kernel's record holds its
// system calls: a write there is a print. The library's record holds each run of the
// handler, from the trampoline the lab's build puts between the kernel and the handler,
// with errno as the handler found it and left it, and every call into the C library the
// handler made that is not async-signal-safe, whether or not it reached the kernel.
Check safe_check(const Facts &f) {
  const std::string name = "reap_on_signal.safe";
  if (f.handled.empty())
    return unjudged(name, words::line(name + ".no_handler"));
  std::map<std::string, int> made;
  const Event *write = nullptr;
  const Handled *in = nullptr;
  for (const Handled &h : f.handled)
    for (const Event *e : h.calls) {
      made[e->name]++;
      if (e->name == "write" && !write)
        write = e, in = &h;
    }
  auto within = [&](const LibCall &c, double from, double to) {
    return c.tid == f.parent && c.at >= from && c.at <= to;
  };
  // The library's record: a call into the C library not safe in a handler, as the
  // trampoline marked it, or one of the recorded calls that is not safe there either.
  static const std::vector<Call> safe_calls = {Call::wait,      Call::waitpid,       Call::waitid,
                                               Call::signal,    Call::sigaction,     Call::sem_post,
                                               Call::signal_handler};
  const LibCall *unsafe = nullptr;
  const LibCall *unsafe_run = nullptr;
  for (const LibCall *run : f.runs)
    for (const LibCall &c : f.t.record.calls)
      if (!unsafe && c.call == Call::unsafe_call &&
          within(c, run->at, run->returned ? run->done : f.end))
        unsafe = &c, unsafe_run = run;
  for (const LibCall &c : f.t.record.calls)
    for (const Handled &h : f.handled)
      if (!unsafe && c.call != Call::unsafe_call && within(c, h.delivered->at, h.end(f.end)) &&
          std::find(safe_calls.begin(), safe_calls.end(), c.call) == safe_calls.end())
        unsafe = &c, in = &h;
  // errno as each run of the handler found it and left it.
  const LibCall *changed = nullptr;
  for (const LibCall *run : f.runs)
    if (run->returned && run->note != run->b && !changed)
      changed = run;
  std::vector<std::string> listed;
  for (const auto &[call, n] : made)
    listed.push_back(call + (n > 1 ? " ×" + std::to_string(n) : ""));
  Vars facts = {{"runs", std::to_string(f.handled.size())},
                {"calls", listed.empty() ? words::line(name + ".nothing") : joined(listed)}};
  if (in)
    facts["delivered"] = fixed(in->delivered->at, 3),
    facts["returned"] = in->returned ? fixed(in->returned->at, 3) : "?";
  if (write) {
    facts["call"] = requoted(shorten_call(write->text, 90));
    facts["at"] = fixed(write->at, 3);
    facts["why"] = words::line(name + ".write", facts);
    return check(name, false, facts);
  }
  if (unsafe) {
    std::string text = unsafe->call == Call::unsafe_call ? first_text(*unsafe) : "";
    facts["call"] = unsafe->call == Call::unsafe_call ? unsafe_name(*unsafe) : call_name(*unsafe);
    // printf("reaped %"…), or ostream << "reaped ": the first bytes it was to print.
    std::string shown = text.empty() ? "" : literal(text) + (text.size() == 8 ? "…" : "");
    if (!shown.empty())
      facts["call"] += facts["call"].ends_with("<<") ? " " + shown : "(" + shown + ")";
    facts["at"] = fixed(unsafe->at, 3);
    if (unsafe_run)
      facts["delivered"] = fixed(unsafe_run->at, 3),
      facts["returned"] = unsafe_run->returned ? fixed(unsafe_run->done, 3) : "?";
    facts["why"] = words::line(name + ".library", facts);
    return check(name, false, facts);
  }
  if (changed) {
    facts["run_at"] = fixed(changed->at, 3);
    facts["found"] = errno_name(changed->b);
    facts["left"] = errno_name(changed->note);
    facts["why"] = words::line(name + ".errno", facts);
    return check(name, false, facts);
  }
  // Without the trampoline's record of a run, the handler's calls into the C library and
  // its errno were not seen: its silence says nothing.
  if (f.runs.empty())
    return unjudged(name, words::line(name + ".unseen", facts));
  const LibCall *first = f.runs.front();
  facts["found"] = errno_name(first->b);
  // A wait of the handler's that failed set errno: seen put back, not merely untouched.
  std::string set;
  for (const Handled &h : f.handled)
    for (const Event *e : h.calls)
      if (set.empty() && called(*e, wait_calls) && !e->ok() && e->error != facts["found"])
        set = e->error;
  facts["set"] = set;
  facts["errno"] = words::line(name + (set.empty() ? ".errno_kept" : ".errno_restored"), facts);
  return check(name, true, facts);
}

std::vector<Check> judge(const Learner &l) {
  std::vector<std::string> names = {"handler", "reaped", "zombie", "working", "safe"};
  if (std::string why = cannot_trace(); !why.empty()) {
    std::vector<Check> none;
    for (const std::string &n : names)
      none.push_back(unjudged("reap_on_signal." + n, why));
    return none;
  }
  // A run in which the machine's delays leave a time limit undecided is run again while
  // the lab's time lasts; only then is it given up, as not judged.
  auto f = std::make_unique<Facts>();
  traced_run(l, *f);
  Zombie z = zombie_of(*f);
  Work w = work_of(*f);
  for (int again = 0; (z.busy || w.busy) && again < 3 && seconds_left() > 8; ++again) {
    f = std::make_unique<Facts>();
    traced_run(l, *f);
    z = zombie_of(*f);
    w = work_of(*f);
  }
  Check zombie = z.busy ? unjudged("reap_on_signal.zombie",
                                   words::line("reap_on_signal.zombie.busy", z.facts))
                        : zombie_check(*f, z);
  Check work = w.busy ? unjudged("reap_on_signal.working",
                                 words::line("reap_on_signal.working.busy", w.facts))
                      : check("reap_on_signal.working", w.passed, w.facts);
  return {handler_check(*f), reaped_check(*f), zombie, work, safe_check(*f)};
}

}  // namespace

const Lab reap_on_signal = {"reap_on_signal",
                            "process_control",
                            {"parent_child.cpp"},
                            20,
                            false,
                            judge,
                            {"handler", "reaped", "zombie", "working", "safe"},
                            {"zombie"},
                            {"handler", "reaped", "zombie", "working", "safe"}};

}  // namespace lab
