#include <gtest/gtest.h>
#include <signal.h>

#include <cstdio>
#include <string>

#include "harness.hpp"

// Reads the lines of a tally run as they come: each must be "Thread A: N" or
// "Thread B: N", byte for byte. A break is a line whose value is not the one that follows
// the previous line's value (one more, with 20 folded to 0): two passes or their prints
// overlapped. A streak counts the lines of 20 or more in a row: in the racy tally a fold
// missed at the wrong moment lets the count climb on for good.
struct Scan {
  size_t seen = 0, labels[2] = {0, 0}, values[20] = {}, below = 0, twenty = 0, streak = 0;
  int previous = 0, breaks = 0;
  bool wrong_form = false;
  bool ran_away() const {
    return streak >= 1000;
  }
};

static void scan(Scan &s, const std::vector<Line> &lines) {
  for (; s.seen < lines.size() && !s.wrong_form; ++s.seen) {
    const std::string &text = lines[s.seen].text;
    char label = 0, again[32];
    int value = 0;
    sscanf(text.c_str(), "Thread %c: %d", &label, &value);
    snprintf(again, sizeof again, "Thread %c: %d", label, value);
    if ((label != 'A' && label != 'B') || text != again) {
      ADD_FAILURE() << "line " << s.seen << " is not of the two forms: " << text;
      s.wrong_form = true;
      return;
    }
    if (s.seen > 0 && value != (s.previous + 1 == 20 ? 0 : s.previous + 1))
      ++s.breaks;
    s.previous = value;
    ++s.labels[label - 'A'];
    bool counting = value >= 0 && value < 20;
    s.streak = counting ? 0 : s.streak + 1;
    s.below += counting;
    s.twenty += value == 20;
    if (counting)
      ++s.values[value];
  }
}

struct TallyRun {
  const char *program;
  bool tty;
  size_t lines;  // stop once this many lines came from both threads (racy: and a break)
};

TEST(Tally, LockedCountsWithoutABreakAndRacyShowsTheRace) {
  for (TallyRun t : {TallyRun{"tally_locked", false, 50'000}, TallyRun{"tally_locked", true, 5'000},
                     TallyRun{"tally_racy", false, 100'000}, TallyRun{"tally_racy", true, 5'000}}) {
    SCOPED_TRACE(std::string(t.program) + (t.tty ? " on a terminal" : " on a pipe"));
    bool locked = std::string(t.program) == "tally_locked";
    Scan s;
    Outcome o;
    // A locked thread may keep the mutex for thousands of passes before the other gets it;
    // a racy run may take a second or two to show the race on a busy machine, and then it
    // must still be running. A racy count that ran away before enough lines below 20 is
    // run again, and the run with most lines below 20 is judged: a correct fold lets the
    // count run away now and then (often on a busy machine), a wrong one within a few
    // hundred lines every time.
    for (int runs = 0; runs == 0 || (!locked && runs < 3 && s.ran_away() && s.below < t.lines);
         ++runs) {
      Scan again;
      Outcome out = run({.argv = {t.program},
                         .tty = t.tty,
                         .deadline = locked ? 30.0 : 2.0,
                         .stop_when = [&](auto &lines) {
                           scan(again, lines);
                           return again.wrong_form || again.ran_away() ||
                                  (again.below >= t.lines && again.labels[0] > 0 &&
                                   again.labels[1] > 0 && (locked || again.breaks > 0));
                         }});
      scan(again, out.lines);  // the lines that came after the stop
      if (runs == 0 || again.below > s.below) {
        s = again;
        o = std::move(out);
      }
    }
    EXPECT_EQ(o.signal, SIGINT) << "it must still be running when interrupted";
    EXPECT_EQ(o.err, "");
    // ThreadSanitizer's scheduling can hide the race, and let a missed fold run away often.
    bool judged = !locked && sanitizer() != "thread";
    ASSERT_FALSE(judged && s.ran_away() && s.below < t.lines / 20)
        << "the count ran away in three runs, the longest after " << s.below << " lines below 20";
    ASSERT_TRUE(s.labels[0] > 0 && s.labels[1] > 0) << "a thread never printed its own label";
    if (locked) {
      EXPECT_GE(o.lines.size(), t.lines);
      EXPECT_EQ(o.lines[0].text.substr(10), "1") << "the first pass must print 1";
      EXPECT_EQ(s.breaks, 0) << "a pass of the locked tally overlapped another";
      continue;
    }
    if (!judged)
      continue;
    // Judged on the lines below 20, whatever the count did after it ran away: lost updates
    // are the exception, so each of 0..19 is on about a twentieth of them, and a 20 shows
    // only when a print catches it between a store and its fold.
    for (int v = 0; v < 20; ++v)
      EXPECT_GT(s.values[v] * 40, s.below) << "value " << v << " is rare or missing";
    EXPECT_LT(s.twenty * 200, s.below) << s.twenty << " lines of 20: it is printed, not folded";
    if (!t.tty) {
      EXPECT_GE(s.breaks, 1) << "no lost or repeated update in " << o.lines.size() << " lines";
    }
  }
}
