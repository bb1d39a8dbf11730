// A correct answer of another shape: a mutex and a condition variable guard whose turn
// it is. Each thread sleeps on the condition variable until the other has printed and
// handed the turn over with a signal.
#include <pthread.h>

#include <cstdio>

pthread_mutex_t lock = PTHREAD_MUTEX_INITIALIZER;
pthread_cond_t turned = PTHREAD_COND_INITIALIZER;
int asking = 1;  // under lock: 1 while the question is due, 0 while the answer is

void *thread_print(void *) {
  for (;;) {
    pthread_mutex_lock(&lock);
    while (!asking)
      pthread_cond_wait(&turned, &lock);
    puts("Hello, How are you?");
    asking = 0;
    pthread_cond_signal(&turned);
    pthread_mutex_unlock(&lock);
  }
}

int main() {
  pthread_t thread;
  pthread_create(&thread, nullptr, thread_print, nullptr);
  for (;;) {
    pthread_mutex_lock(&lock);
    while (asking)
      pthread_cond_wait(&turned, &lock);
    puts("I’m fine, and you?");
    asking = 1;
    pthread_cond_signal(&turned);
    pthread_mutex_unlock(&lock);
  }
}
