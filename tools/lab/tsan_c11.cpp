// C11's threads, mutexes and condition variables for a learner's program built with
// ThreadSanitizer, which watches the pthread functions but not C11's: the C library's
// mtx_lock calls its pthread mutex code from inside, where ThreadSanitizer cannot see it,
// and then reports a race on every access the mutex orders. Linked into that build alone,
// these definitions take the place of the C library's, and do the same through the pthread
// functions that ThreadSanitizer intercepts. mtx_t and cnd_t have the layout of
// pthread_mutex_t and pthread_cond_t; thrd_t is a pthread_t.
#include <errno.h>
#include <pthread.h>
#include <sched.h>
#include <stdint.h>
#include <threads.h>
#include <time.h>

namespace {

int c11(int error) {
  return error == 0           ? thrd_success
         : error == ETIMEDOUT ? thrd_timedout
         : error == EBUSY     ? thrd_busy
         : error == ENOMEM    ? thrd_nomem
                              : thrd_error;
}

pthread_mutex_t *mutex(mtx_t *m) {
  return reinterpret_cast<pthread_mutex_t *>(m);
}

pthread_cond_t *cond(cnd_t *c) {
  return reinterpret_cast<pthread_cond_t *>(c);
}

// A C11 thread's function returns an int; a pthread's, a pointer that carries it.
struct Start {
  thrd_start_t function;
  void *argument;
};

void *started(void *start) {
  Start s = *static_cast<Start *>(start);
  delete static_cast<Start *>(start);
  return reinterpret_cast<void *>(static_cast<intptr_t>(s.function(s.argument)));
}

}  // namespace

extern "C" {

int thrd_create(thrd_t *thread, thrd_start_t function, void *argument) {
  Start *start = new Start{function, argument};
  pthread_t made;
  int error = pthread_create(&made, nullptr, started, start);
  if (error != 0)
    delete start;
  else
    *thread = made;
  return c11(error);
}

int thrd_join(thrd_t thread, int *result) {
  void *value = nullptr;
  int error = pthread_join(thread, &value);
  if (error == 0 && result)
    *result = static_cast<int>(reinterpret_cast<intptr_t>(value));
  return c11(error);
}

int thrd_detach(thrd_t thread) {
  return c11(pthread_detach(thread));
}

void thrd_exit(int result) {
  pthread_exit(reinterpret_cast<void *>(static_cast<intptr_t>(result)));
}

int mtx_init(mtx_t *m, int type) {
  pthread_mutexattr_t attributes;
  pthread_mutexattr_init(&attributes);
  if (type & mtx_recursive)
    pthread_mutexattr_settype(&attributes, PTHREAD_MUTEX_RECURSIVE);
  int error = pthread_mutex_init(mutex(m), &attributes);
  pthread_mutexattr_destroy(&attributes);
  return c11(error);
}

int mtx_lock(mtx_t *m) {
  return c11(pthread_mutex_lock(mutex(m)));
}

int mtx_timedlock(mtx_t *__restrict m, const struct timespec *__restrict until) {
  return c11(pthread_mutex_timedlock(mutex(m), until));
}

int mtx_trylock(mtx_t *m) {
  return c11(pthread_mutex_trylock(mutex(m)));
}

int mtx_unlock(mtx_t *m) {
  return c11(pthread_mutex_unlock(mutex(m)));
}

void mtx_destroy(mtx_t *m) {
  pthread_mutex_destroy(mutex(m));
}

int cnd_init(cnd_t *c) {
  return c11(pthread_cond_init(cond(c), nullptr));
}

int cnd_signal(cnd_t *c) {
  return c11(pthread_cond_signal(cond(c)));
}

int cnd_broadcast(cnd_t *c) {
  return c11(pthread_cond_broadcast(cond(c)));
}

int cnd_wait(cnd_t *c, mtx_t *m) {
  return c11(pthread_cond_wait(cond(c), mutex(m)));
}

int cnd_timedwait(cnd_t *__restrict c, mtx_t *__restrict m,
                  const struct timespec *__restrict until) {
  return c11(pthread_cond_timedwait(cond(c), mutex(m), until));
}

void cnd_destroy(cnd_t *c) {
  pthread_cond_destroy(cond(c));
}

}  // extern "C"
