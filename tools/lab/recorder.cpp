// Linked into every program the lab builds from a learner's file, with the linker's
// --wrap options in recorder.wraps: each call that the learner's own code makes to one of
// those functions comes here first (the linker renames it __wrap_NAME), is written into
// the record, and goes on to the C library's function (__real_NAME). Calls that the C
// library makes inside itself are not renamed, so only the learner's own are recorded;
// std::thread and std::condition_variable, whose members call the C library from inside
// libstdc++, are wrapped at those members, and C11's <threads.h> functions, which call the
// pthread ones from inside the C library, are wrapped themselves. Each call is recorded as
// its kind (a timed join is a join, mtx_lock a lock) with the door it came through.
// std::counting_semaphore, std::latch and std::atomic::wait call no function of the C
// library's: they wait in futex on the program's own words, which only strace sees.
//
// Writing the record makes no system call: the clock is read through the vDSO, a thread's
// id comes from the C library's own copy of it (pthread_getcpuclockid encodes it, by the
// kernel's clock-id convention), and the record is a file mapped shared. Only at the start
// does the program open the file, map it and close it, three calls the lab knows.
//
// Run by hand, without LAB_RECORD in the environment, every wrapper only passes the call on.
// Here: the record, and the thread, lock, semaphore and C++ library wrappers; the waits,
// signals, shared memory and stdout's buffering are in recorder_process.cpp.
#include "recorder_write.hpp"

#include <fcntl.h>
#include <pthread.h>
#include <semaphore.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <threads.h>
#include <time.h>
#include <unistd.h>

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

using namespace recorder;

namespace {

Header *header = nullptr;
Thread *slots = nullptr;
Entry *entries = nullptr;

int64_t now() {
  timespec t;
  clock_gettime(CLOCK_REALTIME, &t);
  return t.tv_sec * 1'000'000'000LL + t.tv_nsec;
}

// The kernel's id of a thread, 0 once it has ended: a thread's CPU clock id is its id
// inverted and shifted left by three, with the clock's kind in the low bits.
int32_t tid_of(pthread_t thread) {
  clockid_t clock;
  if (pthread_getcpuclockid(thread, &clock) != 0)
    return 0;
  return ~(clock >> 3);
}

// The calling thread's slot, claimed at its first call; after a fork the child's thread
// has an id of its own and claims a slot of its own.
Thread *slot(int32_t tid) {
  thread_local Thread *mine = nullptr;
  if (mine && mine->tid.load(std::memory_order_relaxed) == tid)
    return mine;
  uint32_t i = header->taken.fetch_add(1, std::memory_order_relaxed);
  if (i >= header->threads) {
    header->homeless.fetch_add(1, std::memory_order_relaxed);
    return mine = nullptr;
  }
  mine = &slots[i];
  mine->self = pthread_self();
  mine->tid.store(tid, std::memory_order_release);
  return mine;
}

void count(Thread *t, Call call, uint64_t address) {
  t->totals[call]++;
  uint32_t at = static_cast<uint32_t>((address >> 3) * 0x9E3779B1u + call) % recorder::counted;
  for (int probe = 0; probe < 16; ++probe, at = (at + 1) % recorder::counted) {
    recorder::Count &c = t->counts[at];
    if (c.times == 0) {
      c.address = address;
      c.call = call;
    } else if (c.address != address || c.call != call) {
      continue;
    }
    c.times++;
    return;
  }
  t->crowded++;
}

}  // namespace

