// A wrong answer: passes kept whole by a lock of the program's own that spins on a CPU
// instead of sleeping in the kernel, so no thread ever waits in futex on it.
#include <pthread.h>

#include <atomic>
#include <cstdio>

std::atomic<int> x{0};
std::atomic_flag busy = ATOMIC_FLAG_INIT;

static void *count(void *name) {
  for (;;) {
    while (busy.test_and_set(std::memory_order_acquire)) {
    }
    int value = x.load(std::memory_order_relaxed) + 1;
    x.store(value == 20 ? 0 : value, std::memory_order_relaxed);
    printf("Thread %s: %d\n", static_cast<const char *>(name), x.load(std::memory_order_relaxed));
    busy.clear(std::memory_order_release);
  }
}

int main() {
  pthread_t a, b;
  pthread_create(&a, nullptr, count, const_cast<char *>("A"));
  pthread_create(&b, nullptr, count, const_cast<char *>("B"));
  pthread_join(a, nullptr);
  pthread_join(b, nullptr);
  return 0;
}
