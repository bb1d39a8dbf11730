// endless_chat — one thread creation, and from then on two threads run side by side.
//
// Run:   ./endless_chat          (never ends; stop it with Ctrl-C)
// Watch: "Hello, How are you?" comes from the created thread, "I’m fine, and you?" from
// main. Each line stays whole. Which comes next is decided by which thread takes stdout's
// lock next, and that lock is not handed over in turn: the thread that releases it mostly
// takes it again before the woken one runs. So even with the two threads running at once
// on two CPUs the lines come in runs of one kind. On a terminal or a pipe a run ends when
// the reader falls behind, pinned to one CPU or not: tens to hundreds of lines on a terminal,
// thousands into a pipe. Only pinned (taskset -c 0) and into a file does a run last a time slice.

#include <pthread.h>

#include <cstdio>
#include <cstring>

// puts writes each line under the stream's lock, so the two threads never mix within a
// line; they only take turns between lines.
void *thread_print(void *) {
  for (;;)
    puts("Hello, How are you?");
}

int main() {
  pthread_t thread;  // never joined: main never stops answering
  int error = pthread_create(&thread, nullptr, thread_print, nullptr);
  if (error != 0) {
    // Without the second thread there is no chat, only main talking to itself.
    fprintf(stderr, "endless_chat: pthread_create: %s\n", strerror(error));
    return 1;
  }
  for (;;)
    puts("I’m fine, and you?");
}
