// Reading the library's record: the file is read whole once the program has ended, its
// entries copied out in the order they were claimed and its threads' counts summed.
#include "record.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <fstream>
#include <iterator>

namespace watcher {

using namespace recorder;

// Pointers into calls, in the order the entries sit there; they stay valid only while this Record
// lives and calls is left unchanged.
std::vector<const LibCall *> Record::of(Call c) const {
  std::vector<const LibCall *> found;
  for (const LibCall &l : calls)
    if (l.call == c)
      found.push_back(&l);
  return found;
}

// Sums one call's count over the threads, or over just one: a tid of 0 takes every thread. For
// example, with thread 10 at 3 and thread 11 at 2, total(c, 0) is 5 and total(c, 11) is 2. Each
// by_call vector has calls entries, as read_record sizes them.
uint64_t Record::total(Call c, pid_t tid) const {
  uint64_t n = 0;
  for (const auto &[thread, by_call] : totals)
    n += tid == 0 || tid == thread ? by_call[c] : 0;
  return n;
}

std::string make_record(const std::string &folder, uid_t owner) {
  // Each path gets its own number from the counter, so runs started at once from different threads
  // never share a file.
  static std::atomic<int> made{0};  // runs may start at once, from threads
  std::string path = folder + "/record." + std::to_string(++made);
  int fd = open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0)
    return "";
  Header h{};
  memcpy(h.magic, magic, sizeof magic);
  h.threads = default_threads;
  h.capacity = default_capacity;
  // ftruncate fills the grown file with zeros, so every thread slot and entry starts empty and
  // only the header needs writing.
  bool ok = ftruncate(fd, static_cast<off_t>(file_size(h.threads, h.capacity))) == 0 &&
            pwrite(fd, &h, sizeof h, 0) == static_cast<ssize_t>(sizeof h);
  // An owner of (uid_t)-1 leaves the file with the user who made it.
  if (owner != static_cast<uid_t>(-1))
    ok = ok && fchown(fd, owner, owner) == 0;
  close(fd);
  // Any failed step gives an empty string rather than a path.
  return ok ? path : "";
}

