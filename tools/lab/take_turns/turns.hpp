// take_turns' run on a pipe, with each thread's time on a CPU read from /proc as it goes,
// and the check that weighs that time (turns_cpu.cpp); take_turns.cpp judges the rest.
#pragma once

#include "synchronisation.hpp"

namespace lab {

// A run on a pipe, with each thread's time on a CPU read from /proc as it goes.
struct Piped {
  Outcome out;
  std::vector<Sampler::Sample> samples;  // marked with the lines read so far
  bool one_cpu = false;
};

Piped piped(const Learner &l, bool one_cpu);

// Whether a thread waited for its turn by spinning on a CPU, from the run's readings.
// `spin_then_sleep`: a traced run showed the turns handed over by futex wakes of turn
// words that a thread slept on, as std::binary_semaphore's waits do after a short spin.
Check turns_cpu(const Piped &p, bool spin_then_sleep = false);

}  // namespace lab
