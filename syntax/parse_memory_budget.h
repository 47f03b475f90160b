// ParseMemoryBudget: a bound on the memory that the large parses of several
// parser pools hold at once, by what they take.
//
// A large source is parsed in memory of its own (parse_memory.h), which is
// counted from the start of its parse until its tree goes. What a parse takes
// differs by an order of magnitude from one source of a size to another (an
// ordinary header some 30 times its bytes, deeply nested expressions 300 times),
// so the budget counts what the parses hold, as they report it, never a guess
// from their sizes: ordinary sources are parsed side by side, one per worker,
// while parses that take hundreds of megabytes are not.
//
// Each parse has an order (the caller's: a build gives the manifest index). Its
// memory tells the budget what it is to hold before each span it takes, while
// it parses and while its tree is walked (parse_memory.h), and the parse or
// walk waits there, before it takes the span, while it must: the first in order
// of all counted never waits; the next one waits while it holds more than the
// budget, whatever later ones hold; the later ones wait while they expect to
// hold more than half of it together, each what it holds for as much of its
// source as it parsed so far (a parse of nested expressions expects hundreds of
// megabytes after its first few, an ordinary one little more than it holds), or
// once parsed what it holds. So the memory held at once never exceeds one and a
// half budgets besides the most that the first in order held (at most what one
// parse and its walk take), and, where parses take far more than their share of
// source bytes, hardly more than one: the next one in order can always take
// what a parse like the first takes, so that two large parses go on side by
// side, later ones, which stop as soon as they show they take more, cannot
// crowd it, and ordinary sources are parsed one per worker; the parses never
// all wait for one another (a tree counted goes once its result is made, and
// the first never waits); and the first in order, which a caller that takes
// results in order needs next, is never held up by later ones. A parse that
// waits keeps what it holds, and goes on once the others hold less (a tree
// gone) or once it is earlier in order; what it is to hold counts from then on.
// A parse can enter after one later in order went on (the order is the caller's,
// the start of a parse is not): the one that went on as the next may then hold
// more than the later ones' share, and the next one has what that leaves of one
// and a half budgets; a parse that went on as the first holds what it took then
// as the first did.
// An interruption (core::interrupted) ends the wait, so that the parse stops at
// its next progress check.
//
// Thread-safety: every member may be called from any thread.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <compare>
#include <map>

#include "kolvex/core/thread_annotations.h"

namespace kolvex::syntax {

class ParseMemoryBudget {
 public:
  // No bound: every parse goes on, as many at once as there are workers.
  static constexpr std::size_t UNBOUNDED = std::numeric_limits<std::size_t>::max();

  explicit ParseMemoryBudget(std::size_t bytes) : bytes_(bytes) {}
  ParseMemoryBudget(const ParseMemoryBudget&) = delete;
  ParseMemoryBudget& operator=(const ParseMemoryBudget&) = delete;

  std::size_t bytes() const noexcept { return bytes_; }

  // One parse counted: its order, then when it started among those of the same order.
  struct Ticket {
    std::uint64_t order = 0;
    std::uint64_t serial = 0;
    auto operator<=>(const Ticket&) const = default;
  };

  // A parse of `order` starts, holding nothing yet.
  Ticket enter(std::uint64_t order);
  // The parse (or the walk of its tree) is to hold `held` bytes now, and is
  // expected to hold `expected` at the end of its parse (what it holds, for as
  // much of its source as it parsed so far): more than before, it waits first
  // while it must (see above); less, it never waits.
  void report(const Ticket& ticket, std::size_t held, std::size_t expected);
  // The parse ended and holds `held` bytes, counted until leave; never waits.
  void parsed(const Ticket& ticket, std::size_t held);
  // The memory of the parse is gone.
  void leave(const Ticket& ticket);

  // What the budget saw, for tests and benchmarks: the bytes held now, the most
  // held at once beyond the most that the first in order had held (and what
  // parses that were first before an earlier one entered took as the first) when
  // a parse other than the first went on (never over one and a half budgets), the
  // most held at once in all, and the reports that waited.
  struct Seen {
    std::size_t held = 0;
    std::size_t most_beyond_first = 0;
    std::size_t most_held = 0;
    std::uint64_t waits = 0;
  };
  Seen seen() const;

 private:
  struct Parse {
    std::size_t held = 0;
    std::size_t most = 0;           // held at once
    std::size_t most_as_first = 0;  // held at once while it was the first in order
    std::size_t expected = 0;       // at the end of its parse
  };

  // Sets what the parse holds; true when that is less than before.
  bool set_held(std::map<Ticket, Parse>::iterator found, std::size_t held) KOLVEX_REQUIRES(mutex_);
  // Whether the parse must wait for the others to hold less before it holds
  // `held`, expecting `expected`.
  bool must_wait(const Ticket& ticket, std::size_t held, std::size_t expected) const KOLVEX_REQUIRES(mutex_);
  // What the parses after the next in order may expect to hold together.
  std::size_t later_share() const noexcept { return bytes_ / LATER_SHARES; }
  // Records what was held at once as the parse goes on.
  void went_on(const Ticket& ticket) KOLVEX_REQUIRES(mutex_);

  static constexpr std::size_t LATER_SHARES = 2;

  const std::size_t bytes_;
  mutable core::Mutex mutex_;
  std::condition_variable freed_;  // memory went
  // In order: the first one never waits.
  std::map<Ticket, Parse> parses_ KOLVEX_GUARDED_BY(mutex_);
  std::uint64_t next_serial_ KOLVEX_GUARDED_BY(mutex_) = 0;
  Seen seen_ KOLVEX_GUARDED_BY(mutex_);
};

}  // namespace kolvex::syntax
