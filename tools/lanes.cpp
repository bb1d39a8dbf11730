// The quantities a run's lines show (see page.hpp): a stock's "products = N" and
// "sells = N" lines give the items made and not yet sold, a tally's "Thread A: N" and
// "Thread B: N" lines its count. stdout's buffer is the process's, not a thread's: on a
// pipe one write may end in the middle of a line that the next write, by any thread,
// finishes. So the writes are read as one stream, each line timed by the write that
// ended it.
#include <cstdlib>

#include "page.hpp"

namespace page {

namespace {

// The number after `prefix` at the start of a line, if the rest of the line is one.
bool number_after(const std::string &line, const std::string &prefix, long &value) {
  if (!line.starts_with(prefix) || line.size() == prefix.size())
    return false;
  const char *digits = line.c_str() + prefix.size();
  char *end = nullptr;
  value = strtol(digits, &end, 10);
  return end != digits && *end == '\0';
}

}  // namespace

std::vector<Lane> lanes(const std::vector<std::pair<double, std::string>> &writes) {
  Lane stock{.kind = Lane::stock}, count{.kind = Lane::count};
  long made = 0, sold = 0;
  std::string rest;  // a line a write began and a later one ends
  for (const auto &[at, text] : writes) {
    Level in_stock{.at = at}, counted{.at = at};
    auto add = [](Level &l, long value) {
      l.low = l.lines ? std::min(l.low, value) : value;
      l.high = l.lines ? std::max(l.high, value) : value;
      l.last = value;
      l.lines++;
    };
    size_t from = 0;
    for (size_t end = text.find('\n'); end != std::string::npos;
         from = end + 1, end = text.find('\n', from)) {
      std::string line = rest + text.substr(from, end - from);
      rest.clear();
      long v = 0;
      if (number_after(line, "products = ", v))
        made = v, add(in_stock, made - sold);
      else if (number_after(line, "sells = ", v))
        sold = v, add(in_stock, made - sold);
      else if (number_after(line, "Thread A: ", v) || number_after(line, "Thread B: ", v))
        add(counted, v);
    }
    rest += text.substr(from);
    if (in_stock.lines)
      stock.levels.push_back(in_stock);
    if (counted.lines)
      count.levels.push_back(counted);
  }
  std::vector<Lane> found;
  for (const Lane &l : {stock, count})
    if (!l.levels.empty())
      found.push_back(l);
  return found;
}

}  // namespace page
