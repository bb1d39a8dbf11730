// order_the_locks with thread B keeping its order, y's lock then x's, but never waiting for
// x's while it holds y's: it tries x's, and when that is taken lets y's go and starts again.
#include <pthread.h>
#include <sched.h>

#include <cstdio>

int x = 500, y = 500;
pthread_mutex_t x_lock = PTHREAD_MUTEX_INITIALIZER;
pthread_mutex_t y_lock = PTHREAD_MUTEX_INITIALIZER;

void *processA(void *) {
  for (;;) {
    pthread_mutex_lock(&x_lock);
    pthread_mutex_lock(&y_lock);
    x -= 1;
    y += 1;
    printf("Thread A: x = %d, y = %d\n", x, y);
    pthread_mutex_unlock(&y_lock);
    pthread_mutex_unlock(&x_lock);
  }
}

void *processB(void *) {
  for (;;) {
    pthread_mutex_lock(&y_lock);
    if (pthread_mutex_trylock(&x_lock) != 0) {
      pthread_mutex_unlock(&y_lock);  // back off: let thread A have both
      sched_yield();
      continue;
    }
    y -= 1;
    x += 1;
    printf("Thread B: x = %d, y = %d\n", x, y);
    pthread_mutex_unlock(&x_lock);
    pthread_mutex_unlock(&y_lock);
  }
}

int main() {
  pthread_t a, b;
  pthread_create(&a, nullptr, processA, nullptr);
  pthread_create(&b, nullptr, processB, nullptr);
  pthread_join(a, nullptr);
  pthread_join(b, nullptr);
}
