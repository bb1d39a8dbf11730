// A correct answer of another shape: the pipe made close-on-exec, so that the exec closes
// both ends in the child and only the dup2 onto descriptor 1 (which clears that flag)
// survives; the parent waits for the child first (the pipe holds all the script writes,
// far less than its 64 KiB) and reads through stdio, a line at a time.
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>

int main() {
  int ends[2];
  if (pipe2(ends, O_CLOEXEC) != 0)
    exit(1);
  pid_t pid = fork();
  if (pid == 0) {
    dup2(ends[1], STDOUT_FILENO);
    execl("./count.sh", "./count.sh", "10", static_cast<char *>(nullptr));
    _exit(127);
  }
  close(ends[1]);
  int status = 0;
  waitpid(pid, &status, 0);
  FILE *in = fdopen(ends[0], "r");
  long lines = 0, sum = 0;
  char line[32];
  while (fgets(line, sizeof line, in)) {
    ++lines;
    sum += atol(line);
  }
  fclose(in);
  printf("PARENTS | Lines = %ld | Sum = %ld\n", lines, sum);
  return 0;
}
