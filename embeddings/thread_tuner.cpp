#include "kolvex/embeddings/thread_tuner.h"

#include <algorithm>

namespace kolvex::embeddings {

ThreadTuner::ThreadTuner(unsigned cores) {
  for (unsigned n = std::max(cores, 1u);; n -= std::max(n / 4, 1u)) {
    candidates_.push_back(n);
    if (n == 1) break;
  }
  costs_.resize(candidates_.size());
}

unsigned ThreadTuner::next() {
  // While descending, kept_ + 1 is the count being measured (the first one is
  // all cores, measured twice for the dropped warm-up).
  if (descending_) return candidates_[costs_[kept_] ? kept_ + 1 : kept_];
  if (candidates_.size() == 1 || ++since_probe_ < interval_) return best();
  since_probe_ = 0;
  // Alternate between fewer and more threads; at either end only one way is open.
  const bool down = kept_ == 0 ? true : kept_ + 1 == candidates_.size() ? false : probe_down_;
  probe_down_ = !probe_down_;
  return candidates_[down ? kept_ + 1 : kept_ - 1];
}

void ThreadTuner::settle(std::size_t kept, std::uint64_t interval) {
  descending_ = false;
  kept_ = kept;
  interval_ = interval;
  since_probe_ = 0;
  settled_cost_ = *costs_[kept_];
}

void ThreadTuner::record(unsigned threads, double cost) {
  if (!warmed_) {
    warmed_ = true;
    return;
  }
  const auto it = std::find(candidates_.begin(), candidates_.end(), threads);
  if (it == candidates_.end()) return;
  const auto index = static_cast<std::size_t>(it - candidates_.begin());
  std::optional<double>& measured = costs_[index];
  if (descending_) {
    // All cores first, then each count a step below while it is cheaper than
    // the one above it: once fewer threads cost more, fewer still will not help.
    measured = cost;
    if (index == 0 && kept_ == 0) {
      if (candidates_.size() == 1) settle(0, THREAD_PROBE_INTERVAL);
    } else if (index == kept_ + 1) {
      if (cost < *costs_[kept_]) {
        kept_ = index;
        if (kept_ + 1 == candidates_.size()) settle(kept_, THREAD_PROBE_INTERVAL);
      } else {
        settle(kept_, THREAD_PROBE_INTERVAL);
      }
    }
    return;
  }
  if (index == kept_) {
    // The kept count's cost is smoothed over its many decodes; when it moves
    // far from where it settled, the load changed: its past decodes no longer
    // tell its cost, and the next decode probes.
    measured = (1 - THREAD_COST_WEIGHT) * *measured + THREAD_COST_WEIGHT * cost;
    if (*measured > settled_cost_ * THREAD_COST_DRIFT || *measured * THREAD_COST_DRIFT < settled_cost_) {
      measured = cost;
      settled_cost_ = cost;
      interval_ = THREAD_PROBE_INTERVAL;
      since_probe_ = interval_ - 1;
    }
    return;
  }
  // A probed count was last measured under another load, so its new
  // measurement replaces the old one.
  measured = cost;
  if (cost < *costs_[kept_]) {
    settle(index, THREAD_PROBE_INTERVAL);
  } else {
    settle(kept_, std::min(interval_ * 2, THREAD_PROBE_INTERVAL_MAX));
  }
}

}  // namespace kolvex::embeddings
