// order_the_locks with std::mutex and std::scoped_lock: each thread names the two locks in
// its own order, and std::lock takes them without deadlock, backing off with a trylock.
#include <cstdio>
#include <mutex>
#include <thread>

int x = 500, y = 500;
std::mutex x_lock, y_lock;

int main() {
  std::thread a([] {
    for (;;) {
      std::scoped_lock both(x_lock, y_lock);
      x -= 1;
      y += 1;
      printf("Thread A: x = %d, y = %d\n", x, y);
    }
  });
  std::thread b([] {
    for (;;) {
      std::scoped_lock both(y_lock, x_lock);
      y -= 1;
      x += 1;
      printf("Thread B: x = %d, y = %d\n", x, y);
    }
  });
  a.join();
  b.join();
}
