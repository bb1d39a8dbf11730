// reap_on_signal solved: a SIGCHLD handler reaps the child the moment it ends, with
// waitpid and WNOHANG in a loop, while the parent prints a line every 0.1 s for 2 s.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <ctime>

volatile sig_atomic_t reaped = 0;  // the pid the handler reaped, for main to print

void on_child(int) {
  int saved = errno;  // waitpid may change errno under main's feet
  pid_t pid;
  while ((pid = waitpid(-1, nullptr, WNOHANG)) > 0)
    {
      char note[32];
      snprintf(note, sizeof note, "%d", pid);
      reaped = pid;
    }
  errno = saved;
}

int main() {
  struct sigaction action = {};
  action.sa_handler = on_child;
  sigemptyset(&action.sa_mask);
  action.sa_flags = SA_RESTART;
  sigaction(SIGCHLD, &action, nullptr);
  pid_t pid = fork();
  if (pid == 0) {
    printf("Child process, pid=%d\n", pid);
    sleep(1);
    exit(0);
  }
  printf("Parent Proces, pid=%d\n", pid);
  bool told = false;
  for (int step = 1; step <= 20; ++step) {
    printf("Parent working, step %d\n", step);
    if (reaped && !told) {
      printf("Child %d reaped\n", static_cast<int>(reaped));
      told = true;
    }
    // The handler cuts a sleep short (EINTR): sleep what is left of the 0.1 s.
    timespec left = {0, 100'000'000};
    while (nanosleep(&left, &left) != 0 && errno == EINTR) {
    }
  }
  exit(0);
}
