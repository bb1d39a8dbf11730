// A /dev/shm of one judgement's own, for a lab whose programs meet in a shared memory
// object (wake_the_opener's "OS": the file /dev/shm/OS). Two judgements at once
// (a grader's two lanes, two learners on one machine) would otherwise meet in the same
// file. Where the kernel gives no /dev/shm of one's own, judgements take turns on a lock.
#pragma once

#include <functional>
#include <string>

namespace lab {

// Gives this process, and every program it starts from now on, an empty tmpfs on /dev/shm
// that no other process sees. "" when done; otherwise why not (the call the kernel
// refused), and the process is as it was. Call it before any thread starts: the kernel
// makes a user namespace only for a single-threaded process.
std::string own_dev_shm();

// Waits, at most `most` seconds, until no other judgement on the machine's /dev/shm runs,
// and keeps that turn until the lab ends. `waiting` is called once, when another judgement
// holds the turn. The seconds waited, or -1 when the turn did not come in time (or the lab
// was interrupted).
double wait_for_shm(double most, const std::function<void()> &waiting);

}  // namespace lab
