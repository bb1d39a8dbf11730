// own_records: five threads made in a loop, each handed a record of its own (a character
// and a count). Judged by a traced run on a terminal, where each line is written by the
// thread that printed it: the kernel's record says which thread wrote which line, and the
// library's record what each pthread_create was handed, when, and when main joined each
// thread; the kernel's record says when each thread ended, and /proc where in memory each
// handed address lies. Then by a run built with ThreadSanitizer (own_records_races.cpp).
#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <map>
#include <thread>
#include <utility>

#include "own_records.hpp"

namespace lab {

namespace {

const size_t threads = 5;

// The record the task gives the thread made n-th (from 0): 'A' once, 'B' twice, ...
std::string letter(size_t n) {
  return std::string(1, static_cast<char>('A' + n));
}

// One thread main made, in the order of the creations.
struct Made {
  pid_t tid = 0;
  uintptr_t handle = 0;    // its pthread_t
  uintptr_t handed = 0;    // the argument pthread_create was handed
  bool seen = false;       // what it was handed is in the record (not so for std::thread)
  double at = 0;           // when its creation began
  double ended = -1;       // when the kernel saw it end, or -1
  double joined = -1;      // when main's join of it returned, or -1
  double last_write = -1;  // when its last write of a line returned, or -1
  std::vector<std::string> lines;
};

// Each /proc/PID/maps of the running program, read every millisecond until it ends: a run
// this short may end before a slower reader sees its heap. A reading made before the
// program's exec (the process still a copy of its starter) maps no `exe` and is not kept.
struct Maps_reader {
  std::atomic<bool> running{false};
  std::thread reader;
  std::string exe;
  std::vector<Mapping> last;

