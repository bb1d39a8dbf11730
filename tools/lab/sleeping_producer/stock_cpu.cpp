// sleeping_producer's CPU check: both workers' time on a CPU, and waiting for one, read
// from /proc on a timer during the traced run, weighed over the readings between which
// the lines showed the stock at its bound.
#include "stock.hpp"

namespace lab {

namespace {

// The readings between which the lines showed the stock at its bound, once they had
// first shown it full: their seconds, and each worker's time on a CPU and ready to run
// (the workers by their ids, in the order they were made).
struct At_bound {
  double since = 0, window = 0, used[2] = {0, 0}, wanted[2] = {0, 0};
};

At_bound at_bound(const std::vector<Sampler::Sample> &samples) {
  At_bound r;
  bool filled = false;
  for (size_t k = 1; k < samples.size(); ++k) {
    const Sampler::Sample &a = samples[k - 1], &b = samples[k];
    filled = filled || a.mark >= filled_mark;
    if (!filled || a.cpu.size() != 3 || b.cpu.size() != 3 || a.cpu[1].first != b.cpu[1].first ||
        a.cpu[2].first != b.cpu[2].first)
      continue;
    bool near =
        a.mark % filled_mark >= bound - near_full && b.mark % filled_mark >= bound - near_full;
    r.since += b.at - a.at;
    r.window += near ? b.at - a.at : 0;
    for (size_t i = 0; i < 2; ++i) {
      r.used[i] += near ? b.cpu[i + 1].second - a.cpu[i + 1].second : 0;
      r.wanted[i] += near ? b.wanted[i + 1].second - a.wanted[i + 1].second : 0;
    }
  }
  return r;
}

}  // namespace

double seconds_at_bound(const Traced_stock &traced) {
  return at_bound(traced.samples).window;
}

// Both workers' time on a CPU or waiting for one, over the readings, made on a timer,
// between which the lines showed the stock at its bound. A stock that stood there only for
// moments, beside a producer that the same run showed asleep in futex with it full until
// the seller woke it (`sleeps` passed), needs no weighing: that producer waits asleep.
Check cpu_shares(const Traced_stock &traced, double first, const Check &sleeps) {
  const std::string name = "sleeping_producer.cpu";
  if (traced.why_not.size())
    return unjudged(name, traced.why_not);
  std::string run =
      traced.one_cpu ? words::line("sleeping_producer.cpu.pinned_run", {{"first", fixed(first, 2)}})
                     : words::line("sleeping_producer.cpu.run");
  const std::vector<Sampler::Sample> &samples = traced.samples;
  // The last reading with the most threads: a program that is being ended loses its
  // threads one by one.
  const Sampler::Sample *last = nullptr;
  for (const Sampler::Sample &x : samples)
    if (!last || x.cpu.size() >= last->cpu.size())
      last = &x;
  Vars facts = {{"run", run},
                {"threads", std::to_string(last ? last->cpu.size() - 1 : 0)},
                {"bound", std::to_string(bound)}};
  if (!last || last->cpu.size() != 3) {
    facts["why"] = words::line("sleeping_producer.threads", facts);
    return check(name, false, facts);
  }
  At_bound b = at_bound(samples);
  double window = b.window, *used = b.used, *wanted = b.wanted;
  if (b.since < 0.05)
    return unjudged(name, words::line("sleeping_producer.cpu.never_full", facts));
  // A stock at its bound only for moments shows nothing of what the producer does there.
  facts["at_bound"] = fixed(window, 2);
  if (window < least_at_bound && sleeps.verdict == Verdict::passed) {
    Vars asleep = sleeps.facts;
    asleep["at_bound"] = facts["at_bound"];
    asleep["run"] = run;
    return check(name, true, {{"what", words::line("sleeping_producer.cpu.asleep", asleep)}});
  }
  if (window < least_at_bound)
    return unjudged(name, words::line("sleeping_producer.cpu.brief", facts));
  bool known = traced.producer == last->cpu[1].first || traced.producer == last->cpu[2].first;
  size_t producer = known ? traced.producer == last->cpu[2].first : used[1] > used[0];
  double p = used[producer], seller = used[1 - producer];
  facts.insert({{"seconds", fixed(window, 2)},
                {"producer", std::to_string(last->cpu[producer + 1].first)},
                {"seller", std::to_string(last->cpu[2 - producer].first)},
                {"producer_cpu", fixed(p, 2)},
                {"seller_cpu", fixed(seller, 2)},
                {"share", std::to_string(static_cast<int>(100 * p / window))},
                {"wanted", std::to_string(static_cast<int>(100 * wanted[producer] / window))}});
  facts["who"] =
      words::line(known ? "sleeping_producer.cpu.known" : "sleeping_producer.cpu.busier", facts);
  facts["span"] = words::line("sleeping_producer.cpu.window", facts);
  facts["why"] = words::line("sleeping_producer.cpu.why", facts);
  facts["what"] = words::line("sleeping_producer.cpu.shares", facts);
  // A producer that spins keeps its CPU busy while the stock is full; one that sleeps uses
  // what making an item takes, as the seller does for a sale. A spinner on a busy machine
  // or one CPU gets only part of the time it wants: when the producer got less than half
  // but wanted more, the run cannot tell a spin from a producer kept waiting for a CPU.
  bool got_half = p >= 0.5 * window, wanted_half = wanted[producer] >= 0.5 * window;
  if (!got_half && wanted_half)
    return unjudged(name, words::line("sleeping_producer.cpu.busy", facts));
  return check(name, !got_half, facts);
}

}  // namespace lab
