// A correct answer: two semaphores hand the turn from one thread to the other. Each
// thread sleeps on its own semaphore until the other posts it, prints one line and posts
// the other's.
#include <pthread.h>
#include <semaphore.h>

#include <cstdio>

sem_t ask_turn, answer_turn;  // 1 for the thread whose line comes next, 0 for the other

void *thread_print(void *) {
  for (;;) {
    sem_wait(&ask_turn);
    puts("Hello, How are you?");
    sem_post(&answer_turn);
  }
}

int main() {
  sem_init(&ask_turn, 0, 1);  // the question comes first
  sem_init(&answer_turn, 0, 0);
  pthread_t thread;
  pthread_create(&thread, nullptr, thread_print, nullptr);
  for (;;) {
    sem_wait(&answer_turn);
    puts("I’m fine, and you?");
    sem_post(&ask_turn);
  }
}
