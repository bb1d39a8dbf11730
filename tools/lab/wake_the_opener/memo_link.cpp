// The wake across the pair, for the page of the traced run: the replier's FUTEX_WAKE that
// woke a sleeper and the opener's futex sleep that it ended, each on a word of its side's
// mapping of OS at the same offset.
#include "memo.hpp"

namespace lab {

long shared_wake_at(const Pair &p, const Event &e) {
  if (!is_futex_wake(e) || e.value <= 0 || e.arg(1).find("PRIVATE") != std::string::npos)
    return -1;
  return p.replier.offset(futex_word(e));
}

long opener_sleep_at(const Pair &p, const Event &e) {
  return e.tid == p.a.pid && e.ok() ? p.opener.offset(futex_word(e)) : -1;
}

void wake_facts(const Pair &p, long offset, Vars &facts) {
  // Each trace has its own clock: the replier's events are put on the opener's.
  double d = p.b.zero - p.a.zero;
  if (offset < 0 || p.a.zero <= 0 || p.b.zero <= 0)
    return;
  std::vector<const Event *> sleeps;
  for (const Event *e : all(p.a, slept))
    if (opener_sleep_at(p, *e) == offset)
      sleeps.push_back(e);
  // strace stamps each process's stops as it gets to them: a sleeper's return may be
  // stamped a little before the wake that ended it.
  const double skew = 1e-3;
  for (const Event *w : all(p.b, is_futex_wake)) {
    if (shared_wake_at(p, *w) != offset)
      continue;
    double at = w->at + d;
    // The sleep it ended: asleep when the wake was made, the first to return after it.
    const Event *woken = nullptr;
    for (const Event *s : sleeps)
      if (s->at <= at + skew && s->done >= at - skew && (!woken || s->done < woken->done))
        woken = s;
    if (!woken)
      continue;
    facts["waker"] = std::to_string(w->tid);
    facts["sleeper"] = std::to_string(woken->tid);
    facts["wake_at"] = fixed(at, 6);
    facts["woke_at"] = fixed(woken->done, 6);
    return;
  }
}

}  // namespace lab
