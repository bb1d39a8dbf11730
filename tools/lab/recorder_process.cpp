// The library's record of the calls a program makes about processes rather than threads:
// its waits for a child, its signal dispositions, its shared memory and its stdout's
// buffering. Each wrapper works as recorder.cpp says.
//
// Its signal handlers too. The kernel cannot tell a handler's calls into the C library from
// main's, and a print without a newline or a malloc never reaches it at all. So where the
// program gives a signal a handler of its own, the kernel is given a trampoline instead:
// it marks the thread as inside a handler, records the run with errno as the handler found
// it and left it, and calls the program's handler. The wrappers of the calls that are not
// async-signal-safe (stdio, the heap, exit) record an entry only while a thread is marked,
// and otherwise only pass the call on. The program sees its own handler wherever it asks
// (sigaction's old action, signal's result), and its handler is called with what the
// kernel handed over: the signal, and with SA_SIGINFO the siginfo and the context.
#include <fcntl.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/wait.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "recorder_write.hpp"

using namespace recorder;

namespace {

// The program's own handler of each signal, as its last sigaction or signal gave it. A
// signal that comes while the program changes its handler may find the new one here a
// moment before the kernel has it: the window is the length of one system call.
struct Given {
  std::atomic<uintptr_t> function{0};
  std::atomic<bool> info{false};  // SA_SIGINFO: three arguments
};
Given given[NSIG];

// How many handlers the thread is inside, nested ones counted. The recorder is linked into
// the program itself, so this is in its static TLS block: no allocation, safe in a handler.
thread_local int inside = 0;

// Only a run that keeps the record gets trampolines (LAB_RECORD, as recorder.cpp opens it).
bool trampolines = false;
__attribute__((constructor(103))) void want_trampolines() {
  trampolines = getenv("LAB_RECORD") != nullptr;
}

// address: the program's handler; a: the signal; b: errno as the handler began;
// note: errno as it returned.
void run_handler(int number, siginfo_t *info, void *context) {
  int found = errno;
  Given &g = given[number];
  uintptr_t function = g.function.load(std::memory_order_acquire);
  Entry *e = begin(Call::signal_handler, reinterpret_cast<void *>(function), number, found);
  ++inside;
  errno = found;
  if (g.info.load(std::memory_order_relaxed))
    reinterpret_cast<void (*)(int, siginfo_t *, void *)>(function)(number, info, context);
  else
    reinterpret_cast<void (*)(int)>(function)(number);
  --inside;
  int left = errno;
  if (e)
    e->note = left;
  finish(e, 0);
  errno = left;
}

void trampoline(int number) {
  run_handler(number, nullptr, nullptr);
}

void trampoline_info(int number, siginfo_t *info, void *context) {
  run_handler(number, info, context);
}

bool is_trampoline(uintptr_t f) {
  return f == reinterpret_cast<uintptr_t>(&trampoline) ||
         f == reinterpret_cast<uintptr_t>(&trampoline_info);
}

// A handler of the program's own: a function, not SIG_DFL, SIG_IGN or the trampoline.
bool own_handler(int number, uintptr_t f) {
  return trampolines && number > 0 && number < NSIG &&
         f != reinterpret_cast<uintptr_t>(SIG_DFL) && f != reinterpret_cast<uintptr_t>(SIG_IGN) &&
         f != reinterpret_cast<uintptr_t>(SIG_ERR) && !is_trampoline(f);
}

// The handler as the program knows it: the trampoline stands for the program's own.
uintptr_t as_given(uintptr_t f, uintptr_t before) {
  return is_trampoline(f) ? before : f;
}

// A call that is not async-signal-safe, recorded where the thread is inside a handler:
// address: the stream or block; a and b: the function's name, sixteen bytes at most;
// note: the first eight bytes it was asked to print (the format, the string, the character).
template <size_t N>
Entry *unsafe(const char (&name)[N], const void *object = nullptr, const char *text = nullptr) {
  static_assert(N <= 17, "a name fits in a and b");
  if (inside == 0)
    return nullptr;
  int64_t packed[2] = {};
  memcpy(packed, name, N - 1);
  Entry *e = begin(Call::unsafe_call, object, packed[0], packed[1]);
  if (e && text)
    e->note = first_bytes(text);
  return e;
}

template <size_t N>
Entry *unsafe_char(const char (&name)[N], const void *object, int c) {
  char text[2] = {static_cast<char>(c), 0};
  return unsafe(name, object, text);
}

}  // namespace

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

