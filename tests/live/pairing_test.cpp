// The pairing rule: hand-made timelines for each clause of the rule, then
// synthetic streams with the faults of a real camera against their truth.
#include <gtest/gtest.h>

#include <ostream>

#include <map>
#include <set>
#include <vector>

#include "live_support.h"
#include "pairing.h"
#include "synthetic_source.h"

namespace {

using dorvak::live::PairSide;
using dorvak::live::Pairer;
using dorvak::live::PairingRule;

constexpr std::int64_t kMs = 1'000'000;

// One offered frame: its side, time and arrival in ms, and a name.
struct Offer {
  PairSide side;
  std::int64_t time_ms;
  std::int64_t arrival_ms;
  int id;
};

struct TimelineCase {
  const char* name;
  std::vector<Offer> offers;
  std::set<std::pair<int, int>> pairs;  // (depth id, colour id)
  std::uint64_t unpaired_depth;         // after the end of the stream
  std::uint64_t unpaired_color;
};

// Named in the test's output by its name.
void PrintTo(const TimelineCase& c, std::ostream* os) { *os << c.name; }

constexpr PairSide D = PairSide::depth;
constexpr PairSide C = PairSide::color;

const TimelineCase kTimelines[] = {
    {"same time pairs at once", {{D, 0, 0, 1}, {C, 0, 1, 101}}, {{1, 101}}, 0, 0},
    {"within the tolerance", {{D, 0, 0, 1}, {C, 10, 11, 101}}, {{1, 101}}, 0, 0},
    {"just beyond the tolerance", {{D, 0, 0, 1}, {C, 11, 12, 101}}, {}, 1, 1},
    {"colour before depth", {{C, 0, 0, 101}, {D, 2, 1, 1}}, {{1, 101}}, 0, 0},
    {"a frame is never paired twice: the nearer colour wins",
     {{D, 0, 0, 1}, {C, 8, 9, 101}, {C, 3, 10, 102}}, {{1, 101}}, 0, 1},
    {"two depth frames near one colour: the nearer pairs",
     {{D, 0, 0, 1}, {D, 6, 1, 2}, {C, 5, 7, 101}}, {{2, 101}}, 1, 0},
    {"a lost colour frame leaves its depth unpaired",
     {{D, 0, 0, 1}, {C, 1, 1, 101}, {D, 33, 33, 2}, {D, 67, 67, 3}, {C, 68, 68, 103}},
     {{1, 101}, {3, 103}}, 1, 0},
    {"reordered colour still pairs",
     {{D, 0, 0, 1}, {D, 33, 33, 2}, {C, 34, 36, 102}, {C, 1, 37, 101}}, {{1, 101}, {2, 102}}, 0, 0},
    {"jitter across the tolerance does not borrow a neighbour",
     {{D, 0, 0, 1}, {C, 9, 10, 101}, {D, 33, 33, 2}, {C, 43, 44, 102}}, {{1, 101}, {2, 102}}, 0, 0},
};

class PairingTimelines : public ::testing::TestWithParam<TimelineCase> {};

TEST_P(PairingTimelines, PairsByNearestTimeWithinTheTolerance) {
  const TimelineCase& c = GetParam();
  Pairer<int> pairer;  // the default rule: 10 ms
  std::vector<Pairer<int>::Pair> pairs;
  for (const Offer& o : c.offers) pairer.offer(o.side, o.time_ms * kMs, o.arrival_ms * kMs, o.id, pairs);
  pairer.flush();
  std::set<std::pair<int, int>> made;
  for (const auto& p : pairs) EXPECT_TRUE(made.emplace(p.depth, p.color).second) << "pair made twice";
  EXPECT_EQ(made, c.pairs);
  const auto counts = pairer.counts();
  EXPECT_EQ(counts.paired, c.pairs.size());
  EXPECT_EQ(counts.unpaired[0], c.unpaired_depth);
  EXPECT_EQ(counts.unpaired[1], c.unpaired_color);
  EXPECT_EQ(counts.offered[0], counts.paired + counts.unpaired[0]);
  EXPECT_EQ(counts.offered[1], counts.paired + counts.unpaired[1]);
}

INSTANTIATE_TEST_SUITE_P(Rule, PairingTimelines, ::testing::ValuesIn(kTimelines),
                         [](const auto& tc) { return "case" + std::to_string(tc.index); });

// The reasons a waiting frame is given up before the end of the stream.
TEST(Pairing, GivesUpAFrameWhenItsPartnerCannotComeAnyMore) {
  PairingRule rule;
  std::vector<Pairer<int>::Pair> pairs;
  std::vector<int> dropped;

  {  // the other stream moved past it by the tolerance plus the reorder allowance
    Pairer<int> pairer(rule);
    pairer.offer(D, 0, 0, 1, pairs, &dropped);
    pairer.offer(C, 79 * kMs, 79 * kMs, 101, pairs, &dropped);
    EXPECT_TRUE(dropped.empty()) << "a late colour frame may still come";
    pairer.offer(C, 81 * kMs, 81 * kMs, 102, pairs, &dropped);
    EXPECT_EQ(dropped, std::vector<int>{1});
  }
  dropped.clear();
  {  // the other stream stalled: the longest wait on the host's clock
    Pairer<int> pairer(rule);
    pairer.offer(D, 0, 0, 1, pairs, &dropped);
    pairer.offer(D, 33 * kMs, 499 * kMs, 2, pairs, &dropped);
    EXPECT_TRUE(dropped.empty());
    pairer.offer(D, 66 * kMs, 501 * kMs, 3, pairs, &dropped);
    EXPECT_EQ(dropped, std::vector<int>{1});
  }
  dropped.clear();
  {  // too many frames of one stream wait
    rule.max_pending = 2;
    Pairer<int> pairer(rule);
    for (int i = 0; i < 3; ++i) pairer.offer(D, i * 33 * kMs, i * 33 * kMs, i, pairs, &dropped);
    EXPECT_EQ(dropped, std::vector<int>{0});
    EXPECT_EQ(pairer.counts().pending[0], 2u);
  }
  EXPECT_TRUE(pairs.empty());
}

// ---- synthetic streams against their truth --------------------------------

struct StreamCase {
  const char* name;
  void (*setup)(dorvak::live::SyntheticOptions&);
};

// Named in the test's output by its name.
void PrintTo(const StreamCase& c, std::ostream* os) { *os << c.name; }

const StreamCase kStreams[] = {
    {"clean", [](dorvak::live::SyntheticOptions&) {}},
    {"jitter", [](dorvak::live::SyntheticOptions& o) { o.jitter_ns = 3 * kMs; }},
    {"drops", [](dorvak::live::SyntheticOptions& o) { o.lose_depth = o.lose_color = 0.1; }},
    {"reordered colour", [](dorvak::live::SyntheticOptions& o) { o.reorder_color = 0.2; }},
    {"late colour", [](dorvak::live::SyntheticOptions& o) { o.color_delay_ns = 50 * kMs; }},
    // 1000 ppm over 600 frames: the colour stream slides 20 ms against the
    // depth stream, through the tolerance and on to the next frame.
    {"clock drift", [](dorvak::live::SyntheticOptions& o) { o.color_drift_ppm = 1000; o.frames = 600; }},
    {"sequence wrap-around", [](dorvak::live::SyntheticOptions& o) { o.first_sequence = 0xFFFFFFF0u; }},
    {"everything at once",
     [](dorvak::live::SyntheticOptions& o) {
       o.jitter_ns = 2 * kMs;
       o.lose_depth = o.lose_color = 0.05;
       o.reorder_color = 0.1;
       o.first_sequence = 0xFFFFFF00u;
       o.frames = 600;
     }},
};

class PairingStreams : public ::testing::TestWithParam<StreamCase> {};

TEST_P(PairingStreams, MakesExactlyTheTruePairsAndCountsEveryOtherFrame) {
  dorvak::live::SyntheticOptions options = live_test::SampleStream(300);
  options.seed = 7;
  GetParam().setup(options);
  dorvak::live::SyntheticSource source(options);
  const PairingRule rule;
  Pairer<std::uint32_t> pairer(rule);
  std::vector<Pairer<std::uint32_t>::Pair> pairs;
  std::uint64_t captured[2] = {0, 0};
  while (auto f = source.next(std::chrono::milliseconds(0))) {
    const PairSide side = f->stream == dorvak::live::StreamKind::depth ? D : C;
    ++captured[static_cast<int>(side)];
    pairer.offer(side, f->time_ns, f->arrival_ns, f->sequence, pairs);
  }
  ASSERT_TRUE(source.finished());
  pairer.flush();

  std::set<std::pair<std::uint32_t, std::uint32_t>> made;
  for (const auto& p : pairs) made.emplace(p.depth, p.color);
  EXPECT_EQ(made.size(), pairs.size()) << "a pair made twice";
  const auto expected = source.ExpectedPairs(rule.tolerance_ns);
  for (const auto& p : expected) {
    EXPECT_TRUE(made.count(p)) << "missed depth " << p.first << " with colour " << p.second;
  }
  for (const auto& p : made) {
    EXPECT_TRUE(expected.count(p)) << "wrong pair: depth " << p.first << " with colour " << p.second;
  }
  const auto counts = pairer.counts();
  for (int s = 0; s < 2; ++s) {
    EXPECT_EQ(captured[s], counts.paired + counts.unpaired[s]) << "side " << s;
  }
  // Every frame the stream had is captured, lost by the driver, or none of
  // those: nothing unexplained.
  const std::uint64_t lost_depth = source.lost_by_driver(dorvak::live::StreamKind::depth);
  EXPECT_EQ(captured[0] + lost_depth, static_cast<std::uint64_t>(options.frames));
  if (options.lose_depth == 0.0) {
    EXPECT_EQ(lost_depth, 0u);
  }
}

INSTANTIATE_TEST_SUITE_P(Faults, PairingStreams, ::testing::ValuesIn(kStreams),
                         [](const auto& tc) { return "case" + std::to_string(tc.index); });

}  // namespace
