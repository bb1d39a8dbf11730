// The wake across the pair, for the page of the traced run: the replier's FUTEX_WAKE that
// woke a sleeper and the opener's futex sleep that it ended. The two processes map the
// object at addresses of their own, so a word is known by its offset in the object, as
// soon_check knows it: a wake of the replier, shared (no FUTEX_PRIVATE_FLAG), that says it
// woke someone, and a sleep of the opener's main thread that returned, each on a word of
// its side's mapping of OS at that offset.
#include "memo.hpp"

namespace lab {

void wake_facts(const Pair &p, long offset, Vars &facts) {
  // Each trace has its own clock: the replier's events are put on the opener's.
  double d = p.b.zero - p.a.zero;
  if (offset < 0 || p.a.zero <= 0 || p.b.zero <= 0)
    return;
  std::vector<const Event *> sleeps;
  for (const Event *e : all(p.a, slept))
    if (e->tid == p.a.pid && e->ok() && p.opener.offset(futex_word(*e)) == offset)
      sleeps.push_back(e);
  // strace stamps each process's stops as it gets to them: a sleeper's return may be
  // stamped a little before the wake that ended it.
  const double skew = 1e-3;
  for (const Event *w : all(p.b, is_futex_wake)) {
    if (w->value <= 0 || w->arg(1).find("PRIVATE") != std::string::npos ||
        p.replier.offset(futex_word(*w)) != offset)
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
