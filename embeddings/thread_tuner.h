// Picks the thread count of each decode from the time decodes took. On an idle
// machine every core is fastest; on a machine whose cores are busy with other
// work, threads that wait for preempted peers make a decode many times slower
// than fewer threads would.
//
// Costs are compared per unit of work (the caller measures a decode's work, so
// that decodes of short and long texts compare fairly). The first measurement is
// dropped: it pays for loading the weights into memory. The candidates step down
// from all cores by a quarter at a time (rounded down, at least one), so a
// neighbour of the kept count is never much slower than it. The tuner first walks
// down them while each count is cheaper than the one above it, keeps the
// cheapest, and then now and then measures a neighbour of the kept count again so
// that it follows the machine's load as it changes. Each probe the kept count
// wins doubles the number of decodes to the next one (from THREAD_PROBE_INTERVAL
// up to THREAD_PROBE_INTERVAL_MAX); a probe that wins, or a kept count whose cost
// drifts far from where it settled (the load changed), brings the probes back to
// every THREAD_PROBE_INTERVAL decodes, the next one at once.
//
// Thread-safety: none; its owner serialises the calls.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

namespace kolvex::embeddings {

// Decodes between probes after the kept count changed, and at most.
inline constexpr std::uint64_t THREAD_PROBE_INTERVAL = 16;
inline constexpr std::uint64_t THREAD_PROBE_INTERVAL_MAX = 256;
// Weight of a new measurement in the kept count's running cost.
inline constexpr double THREAD_COST_WEIGHT = 0.5;
// A kept count's running cost this many times above or below the cost it
// settled at means the machine's load changed.
inline constexpr double THREAD_COST_DRIFT = 1.5;

class ThreadTuner {
 public:
  // Candidates from `cores` (at least 1) down to 1.
  explicit ThreadTuner(unsigned cores);

  const std::vector<unsigned>& candidates() const { return candidates_; }
  // The thread count for the next decode.
  unsigned next();
  // A decode with `threads` threads cost `cost` per unit of work.
  void record(unsigned threads, double cost);
  // The count kept so far (the most threads before any measurement).
  unsigned best() const { return candidates_[kept_]; }

 private:
  void settle(std::size_t kept, std::uint64_t interval);

  std::vector<unsigned> candidates_;          // descending
  std::vector<std::optional<double>> costs_;  // cost per unit of work per candidate
  std::size_t kept_ = 0;                      // index of the kept count
  bool warmed_ = false;                       // the first measurement was dropped
  bool descending_ = true;                    // still walking down the candidates
  std::uint64_t interval_ = THREAD_PROBE_INTERVAL;
  std::uint64_t since_probe_ = 0;             // decodes at the kept count since the last probe
  double settled_cost_ = 0;                   // the kept count's cost when it was last confirmed
  bool probe_down_ = true;                    // which neighbour the next probe tries
};

}  // namespace kolvex::embeddings
