// own_records' check by ThreadSanitizer (own_records_races.cpp); own_records.cpp judges
// the rest.
#pragma once

#include "lab.hpp"

namespace lab {

// A run of the program built with ThreadSanitizer: a race on a record, or none seen.
Check records_races(const Learner &l);

}  // namespace lab
