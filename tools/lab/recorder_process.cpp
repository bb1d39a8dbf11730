// The library's record of the calls a program makes about processes rather than threads:
// its waits for a child, its signal dispositions, its shared memory and its stdout's
// buffering. Each wrapper works as recorder.cpp says.
#include <fcntl.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/wait.h>

#include <cstdio>

#include "recorder_write.hpp"

using namespace recorder;

extern "C" {

// address: where the status goes; result: the child reaped; note: its status.
pid_t __real_wait(int *);
pid_t __wrap_wait(int *status) {
  Entry *e = begin(Call::wait, status);
  pid_t r = __real_wait(status);
  if (e && status && r > 0)
    e->note = *status;
  return static_cast<pid_t>(finish(e, r));
}

// a: the child asked for; b: the options.
pid_t __real_waitpid(pid_t, int *, int);
pid_t __wrap_waitpid(pid_t pid, int *status, int options) {
  Entry *e = begin(Call::waitpid, status, pid, options);
  pid_t r = __real_waitpid(pid, status, options);
  if (e && status && r > 0)
    e->note = *status;
  return static_cast<pid_t>(finish(e, r));
}

// a: the kind of id, b: the options; note: the child reaped, where there was one.
int __real_waitid(idtype_t, id_t, siginfo_t *, int);
int __wrap_waitid(idtype_t kind, id_t id, siginfo_t *info, int options) {
  Entry *e = begin(Call::waitid, info, kind, options);
  int r = __real_waitid(kind, id, info, options);
  if (e && info && r == 0)
    e->note = info->si_pid;
  return static_cast<int>(finish(e, r));
}

// a: the signal; b: the handler (SIG_DFL is 0, SIG_IGN 1); note: the flags (sigaction).
sighandler_t __real_signal(int, sighandler_t);
sighandler_t __wrap_signal(int number, sighandler_t handler) {
  Entry *e = begin(Call::signal, nullptr, number, function_address(handler));
  sighandler_t r = __real_signal(number, handler);
  finish(e, function_address(r));
  return r;
}

int __real_sigaction(int, const struct sigaction *, struct sigaction *);
int __wrap_sigaction(int number, const struct sigaction *act, struct sigaction *old) {
  Entry *e = begin(Call::sigaction, act, number, act ? function_address(act->sa_handler) : -1);
  if (e && act)
    e->note = act->sa_flags;
  return static_cast<int>(finish(e, __real_sigaction(number, act, old)));
}

// result: the descriptor; a: the name's first eight bytes; b: the flags.
int __real_shm_open(const char *, int, mode_t);
int __wrap_shm_open(const char *name, int flags, mode_t mode) {
  int64_t first = first_bytes(name);
  Entry *e = begin(Call::shm_open, nullptr, first, flags);
  return static_cast<int>(finish(e, __real_shm_open(name, flags, mode)));
}

// address: where it was mapped (the result); a: the length; b: the descriptor;
// note: protection in the low 16 bits, flags above them.
void *__wrap_mmap(void *at, size_t length, int protection, int flags, int fd, off_t offset) {
  Entry *e = begin(Call::mmap, nullptr, static_cast<int64_t>(length), fd);
  void *p = __real_mmap(at, length, protection, flags, fd, offset);
  if (e) {
    e->address = reinterpret_cast<uintptr_t>(p);
    e->note = (static_cast<int64_t>(flags) << 16) | (protection & 0xffff);
  }
  finish(e, address_of(p));
  return p;
}

// address: the stream; a: the mode (_IOFBF, _IOLBF, _IONBF); b: the size;
// note: 1 for stdout, 2 for stderr, else 0.
int __real_setvbuf(FILE *, char *, int, size_t);
int __wrap_setvbuf(FILE *stream, char *buffer, int mode, size_t size) {
  Entry *e = begin(Call::setvbuf, stream, mode, static_cast<int64_t>(size));
  if (e)
    e->note = stream == stdout ? 1 : stream == stderr ? 2 : 0;
  return static_cast<int>(finish(e, __real_setvbuf(stream, buffer, mode, size)));
}

void __wrap_setbuf(FILE *stream, char *buffer) {
  __wrap_setvbuf(stream, buffer, buffer ? _IOFBF : _IONBF, BUFSIZ);
}

void __wrap_setlinebuf(FILE *stream) {
  __wrap_setvbuf(stream, nullptr, _IOLBF, 0);
}

}  // extern "C"
