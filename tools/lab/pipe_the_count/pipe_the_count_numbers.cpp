// pipe_the_count's numbers check: the parent's "Lines = | Sum =" line against the lines
// and the sum of what it read from the pipe, with what the lab's script provoked in that
// run and, where the run shows it, why the numbers differ.
#include <algorithm>
#include <regex>

#include "pipe_the_count.hpp"

namespace lab::pipes {

namespace {

// What the parent's reads made of the script's writes: the reads that returned bytes, those
// that held several lines, those that ended mid-line (the first such: the bytes before its
// end in that line, and the rest of the line in the reads after); and the sum its numbers
// make when each read is parsed on its own: every piece of a cut line a number, or only
// the piece that ends it.
struct Reads {
  long with_bytes = 0, several = 0, cut = 0;
  std::string head, tail;
  long sum_pieces = 0, sum_ends = 0;
};

Reads reads_of(const Plumbing &p) {
  Reads r;
  size_t at = 0;
  for (const Event *e : p.reads) {
    if (!returned(*e) || !e->error.empty() || e->value <= 0 || at >= p.read.size())
      continue;
    std::string piece = p.read.substr(at, static_cast<size_t>(e->value));
    at += piece.size();
    r.with_bytes++;
    r.several += std::count(piece.begin(), piece.end(), '\n') > 1;
    // A read that ends inside a line, whether or not a later read brought the rest.
    if (!piece.ends_with('\n') && r.cut++ == 0) {
      r.head = piece.substr(piece.rfind('\n') == std::string::npos ? 0 : piece.rfind('\n') + 1);
      size_t end = p.read.find('\n', at);
      r.tail = p.read.substr(at, end == std::string::npos ? std::string::npos : end - at);
    }
    for (size_t from = 0; from < piece.size();) {
      size_t end = std::min(piece.find('\n', from), piece.size());
      long number = strtol(piece.c_str() + from, nullptr, 10);
      r.sum_pieces += number;
      r.sum_ends += end < piece.size() ? number : 0;
      from = end + 1;
    }
  }
  return r;
}

// What the lab's script provoked in this run, as the trace shows it: what went into the
// pipe, its first write cut mid-line and how the gate let the rest through, and what the
// parent's reads made of it.
std::string provoked(const Judged &j, Vars facts) {
  const Plumbing &p = j.p;
  if (p.writes.empty())
    return "";
  std::string said = words::line("pipe_the_count.script", facts);
  std::string first = p.carried.substr(0, static_cast<size_t>(std::max(0L, p.writes[0]->value)));
  size_t last = first.rfind('\n');
  Gate::Opened opened = j.gate.opened;
  if (last != std::string::npos && last + 1 < first.size() && opened != Gate::Opened::never) {
    facts["together"] = std::to_string(count(first).lines);
    facts["head"] = first.substr(last + 1);
    facts["waited"] = fixed(j.gate.waited, 2);
    const char *how = opened == Gate::Opened::emptied     ? "pipe_the_count.gate_emptied"
                      : opened == Gate::Opened::no_reader ? "pipe_the_count.gate_no_reader"
                                                          : "pipe_the_count.gate_asleep";
    facts["held"] = words::line(how, facts);
    said += spaced(words::line("pipe_the_count.first_write", facts));
  }
  Reads r = reads_of(p);
  if (r.with_bytes > 0) {
    facts["with_bytes"] = std::to_string(r.with_bytes);
    facts["several"] = std::to_string(r.several);
    facts["cut"] = std::to_string(r.cut);
    said += spaced(words::line("pipe_the_count.reads_seen", facts));
  }
  return said;
}

// Why the numbers printed are not those read, where the run shows it: those of ./count.sh
// 10, Lines the count of reads, Sum 1 + 2 + ... + Lines, or Sum the numbers of a line cut
// between two reads taken apart.
std::string mistaken(const Judged &j, Vars facts, long lines, long sum) {
  Count read = count(j.p.read);
  Reads r = reads_of(j.p);
  facts["head"] = r.head, facts["tail"] = r.tail;
  std::vector<std::string> why;
  // 10 and 55, the numbers of the project's own count.sh, say it all.
  bool known = lines == 10 && sum == 55 && read.lines != 10;
  if (known)
    why.push_back(words::line("pipe_the_count.numbers_known", facts));
  if (!known && lines != read.lines && lines == r.with_bytes)
    why.push_back(words::line("pipe_the_count.lines_are_reads", facts));
  if (!known && sum != read.sum && lines > 0 && sum == lines * (lines + 1) / 2)
    why.push_back(words::line("pipe_the_count.sum_of_count", facts));
  else if (!known && sum != read.sum && r.cut > 0 && (sum == r.sum_pieces || sum == r.sum_ends))
    why.push_back(words::line(sum == r.sum_pieces ? "pipe_the_count.sum_pieces"
                                                  : "pipe_the_count.sum_ends",
                              facts));
  if (why.empty())
    why.push_back(words::line("pipe_the_count.print_counted"));
  std::string said;
  for (const std::string &sentence : why)
    said += (said.empty() ? "" : " ") + sentence;
  return said;
}

// "PARENTS | Lines = 10 | Sum = 55", spaced as the learner likes.
const std::regex counted(R"(PARENTS\s*\|\s*Lines\s*=\s*(-?\d+)\s*\|\s*Sum\s*=\s*(-?\d+))");

}  // namespace

Check numbers_check(const Judged &j) {
  const std::string name = "pipe_the_count.numbers";
  const Plumbing &p = j.p;
  Vars facts = facts_of(j);
  facts.erase("child");  // on the page, beside the parent's row
  if (j.busy)
    return unjudged(name, busy(j, facts));
  std::smatch m;
  std::string line;
  std::vector<std::string> printed;
  for (size_t at = 0; at < p.printed.size();) {
    size_t end = std::min(p.printed.find('\n', at), p.printed.size());
    printed.push_back(p.printed.substr(at, end - at));
    if (line.empty() && std::regex_search(printed.back(), m, counted))
      line = printed.back();
    at = end + 1;
  }
  if (line.empty() && j.waiting) {
    facts["fd"] = j.waiting->arg(0);
    return unjudged(name, words::line("pipe_the_count.unreached", facts));
  }
  if (line.empty()) {
    std::vector<std::string> quoted;
    for (size_t i = 0; i < printed.size() && i < 2; ++i)
      quoted.push_back("\"" + printed[i] + "\"");
    facts["printed"] = quoted.empty() ? words::line("pipe_the_count.printed_nothing")
                                      : words::line("pipe_the_count.printed_lines",
                                                    {{"lines", joined(quoted)}});
    facts["what"] = words::line("pipe_the_count.absent", facts);
    return check(name, false, facts);
  }
  std::regex_search(line, m, counted);
  facts["line"] = line;  // shown escaped, as every fact is
  if (!p.whole)
    return unjudged(name, words::line("pipe_the_count.cut", facts));
  Count read = count(p.read);
  long lines = atol(m[1].str().c_str()), sum = atol(m[2].str().c_str());
  if (p.read.empty() && p.carried.empty() && lines == 0 && sum == 0)
    return unjudged(name, words::line("pipe_the_count.nothing", facts));
  facts["printed_lines"] = std::to_string(lines), facts["printed_sum"] = std::to_string(sum);
  facts["provoked"] = provoked(j, facts);
  bool passed = lines == read.lines && sum == read.sum;
  if (!passed && p.made)
    facts["why"] = mistaken(j, facts, lines, sum);
  if (!passed)
    facts["what"] = words::line(p.made ? "pipe_the_count.wrong" : "pipe_the_count.wrong_no_pipe",
                                facts);
  return check(name, passed, facts);
}

}  // namespace lab::pipes
