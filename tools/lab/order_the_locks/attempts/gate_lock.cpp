// order_the_locks with a third lock that every pass takes first: the two threads still take
// x's and y's locks in opposite orders, but only one of them can be between the two at once.
#include <pthread.h>

#include <cstdio>

int x = 500, y = 500;
pthread_mutex_t x_lock = PTHREAD_MUTEX_INITIALIZER;
pthread_mutex_t y_lock = PTHREAD_MUTEX_INITIALIZER;
pthread_mutex_t pass_lock = PTHREAD_MUTEX_INITIALIZER;

void *processA(void *) {
  for (;;) {
    pthread_mutex_lock(&pass_lock);
    pthread_mutex_lock(&x_lock);
    pthread_mutex_lock(&y_lock);
    x -= 1;
    y += 1;
    printf("Thread A: x = %d, y = %d\n", x, y);
    pthread_mutex_unlock(&y_lock);
    pthread_mutex_unlock(&x_lock);
    pthread_mutex_unlock(&pass_lock);
  }
}

void *processB(void *) {
  for (;;) {
    pthread_mutex_lock(&pass_lock);
    pthread_mutex_lock(&y_lock);
    pthread_mutex_lock(&x_lock);
    y -= 1;
    x += 1;
    printf("Thread B: x = %d, y = %d\n", x, y);
    pthread_mutex_unlock(&x_lock);
    pthread_mutex_unlock(&y_lock);
    pthread_mutex_unlock(&pass_lock);
  }
}

int main() {
  pthread_t a, b;
  pthread_create(&a, nullptr, processA, nullptr);
  pthread_create(&b, nullptr, processB, nullptr);
  pthread_join(a, nullptr);
  pthread_join(b, nullptr);
}
