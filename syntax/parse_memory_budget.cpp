#include "kolvex/syntax/parse_memory_budget.h"

#include <algorithm>
#include <chrono>

#include "kolvex/core/error.h"

namespace kolvex::syntax {

namespace {

// How often a waiting parse looks at the interruption flag.
constexpr auto INTERRUPT_POLL = std::chrono::milliseconds(20);

}  // namespace

ParseMemoryBudget::Ticket ParseMemoryBudget::enter(std::uint64_t order) {
  core::MutexLock lock(mutex_);
  const Ticket ticket{order, next_serial_++};
  parses_.emplace(ticket, Parse{});
  return ticket;
}

void ParseMemoryBudget::report(const Ticket& ticket, std::size_t held, std::size_t expected) {
  core::MutexLock lock(mutex_);
  auto found = parses_.find(ticket);
  if (found == parses_.end()) return;
  expected = std::max(expected, held);
  if (held > found->second.held && must_wait(ticket, held, expected)) {
    ++seen_.waits;
    // What it is to hold counts once it goes on: an interruption too lets it
    // take the span, and stop at its next progress check.
    do {
      freed_.wait_for(lock.native(), INTERRUPT_POLL);
    } while (!core::interrupted() && must_wait(ticket, held, expected));
    found = parses_.find(ticket);
  }
  found->second.expected = expected;
  if (set_held(found, held)) freed_.notify_all();
  went_on(ticket);
}

void ParseMemoryBudget::parsed(const Ticket& ticket, std::size_t held) {
  bool less = false;
  {
    core::MutexLock lock(mutex_);
    const auto found = parses_.find(ticket);
    if (found == parses_.end()) return;
    found->second.expected = held;
    less = set_held(found, held);
  }
  if (less) freed_.notify_all();
}

void ParseMemoryBudget::leave(const Ticket& ticket) {
  {
    core::MutexLock lock(mutex_);
    const auto found = parses_.find(ticket);
    if (found == parses_.end()) return;
    seen_.held -= found->second.held;
    parses_.erase(found);
  }
  freed_.notify_all();
}

ParseMemoryBudget::Seen ParseMemoryBudget::seen() const {
  core::MutexLock lock(mutex_);
  return seen_;
}

bool ParseMemoryBudget::set_held(std::map<Ticket, Parse>::iterator found, std::size_t held) {
  Parse& parse = found->second;
  const bool less = held < parse.held;
  seen_.held = seen_.held - parse.held + held;
  parse.held = held;
  parse.most = std::max(parse.most, held);
  if (found == parses_.begin()) parse.most_as_first = std::max(parse.most_as_first, held);
  seen_.most_held = std::max(seen_.most_held, seen_.held);
  return less;
}

bool ParseMemoryBudget::must_wait(const Ticket& ticket, std::size_t held, std::size_t expected) const {
  if (bytes_ == UNBOUNDED) return false;
  auto next = parses_.begin();
  if (next == parses_.end() || next->first == ticket) return false;
  if (++next != parses_.end() && next->first == ticket) {
    // The next one has the budget besides the later ones' share; a later one
    // that went on as the next before an earlier parse entered can hold more
    // than that share, and leaves the next one only the rest.
    std::size_t later = 0;
    for (++next; next != parses_.end(); ++next) later += next->second.held;
    const std::size_t over_share = later > later_share() ? later - later_share() : 0;
    return over_share > bytes_ || held > bytes_ - over_share;
  }
  // Summed without wrapping around: an expectation can be as large as UNBOUNDED.
  std::size_t later = expected;
  for (++next; next != parses_.end() && later <= later_share(); ++next) {
    if (next->first == ticket) continue;
    const std::size_t other = std::max(next->second.expected, next->second.held);
    later = other > UNBOUNDED - later ? UNBOUNDED : later + other;
  }
  return later > later_share();
}

void ParseMemoryBudget::went_on(const Ticket& ticket) {
  if (parses_.empty() || parses_.begin()->first == ticket) return;
  // What the first took, and what parses that were first before an earlier one
  // entered took while they were.
  std::size_t first_most = parses_.begin()->second.most;
  for (auto other = std::next(parses_.begin()); other != parses_.end(); ++other) {
    first_most += other->second.most_as_first;
  }
  const std::size_t beyond = seen_.held > first_most ? seen_.held - first_most : 0;
  seen_.most_beyond_first = std::max(seen_.most_beyond_first, beyond);
}

}  // namespace kolvex::syntax