// a: the child asked for; b: the options; result: the child reaped, 0 if none had ended;
// note: its status, or errno where it failed (ECHILD: no child left to wait for).
pid_t __real_waitpid(pid_t, int *, int);
pid_t __wrap_waitpid(pid_t pid, int *status, int options) {
  Entry *e = begin(Call::waitpid, status, pid, options);
  pid_t r = __real_waitpid(pid, status, options);
  if (e && (r > 0 ? status != nullptr : r < 0))
    e->note = r > 0 ? *status : errno;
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
// The handler is the program's own, where the kernel is given the trampoline.
sighandler_t __real_signal(int, sighandler_t);
sighandler_t __wrap_signal(int number, sighandler_t handler) {
  Entry *e = begin(Call::signal, nullptr, number, function_address(handler));
  uintptr_t f = static_cast<uintptr_t>(function_address(handler)), before = 0;
  sighandler_t r;
  if (own_handler(number, f)) {
    before = given[number].function.exchange(f);
    bool info = given[number].info.exchange(false);
    r = __real_signal(number, trampoline);
    if (r == SIG_ERR)
      given[number].function = before, given[number].info = info;
  } else {
    before = number > 0 && number < NSIG ? given[number].function.load() : 0;
    r = __real_signal(number, handler);
  }
  r = reinterpret_cast<sighandler_t>(as_given(static_cast<uintptr_t>(function_address(r)), before));
  finish(e, function_address(r));
  return r;
}

int __real_sigaction(int, const struct sigaction *, struct sigaction *);
int __wrap_sigaction(int number, const struct sigaction *act, struct sigaction *old) {
  Entry *e = begin(Call::sigaction, act, number, act ? function_address(act->sa_handler) : -1);
  if (e && act)
    e->note = act->sa_flags;
  uintptr_t before = number > 0 && number < NSIG ? given[number].function.load() : 0;
  bool before_info = number > 0 && number < NSIG && given[number].info.load();
  struct sigaction mine;
  const struct sigaction *passed = act;
  bool info = act && (act->sa_flags & SA_SIGINFO);
  uintptr_t f = !act ? 0
                : info ? static_cast<uintptr_t>(function_address(act->sa_sigaction))
                       : static_cast<uintptr_t>(function_address(act->sa_handler));
  bool own = act && own_handler(number, f);
  if (own) {
    mine = *act;
    if (info)
      mine.sa_sigaction = trampoline_info;
    else
      mine.sa_handler = trampoline;
    passed = &mine;
    given[number].info = info;
    given[number].function.store(f, std::memory_order_release);
  }
  int r = __real_sigaction(number, passed, old);
  if (r != 0 && own)
    given[number].function = before, given[number].info = before_info;
  if (r == 0 && old) {
    uintptr_t was = old->sa_flags & SA_SIGINFO ? function_address(old->sa_sigaction)
                                               : function_address(old->sa_handler);
    if (is_trampoline(was)) {
      if (before_info)
        old->sa_sigaction = reinterpret_cast<void (*)(int, siginfo_t *, void *)>(before);
      else
        old->sa_handler = reinterpret_cast<sighandler_t>(before);
    }
  }
  return static_cast<int>(finish(e, r));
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

// The calls that are not async-signal-safe, each recorded only inside a handler (unsafe()):
// stdio's prints, the fortified ones that _FORTIFY_SOURCE puts in their place, the heap,
// exit, and the members of std::ostream that its << reaches.
int __real_vprintf(const char *, va_list);
int __real_vfprintf(FILE *, const char *, va_list);
int __real___vfprintf_chk(FILE *, int, const char *, va_list);

int __wrap_vprintf(const char *format, va_list list) {
  Entry *e = unsafe("vprintf", stdout, format);
  return static_cast<int>(finish(e, __real_vprintf(format, list)));
}

int __wrap_printf(const char *format, ...) {
  va_list list;
  va_start(list, format);
  Entry *e = unsafe("printf", stdout, format);
  int r = __real_vprintf(format, list);
  va_end(list);
  return static_cast<int>(finish(e, r));
}

// Formatting into a buffer is no safer than printing: the C library may take locks or
// memory for it, and POSIX lists none of these as async-signal-safe.
int __real_vsnprintf(char *, size_t, const char *, va_list);
int __wrap_vsnprintf(char *buffer, size_t size, const char *format, va_list list) {
  Entry *e = unsafe("vsnprintf", buffer, format);
  return static_cast<int>(finish(e, __real_vsnprintf(buffer, size, format, list)));
}

int __wrap_snprintf(char *buffer, size_t size, const char *format, ...) {
  va_list list;
  va_start(list, format);
  Entry *e = unsafe("snprintf", buffer, format);
  int r = __real_vsnprintf(buffer, size, format, list);
  va_end(list);
  return static_cast<int>(finish(e, r));
}

int __real_vsprintf(char *, const char *, va_list);
int __wrap_vsprintf(char *buffer, const char *format, va_list list) {
  Entry *e = unsafe("vsprintf", buffer, format);
  return static_cast<int>(finish(e, __real_vsprintf(buffer, format, list)));
}

int __wrap_sprintf(char *buffer, const char *format, ...) {
  va_list list;
  va_start(list, format);
  Entry *e = unsafe("sprintf", buffer, format);
  int r = __real_vsprintf(buffer, format, list);
  va_end(list);
  return static_cast<int>(finish(e, r));
}

// The same with _FORTIFY_SOURCE, which turns them into their checked forms.
int __real___vsnprintf_chk(char *, size_t, int, size_t, const char *, va_list);
int __wrap___vsnprintf_chk(char *buffer, size_t size, int flag, size_t room, const char *format,
                           va_list list) {
  Entry *e = unsafe("vsnprintf", buffer, format);
  return static_cast<int>(finish(e, __real___vsnprintf_chk(buffer, size, flag, room, format, list)));
}

int __wrap___snprintf_chk(char *buffer, size_t size, int flag, size_t room, const char *format,
                          ...) {
  va_list list;
  va_start(list, format);
  Entry *e = unsafe("snprintf", buffer, format);
  int r = __real___vsnprintf_chk(buffer, size, flag, room, format, list);
  va_end(list);
  return static_cast<int>(finish(e, r));
}

int __real___vsprintf_chk(char *, int, size_t, const char *, va_list);
int __wrap___vsprintf_chk(char *buffer, int flag, size_t room, const char *format, va_list list) {
  Entry *e = unsafe("vsprintf", buffer, format);
  return static_cast<int>(finish(e, __real___vsprintf_chk(buffer, flag, room, format, list)));
}

int __wrap___sprintf_chk(char *buffer, int flag, size_t room, const char *format, ...) {
  va_list list;
  va_start(list, format);
  Entry *e = unsafe("sprintf", buffer, format);
  int r = __real___vsprintf_chk(buffer, flag, room, format, list);
  va_end(list);
  return static_cast<int>(finish(e, r));
}

int __wrap_vfprintf(FILE *stream, const char *format, va_list list) {
  Entry *e = unsafe("vfprintf", stream, format);
  return static_cast<int>(finish(e, __real_vfprintf(stream, format, list)));
}

int __wrap_fprintf(FILE *stream, const char *format, ...) {
  va_list list;
  va_start(list, format);
  Entry *e = unsafe("fprintf", stream, format);
  int r = __real_vfprintf(stream, format, list);
  va_end(list);
  return static_cast<int>(finish(e, r));
}

int __wrap___printf_chk(int flag, const char *format, ...) {
  va_list list;
  va_start(list, format);
  Entry *e = unsafe("printf", stdout, format);
  int r = __real___vfprintf_chk(stdout, flag, format, list);
  va_end(list);
  return static_cast<int>(finish(e, r));
}

int __wrap___fprintf_chk(FILE *stream, int flag, const char *format, ...) {
  va_list list;
  va_start(list, format);
  Entry *e = unsafe("fprintf", stream, format);
  int r = __real___vfprintf_chk(stream, flag, format, list);
  va_end(list);
  return static_cast<int>(finish(e, r));
}

int __wrap___vprintf_chk(int flag, const char *format, va_list list) {
  Entry *e = unsafe("vprintf", stdout, format);
  return static_cast<int>(finish(e, __real___vfprintf_chk(stdout, flag, format, list)));
}

int __wrap___vfprintf_chk(FILE *stream, int flag, const char *format, va_list list) {
  Entry *e = unsafe("vfprintf", stream, format);
  return static_cast<int>(finish(e, __real___vfprintf_chk(stream, flag, format, list)));
}

int __real_puts(const char *);
int __wrap_puts(const char *text) {
  Entry *e = unsafe("puts", stdout, text);
  return static_cast<int>(finish(e, __real_puts(text)));
}

int __real_fputs(const char *, FILE *);
int __wrap_fputs(const char *text, FILE *stream) {
  Entry *e = unsafe("fputs", stream, text);
  return static_cast<int>(finish(e, __real_fputs(text, stream)));
}

int __real_putchar(int);
int __wrap_putchar(int c) {
  Entry *e = unsafe_char("putchar", stdout, c);
  return static_cast<int>(finish(e, __real_putchar(c)));
}

int __real_putc(int, FILE *);
int __wrap_putc(int c, FILE *stream) {
  Entry *e = unsafe_char("putc", stream, c);
  return static_cast<int>(finish(e, __real_putc(c, stream)));
}

int __real_fputc(int, FILE *);
int __wrap_fputc(int c, FILE *stream) {
  Entry *e = unsafe_char("fputc", stream, c);
  return static_cast<int>(finish(e, __real_fputc(c, stream)));
}

size_t __real_fwrite(const void *, size_t, size_t, FILE *);
size_t __wrap_fwrite(const void *data, size_t size, size_t count, FILE *stream) {
  char text[9] = {};
  if (inside)
    memcpy(text, data, std::min<size_t>(8, size * count));
  Entry *e = unsafe("fwrite", stream, text);
  size_t r = __real_fwrite(data, size, count, stream);
  finish(e, static_cast<int64_t>(r));
  return r;
}

void __real_perror(const char *);
void __wrap_perror(const char *text) {
  Entry *e = unsafe("perror", stderr, text);
  __real_perror(text);
  finish(e, 0);
}

int __real_fflush(FILE *);
int __wrap_fflush(FILE *stream) {
  Entry *e = unsafe("fflush", stream);
  return static_cast<int>(finish(e, __real_fflush(stream)));
}

void *__real_malloc(size_t);
void *__wrap_malloc(size_t size) {
  Entry *e = unsafe("malloc");
  void *p = __real_malloc(size);
  finish(e, address_of(p));
  return p;
}

void *__real_calloc(size_t, size_t);
void *__wrap_calloc(size_t count, size_t size) {
  Entry *e = unsafe("calloc");
  void *p = __real_calloc(count, size);
  finish(e, address_of(p));
  return p;
}

void *__real_realloc(void *, size_t);
void *__wrap_realloc(void *block, size_t size) {
  Entry *e = unsafe("realloc", block);
  void *p = __real_realloc(block, size);
  finish(e, address_of(p));
  return p;
}

void __real_free(void *);
void __wrap_free(void *block) {
  Entry *e = unsafe("free", block);
  __real_free(block);
  finish(e, 0);
}

// It never returns: the entry's return is its call.
[[noreturn]] void __real_exit(int);
[[noreturn]] void __wrap_exit(int status) {
  if (Entry *e = unsafe("exit"))
    __atomic_store_n(&e->returned, e->began, __ATOMIC_RELEASE);
  __real_exit(status);
}

// new and delete, of one object and of an array.
void *__real__Znwm(size_t);
void *__wrap__Znwm(size_t size) {
  Entry *e = unsafe("new");
  void *p = __real__Znwm(size);  // throws bad_alloc: the entry then never returns
  finish(e, address_of(p));
  return p;
}

void *__real__Znam(size_t);
void *__wrap__Znam(size_t size) {
  Entry *e = unsafe("new[]");
  void *p = __real__Znam(size);
  finish(e, address_of(p));
  return p;
}

void __real__ZdlPv(void *);
void __wrap__ZdlPv(void *block) {
  Entry *e = unsafe("delete", block);
  __real__ZdlPv(block);
  finish(e, 0);
}

void __real__ZdlPvm(void *, size_t);
void __wrap__ZdlPvm(void *block, size_t size) {
  Entry *e = unsafe("delete", block);
  __real__ZdlPvm(block, size);
  finish(e, 0);
}

void __real__ZdaPv(void *);
void __wrap__ZdaPv(void *block) {
  Entry *e = unsafe("delete[]", block);
  __real__ZdaPv(block);
  finish(e, 0);
}

void __real__ZdaPvm(void *, size_t);
void __wrap__ZdaPvm(void *block, size_t size) {
  Entry *e = unsafe("delete[]", block);
  __real__ZdaPvm(block, size);
  finish(e, 0);
}

// std::ostream's <<, as the program's own code calls it: of a C string, a char, an int, a
// long, a std::string (through __ostream_insert), and std::endl's put and flush. Each takes
// the stream first and hands it back.
void *__real__ZStlsISt11char_traitsIcEERSt13basic_ostreamIcT_ES5_PKc(void *, const char *);
void *__wrap__ZStlsISt11char_traitsIcEERSt13basic_ostreamIcT_ES5_PKc(void *out, const char *text) {
  Entry *e = unsafe("ostream <<", out, text);
  void *r = __real__ZStlsISt11char_traitsIcEERSt13basic_ostreamIcT_ES5_PKc(out, text);
  finish(e, 0);
  return r;
}

void *__real__ZStlsISt11char_traitsIcEERSt13basic_ostreamIcT_ES5_c(void *, char);
void *__wrap__ZStlsISt11char_traitsIcEERSt13basic_ostreamIcT_ES5_c(void *out, char c) {
  Entry *e = unsafe_char("ostream <<", out, c);
  void *r = __real__ZStlsISt11char_traitsIcEERSt13basic_ostreamIcT_ES5_c(out, c);
  finish(e, 0);
  return r;
}

void *__real__ZNSolsEi(void *, int);
void *__wrap__ZNSolsEi(void *out, int number) {
  Entry *e = unsafe("ostream <<", out);
  void *r = __real__ZNSolsEi(out, number);
  finish(e, 0);
  return r;
}

void *__real__ZNSo9_M_insertIlEERSoT_(void *, long);
void *__wrap__ZNSo9_M_insertIlEERSoT_(void *out, long number) {
  Entry *e = unsafe("ostream <<", out);
  void *r = __real__ZNSo9_M_insertIlEERSoT_(out, number);
  finish(e, 0);
  return r;
}

void *__real__ZSt16__ostream_insertIcSt11char_traitsIcEERSt13basic_ostreamIT_T0_ES6_PKS3_l(
    void *, const char *, long);
void *__wrap__ZSt16__ostream_insertIcSt11char_traitsIcEERSt13basic_ostreamIT_T0_ES6_PKS3_l(
    void *out, const char *text, long length) {
  char first[9] = {};
  if (inside && text && length > 0)
    memcpy(first, text, std::min<size_t>(8, static_cast<size_t>(length)));
  Entry *e = unsafe("ostream <<", out, first);
  void *r = __real__ZSt16__ostream_insertIcSt11char_traitsIcEERSt13basic_ostreamIT_T0_ES6_PKS3_l(
      out, text, length);
  finish(e, 0);
  return r;
}

void *__real__ZNSo3putEc(void *, char);
void *__wrap__ZNSo3putEc(void *out, char c) {
  Entry *e = unsafe_char("ostream::put", out, c);
  void *r = __real__ZNSo3putEc(out, c);
  finish(e, 0);
  return r;
}

void *__real__ZNSo5flushEv(void *);
void *__wrap__ZNSo5flushEv(void *out) {
  Entry *e = unsafe("ostream::flush", out);
  void *r = __real__ZNSo5flushEv(out);
  finish(e, 0);
  return r;
}

}  // extern "C"
