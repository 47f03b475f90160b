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

void ParseMemoryBudget::report(const Ticket& ticket, std::size_t held) {
  core::MutexLock lock(mutex_);
  const auto found = parses_.find(ticket);
  if (found == parses_.end()) return;
  if (set_held(found->second, held)) freed_.notify_all();
  if (first_in_order(ticket)) return;
  bool waited = false;
  while (held_by_others() > room_for(ticket) && !first_in_order(ticket)) {
    if (!waited) ++seen_.waits;
    waited = true;
    freed_.wait_for(lock.native(), INTERRUPT_POLL);
    if (core::interrupted()) return;
  }
  if (!first_in_order(ticket) && !parses_.empty()) {
    const std::size_t first_most = parses_.begin()->second.most;
    const std::size_t beyond = seen_.held > first_most ? seen_.held - first_most : 0;
    seen_.most_beyond_first = std::max(seen_.most_beyond_first, beyond);
  }
}

void ParseMemoryBudget::parsed(const Ticket& ticket, std::size_t held) {
  {
    core::MutexLock lock(mutex_);
    const auto found = parses_.find(ticket);
    if (found == parses_.end()) return;
    set_held(found->second, held);
    found->second.parsing = false;
  }
  // What it holds may be less now.
  freed_.notify_all();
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

bool ParseMemoryBudget::set_held(Parse& parse, std::size_t held) {
  const bool less = held < parse.held;
  seen_.held = seen_.held - parse.held + held;
  parse.held = held;
  parse.most = std::max(parse.most, held);
  seen_.most_held = std::max(seen_.most_held, seen_.held);
  return less;
}

std::size_t ParseMemoryBudget::room_for(const Ticket& ticket) const {
  if (parses_.empty()) return bytes_;
  auto next = parses_.begin();
  const Parse& first = next->second;
  ++next;
  if (next == parses_.end() || !(next->first == ticket)) return bytes_ / 2;
  // Half of what the first gave back (its stacks, once its parse ended) is room
  // too; the other half stands for the walk over its tree.
  const std::size_t given_back = (first.most - first.held) / 2;
  return bytes_ > UNBOUNDED - given_back ? UNBOUNDED : bytes_ + given_back;
}

std::size_t ParseMemoryBudget::held_by_others() const {
  return parses_.empty() ? 0 : seen_.held - parses_.begin()->second.held;
}

bool ParseMemoryBudget::first_in_order(const Ticket& ticket) const {
  return !parses_.empty() && parses_.begin()->first == ticket && parses_.begin()->second.parsing;
}

}  // namespace kolvex::syntax
