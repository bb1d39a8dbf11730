// A /dev/shm of the judgement's own: a mount namespace, the lab's copy of the machine's
// table of mounts, with an empty tmpfs mounted on /dev/shm in it. The lab's children
// inherit the namespace, so the opener, the replier and strace, which starts them, all
// find "OS" in that tmpfs, and nothing outside the lab sees it. When the lab ends, the
// last process in the namespace is gone and the kernel unmounts the tmpfs with its files.
#include "private_shm.hpp"

#include <fcntl.h>
#include <sched.h>
#include <sys/file.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>

#include "lab.hpp"

namespace lab {

namespace {

std::string refused(const std::string &call) {
  return call + ": " + strerror(errno);
}

// Writes `text` to a file of /proc/self in one write, as the kernel wants for id maps.
bool write_proc_file(const char *file, const std::string &text) {
  int fd = open(file, O_WRONLY | O_CLOEXEC);
  if (fd < 0)
    return false;
  bool done = write(fd, text.data(), text.size()) == ssize_t(text.size());
  int error = errno;
  close(fd);
  errno = error;
  return done;
}

// Root holds CAP_SYS_ADMIN and makes the mount namespace directly. An ordinary user
// makes it together with a user namespace, in which the lab holds every capability
// until it next calls exec. Its own uid and gid mapped to themselves (setgroups denied
// first, as the kernel requires of an unprivileged map) keep the ids of the files it
// makes and of the programs it starts, and those programs, once exec'd, hold no
// capabilities. Root never takes that way: a user namespace maps root's id alone, and
// the learner's id its programs change to (as_learner.cpp) would have no place in it.
// The tmpfs is mode 1777, as /dev/shm is, so that every user id can make "OS" in it.
std::string make_own() {
  if (unshare(CLONE_NEWNS) != 0) {
    if (errno != EPERM || geteuid() == 0)
      return refused("unshare(CLONE_NEWNS)");
    std::string uid = std::to_string(geteuid()), gid = std::to_string(getegid());
    if (unshare(CLONE_NEWUSER | CLONE_NEWNS) != 0)
      return refused("unshare(CLONE_NEWUSER|CLONE_NEWNS)");
    if (!write_proc_file("/proc/self/setgroups", "deny") ||
        !write_proc_file("/proc/self/uid_map", uid + " " + uid + " 1") ||
        !write_proc_file("/proc/self/gid_map", gid + " " + gid + " 1"))
      return refused("writing the user namespace's id maps");
  }
  // Private first: a mount shared with the machine's namespace would show the tmpfs there.
  if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
    return refused("mount(/, MS_PRIVATE)");
  if (mount("tmpfs", "/dev/shm", "tmpfs", MS_NOSUID | MS_NODEV, "mode=1777,size=64m") != 0)
    return refused("mount(tmpfs, /dev/shm)");
  return "";
}

}  // namespace

// Tried first in a child, so that a namespace half made (a user namespace whose mounts
// the kernel then refuses, as Ubuntu 24.04's AppArmor does) never becomes the lab's own.
std::string own_dev_shm() {
  fflush(stdout);  // nothing buffered is written twice
  fflush(stderr);
  int ends[2];
  if (pipe2(ends, O_CLOEXEC) != 0)
    return refused("pipe2");
  pid_t child = fork();
  if (child == 0) {
    close(ends[0]);
    std::string why = make_own();
    if (write(ends[1], why.data(), why.size()) < 0)
      _exit(2);
    _exit(why.empty() ? 0 : 1);
  }
  int error = errno;
  close(ends[1]);
  char text[512];
  ssize_t n = child > 0 ? read(ends[0], text, sizeof text) : -1;
  close(ends[0]);
  int status = -1;
  if (child < 0) {
    errno = error;
    return refused("fork");
  }
  while (waitpid(child, &status, 0) < 0 && errno == EINTR) {
  }
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0)
    return n > 0 ? std::string(text, n) : "unshare: refused";
  return make_own();
}

// The lock is a file any user can open, in /tmp where every user finds it: the first
// judgement to need it makes it, readable by all (flock needs only an open file). It is
// opened without O_CREAT when it exists, because fs.protected_regular refuses O_CREAT on
// another user's file in a sticky folder, and never through a symbolic link. flock's lock
// belongs to the open file, closed by the kernel when the lab ends however it ends, and
// O_CLOEXEC keeps it from the learner's programs, which might outlive the lab.
double wait_for_shm(double most, const std::function<void()> &waiting) {
  const char *file = "/tmp/os_mechanisms-dev_shm_OS.lock";
  static int lock = -1;
  for (int tries = 0; lock < 0 && tries < 3; ++tries) {
    lock = open(file, O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (lock < 0 && errno == ENOENT) {
      lock = open(file, O_RDONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
      if (lock >= 0)
        fchmod(lock, 0644);  // whatever the umask
    }
  }
  // No lock to be had (a file of that name someone made unreadable): the judgement goes
  // ahead as it would without one, and an object already there stops it.
  if (lock < 0 || flock(lock, LOCK_EX | LOCK_NB) == 0)
    return 0;
  waiting();
  auto start = std::chrono::steady_clock::now();
  auto waited = [&] {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  };
  while (!cancelled() && waited() < most) {
    if (flock(lock, LOCK_EX | LOCK_NB) == 0)
      return waited();
    pause(0.05);
  }
  return -1;
}

}  // namespace lab
