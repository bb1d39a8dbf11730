// reap_on_signal in another shape: the handler given with signal(), and checked with
// sigaction as a careful program may do; usleep's steps, each cut short or not.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>

volatile sig_atomic_t reaped = 0;

void on_child(int) {
  int saved = errno;
  pid_t pid;
  while ((pid = waitpid(-1, nullptr, WNOHANG)) > 0)
    reaped = pid;
  errno = saved;
}

int main() {
  if (signal(SIGCHLD, on_child) == SIG_ERR) {
    perror("signal");
    return 1;
  }
  // The handler in force is the one given: the program stops here if it is not.
  struct sigaction now;
  if (sigaction(SIGCHLD, nullptr, &now) != 0 || now.sa_handler != on_child ||
      signal(SIGCHLD, on_child) != on_child) {
    fprintf(stderr, "SIGCHLD's handler is not on_child\n");
    return 1;
  }
  pid_t pid = fork();
  if (pid == 0) {
    printf("Child process, pid=%d\n", pid);
    sleep(1);
    exit(0);
  }
  printf("Parent Proces, pid=%d\n", pid);
  for (int step = 1; step <= 20; ++step) {
    printf("Parent working, step %d\n", step);
    usleep(100000);
  }
  if (reaped)
    printf("Child %d reaped\n", static_cast<int>(reaped));
  return 0;
}