namespace recorder {

// Counts the call and, while entries are left, opens one for it; the wrapper finishes it
// once the call returns.
Entry *begin(Call call, const volatile void *address, int64_t a, int64_t b) {
  if (!header)
    return nullptr;
  int32_t tid = tid_of(pthread_self());
  uint64_t where = reinterpret_cast<uintptr_t>(address);
  if (Thread *t = slot(tid))
    count(t, call, where);
  uint64_t i = header->next.load(std::memory_order_relaxed) < header->capacity
                   ? header->next.fetch_add(1, std::memory_order_relaxed)
                   : header->capacity;
  if (i >= header->capacity) {
    if (header->full_at.load(std::memory_order_relaxed) == 0) {
      int64_t none = 0;
      header->full_at.compare_exchange_strong(none, now());
    }
    return nullptr;
  }
  Entry *e = &entries[i];
  e->tid = tid;
  e->address = where;
  e->a = a;
  e->b = b;
  e->began = now();
  e->call.store(call, std::memory_order_release);
  return e;
}

int64_t finish(Entry *e, int64_t result) {
  if (e) {
    e->result = result;
    __atomic_store_n(&e->returned, now(), __ATOMIC_RELEASE);
  }
  return result;
}

int64_t address_of(const void *p) {
  return static_cast<int64_t>(reinterpret_cast<uintptr_t>(p));
}

// A name's first eight bytes, packed into a number (the rest of it zeros).
int64_t first_bytes(const char *name) {
  char bytes[8] = {};
  for (size_t i = 0; i < sizeof bytes && name && name[i]; ++i)
    bytes[i] = name[i];
  int64_t first;
  memcpy(&first, bytes, sizeof first);
  return first;
}

// An entry for a call that came through another door than the kind's first.
Entry *begin(Door door, Call call, const volatile void *address, int64_t a = 0, int64_t b = 0) {
  Entry *e = begin(call, address, a, b);
  if (e)
    e->door = door;
  return e;
}

}  // namespace recorder

// POSIX lets a condition wait return with nobody having signalled; a program must test
// its condition again after every return. Where the lab asks (LAB_SPURIOUS), each thread's
// first condition wait does return so, at once, the mutex held as on any return: nothing
// has changed meanwhile. A program that waits in a loop until its condition holds waits
// again; one that takes any return for the signal goes on out of turn, every time.
static bool spurious = false;
static thread_local bool returned_spuriously = false;

static bool spurious_return(Entry *e) {
  if (!spurious || returned_spuriously)
    return false;
  returned_spuriously = true;
  if (e)
    e->note = 1;
  return true;
}

__attribute__((constructor(103))) static void want_spurious() {
  spurious = getenv("LAB_SPURIOUS") != nullptr;
}

// After as_learner.cpp's constructor (101): the file is opened with the learner's own id.
__attribute__((constructor(102))) static void open_record() {
  const char *path = getenv("LAB_RECORD");
  if (!path)
    return;
  int fd = open(path, O_RDWR | O_CLOEXEC);
  if (fd < 0)
    return;
  size_t size = recorder::file_size(recorder::default_threads, recorder::default_capacity);
  void *p = __real_mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
  close(fd);
  if (p == MAP_FAILED)
    return;
  Header *h = static_cast<Header *>(p);
  if (memcmp(h->magic, recorder::magic, sizeof recorder::magic) != 0 ||
      h->threads != recorder::default_threads || h->capacity != recorder::default_capacity)
    return;
  h->mapped_at = now();
  slots = reinterpret_cast<Thread *>(h + 1);
  entries = reinterpret_cast<Entry *>(slots + h->threads);
  header = h;
}

// Every join: address: the thread; note: its id as the join began, 0 if it had already
// ended; b: the value it handed back, where the caller asked for it; result: 0 when it
// joined the thread (a try that found it running, or a wait that timed out, did not).
template <typename Join>
int joined(Door door, pthread_t thread, void **value, Join join) {
  Entry *e = begin(door, Call::thread_join, reinterpret_cast<void *>(thread), address_of(value));
  if (e)
    e->note = tid_of(thread);
  int r = join();
  if (e && value && r == 0)
    e->b = address_of(*value);
  return static_cast<int>(finish(e, r));
}

