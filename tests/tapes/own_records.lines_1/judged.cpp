// own_records, solved: an array of five records, one for each thread, all alive until main
// has joined every thread.
#include <pthread.h>

#include <cstdint>
#include <cstdio>
#include <cstring>

struct char_print_params {
  char ch;
  int32_t count;
};

void *char_print(void *parameters) {
  const char_print_params *p = static_cast<const char_print_params *>(parameters);
  for (int32_t i = 0; i < p->count; ++i)
    printf("%c\n", p->ch);
  return nullptr;
}

int main() {
  const int threads = 5;
  pthread_t thread[threads];
  char_print_params params[threads];  // a record of its own for each thread
  for (int i = 0; i < threads; ++i) {
    params[i].ch = static_cast<char>('A' + i);
    params[i].count = i;
    int error = pthread_create(&thread[i], nullptr, char_print, &params[i]);
    if (error != 0) {
      fprintf(stderr, "own_records: pthread_create: %s\n", strerror(error));
      return 1;
    }
  }
  for (int i = 0; i < threads; ++i)
    pthread_join(thread[i], nullptr);
  return 0;
}
