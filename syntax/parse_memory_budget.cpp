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
  while (held_by_others() > bytes_ && !first_in_order(ticket)) {
    if (!waited) ++seen_.waits;
    waited = true;
    freed_.wait_for(lock.native(), INTERRUPT_POLL);
    if (core::interrupted()) return;
  }
  if (!first_in_order(ticket)) {
    seen_.most_held_by_others_going_on = std::max(seen_.most_held_by_others_going_on, held_by_others());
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
  seen_.most_held = std::max(seen_.most_held, seen_.held);
  return less;
}

std::size_t ParseMemoryBudget::held_by_others() const {
  return parses_.empty() ? 0 : seen_.held - parses_.begin()->second.held;
}

bool ParseMemoryBudget::first_in_order(const Ticket& ticket) const {
  return !parses_.empty() && parses_.begin()->first == ticket && parses_.begin()->second.parsing;
}

}  // namespace kolvex::syntax
