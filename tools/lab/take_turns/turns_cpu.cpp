// take_turns' CPU check: the threads' time on a CPU, read from /proc while the run on a
// pipe printed, against the lines that came in that time.
#include <algorithm>
#include <atomic>

#include "cpus.hpp"
#include "turns.hpp"

namespace lab {

Piped piped(const Learner &l, bool one_cpu) {
  Piped p;
  p.one_cpu = one_cpu;
  Sampler sampler;
  std::atomic<long> read{0};
  sampler.mark = [&] { return long{read}; };
  auto enough = [&](const std::vector<Line> &lines) {
    read = static_cast<long>(lines.size());
    return lines.back().at - lines.front().at >= 1.2;
  };
  p.out = watch(limited(l, {.argv = {l.programs[0]},
                            .before_exec = one_cpu ? watcher::pinned_to_first() : nullptr,
                            .deadline = 3,
                            .stop_when = enough,
                            .max_lines = 3'000'000,
                            .started = [&](pid_t pid) { sampler.start(pid); }}));
  sampler.stop();
  p.samples = sampler.samples;
  return p;
}


namespace {

// The threads' time on a CPU while the run on a pipe printed, and how many lines came in
// that time. A thread that waits by testing a flag on a CPU shows in one of two ways: with
// a CPU each, both threads are on a CPU all the time though only one prints at once; on
// one CPU, the waiting thread burns what is left of its time slice before the other may
// print, so each line costs milliseconds of CPU instead of microseconds. Either way it
// never sleeps for its turn: a correct pair blocks in the kernel about once a line, a
// spinner only when the pipe is full.
struct Cpu {
  bool read = false;
  double window = 0, ran[2] = {0, 0}, wanted[2] = {0, 0};
  pid_t tid[2] = {0, 0};
  long lines = 0, slept = 0;
  size_t threads = 0;
};

Cpu cpu_of(const Piped &p) {
  Cpu c;
  const std::vector<Sampler::Sample> &s = p.samples;
  // From the first reading that saw lines to the last with the same threads.
  size_t from = 0;
  while (from < s.size() && s[from].mark == 0)
    ++from;
  size_t to = from;
  for (size_t k = from + 1; k < s.size(); ++k)
    if (s[k].cpu.size() == s[from].cpu.size())
      to = k;
  if (from >= s.size() || to == from)
    return c;
  const Sampler::Sample &a = s[from], &b = s[to];
  c.threads = b.cpu.size();
  c.window = b.at - a.at;
  c.lines = b.mark - a.mark;
  // The two threads that used the most CPU in the window: the two that print.
  std::vector<std::tuple<double, double, pid_t, long>> used;
  for (size_t i = 0; i < a.cpu.size() && i < b.cpu.size(); ++i)
    if (a.cpu[i].first == b.cpu[i].first)
      used.push_back({b.cpu[i].second - a.cpu[i].second, b.wanted[i].second - a.wanted[i].second,
                      b.cpu[i].first, b.slept[i].second - a.slept[i].second});
  std::sort(used.rbegin(), used.rend());
  for (size_t i = 0; i < 2 && i < used.size(); ++i) {
    long slept = 0;
    std::tie(c.ran[i], c.wanted[i], c.tid[i], slept) = used[i];
    c.slept += slept;
  }
  c.read = used.size() >= 2 && c.window >= 0.5;
  return c;
}

// With a CPU each, more than this share of the window on a CPU for both threads together is
// two threads busy at once; a correct pair hands one turn at a time and uses about one.
const double both_busy = 1.5;
// CPU per line: a few microseconds for a correct pair; milliseconds for a spinner on one CPU.
const double spin_per_line = 100e-6;
// Sleeps per line: about one for a pair that hands its turns over by a wake (measured 0.5
// to 2), one in hundreds of thousands for a spinner.
const double least_sleeps_per_line = 0.05;

enum class Spin { no, yes, cannot_tell };

Spin spins(const Cpu &c, bool spin_then_sleep) {
  double sum = c.ran[0] + c.ran[1];
  if (sum >= both_busy * c.window)
    return Spin::yes;
  if (sum >= 0.1 * c.window && (c.lines <= 0 || sum / c.lines >= spin_per_line))
    return Spin::yes;
  // Busy yet hardly ever asleep: the thread whose turn it was not waited on a CPU. Where
  // the pipe was full, both threads were blocked in write and used less than their CPUs.
  // A wait that spins a moment before it sleeps in futex (std::binary_semaphore) may
  // find every turn while it spins, and never sleep: a line's few microseconds tell.
  if (sum >= 0.5 * c.window && c.slept < least_sleeps_per_line * c.lines && !spin_then_sleep)
    return Spin::yes;
  // Both ready to run all the time, yet not both on a CPU: a spinner kept from its CPU, or
  // a correct pair on a machine so busy that neither ever got to sleep. The run cannot tell.
  if (c.wanted[0] >= 0.9 * c.window && c.wanted[1] >= 0.9 * c.window)
    return Spin::cannot_tell;
  return Spin::no;
}

Check cpu(const Piped &p, const Cpu &c, bool spin_then_sleep) {
  const std::string name = "take_turns.cpu";
  Vars facts = {
      {"run", words::line(p.one_cpu ? "take_turns.cpu.pinned_run" : "take_turns.cpu.run")},
      {"threads", std::to_string(c.threads)},
      {"lines", std::to_string(p.out.lines.size())},
      {"ending", ending(p.out)}};
  if (!c.read)
    return unjudged(name, words::line("take_turns.cpu.unread", facts));
  double sum = c.ran[0] + c.ran[1];
  facts.insert({{"seconds", fixed(c.window, 2)},
                {"first", std::to_string(c.tid[0])},
                {"second", std::to_string(c.tid[1])},
                {"first_cpu", fixed(c.ran[0], 2)},
                {"second_cpu", fixed(c.ran[1], 2)},
                {"first_wanted", std::to_string(static_cast<int>(100 * c.wanted[0] / c.window))},
                {"second_wanted", std::to_string(static_cast<int>(100 * c.wanted[1] / c.window))},
                {"share", std::to_string(static_cast<int>(100 * sum / c.window))},
                {"window_lines", std::to_string(c.lines)},
                {"slept", std::to_string(c.slept)},
                {"per_line", c.lines > 0 ? fixed(1e6 * sum / c.lines, 1) : "-"}});
  Spin s = spins(c, spin_then_sleep);
  facts["spun"] = spin_then_sleep && c.slept < least_sleeps_per_line * c.lines
                      ? spaced(words::line("take_turns.cpu.spun"))
                      : "";
  if (s == Spin::cannot_tell)
    return unjudged(name, words::line("take_turns.cpu.busy", facts));
  facts["why"] = words::line(sum >= both_busy * c.window ? "take_turns.cpu.both_busy"
                             : c.lines <= 0              ? "take_turns.cpu.no_lines"
                             : sum / c.lines >= spin_per_line ? "take_turns.cpu.per_line"
                                                              : "take_turns.cpu.no_sleeps",
                             facts);
  return check(name, s == Spin::no, facts);
}

}  // namespace

Check turns_cpu(const Piped &p, bool spin_then_sleep) {
  return cpu(p, cpu_of(p), spin_then_sleep);
}

}  // namespace lab
