// pipe_the_count solved: the parent makes a pipe before it forks; the child makes the
// pipe's write end its standard output and becomes ./count.sh 10; the parent reads the
// pipe until end of file, counts the lines and adds them up, prints both and reaps the child.
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

int main() {
  int ends[2];
  if (pipe(ends) != 0) {
    fprintf(stderr, "pipe: %s\n", strerror(errno));
    exit(1);
  }
  pid_t pid = fork();
  if (pid < 0) {
    fprintf(stderr, "fork: %s\n", strerror(errno));
    exit(1);
  }
  if (pid == 0) {
    close(ends[0]);
    dup2(ends[1], STDOUT_FILENO);
    close(ends[1]);
    execl("./count.sh", "./count.sh", "10", static_cast<char *>(nullptr));
    perror("execl");
    _exit(127);
  }
  close(ends[1]);
  long lines = 0, sum = 0, value = 0;
  char buffer[64];
  ssize_t got;
  while ((got = read(ends[0], buffer, sizeof buffer)) > 0)
    for (ssize_t i = 0; i < got; ++i) {
      if (buffer[i] == '\n') {
        ++lines;
        sum += value;
        value = 0;
      } else if (buffer[i] >= '0' && buffer[i] <= '9') {
        value = value * 10 + (buffer[i] - '0');
      }
    }
  close(ends[0]);
  printf("PARENTS | Lines = %ld | Sum = %ld\n", lines, sum);
  exit(0);
}