// Gives a Record with present unset when the file is shorter than a header, has the wrong magic,
// has a mapped_at of 0, or is shorter than the size its header's threads and capacity call for.
Record read_record(const std::string &path, double zero) {
  Record r;
  std::ifstream in(path, std::ios::binary);
  std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  Header h;
  if (bytes.size() < sizeof h)
    return r;
  memcpy(static_cast<void *>(&h), bytes.data(), sizeof h);
  if (memcmp(h.magic, magic, sizeof magic) != 0 || h.mapped_at == 0 ||
      bytes.size() < file_size(h.threads, h.capacity))
    return r;
  r.present = true;
  // Whole seconds and their fractions are subtracted apart, so large nanosecond counts keep their
  // precision in a double. For example, with base 100.0, ns 100'250'000'000 gives (100 - 100) +
  // (0.25 - 0) = 0.25.
  double base = zero > 0 ? zero : h.mapped_at / 1e9;
  auto seconds = [&](int64_t ns) {
    return (ns / 1'000'000'000 - static_cast<int64_t>(base)) +
           ((ns % 1'000'000'000) / 1e9 - (base - static_cast<double>(static_cast<int64_t>(base))));
  };
  const char *slot = bytes.data() + sizeof h;
  // Clamped to the slots the file holds, so a taken count past threads never reads beyond them.
  uint32_t taken = std::min(h.taken.load(), h.threads);
  for (uint32_t i = 0; i < taken; ++i) {
    Thread t;
    memcpy(static_cast<void *>(&t), slot + i * sizeof t, sizeof t);
    pid_t tid = t.tid.load();
    // A slot whose tid is 0 holds no thread and is skipped.
    if (tid == 0)
      continue;
    r.selves[tid] = t.self;
    auto &sum = r.totals[tid];
    // The counts are added rather than assigned, so a tid found in two slots has its totals
    // summed.
    sum.resize(calls);
    for (int c = 0; c < calls; ++c)
      sum[c] += t.totals[c];
    for (const Count &c : t.counts)
      if (c.times)
        r.counts[{static_cast<Call>(c.call), c.address, tid}] += c.times;
    r.crowded += t.crowded;
  }
  r.homeless = h.homeless.load();
  // The record counts as full once next has passed capacity or a time of filling was set; only the
  // first capacity entries exist to be read.
  r.full = h.next.load() > h.capacity || h.full_at.load() != 0;
  r.full_at = h.full_at.load() ? seconds(h.full_at.load()) : 0;
  const char *first = slot + h.threads * sizeof(Thread);
  uint64_t used = std::min<uint64_t>(h.next.load(), h.capacity);
  for (uint64_t i = 0; i < used; ++i) {
    Entry e;
    memcpy(static_cast<void *>(&e), first + i * sizeof e, sizeof e);
    Call c = static_cast<Call>(e.call.load());
    // Skips entries whose call is none or lies outside the known calls.
    if (c == Call::none || c >= Call::calls)
      continue;
    // A returned of 0 means the call never returned: its time stays 0 and the flag is false.
    LibCall l{c,
              static_cast<Door>(e.door),
              e.tid,
              seconds(e.began),
              e.returned ? seconds(e.returned) : 0,
              e.returned != 0,
              e.address,
              e.a,
              e.b,
              e.note,
              e.result};
    r.calls.push_back(l);
  }
  return r;
}

std::string call_name(Call c, Door door) {
  static const std::map<std::pair<Call, Door>, const char *> doors = {
      {{Call::thread_create, Door::c11}, "thrd_create"},
      {{Call::thread_create, Door::cxx}, "std::thread"},
      {{Call::thread_join, Door::tried}, "pthread_tryjoin_np"},
      {{Call::thread_join, Door::timed}, "pthread_timedjoin_np"},
      {{Call::thread_join, Door::clocked}, "pthread_clockjoin_np"},
      {{Call::thread_join, Door::c11}, "thrd_join"},
      {{Call::thread_join, Door::cxx}, "std::thread::join"},
      {{Call::thread_detach, Door::c11}, "thrd_detach"},
      {{Call::thread_detach, Door::cxx}, "std::thread::detach"},
      {{Call::thread_exit, Door::c11}, "thrd_exit"},
      {{Call::mutex_init, Door::c11}, "mtx_init"},
      {{Call::mutex_lock, Door::c11}, "mtx_lock"},
      {{Call::mutex_trylock, Door::c11}, "mtx_trylock"},
      {{Call::mutex_timedlock, Door::clocked}, "pthread_mutex_clocklock"},
      {{Call::mutex_timedlock, Door::c11}, "mtx_timedlock"},
      {{Call::mutex_unlock, Door::c11}, "mtx_unlock"},
      {{Call::cond_wait, Door::c11}, "cnd_wait"},
      {{Call::cond_wait, Door::cxx}, "std::condition_variable::wait"},
      {{Call::cond_timedwait, Door::clocked}, "pthread_cond_clockwait"},
      {{Call::cond_timedwait, Door::c11}, "cnd_timedwait"},
      {{Call::cond_signal, Door::c11}, "cnd_signal"},
      {{Call::cond_signal, Door::cxx}, "std::condition_variable::notify_one"},
      {{Call::cond_broadcast, Door::c11}, "cnd_broadcast"},
      {{Call::cond_broadcast, Door::cxx}, "std::condition_variable::notify_all"},
      {{Call::sem_timedwait, Door::clocked}, "sem_clockwait"},
  };
  // A name that is particular to the call's door wins; any other door falls back to the call's own
  // name.
  if (auto named = doors.find({c, door}); named != doors.end())
    return named->second;
  static const char *const names[] = {
      "",
      "pthread_create",
      "pthread_join",
      "pthread_detach",
      "pthread_exit",
      "pthread_mutex_init",
      "pthread_mutex_lock",
      "pthread_mutex_trylock",
      "pthread_mutex_timedlock",
      "pthread_mutex_unlock",
      "pthread_spin_lock",
      "pthread_spin_trylock",
      "pthread_spin_unlock",
      "pthread_cond_wait",
      "pthread_cond_timedwait",
      "pthread_cond_signal",
      "pthread_cond_broadcast",
      "sem_init",
      "sem_open",
      "sem_wait",
      "sem_trywait",
      "sem_timedwait",
      "sem_post",
      "wait",
      "waitpid",
      "waitid",
      "signal",
      "sigaction",
      "shm_open",
      "mmap",
      "setvbuf",
      "signal handler",
      "not async-signal-safe",
  };
  // The names are indexed by Call, so their count must equal calls; any value at or past calls
  // gets "".
  static_assert(std::size(names) == calls);
  return c < calls ? names[c] : "";
}

std::string call_name(const LibCall &c) {
  return call_name(c.call, c.door);
}

}  // namespace watcher
