// The pairing rule of the live path: which depth frame goes with which
// colour frame. Header-only and standard C++ alone, so that every part that
// pairs the camera's two streams (the live pipeline, a media-framework
// element) pairs them the same way.
//
// The rule. Frames are paired by their timestamps (both on one clock):
//   - a depth frame and a colour frame pair when their times differ by at
//     most the tolerance, and each is the nearest pending frame of its
//     stream to the other (a tie goes to the earlier frame);
//   - a pair is made as soon as both frames are there, so pairing adds no
//     wait to a pair that arrives whole;
//   - a frame is never paired twice: a paired frame leaves the pairer;
//   - a frame whose partner never comes is dropped and counted as unpaired,
//     when the other stream has moved past its time by more than the
//     tolerance plus the reorder allowance (a late frame of the other
//     stream may still arrive within that), when it has waited longer than
//     the longest wait on the host's clock (the other stream stalled), or
//     when more than `max_pending` frames of its stream wait.
//
// With a tolerance below half the frame period (the default 10 ms at
// 30 fps, whose period is 33.3 ms) at most one frame of the other stream
// lies within the tolerance of a frame, so the nearest-time pairing is the
// only one possible; a larger tolerance is allowed but may pair a frame
// with its neighbour's partner when both wait.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <utility>
#include <vector>

namespace dorvak::live {

struct PairingRule {
  std::int64_t tolerance_ns = 10'000'000;     // largest time difference of a pair
  std::int64_t reorder_ns = 70'000'000;       // how late a frame may arrive after later ones
  std::int64_t max_wait_ns = 500'000'000;     // longest wait for a partner, host clock
  std::size_t max_pending = 16;               // frames that may wait, per stream
};

enum class PairSide : std::uint8_t { depth = 0, color = 1 };

struct PairingCounts {
  std::uint64_t offered[2] = {0, 0};   // frames given, per side
  std::uint64_t paired = 0;            // pairs made
  std::uint64_t unpaired[2] = {0, 0};  // frames dropped without a partner, per side
  std::uint64_t pending[2] = {0, 0};   // frames still waiting, per side
};

// Pairs frames of type Item. Not thread-safe: one thread offers.
template <typename Item>
class Pairer {
 public:
  struct Pair {
    Item depth;
    Item color;
  };

  explicit Pairer(PairingRule rule = {}) : rule_(rule) {}

  // Offers one frame with its time and its arrival on the host's monotonic
  // clock; appends the pairs it completes to `pairs` and the frames it
  // gives up to `dropped` (when given).
  void offer(PairSide side, std::int64_t time_ns, std::int64_t arrival_ns, Item item, std::vector<Pair>& pairs,
             std::vector<Item>* dropped = nullptr) {
    const int s = index(side);
    ++counts_.offered[s];
    if (!seen_[s] || time_ns > horizon_[s]) horizon_[s] = time_ns;
    seen_[s] = true;
    if (arrival_ns > now_) now_ = arrival_ns;
    Waiting& mine = waiting_[s];
    auto at = std::upper_bound(mine.begin(), mine.end(), time_ns,
                               [](std::int64_t t, const Entry& e) { return t < e.time_ns; });
    mine.insert(at, Entry{time_ns, arrival_ns, std::move(item)});
    match(pairs);
    expire(dropped);
  }

  // Gives up every waiting frame (end of the stream).
  void flush(std::vector<Item>* dropped = nullptr) {
    for (int s = 0; s < 2; ++s) {
      while (!waiting_[s].empty()) drop_front(s, dropped);
    }
  }

  PairingCounts counts() const {
    PairingCounts c = counts_;
    for (int s = 0; s < 2; ++s) c.pending[s] = waiting_[s].size();
    return c;
  }

  const PairingRule& rule() const { return rule_; }

  // Whether two times are near enough to pair.
  static bool within(std::int64_t a_ns, std::int64_t b_ns, std::int64_t tolerance_ns) {
    return distance(a_ns, b_ns) <= tolerance_ns;
  }

 private:
  struct Entry {
    std::int64_t time_ns;
    std::int64_t arrival_ns;
    Item item;
  };
  using Waiting = std::deque<Entry>;

  static int index(PairSide side) { return side == PairSide::depth ? 0 : 1; }
  static std::int64_t distance(std::int64_t a, std::int64_t b) { return a > b ? a - b : b - a; }

  // The waiting frame of `list` nearest to `t` (the earlier on a tie), or
  // list.size() when the list is empty.
  static std::size_t nearest(const Waiting& list, std::int64_t t) {
    std::size_t best = list.size();
    for (std::size_t i = 0; i < list.size(); ++i) {
      if (best == list.size() || distance(list[i].time_ns, t) < distance(list[best].time_ns, t)) best = i;
    }
    return best;
  }

  // Makes every pair of mutually nearest frames within the tolerance.
  void match(std::vector<Pair>& pairs) {
    bool made = true;
    while (made) {
      made = false;
      for (std::size_t d = 0; d < waiting_[0].size(); ++d) {
        const std::size_t c = nearest(waiting_[1], waiting_[0][d].time_ns);
        if (c == waiting_[1].size()) return;
        if (!within(waiting_[0][d].time_ns, waiting_[1][c].time_ns, rule_.tolerance_ns)) continue;
        if (nearest(waiting_[0], waiting_[1][c].time_ns) != d) continue;
        pairs.push_back(Pair{std::move(waiting_[0][d].item), std::move(waiting_[1][c].item)});
        waiting_[0].erase(waiting_[0].begin() + static_cast<std::ptrdiff_t>(d));
        waiting_[1].erase(waiting_[1].begin() + static_cast<std::ptrdiff_t>(c));
        ++counts_.paired;
        made = true;
        break;
      }
    }
  }

  // Whether the oldest waiting frame of side s can no longer find a partner.
  bool hopeless(int s) const {
    const Entry& e = waiting_[s].front();
    const int other = 1 - s;
    if (waiting_[s].size() > rule_.max_pending) return true;
    if (now_ - e.arrival_ns > rule_.max_wait_ns) return true;
    return seen_[other] && horizon_[other] - e.time_ns > rule_.tolerance_ns + rule_.reorder_ns;
  }

  void expire(std::vector<Item>* dropped) {
    for (int s = 0; s < 2; ++s) {
      while (!waiting_[s].empty() && hopeless(s)) drop_front(s, dropped);
    }
  }

  void drop_front(int s, std::vector<Item>* dropped) {
    if (dropped) dropped->push_back(std::move(waiting_[s].front().item));
    waiting_[s].pop_front();
    ++counts_.unpaired[s];
  }

  PairingRule rule_;
  Waiting waiting_[2];
  std::int64_t horizon_[2] = {0, 0};  // latest time seen per side
  bool seen_[2] = {false, false};
  std::int64_t now_ = 0;  // latest arrival seen
  PairingCounts counts_;
};

}  // namespace dorvak::live