  void start(pid_t pid) {
    running = true;
    reader = std::thread([this, pid] {
      auto mine = [&](const Mapping &m) { return m.path == exe; };
      while (running) {
        if (auto now = maps(pid); !now.empty() && std::any_of(now.begin(), now.end(), mine))
          last = now;
        else if (!last.empty())
          break;  // the program has ended
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
      }
    });
  }
  void stop() {
    running = false;
    if (reader.joinable())
      reader.join();
  }
  ~Maps_reader() {
    stop();
  }
};

struct Ran {
  std::string why_not;  // why the run could not be traced, or ""
  Traced t;
  std::vector<Made> made;
  std::vector<Mapping> maps;
  uintptr_t heap_from = 0, heap_to = 0;  // the heap as brk left it, in the kernel's record
  std::string exe;
  double buffered = -1;  // when a setvbuf made stdout fully buffered, or -1
};

Ran ran(const Learner &l) {
  Ran u;
  if (u.why_not = cannot_trace(); !u.why_not.empty())
    return u;
  std::error_code unknown;
  std::filesystem::path exe = std::filesystem::weakly_canonical(l.programs[0], unknown);
  u.exe = unknown ? l.programs[0] : exe.string();
  Maps_reader reader;
  reader.exe = u.exe;
  Run r = {.argv = {l.programs[0]},
           .tty = true,
           .deadline = 6,
           .started = [&](pid_t pid) { reader.start(pid); }};
  recording(l, r);
  u.t = trace(limited(l, r), traced(clone_calls) + ",write,brk");
  reader.stop();
  u.maps = reader.last;
  for (const Event *e : all(u.t, [&](const Event &e) { return e.name == "brk" && e.value > 0; })) {
    uintptr_t at = static_cast<uintptr_t>(e->value);
    u.heap_from = u.heap_from ? std::min(u.heap_from, at) : at;
    u.heap_to = std::max(u.heap_to, at);
  }
  const Record &record = u.t.record;
  for (const LibCall *c : record.of(Call::setvbuf))
    if (c->note == 1 && c->a == _IOFBF)
      u.buffered = c->at;
  // The creations, from the library's record where there is one (its thread ids are
  // filled in from the kernel's clones), else the kernel's own record of the clones.
  std::map<pid_t, std::vector<pid_t>> clones;  // by the thread that made them, in order
  for (const Event *e : all(u.t, is_thread))
    clones[e->tid].push_back(static_cast<pid_t>(e->value));
  if (record.present) {
    std::map<pid_t, size_t> nth;
    for (const LibCall *c : record.of(Call::thread_create)) {
      if (c->result != 0)
        continue;
      // The id the library read as pthread_create returned, where the kernel's record shows
      // this maker making a thread of that id and no earlier creation had it. Otherwise
      // the n-th thread its maker made: a thread that had ended before its pthread_create
      // returned has no id left to read, and one made on the descriptor of a thread joined
      // just before it can show that thread's id (measured: one run in three beside two
      // busy loops, in a loop that joins each thread before it makes the next).
      size_t n = nth[c->tid]++;
      const std::vector<pid_t> &made = clones[c->tid];
      auto given = [&](pid_t tid) {
        return std::any_of(u.made.begin(), u.made.end(),
                           [&](const Made &m) { return m.tid == tid; });
      };
      pid_t tid = c->note > 0 && std::count(made.begin(), made.end(), c->note) && !given(c->note)
                      ? static_cast<pid_t>(c->note)
                  : n < made.size() ? made[n]
                                    : 0;
      u.made.push_back({.tid = tid,
                        .handle = c->address,
                        .handed = static_cast<uintptr_t>(c->b),
                        .seen = c->a != 0,
                        .at = c->at});
    }
  } else {
    for (const auto &[maker, made] : clones)
      for (pid_t tid : made)
        u.made.push_back({.tid = tid});
  }
  for (Made &m : u.made) {
    // A later thread may get the pthread_t of one already joined: its join comes after.
    for (const LibCall *c : record.of(Call::thread_join))
      if (c->address == m.handle && c->at >= m.at && c->returned && c->result == 0 &&
          m.joined < 0)
        m.joined = c->done;
    for (const Event &e : u.t.events)
      if (e.tid == m.tid && e.name == "+++")
        m.ended = e.at;
      else if (e.tid == m.tid && e.name == "write" && e.arg(0) == "1")
        m.last_write = e.result.empty() ? e.at : e.done;
  }
  // On a terminal each line is written by the thread that printed it.
  for (const Said &s : said(u.t))
    for (Made &m : u.made)
      if (m.tid == s.tid)
        for (size_t at = 0, nl; (nl = s.text.find('\n', at)) != std::string::npos; at = nl + 1)
          m.lines.push_back(s.text.substr(at, nl - at));
  return u;
}

// A thread's lines, as a student reads them: "E" 5 times, then "D" once.
std::string described(const std::vector<std::string> &lines) {
  if (lines.empty())
    return words::line("own_records.nothing");
  std::vector<std::string> runs;
  for (size_t i = 0; i < lines.size();) {
    size_t j = i;
    while (j < lines.size() && lines[j] == lines[i])
      ++j;
    if (runs.size() == 4) {
      runs.push_back(words::line("own_records.more", {{"count", std::to_string(lines.size() - i)}}));
      break;
    }
    std::string text = lines[i].size() > 40 ? lines[i].substr(0, 40) + "…" : lines[i];
    runs.push_back(words::line(j - i == 1 ? "own_records.once" : "own_records.times",
                               {{"text", text}, {"times", std::to_string(j - i)}}));
    i = j;
  }
  std::string all = runs[0];
  for (size_t i = 1; i < runs.size(); ++i)
    all = words::line("own_records.then", {{"before", all}, {"next", runs[i]}});
  return all;
}

Check lines(const Ran &u) {
  const std::string name = "own_records.lines";
  if (!u.why_not.empty())
    return unjudged(name, u.why_not);
  Vars facts = {{"made", std::to_string(u.made.size())}, {"ending", words::line(
      u.t.out.interrupted ? "own_records.stopped" : "own_records.ended",
      {{"seconds", fixed(u.t.out.end, 1)}})}};
  if (u.buffered >= 0) {
    facts["at"] = fixed(u.buffered, 3);
    facts["why"] = words::line("own_records.lines.buffered", facts);
    return check(name, false, facts);
  }
  if (u.made.size() != threads) {
    facts["why"] = words::line("own_records.lines.count", facts);
    return check(name, false, facts);
  }
  std::vector<std::string> good, bad;
  for (size_t n = 0; n < u.made.size(); ++n) {
    const Made &m = u.made[n];
    std::vector<std::string> meant(n + 1, letter(n));
    Vars f = {{"n", std::to_string(n + 1)},
              {"tid", std::to_string(m.tid)},
              {"printed", described(m.lines)},
              {"meant", described(meant)}};
    if (m.lines == meant) {
      good.push_back(words::line("own_records.lines.own", f));
    } else {
      bad.push_back(words::line("own_records.lines.other", f));
      if (!facts.count("tid"))
        facts["tid"] = std::to_string(m.tid);
    }
  }
  facts["good"] = joined(good);
  facts["bad"] = joined(bad);
  facts["right"] = good.empty() || bad.empty()
                       ? ""
                       : spaced(words::line("own_records.lines.right", {{"good", joined(good)}}));
  facts["why"] = words::line("own_records.lines.why", facts);
  return check(name, bad.empty(), facts);
}

// Where a handed argument lies, in words.
std::string where(const Ran &u, uintptr_t address, Place::Kind *kind) {
  Place p = place_of(u.maps, u.exe, address);
  // The kernel's record of brk places the heap where the maps were never read.
  if (p.kind == Place::none && address >= u.heap_from && address < u.heap_to)
    p.kind = Place::heap;
  *kind = p.kind;
  Vars facts = {{"address", hex(address)}, {"path", p.path}};
  if (p.kind == Place::data) {
    facts["name"] = global_at(symbols(u.exe), u.maps, u.exe, address);
    if (!facts["name"].empty())
      return words::line("own_records.place.named", facts);
  }
  if (p.kind == Place::none && u.maps.empty())
    return words::line("own_records.place.unread", facts);
  static const char *kinds[] = {"none", "data",   "heap",      "stack",
                                "file", "shared", "anonymous", "library"};
  return words::line(std::string("own_records.place.") + kinds[p.kind], facts);
}

// Two creations may hand over the same address only once the first thread can no longer
// read it: main has joined it. The heap hands a block out again only once it was freed,
// which a thread may do itself when done with it: there a thread that had printed its
// lines, or ended, is done.
Check addresses(const Ran &u) {
  const std::string name = "own_records.addresses";
  if (!u.why_not.empty())
    return unjudged(name, u.why_not);
  if (!u.t.record.present)
    return unjudged(name, words::line("own_records.no_record"));
  Vars facts = {{"made", std::to_string(u.made.size())}};
  std::vector<std::string> handed, reused;
  std::map<uintptr_t, std::pair<std::string, Place::Kind>> places;  // where each lies
  for (size_t j = 0; j < u.made.size(); ++j) {
    const Made &later = u.made[j];
    if (!later.seen)
      continue;
    handed.push_back(hex(later.handed));
    bool latest = true;  // the latest earlier creation handed the same, told when safe
    for (size_t i = j; i-- > 0;) {
      const Made &first = u.made[i];
      if (!first.seen || first.handed != later.handed)
        continue;
      if (!places.count(later.handed)) {
        Place::Kind kind;
        std::string said = where(u, later.handed, &kind);
        places[later.handed] = {said, kind};
      }
      auto [said, kind] = places[later.handed];
      Vars f = {{"tid", std::to_string(first.tid)},
                {"n", std::to_string(i + 1)},
                {"next", std::to_string(later.tid)},
                {"next_n", std::to_string(j + 1)},
                {"address", hex(later.handed)},
                {"where", said},
                {"from", fixed(first.at, 3)},
                {"to", fixed(later.at, 3)},
                {"joined", fixed(first.joined, 3)},
                {"ended", fixed(first.ended, 3)},
                {"line_at", fixed(first.last_write, 3)}};
      bool joined = first.joined >= 0 && first.joined <= later.at;
      bool done = kind == Place::heap &&
                  ((first.ended >= 0 && first.ended <= later.at) ||
                   (first.last_write >= 0 && first.last_write <= later.at));
      if (joined || done) {
        bool printed = first.last_write >= 0 && first.last_write <= later.at;
        if (std::exchange(latest, false))
          reused.push_back(words::line(joined    ? "own_records.addresses.after_join"
                                     : printed ? "own_records.addresses.after_use"
                                               : "own_records.addresses.after_end",
                                     f));
        continue;
      }
      latest = false;
      if (facts.count("tid"))
        continue;  // the first such pair is told
      f["state"] = words::line(
          kind == Place::heap && first.last_write > later.at ? "own_records.state.printing"
          : first.ended < 0                                  ? "own_records.state.running"
          : first.ended > later.at                           ? "own_records.state.later"
                                                             : "own_records.state.luck",
          f);
      f["meaning"] = words::line(kind == Place::stack  ? "own_records.meaning.stack"
                                 : kind == Place::heap ? "own_records.meaning.heap"
                                 : kind == Place::none && !u.maps.empty()
                                     ? "own_records.meaning.value"
                                                       : "own_records.meaning.shared",
                                 f);
      size_t count = 0;
      for (const Made &m : u.made)
        count += m.seen && m.handed == later.handed;
      f["count"] = std::to_string(count);
      facts.insert(f.begin(), f.end());
    }
  }
  facts["handed"] = handed.empty() ? words::line("own_records.addresses.unseen")
                                   : words::line("own_records.addresses.list",
                                                 {{"list", joined(handed)}});
  facts["again"] = reused.empty() ? "" : spaced(words::line("own_records.addresses.again",
                                                            {{"reused", joined(reused)}}));
  // Each thread joined before the next was made: correct, one thread at a time.
  bool serial = u.made.size() > 1;
  for (size_t i = 0; i + 1 < u.made.size(); ++i)
    serial = serial && u.made[i].joined >= 0 && u.made[i].joined <= u.made[i + 1].at;
  facts["serial"] = serial ? spaced(words::line("own_records.addresses.serial")) : "";
  bool std_threads = std::any_of(u.made.begin(), u.made.end(), [](const Made &m) { return !m.seen; });
  facts["copied"] = std_threads ? spaced(words::line("own_records.addresses.copied")) : "";
  if (facts.count("tid")) {
    facts["why"] = words::line("own_records.addresses.same", facts);
    return check(name, false, facts);
  }
  if (u.made.size() != threads) {
    facts["why"] = words::line("own_records.addresses.count", facts);
    return check(name, false, facts);
  }
  return check(name, true, facts);
}

std::vector<Check> judge(const Learner &l) {
  // A run a busy machine kept from ending is run again while the lab's time lasts, as is
  // one that ended before its maps were read, where an address handed twice is to be placed.
  auto again = [](const Ran &u) {
    bool twice = false;
    for (size_t j = 0; j < u.made.size(); ++j)
      for (size_t i = 0; i < j; ++i)
        twice = twice || (u.made[i].seen && u.made[j].seen && u.made[i].handed == u.made[j].handed);
    return u.why_not.empty() && (u.t.out.interrupted || (twice && u.maps.empty()));
  };
  Ran u = ran(l);
  for (int n = 0; n < 2 && again(u) && seconds_left() > 10; ++n)
    u = ran(l);
  return {lines(u), addresses(u), records_races(l)};
}

}  // namespace

const Lab own_records = {"own_records",
                         "thread_lifetime",
                         {"own_records.cpp"},
                         20,
                         true,
                         judge,
                         {"lines", "addresses", "races"},
                         {},
                         {"lines", "addresses"}};

}  // namespace lab
