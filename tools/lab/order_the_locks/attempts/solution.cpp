// order_the_locks — two counters, each with a mutex of its own, and two threads that take
// the two locks in opposite orders.
//
// Run:   ./order_the_locks          (meant to run for ever; stop it with Ctrl-C)
// Watch: lines from both threads, x + y always 1000, then within seconds no more lines:
// a deadlock. Thread A holds x's lock and waits for y's; thread B holds y's and waits for
// x's. Neither lets go of what it holds, so neither ever gets what it waits for.
// Compare with tally_locked, whose one mutex cannot deadlock this way.

#include <pthread.h>

#include <cstdio>
#include <cstring>

// Each counter has its own lock. A pass moves one unit from one counter to the other, so
// it must hold both: then no thread ever sees one counter changed and not yet the other.
int x = 500, y = 500;
pthread_mutex_t x_lock = PTHREAD_MUTEX_INITIALIZER;
pthread_mutex_t y_lock = PTHREAD_MUTEX_INITIALIZER;

// Moves one unit from x to y: x's lock first, then y's.
void *processA(void *) {
  for (;;) {
    pthread_mutex_lock(&x_lock);
    pthread_mutex_lock(&y_lock);  // while it waits here, thread A still holds x's lock
    x -= 1;
    y += 1;
    printf("Thread A: x = %d, y = %d\n", x, y);
    pthread_mutex_unlock(&y_lock);
    pthread_mutex_unlock(&x_lock);
  }
}

// Moves one unit from y to x, taking the locks in the same order as thread A: x's, then
// y's. Whoever holds x's lock can always get y's: no thread holds y's and waits for x's.
void *processB(void *) {
  for (;;) {
    pthread_mutex_lock(&x_lock);
    pthread_mutex_lock(&y_lock);
    y -= 1;
    x += 1;
    printf("Thread B: x = %d, y = %d\n", x, y);
    pthread_mutex_unlock(&y_lock);
    pthread_mutex_unlock(&x_lock);
  }
}

int main() {
  pthread_t a, b;
  int error = pthread_create(&a, nullptr, processA, nullptr);
  if (error == 0)
    error = pthread_create(&b, nullptr, processB, nullptr);
  if (error != 0) {
    fprintf(stderr, "order_the_locks: pthread_create: %s\n", strerror(error));
    return 1;
  }
  pthread_join(a, nullptr);  // never returns: both threads pass for ever, or wait for ever
  pthread_join(b, nullptr);
  return 0;
}
