/*
 * Holds the one process-wide State behind the test seam. The record_* calls return at once unless
 * an Overrides is alive, so calls are counted only during a test's Overrides. The accessors return
 * copies taken under the mutex, and each Overrides clears the records when it starts and when it
 * ends.
 */
#include "kolvex/embeddings/testing.h"

#include "kolvex/embeddings/testing_state.h"

namespace kolvex::embeddings::testing {

State& state() {
  // This function-local static gives one State per process, built on first use.
  static State instance;
  return instance;
}

void State::record_load() {
  // The atomic check means a call made while no Overrides is alive neither takes the lock nor
  // records anything.
  if (observers.load() == 0) return;
  core::MutexLock lock(mutex);
  ++loads;
}

void State::record_encode(std::size_t texts) {
  if (observers.load() == 0) return;
  core::MutexLock lock(mutex);
  encode_calls.push_back(texts);
}

void State::record_tokenize(std::size_t texts) {
  if (observers.load() == 0) return;
  core::MutexLock lock(mutex);
  tokenize_calls.push_back(texts);
}

void set_runtime_unbindable(bool unbindable) { state().runtime_unbindable = unbindable; }

std::size_t loads() {
  State& s = state();
  core::MutexLock lock(s.mutex);
  return s.loads;
}

std::vector<std::size_t> encode_calls() {
  State& s = state();
  core::MutexLock lock(s.mutex);
  return s.encode_calls;
}

std::vector<std::size_t> tokenize_calls() {
  State& s = state();
  core::MutexLock lock(s.mutex);
  return s.tokenize_calls;
}

Overrides::Overrides() {
  // The records are cleared before this Overrides starts counting, so it sees only the calls made
  // during its own life.
  reset();
  ++state().observers;
}

Overrides::~Overrides() {
  --state().observers;
  reset();
}

void reset() {
  State& s = state();
  s.runtime_unbindable = false;
  core::MutexLock lock(s.mutex);
  s.loads = 0;
  s.encode_calls.clear();
  s.tokenize_calls.clear();
}

}  // namespace kolvex::embeddings::testing
