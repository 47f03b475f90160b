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
// Each parse has an order (the caller's: a build gives the manifest index). At
// each progress report a parse tells what its memory holds, and waits there
// while the parses counted other than the first in order (trees of earlier ones
// included) hold more than the budget, or, for a parse after the second in
// order, more than half of it. Half of what the first in order gave back of the
// most it held (its stacks, once its parse ended) adds to the room of the
// second; the other half stands for the memory of the walk over its tree, which
// is not counted. The first in order always goes on while it parses; the next
// one has room to go on meanwhile and while the first one's tree is walked,
// which the later ones cannot take from it. So the memory held at once never
// exceeds the budget plus the most that the first in order held (at most what
// one parse takes); the parses never all wait for
// one another (a tree counted goes once its result is made, which never waits);
// and the first in order, which a caller that takes results in order needs
// next, is never held up by later ones. A parse that waits keeps what it holds,
// and goes on once the others hold less (a tree gone, a parse ended) or once it
// is earlier in order. An interruption (core::interrupted) ends the wait, so
// that the parse stops at its report.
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
  // The parse holds `held` bytes now; waits while the parses counted hold more
  // than the budget and it is not the first in order of those still parsing.
  void report(const Ticket& ticket, std::size_t held);
  // The parse ended; its memory, of `held` bytes, is counted until leave.
  void parsed(const Ticket& ticket, std::size_t held);
  // The memory of the parse is gone.
  void leave(const Ticket& ticket);

  // What the budget saw, for tests and benchmarks: the bytes held now, the most
  // held at once beyond the most that the first in order had held when a parse
  // other than the first went on (never over the budget), the most held at once
  // in all, and the reports that waited.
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
    std::size_t most = 0;  // held at once
    bool parsing = true;
  };

  // Sets what the parse holds; true when that is less than before.
  bool set_held(Parse& parse, std::size_t held) KOLVEX_REQUIRES(mutex_);
  // What the parses other than the first in order may hold for the parse to go on.
  std::size_t room_for(const Ticket& ticket) const KOLVEX_REQUIRES(mutex_);
  // What the parses other than the first in order hold.
  std::size_t held_by_others() const KOLVEX_REQUIRES(mutex_);
  // Whether the parse is the first in order of all counted, and still parsing.
  bool first_in_order(const Ticket& ticket) const KOLVEX_REQUIRES(mutex_);

  const std::size_t bytes_;
  mutable core::Mutex mutex_;
  std::condition_variable freed_;  // memory went, or a parse ended
  // In order: the first one, while it parses, always goes on.
  std::map<Ticket, Parse> parses_ KOLVEX_GUARDED_BY(mutex_);
  std::uint64_t next_serial_ KOLVEX_GUARDED_BY(mutex_) = 0;
  Seen seen_ KOLVEX_GUARDED_BY(mutex_);
};

}  // namespace kolvex::syntax
