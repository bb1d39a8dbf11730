// A program built with the lab's recorder, whose calls are known: the record of its run is
// held against them, and against strace's record of the same run.
#include <pthread.h>
#include <semaphore.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <thread>

pthread_mutex_t lock = PTHREAD_MUTEX_INITIALIZER;
sem_t sem;

void *quick(void *) {
  return nullptr;  // may end before pthread_create returns: the trace then gives its id
}

void *slow(void *) {
  usleep(100'000);
  return reinterpret_cast<void *>(7);
}

int main() {
  pthread_t ended, running, loose;
  pthread_create(&ended, nullptr, quick, nullptr);
  // Until the kernel has cleared the thread's id at its exit, which a busy machine may put
  // off: the C library encodes the id, inverted, in the thread's CPU clock id.
  clockid_t clock;
  for (int i = 0; i < 400 && pthread_getcpuclockid(ended, &clock) == 0 && ~(clock >> 3) != 0; ++i)
    usleep(5'000);
  pthread_join(ended, nullptr);  // it has ended: no futex wait
  pthread_create(&running, nullptr, slow, nullptr);
  void *value = nullptr;
  pthread_join(running, &value);  // sleeps in futex on its id word
  pthread_create(&loose, nullptr, slow, nullptr);
  pthread_detach(loose);
  std::thread([] {}).join();
  sem_init(&sem, 0, 3);
  sem_post(&sem);
  sem_wait(&sem);
  setvbuf(stdout, nullptr, _IOFBF, 4096);
  pid_t child = fork();
  if (child == 0) {
    pthread_mutex_lock(&lock);
    pthread_mutex_unlock(&lock);
    _exit(7);
  }
  int status = 0;
  waitpid(child, &status, 0);
  // More calls than the record has entries: the later ones are only counted.
  for (int i = 0; i < 200'000; ++i) {
    pthread_mutex_lock(&lock);
    pthread_mutex_unlock(&lock);
  }
  printf("%ld\n", reinterpret_cast<long>(value));
  return 0;
}