// Each wrapper: address is the object the call is about; a, b and note are named beside it.
extern "C" {

// address: the new thread's pthread_t; a: its start function; b: its argument; note: its id,
// read once the call returns: 0 if the thread had ended by then, -1 if it was made detached.
int __real_pthread_create(pthread_t *, const pthread_attr_t *, void *(*)(void *), void *);
int __wrap_pthread_create(pthread_t *thread, const pthread_attr_t *attr, void *(*start)(void *),
                          void *arg) {
  Entry *e = begin(Call::thread_create, nullptr, function_address(start), address_of(arg));
  int r = __real_pthread_create(thread, attr, start, arg);
  int detached = PTHREAD_CREATE_JOINABLE;
  if (attr)
    pthread_attr_getdetachstate(attr, &detached);
  if (e && r == 0) {
    e->address = *thread;
    // A detached thread may be gone and its descriptor reused already.
    e->note = detached == PTHREAD_CREATE_JOINABLE ? tid_of(*thread) : -1;
  }
  return static_cast<int>(finish(e, r));
}

int __real_pthread_join(pthread_t, void **);
int __wrap_pthread_join(pthread_t thread, void **value) {
  return joined(Door::posix, thread, value, [&] { return __real_pthread_join(thread, value); });
}

int __real_pthread_tryjoin_np(pthread_t, void **);
int __wrap_pthread_tryjoin_np(pthread_t thread, void **value) {
  return joined(Door::tried, thread, value,
                [&] { return __real_pthread_tryjoin_np(thread, value); });
}

int __real_pthread_timedjoin_np(pthread_t, void **, const timespec *);
int __wrap_pthread_timedjoin_np(pthread_t thread, void **value, const timespec *until) {
  return joined(Door::timed, thread, value,
                [&] { return __real_pthread_timedjoin_np(thread, value, until); });
}

int __real_pthread_clockjoin_np(pthread_t, void **, clockid_t, const timespec *);
int __wrap_pthread_clockjoin_np(pthread_t thread, void **value, clockid_t clock,
                                const timespec *until) {
  return joined(Door::clocked, thread, value,
                [&] { return __real_pthread_clockjoin_np(thread, value, clock, until); });
}

// address: the thread; note: its id, 0 if it had already ended.
int __real_pthread_detach(pthread_t);
int __wrap_pthread_detach(pthread_t thread) {
  Entry *e = begin(Call::thread_detach, reinterpret_cast<void *>(thread));
  if (e)
    e->note = tid_of(thread);
  return static_cast<int>(finish(e, __real_pthread_detach(thread)));
}

// a: the value the thread hands back. It never returns: the entry's return is its call.
[[noreturn]] void __real_pthread_exit(void *);
[[noreturn]] void __wrap_pthread_exit(void *value) {
  Entry *e = begin(Call::thread_exit, nullptr, address_of(value));
  if (e)
    __atomic_store_n(&e->returned, e->began, __ATOMIC_RELEASE);
  __real_pthread_exit(value);
}

// a: the mutex's type, b: its protocol (PTHREAD_PRIO_INHERIT...), note: process-shared.
int __real_pthread_mutex_init(pthread_mutex_t *, const pthread_mutexattr_t *);
int __wrap_pthread_mutex_init(pthread_mutex_t *m, const pthread_mutexattr_t *attr) {
  int type = PTHREAD_MUTEX_DEFAULT, protocol = PTHREAD_PRIO_NONE, shared = 0;
  if (attr) {
    pthread_mutexattr_gettype(attr, &type);
    pthread_mutexattr_getprotocol(attr, &protocol);
    pthread_mutexattr_getpshared(attr, &shared);
  }
  Entry *e = begin(Call::mutex_init, m, type, protocol);
  if (e)
    e->note = shared;
  return static_cast<int>(finish(e, __real_pthread_mutex_init(m, attr)));
}

#define LOCK_CALL(name, call, type)                          \
  int __real_##name(type *);                                 \
  int __wrap_##name(type *lock) {                            \
    Entry *e = begin(call, lock);                            \
    return static_cast<int>(finish(e, __real_##name(lock))); \
  }
LOCK_CALL(pthread_mutex_lock, Call::mutex_lock, pthread_mutex_t)
LOCK_CALL(pthread_mutex_trylock, Call::mutex_trylock, pthread_mutex_t)
LOCK_CALL(pthread_mutex_unlock, Call::mutex_unlock, pthread_mutex_t)
LOCK_CALL(pthread_spin_lock, Call::spin_lock, pthread_spinlock_t)
LOCK_CALL(pthread_spin_trylock, Call::spin_trylock, pthread_spinlock_t)
LOCK_CALL(pthread_spin_unlock, Call::spin_unlock, pthread_spinlock_t)
LOCK_CALL(pthread_cond_signal, Call::cond_signal, pthread_cond_t)
LOCK_CALL(pthread_cond_broadcast, Call::cond_broadcast, pthread_cond_t)
LOCK_CALL(sem_wait, Call::sem_wait, sem_t)
LOCK_CALL(sem_trywait, Call::sem_trywait, sem_t)
LOCK_CALL(sem_post, Call::sem_post, sem_t)

int __real_pthread_mutex_timedlock(pthread_mutex_t *, const timespec *);
int __wrap_pthread_mutex_timedlock(pthread_mutex_t *m, const timespec *until) {
  Entry *e = begin(Call::mutex_timedlock, m);
  return static_cast<int>(finish(e, __real_pthread_mutex_timedlock(m, until)));
}

int __real_pthread_mutex_clocklock(pthread_mutex_t *, clockid_t, const timespec *);
int __wrap_pthread_mutex_clocklock(pthread_mutex_t *m, clockid_t clock, const timespec *until) {
  Entry *e = begin(Door::clocked, Call::mutex_timedlock, m);
  return static_cast<int>(finish(e, __real_pthread_mutex_clocklock(m, clock, until)));
}

// address: the condition variable; a: the mutex it lets go of while it waits; note: 1
// where the lab made it return without a signal.
int __real_pthread_cond_wait(pthread_cond_t *, pthread_mutex_t *);
int __wrap_pthread_cond_wait(pthread_cond_t *c, pthread_mutex_t *m) {
  Entry *e = begin(Call::cond_wait, c, address_of(m));
  if (spurious_return(e))
    return static_cast<int>(finish(e, 0));
  return static_cast<int>(finish(e, __real_pthread_cond_wait(c, m)));
}

int __real_pthread_cond_timedwait(pthread_cond_t *, pthread_mutex_t *, const timespec *);
int __wrap_pthread_cond_timedwait(pthread_cond_t *c, pthread_mutex_t *m, const timespec *until) {
  Entry *e = begin(Call::cond_timedwait, c, address_of(m));
  return static_cast<int>(finish(e, __real_pthread_cond_timedwait(c, m, until)));
}

int __real_pthread_cond_clockwait(pthread_cond_t *, pthread_mutex_t *, clockid_t, const timespec *);
int __wrap_pthread_cond_clockwait(pthread_cond_t *c, pthread_mutex_t *m, clockid_t clock,
                                  const timespec *until) {
  Entry *e = begin(Door::clocked, Call::cond_timedwait, c, address_of(m));
  return static_cast<int>(finish(e, __real_pthread_cond_clockwait(c, m, clock, until)));
}

// address: the semaphore; a: whether it is shared between processes; b: its value.
int __real_sem_init(sem_t *, int, unsigned);
int __wrap_sem_init(sem_t *s, int shared, unsigned value) {
  Entry *e = begin(Call::sem_init, s, shared, value);
  return static_cast<int>(finish(e, __real_sem_init(s, shared, value)));
}

// result: the semaphore's address; a: the name's first eight bytes; b: the flags.
sem_t *__real_sem_open(const char *, int, ...);
sem_t *__wrap_sem_open(const char *name, int flags, ...) {
  mode_t mode = 0;
  unsigned value = 0;
  if (flags & O_CREAT) {
    va_list more;
    va_start(more, flags);
    mode = va_arg(more, mode_t);
    value = va_arg(more, unsigned);
    va_end(more);
  }
  int64_t first = first_bytes(name);
  Entry *e = begin(Call::sem_open, nullptr, first, flags);
  sem_t *s = __real_sem_open(name, flags, mode, value);
  if (e)
    e->address = reinterpret_cast<uintptr_t>(s);
  finish(e, address_of(s));
  return s;
}

int __real_sem_timedwait(sem_t *, const timespec *);
int __wrap_sem_timedwait(sem_t *s, const timespec *until) {
  Entry *e = begin(Call::sem_timedwait, s);
  return static_cast<int>(finish(e, __real_sem_timedwait(s, until)));
}

int __real_sem_clockwait(sem_t *, clockid_t, const timespec *);
int __wrap_sem_clockwait(sem_t *s, clockid_t clock, const timespec *until) {
  Entry *e = begin(Door::clocked, Call::sem_timedwait, s);
  return static_cast<int>(finish(e, __real_sem_clockwait(s, clock, until)));
}

// std::thread: its only member is the pthread_t; a unique_ptr argument is passed by its
// address, which is handed on untouched.
void __real__ZNSt6thread15_M_start_threadESt10unique_ptrINS_6_StateESt14default_deleteIS1_EEPFvvE(
    pthread_t *, void *, void (*)());
void __wrap__ZNSt6thread15_M_start_threadESt10unique_ptrINS_6_StateESt14default_deleteIS1_EEPFvvE(
    pthread_t *self, void *state, void (*depend)()) {
  Entry *e = begin(Door::cxx, Call::thread_create, nullptr);
  __real__ZNSt6thread15_M_start_threadESt10unique_ptrINS_6_StateESt14default_deleteIS1_EEPFvvE(
      self, state, depend);  // throws on failure: the entry then never returns
  if (e) {
    e->address = *self;
    e->note = tid_of(*self);
  }
  finish(e, 0);
}

void __real__ZNSt6thread4joinEv(pthread_t *);
void __wrap__ZNSt6thread4joinEv(pthread_t *self) {
  Entry *e = begin(Door::cxx, Call::thread_join, reinterpret_cast<void *>(*self));
  if (e)
    e->note = tid_of(*self);
  __real__ZNSt6thread4joinEv(self);
  finish(e, 0);
}

void __real__ZNSt6thread6detachEv(pthread_t *);
void __wrap__ZNSt6thread6detachEv(pthread_t *self) {
  Entry *e = begin(Door::cxx, Call::thread_detach, reinterpret_cast<void *>(*self));
  if (e)
    e->note = tid_of(*self);
  __real__ZNSt6thread6detachEv(self);
  finish(e, 0);
}

// std::condition_variable holds a pthread_cond_t; a unique_lock's first member is its mutex.
void __real__ZNSt18condition_variable4waitERSt11unique_lockISt5mutexE(void *, void **);
void __wrap__ZNSt18condition_variable4waitERSt11unique_lockISt5mutexE(void *self, void **held) {
  Entry *e = begin(Door::cxx, Call::cond_wait, self, address_of(*held));
  if (!spurious_return(e))
    __real__ZNSt18condition_variable4waitERSt11unique_lockISt5mutexE(self, held);
  finish(e, 0);
}

void __real__ZNSt18condition_variable10notify_oneEv(void *);
void __wrap__ZNSt18condition_variable10notify_oneEv(void *self) {
  Entry *e = begin(Door::cxx, Call::cond_signal, self);
  __real__ZNSt18condition_variable10notify_oneEv(self);
  finish(e, 0);
}

void __real__ZNSt18condition_variable10notify_allEv(void *);
void __wrap__ZNSt18condition_variable10notify_allEv(void *self) {
  Entry *e = begin(Door::cxx, Call::cond_broadcast, self);
  __real__ZNSt18condition_variable10notify_allEv(self);
  finish(e, 0);
}

// C11's <threads.h>: a thrd_t is a pthread_t, a mtx_t and a cnd_t hold a pthread mutex and
// condition variable at their own address. The C library's own thrd_join calls its
// pthread_join from inside itself, which the linker's renaming never reaches: each is
// wrapped here, recorded as the pthread call it stands for. Results are thrd_success (0),
// thrd_busy, thrd_timedout or thrd_error.

// As pthread_create's; the start function returns an int.
int __real_thrd_create(thrd_t *, thrd_start_t, void *);
int __wrap_thrd_create(thrd_t *thread, thrd_start_t start, void *arg) {
  Entry *e = begin(Door::c11, Call::thread_create, nullptr, function_address(start),
                   address_of(arg));
  int r = __real_thrd_create(thread, start, arg);
  if (e && r == thrd_success) {
    e->address = *thread;
    e->note = tid_of(*thread);
  }
  return static_cast<int>(finish(e, r));
}

// As a join's; b: the int the thread handed back, where the caller asked for it.
int __real_thrd_join(thrd_t, int *);
int __wrap_thrd_join(thrd_t thread, int *value) {
  Entry *e = begin(Door::c11, Call::thread_join, reinterpret_cast<void *>(thread),
                   address_of(value));
  if (e)
    e->note = tid_of(thread);
  int r = __real_thrd_join(thread, value);
  if (e && value && r == thrd_success)
    e->b = *value;
  return static_cast<int>(finish(e, r));
}

int __real_thrd_detach(thrd_t);
int __wrap_thrd_detach(thrd_t thread) {
  Entry *e = begin(Door::c11, Call::thread_detach, reinterpret_cast<void *>(thread));
  if (e)
    e->note = tid_of(thread);
  return static_cast<int>(finish(e, __real_thrd_detach(thread)));
}

[[noreturn]] void __real_thrd_exit(int);
[[noreturn]] void __wrap_thrd_exit(int value) {
  Entry *e = begin(Door::c11, Call::thread_exit, nullptr, value);
  if (e)
    __atomic_store_n(&e->returned, e->began, __ATOMIC_RELEASE);
  __real_thrd_exit(value);
}

// a: the mutex's C11 type (mtx_plain, mtx_timed, mtx_recursive, or'ed).
int __real_mtx_init(mtx_t *, int);
int __wrap_mtx_init(mtx_t *m, int type) {
  Entry *e = begin(Door::c11, Call::mutex_init, m, type);
  return static_cast<int>(finish(e, __real_mtx_init(m, type)));
}

#define C11_CALL(name, call, type)                             \
  int __real_##name(type *);                                   \
  int __wrap_##name(type *object) {                            \
    Entry *e = begin(Door::c11, call, object);                 \
    return static_cast<int>(finish(e, __real_##name(object))); \
  }
C11_CALL(mtx_lock, Call::mutex_lock, mtx_t)
C11_CALL(mtx_trylock, Call::mutex_trylock, mtx_t)
C11_CALL(mtx_unlock, Call::mutex_unlock, mtx_t)
C11_CALL(cnd_signal, Call::cond_signal, cnd_t)
C11_CALL(cnd_broadcast, Call::cond_broadcast, cnd_t)

int __real_mtx_timedlock(mtx_t *, const timespec *);
int __wrap_mtx_timedlock(mtx_t *m, const timespec *until) {
  Entry *e = begin(Door::c11, Call::mutex_timedlock, m);
  return static_cast<int>(finish(e, __real_mtx_timedlock(m, until)));
}

// address: the condition variable; a: the mutex it lets go of while it waits.
int __real_cnd_wait(cnd_t *, mtx_t *);
int __wrap_cnd_wait(cnd_t *c, mtx_t *m) {
  Entry *e = begin(Door::c11, Call::cond_wait, c, address_of(m));
  if (spurious_return(e))
    return static_cast<int>(finish(e, thrd_success));
  return static_cast<int>(finish(e, __real_cnd_wait(c, m)));
}

int __real_cnd_timedwait(cnd_t *, mtx_t *, const timespec *);
int __wrap_cnd_timedwait(cnd_t *c, mtx_t *m, const timespec *until) {
  Entry *e = begin(Door::c11, Call::cond_timedwait, c, address_of(m));
  return static_cast<int>(finish(e, __real_cnd_timedwait(c, m, until)));
}

}  // extern "C"
