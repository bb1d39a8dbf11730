// memo_opener — one of two unrelated processes talking through a named shared-memory page.
//
// Run:   ./memo_opener     in one terminal; then ./memo_replier in a second terminal
// Watch: "Waiting Process B update shared memory" once a second until the replier answers;
// within a second of its answer comes "Memory updated: Hello Process A" and the opener ends,
// leaving the object for the replier to remove. Started alone it waits for ever (Ctrl-C);
// the object "OS" then stays behind in /dev/shm holding "Hello Process B".

#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

const char greeting[] = "Hello Process B";

// The replier changes the page from another process, out of the compiler's sight. The calls
// to puts and sleep already make the compiler load the page again on every poll; volatile
// matters only to a loop that calls nothing, which without it is compiled away. It neither makes
// the replier's 16 bytes appear at once nor orders them against other memory, so it is no
// synchronisation. What keeps the two in step is only this polling with sleep; the usual
// tool is a process-shared semaphore in the page (sem_init with pshared 1), waited on here
// and posted by the replier. Only the first 15 bytes count; byte 14 decides.
static bool unanswered(const volatile char *page) {
  for (int i = 0; i < 15; ++i)
    if (page[i] != greeting[i])
      return false;
  return true;
}

static int fail(const char *call) {
  fprintf(stderr, "memo_opener: %s OS: %s\n", call, strerror(errno));
  return 1;
}

int main() {
  const char *name = "OS";
  const int memo_size = 4096;
  // No O_TRUNC: an object left by an earlier run is reused with its contents.
  int fd = shm_open(name, O_CREAT | O_RDWR, 0666);
  if (fd < 0)
    return fail("shm_open");
  if (ftruncate(fd, memo_size) != 0)
    return fail("ftruncate");
  char *page =
      static_cast<char *>(mmap(nullptr, memo_size, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0));
  if (page == MAP_FAILED)
    return fail("mmap");

  memcpy(page, greeting, sizeof greeting);  // 16 bytes with the NUL; the rest stays as it was
  while (unanswered(page)) {
    puts("Waiting Process B update shared memory");
    sleep(1);
  }
  // Another program may have filled the page without a NUL: print no more than the page.
  printf("Memory updated: %.*s\n", memo_size, page);

  munmap(page, memo_size);
  close(fd);  // the name stays: removing it is the replier's last step
  return 0;
}
