// own_records with no record in memory at all: the character and the count travel in the
// argument itself, packed into an intptr_t, so each thread has its own copy by value.
#include <pthread.h>

#include <cstdint>
#include <cstdio>

void *char_print(void *parameters) {
  intptr_t packed = reinterpret_cast<intptr_t>(parameters);
  char ch = static_cast<char>(packed & 0xff);
  int32_t count = static_cast<int32_t>(packed >> 8);
  for (int32_t i = 0; i < count; ++i)
    printf("%c\n", ch);
  return nullptr;
}

int main() {
  pthread_t thread[5];
  for (int i = 0; i < 5; ++i) {
    intptr_t packed = (static_cast<intptr_t>(i + 1) << 8) | ('A' + i);
    if (pthread_create(&thread[i], nullptr, char_print, reinterpret_cast<void *>(packed)) != 0)
      return 1;
  }
  for (pthread_t t : thread)
    pthread_join(t, nullptr);
  return 0;
}
