// The program's and its tracer's waits for a CPU while a traced run goes on (delays.hpp).
#include "delays.hpp"

#include <time.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <string>

#include "lab.hpp"

namespace lab {

namespace {

double realtime() {  // strace's clock: seconds since the epoch
  timespec now{};
  clock_gettime(CLOCK_REALTIME, &now);
  return static_cast<double>(now.tv_sec) + now.tv_nsec / 1e9;
}

pid_t parent_of(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string all((std::istreambuf_iterator<char>(in)), {});
  size_t end = all.rfind(')');
  // After the name's last ')' come a space, the state letter and another space, so +4 lands on the
  // parent's id; 0 when the stat cannot be read.
  return end == std::string::npos ? 0 : atoi(all.c_str() + end + 4);  // ") S 1234"
}

}  // namespace

double run_delay(pid_t pid) {
  double waited = 0;
  for (const Scheduled &thread : schedstat(pid))
    waited += thread.wanted - thread.ran;
  return waited;
}

void Delays::start(pid_t program) {
  pid_t tracer = parent_of(program);
  // The reader thread appends to readings until stop sets done, so readings should be read only
  // after stop has joined it.
  reader = std::thread([this, program, tracer] {
    while (!done && !cancelled()) {
      // With no parent found, the tracer's delay is taken as 0.
      double p = run_delay(program), t = tracer > 0 ? run_delay(tracer) : 0;
      readings.push_back({realtime(), p, t});
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
  });
}

void Delays::stop() {
  done = true;
  if (reader.joinable())
    reader.join();
}

double Delays::of(bool tracer, double zero, double from, double to) const {
  double first = -1, last = -1;
  for (const Reading &r : readings) {
    double value = tracer ? r.tracer : r.program;
    // first ends as the last reading at or before `from`, or the first reading if none is; last is
    // the first reading at or after `to`, or else the final one. For readings of 0.10 at 0.9 s,
    // 0.12 at 1.1 s and 0.15 at 2.1 s, a window from 1.0 to 2.0 gives 0.05.
    if (r.at - zero <= from || first < 0)
      first = value;
    if (last < 0 && r.at - zero >= to)
      last = value;
  }
  if (last < 0 && !readings.empty())
    last = tracer ? readings.back().tracer : readings.back().program;
  return first < 0 ? 0 : std::max(0.0, last - first);
}

}  // namespace lab
