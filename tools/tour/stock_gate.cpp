// The stock_gate stop: a producer and a seller coupled by a semaphore, the producer held
// back by its own loop; its untraced run's lines and CPU times, and its traced twin.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <thread>

#include "album.hpp"
#include "contention.hpp"
#include "cpus.hpp"
#include "stops.hpp"

namespace tour {

// stock_gate.cpp's digits: the most items its producer lets stand unsold.
const int stock_bound = 1168;

// What a run of stock_gate established: its lines, its threads' CPU time on the CPUs it
// had, and in the traced twin who waited on which futex word.
struct StockGate {
  int top = 0;  // the largest unsold stock its lines showed
  pid_t pid = 0;
  int cpus = 0;
  double seconds = 0;                         // when the CPU times were read
  std::vector<std::pair<pid_t, double>> cpu;  // main, the seller, the producer
  bool reached() const {                      // a sale's line can lag its sale by one
    return top >= stock_bound;
  }
  // The producer's CPU time against the seller's: a producer that only printed and
  // posted would use about what the seller uses to take and print the same items. To a
  // tenth, as the words show it.
  double ratio() const {
    return cpu.size() == 3 && cpu[1].second > 0 ? tenths(cpu[2].second / cpu[1].second) : 0;
  }
  bool spun() const {
    return reached() && ratio() >= 1.5;
  }
  pid_t seller = 0, producer = 0;                             // in the traced twin
  int seller_sem = 0, producer_sem = 0, producer_stdout = 0;  // sleeps
};

// The stock that lines of stock_gate show (the last products less the last sells): its
// largest, and in how many of the lines it stood under `under`.
struct Stocked {
  int top = 0;
  size_t lines = 0, low = 0;
};
static Stocked stock_lines(const std::vector<Line> &lines, int under) {
  Stocked s;
  int made = 0, sold = 0;
  for (const Line &l : lines) {
    bool making = l.text.starts_with("products = ");
    if (!making && !l.text.starts_with("sells = "))
      continue;  // a line the stop cut off at its end
    (making ? made : sold) = atoi(l.text.c_str() + l.text.find('=') + 2);
    s.top = std::max(s.top, made - sold);
    s.lines++;
    s.low += made - sold < under;
  }
  return s;
}

// The traced run against the untraced one. strace stops each thread at every write and
// futex call it traces, which slows the producer more than the seller: a traced stock may
// stay near empty, so that the producer seldom holds back or spins, and its row on the page
// is pale where the untraced run's CPU time shows a spinner. Said where it is so.
static void traced_stock(const StockGate &f, const Contention &c) {
  Stocked traced = stock_lines(c.t.out.lines, stock_bound / 2);
  const page::Row *row = nullptr;  // the producer's on the page, when there is one
  double seconds = 0;
  if (album::keeping() && !album::kept().parts.empty() &&
      !album::kept().parts.back().sections.empty()) {
    page::Section &run = album::kept().parts.back().sections.back();
    for (page::Lane &lane : run.lanes)
      lane.bound = lane.kind == page::Lane::stock ? stock_bound : lane.bound;
    for (const page::Row &r : run.rows)
      if (r.tid == f.producer && r.cpu >= 0)
        row = &r, seconds = (r.ended < 0 ? run.end : r.ended) - r.made;
  }
  // Near empty: under half its bound in most of its lines.
  if (traced.lines == 0 || 2 * traced.low < traced.lines)
    return;
  Vars vars = {{"traced_top", std::to_string(traced.top)},
               {"share", std::to_string(100 * traced.low / traced.lines)},
               {"half", std::to_string(stock_bound / 2)},
               {"bound", std::to_string(stock_bound)},
               {"seller_sem", std::to_string(f.seller_sem)},
               {"top", std::to_string(f.top)},
               {"ratio", fixed(f.ratio(), 1)}};
  evidence("stock_gate.traced_low", vars);
  // Pale: on a CPU less than half its life, as /proc counted it.
  if (row && seconds > 0 && row->cpu < seconds / 2) {
    vars["cpu"] = fixed(row->cpu, 2);
    vars["seconds"] = fixed(seconds, 2);
    evidence("stock_gate.traced_low.pale", vars);
  }
  if (f.cpu.size() == 3)
    evidence(f.spun() ? "stock_gate.traced_low.spun" : "stock_gate.traced_low.untraced", vars);
}

// The stock as the lines showed it, a row every eighth of the run, and the largest.
static void stock(StockGate &f, const Outcome &o) {
  int made = 0, sold = 0;
  size_t every = o.lines.size() / 8 + 1;
  for (size_t i = 0; i < o.lines.size(); ++i) {
    const std::string &line = o.lines[i].text;
    (line.starts_with("products") ? made : sold) = atoi(line.c_str() + line.find('=') + 2);
    f.top = std::max(f.top, made - sold);
    if ((i + 1) % every == 0) {
      char row[64];
      snprintf(row, sizeof row, "   line %8zu: unsold %4d ", i + 1, made - sold);
      out(row + std::string(std::max(0, (made - sold) / 40), '#'));
    }
  }
  evidence("stock_gate.result",
           {{"top", std::to_string(f.top)}, {"bound", std::to_string(stock_bound)}});
}

static void cpu_shares(const StockGate &f) {
  double share = f.seconds > 0 ? 100 * f.cpu[2].second / f.seconds : 0;
  Vars vars = {{"seconds", fixed(f.seconds, 2)},
               {"pid", std::to_string(f.pid)},
               {"cpus", std::to_string(f.cpus)},
               {"seller", std::to_string(f.cpu[1].first)},
               {"seller_cpu", fixed(f.cpu[1].second, 2)},
               {"producer", std::to_string(f.cpu[2].first)},
               {"producer_cpu", fixed(f.cpu[2].second, 2)},
               {"share", fixed(share, 0)},
               {"ratio", fixed(f.ratio(), 1)}};
  evidence("stock_gate.cpu", vars);
  evidence(f.spun()      ? "stock_gate.spun"
           : f.reached() ? "stock_gate.not_spun"
                         : "stock_gate.not_full",
           vars);
  if (f.spun())
    evidence(f.cpus < 2 ? "stock_gate.one_cpu" : "stock_gate.cpus", vars);
}

void stop_stock_gate() {
  title("stock_gate");
  Asked ahead = ask("stock_gate.ahead"), producer = ask("stock_gate.producer");
  StockGate f;
  f.cpus = cpus();
  auto start = std::chrono::steady_clock::now();
  auto since = [&] {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  };
  // Read every 20 ms while it runs, on a thread of its own rather than as lines arrive: on
  // a busy machine the tour may read the pipe only once the run is stopped and its threads
  // are gone. The last reading is from just before the stop.
  std::atomic<bool> running{false};
  std::thread reader;
  Outcome o = flood({.argv = {program("synchronisation", "stock_gate")}, .started = [&](pid_t pid) {
                       f.pid = pid;
                       start = std::chrono::steady_clock::now();
                       running = true;
                       reader = std::thread([&f, &running, since, pid] {
                         for (; running; std::this_thread::sleep_for(std::chrono::milliseconds(20)))
                           if (auto now = cpu_times(pid); now.size() == 3)
                             f.cpu = now, f.seconds = since();
                       });
                     }});
  running = false;
  if (reader.joinable())
    reader.join();
  stock(f, o);
  if (f.cpu.size() == 3)
    cpu_shares(f);
  evidence("stock_gate.second", {{"bound", std::to_string(stock_bound)}});
  Vars top = {{"top", std::to_string(f.top)}, {"bound", std::to_string(stock_bound)}};
  if (!f.reached())
    judge_unseen(ahead, line("stock_gate.bound_unseen", top));
  else  // the bound itself; a stock over it by more than a lagging line breaks the program
    judge(ahead, f.top > stock_bound + 1 ? f.top : stock_bound, top);
  Vars spin = {{"top", std::to_string(f.top)},
               {"bound", std::to_string(stock_bound)},
               {"ratio", fixed(f.ratio(), 1)}};
  if (hood("stock_gate")) {
    Contention c = contention("stock_gate", "sem");
    show_contention(c, "stock_gate");
    if (c.threads.size() == 2 && c.own) {
      f.seller = c.threads[0];  // made first
      f.producer = c.threads[1];
      f.seller_sem = c.futexes.sleeps_on(c.own, f.seller);
      f.producer_sem = c.futexes.sleeps_on(c.own, f.producer);
      f.producer_stdout = c.futexes.sleeps_on(c.stdout_word, f.producer);
      Vars slept = {{"seller", std::to_string(f.seller)},
                    {"producer", std::to_string(f.producer)},
                    {"seller_sem", std::to_string(f.seller_sem)},
                    {"producer_sem", std::to_string(f.producer_sem)},
                    {"producer_stdout", std::to_string(f.producer_stdout)}};
      evidence("stock_gate.waits", slept);
      evidence(f.producer_sem == 0 ? "stock_gate.never" : "stock_gate.producer_waited", slept);
      traced_stock(f, c);
      if (f.producer_sem && !f.spun())  // asleep on the semaphore, as the run shows it
        return judge(producer, "a", slept);
    }
  }
  if (f.cpu.size() != 3)
    return judge_unseen(producer, line("stock_gate.no_cpu"));
  if (!f.spun())
    return judge_unseen(
        producer, line(f.reached() ? "stock_gate.spin_unseen" : "stock_gate.bound_unseen", spin));
  judge(producer, "b", spin);
}

}  // namespace tour
