// A wrong answer: the turn is a flag that each thread tests again and again on a CPU
// until the other has flipped it. The lines alternate, but no thread ever sleeps: the
// one waiting keeps a CPU busy.
#include <pthread.h>

#include <atomic>
#include <cstdio>

std::atomic<int> asking{1};  // 1 while the question is due, 0 while the answer is

void *thread_print(void *) {
  for (;;) {
    while (asking.load() != 1) {
    }
    puts("Hello, How are you?");
    asking.store(0);
  }
}

int main() {
  pthread_t thread;
  pthread_create(&thread, nullptr, thread_print, nullptr);
  for (;;) {
    while (asking.load() != 0) {
    }
    puts("I’m fine, and you?");
    asking.store(1);
  }
}
