// The library's side of a run, beside the kernel's (trace.hpp): every call that a program
// the lab built made to the thread, lock, semaphore, wait, signal and shared-memory
// functions, read back from the file its recorder wrote (lab/recorder.hpp). strace cannot
// see a call that never enters the kernel; this record has them all, with the thread that
// made each and its times on strace's clock.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <map>
#include <string>
#include <tuple>
#include <vector>

#include "lab/recorder.hpp"

namespace watcher {

using recorder::Call;
using recorder::Door;

// One call, as the recorder wrote it; its fields' meanings are the recorder's.
struct LibCall {
  Call call = Call::none;
  Door door = Door::posix;  // the function it came through, of those of its kind
  pid_t tid = 0;
  double at = 0, done = 0;  // began and returned, in seconds from the record's zero
  bool returned = false;    // false: the program ended while the thread was inside it
  uintptr_t address = 0;
  int64_t a = 0, b = 0, note = 0, result = 0;
};

struct Record {
  bool present = false;        // the program mapped the record
  std::vector<LibCall> calls;  // in the order they began, up to the record's capacity
  bool full = false;           // later calls are only counted
  double full_at = 0;          // when the first call found no room
  // How often each thread made each call on each object, every call counted.
  std::map<std::tuple<Call, uintptr_t, pid_t>, uint64_t> counts;
  std::map<pid_t, std::vector<uint64_t>> totals;  // each thread's calls by kind, any object
  std::map<pid_t, uintptr_t> selves;              // each thread's pthread_t
  uint64_t crowded = 0, homeless = 0;             // calls and threads the counts missed

  std::vector<const LibCall *> of(Call c) const;
  // How often the thread made the call (0: any thread), on any object.
  uint64_t total(Call c, pid_t tid = 0) const;
};

// A record file in `folder` for one run, sized and headed, owned by `owner` (who runs the
// program; -1 keeps the caller's); its path goes into the run's environment as
// LAB_RECORD=PATH. "" if it could not be made.
std::string make_record(const std::string &folder, uid_t owner = static_cast<uid_t>(-1));

// Reads a record once the program has ended, its times made relative to `zero` (seconds
// since the epoch: a trace's zero, so that both records share one clock; 0 keeps the
// record's own times, from when the program mapped it).
Record read_record(const std::string &path, double zero = 0);

// The call's name as the program wrote it: "pthread_mutex_lock"; through another door,
// that door's name: "pthread_timedjoin_np", "mtx_lock", "std::thread::join".
std::string call_name(Call c, Door door = Door::posix);
std::string call_name(const LibCall &c);

}  // namespace watcher
