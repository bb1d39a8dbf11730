// reap_on_signal in another shape: a three-argument handler (SA_SIGINFO) that keeps the
// reaped child's status, and a parent that sleeps with usleep and takes a sleep cut short
// by the signal as its step (that line comes early).
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>

volatile sig_atomic_t child_status = -1;

static void on_child(int, siginfo_t *, void *) {
  int saved = errno;
  int status = 0;
  while (waitpid(-1, &status, WNOHANG) > 0)
    child_status = WIFEXITED(status) ? WEXITSTATUS(status) : 128;
  errno = saved;
}

int main() {
  struct sigaction action = {};
  action.sa_sigaction = on_child;
  sigemptyset(&action.sa_mask);
  action.sa_flags = SA_SIGINFO | SA_NOCLDSTOP;
  if (sigaction(SIGCHLD, &action, nullptr) != 0) {
    perror("sigaction");
    return 1;
  }
  pid_t pid = fork();
  if (pid < 0) {
    perror("fork");
    return 1;
  }
  if (pid == 0) {
    printf("Child process, pid=%d\n", pid);
    sleep(1);
    exit(7);
  }
  printf("Parent Proces, pid=%d\n", pid);
  for (int step = 1; step <= 20; ++step) {
    printf("Parent working, step %d\n", step);
    usleep(100000);  // -1 with EINTR when the handler ran: the next step comes early
  }
  if (child_status >= 0)
    printf("Child's exit status: %d\n", static_cast<int>(child_status));
  return 0;
}
