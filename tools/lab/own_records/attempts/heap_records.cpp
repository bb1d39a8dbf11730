// own_records with a record made on the heap for each thread, freed by the thread itself
// once it has printed: the allocator may then give the same block to a later thread.
#include <pthread.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>

struct char_print_params {
  char ch;
  int32_t count;
};

void *char_print(void *parameters) {
  char_print_params *p = static_cast<char_print_params *>(parameters);
  for (int32_t i = 0; i < p->count; ++i)
    printf("%c\n", p->ch);
  free(p);
  return nullptr;
}

int main() {
  pthread_t thread[5];
  for (int i = 0; i < 5; ++i) {
    char_print_params *p = static_cast<char_print_params *>(malloc(sizeof *p));
    if (!p)
      return 1;
    p->ch = static_cast<char>('A' + i);
    p->count = i + 1;
    if (pthread_create(&thread[i], nullptr, char_print, p) != 0)
      return 1;
  }
  for (pthread_t t : thread)
    pthread_join(t, nullptr);
  return 0;
}
