// The library's record of a learner's program: what the program asked of the thread,
// lock, semaphore, wait, signal and shared-memory functions, call by call. strace sees
// only the calls that enter the kernel; an uncontended lock, a post with no waiter or a
// join of a thread that has already ended never do. This is the layout of the file both
// sides share: recorder.cpp, linked into every program the lab builds, writes it through
// a shared mapping while the program runs; the lab reads it once the program has ended
// (record.hpp). The lab makes the file and writes its header; the program only maps it.
//
// The file: a Header, then `threads` Thread slots, then `capacity` Entry records.
#pragma once

#include <atomic>
#include <cstdint>

namespace recorder {

enum Call : uint16_t {
  none,
  thread_create,
  thread_join,
  thread_detach,
  thread_exit,
  mutex_init,
  mutex_lock,
  mutex_trylock,
  mutex_timedlock,
  mutex_unlock,
  spin_lock,
  spin_trylock,
  spin_unlock,
  cond_wait,
  cond_timedwait,
  cond_signal,
  cond_broadcast,
  sem_init,
  sem_open,
  sem_wait,
  sem_trywait,
  sem_timedwait,
  sem_post,
  wait,
  waitpid,
  waitid,
  signal,
  sigaction,
  shm_open,
  mmap,
  setvbuf,
  signal_handler,  // a handler's run, from the lab's trampoline (recorder_process.cpp)
  unsafe_call,     // a call that is not async-signal-safe, made inside a handler
  calls,  // how many there are
};

// Which function of its kind a call came through, where a kind has several doors: a timed
// join is a join, mtx_lock a lock. record.cpp names each pair (call_name).
enum Door : uint16_t { posix, tried, timed, clocked, c11, cxx };

// One call, in the order the calls began. The meaning of address, a, b and note depends
// on the call (recorder.cpp says it beside each wrapper). An entry whose `returned` is 0
// is a call that never came back: the program ended while the thread was inside it.
struct Entry {
  std::atomic<uint16_t> call;  // stored last, so that a half-written entry reads as none
  uint16_t door;               // a Door
  int32_t tid;                 // the kernel's id of the calling thread
  int64_t began, returned;     // CLOCK_REALTIME in nanoseconds, strace's clock
  uint64_t address;            // the object the call is about: a mutex, a semaphore...
  int64_t a, b, note;          // its other arguments, or what came of them
  int64_t result;              // what the call returned
};

// How often each thread made each call on each object, counted for every call, after
// the entries have run out too. Each thread has a slot of its own that only it writes.
struct Count {
  uint64_t address;
  uint64_t times;
  uint16_t call;
};
constexpr int counted = 256;  // objects a thread's slot keeps apart; more are `crowded`

struct Thread {
  std::atomic<int32_t> tid;  // 0: the slot is free
  uint32_t spare;
  uint64_t self;              // its pthread_t, as pthread_create handed it out
  uint64_t totals[calls];     // each call, on any object
  uint64_t crowded;           // calls on objects past the slot's `counted`
  Count counts[counted];
};

constexpr char magic[8] = {'l', 'i', 'b', 'r', 'e', 'c', '1', 0};

struct Header {
  char magic[8];
  uint32_t threads;                // how many Thread slots follow
  uint32_t spare;
  uint64_t capacity;               // how many Entry records follow the slots
  std::atomic<uint64_t> next;      // the next entry to claim (past capacity: none left)
  std::atomic<uint32_t> taken;     // slots claimed
  std::atomic<uint32_t> homeless;  // threads that found every slot taken
  std::atomic<int64_t> full_at;    // when the first call found no entry left, or 0
  int64_t mapped_at;               // when the program mapped the file
};

constexpr uint32_t default_threads = 256;
constexpr uint64_t default_capacity = 1 << 18;

inline uint64_t file_size(uint32_t threads, uint64_t capacity) {
  return sizeof(Header) + threads * sizeof(Thread) + capacity * sizeof(Entry);
}

}  // namespace recorder
