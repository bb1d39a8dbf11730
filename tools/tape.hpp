// The tape: watch() keeps each run it makes in a folder, or gives back the runs a folder
// kept instead of starting them (tape.cpp).
#pragma once

#include <string>

#include "watch.hpp"

namespace watcher {

// From now on every watch() keeps its run in `folder` (replay false), or starts nothing and
// gives back the run the folder kept under the same name and order (replay true): what the
// program printed, how it ended, and strace's record and the library's, written back where
// the run named them. The runs' `started` is never called in a replay: nothing read from
// /proc while a program ran is on the tape. "" stops either.
void use_tape(const std::string &folder, bool replay);
bool replaying();

// For watch(): keep a run that ended, and give back a kept one (a cancelled run, said on
// stderr, where the folder has none by that name).
void keep(const Run &r, const Outcome &o);
Outcome replay(const Run &r);

}  // namespace watcher
