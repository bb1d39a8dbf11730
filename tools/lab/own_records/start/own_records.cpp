// own_records — five threads, each meant to print a record of its own.
//
// Run:   ./own_records
// Watch: the first thread made should print "A" once, the second "B" twice, and so on to
// "E" five times. They do not: main has one record, hands every thread its address and
// rewrites it for the next thread, so a thread that reads it late prints another's values.

#include <pthread.h>

#include <cstdint>
#include <cstdio>
#include <cstring>

struct char_print_params {
  char ch;        // the character to print
  int32_t count;  // how many times; nothing for 0 or less
};

void *char_print(void *parameters) {
  // The thread reads the record through the address it was handed, each time round.
  const char_print_params *p = static_cast<const char_print_params *>(parameters);
  for (int32_t i = 0; i < p->count; ++i)
    printf("%c\n", p->ch);
  return nullptr;
}

int main() {
  const int threads = 5;
  pthread_t thread[threads];
  char_print_params params;  // one record, rewritten for each thread
  for (int i = 0; i < threads; ++i) {
    params.ch = static_cast<char>('A' + i);
    params.count = i + 1;
    int error = pthread_create(&thread[i], nullptr, char_print, &params);
    if (error != 0) {
      // Returning from main ends the threads already made.
      fprintf(stderr, "own_records: pthread_create: %s\n", strerror(error));
      return 1;
    }
  }
  for (int i = 0; i < threads; ++i)
    pthread_join(thread[i], nullptr);  // params must outlive every thread that reads it
  return 0;
}
