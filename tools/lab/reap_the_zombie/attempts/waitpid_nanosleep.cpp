// A correct answer of another shape: the child ends with _exit after flushing its line, the
// parent sleeps with nanosleep and reaps that one child with waitpid.
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>

int main() {
  pid_t pid = fork();
  if (pid == 0) {
    printf("Child process, pid=%d\n", pid);
    fflush(stdout);
    _exit(200);
  }
  timespec two = {2, 0};
  while (nanosleep(&two, &two) != 0) {
  }
  int status;
  if (waitpid(pid, &status, 0) == pid && WIFEXITED(status)) {
    printf("Parent Proces, pid=%d\n", pid);
    printf("exit status %d\n", WEXITSTATUS(status));
  }
  return 0;
}
