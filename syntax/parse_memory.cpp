#include "kolvex/syntax/parse_memory.h"

#include <malloc.h>
#include <sys/mman.h>
#include "kolvex/tree_sitter/api.h"

#include <algorithm>
#include <bit>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <new>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "kolvex/core/thread_annotations.h"

namespace kolvex::syntax {
namespace {

// The address range spans are carved from: address space only, made accessible
// span by span. Far more than the parses in flight at once ever hold.
constexpr std::size_t RESERVED = std::size_t{64} << 30;
// Spans are whole multiples of this many bytes, aligned to it: each can be one
// huge page, so that a span costs one page fault, not hundreds.
constexpr std::size_t SPAN_UNIT = std::size_t{2} << 20;
// Every block is preceded by its header, which keeps the block 16-byte aligned.
constexpr std::size_t HEADER = 16;
// Size classes: multiples of 16 bytes up to 1 KiB, then powers of two up to
// 256 KiB; a larger block has a span of its own.
constexpr std::size_t SMALL_STEP = 16;
constexpr std::size_t SMALL_LIMIT = 1024;
constexpr std::size_t LARGEST_CLASS_BYTES = std::size_t{256} << 10;
constexpr std::uint32_t SMALL_CLASSES = SMALL_LIMIT / SMALL_STEP;  // classes 1 .. 64
constexpr std::uint32_t CLASSES = SMALL_CLASSES + 8;                 // 2 KiB .. 256 KiB: 65 .. 72
constexpr std::uint32_t OWN_SPAN = CLASSES + 1;

struct Header {
  ParseMemory* owner;
  std::uint32_t size_class;
  std::uint32_t units;  // of an own-span block: its span's size in SPAN_UNITs
};
static_assert(sizeof(Header) == HEADER);

std::uint32_t class_of(std::size_t bytes) {
  if (bytes <= SMALL_LIMIT) return static_cast<std::uint32_t>(std::max<std::size_t>((bytes + SMALL_STEP - 1) / SMALL_STEP, 1));
  if (bytes > LARGEST_CLASS_BYTES) return OWN_SPAN;
  std::uint32_t size_class = SMALL_CLASSES + 1;
  for (std::size_t size = 2 * SMALL_LIMIT; size < bytes; size *= 2) ++size_class;
  return size_class;
}

// The bit of a small class (1 .. SMALL_CLASSES) among those with free blocks.
constexpr std::uint64_t class_bit(std::uint32_t size_class) { return std::uint64_t{1} << (size_class - 1); }

std::size_t class_bytes(std::uint32_t size_class) {
  if (size_class <= SMALL_CLASSES) return size_class * SMALL_STEP;
  return (2 * SMALL_LIMIT) << (size_class - SMALL_CLASSES - 1);
}

// The span of small blocks that holds `block` (such a span is one SPAN_UNIT, aligned to it).
const char* span_of(const char* block) {
  return reinterpret_cast<const char*>(reinterpret_cast<std::uintptr_t>(block) & ~(SPAN_UNIT - 1));
}

Header* header_of(const void* block) {
  return reinterpret_cast<Header*>(const_cast<char*>(static_cast<const char*>(block)) - HEADER);
}

// The reserved range: spans carved from it, and spans given back for reuse, by size.
class Range {
 public:
  bool reserve() {
    void* range = ::mmap(nullptr, RESERVED + SPAN_UNIT, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    if (range == MAP_FAILED) return false;
    const auto start = (reinterpret_cast<std::uintptr_t>(range) + SPAN_UNIT - 1) & ~(SPAN_UNIT - 1);
    base_ = reinterpret_cast<char*>(start);
    (void)::madvise(base_, RESERVED, MADV_HUGEPAGE);  // a system without huge pages gives ordinary ones
    core::MutexLock lock(mutex_);
    next_ = base_;
    return true;
  }

  bool contains(const void* block) const {
    const char* p = static_cast<const char*>(block);
    return base_ != nullptr && p >= base_ && p < base_ + RESERVED;
  }

  // An accessible span of `bytes` (a multiple of SPAN_UNIT), or null.
  char* take(std::size_t bytes) {
    char* span = nullptr;
    {
      core::MutexLock lock(mutex_);
      auto found = free_.find(bytes);
      if (found != free_.end() && !found->second.empty()) {
        span = found->second.back();
        found->second.pop_back();
      } else if (static_cast<std::size_t>(base_ + RESERVED - next_) >= bytes) {
        span = next_;
        next_ += bytes;
      }
    }
    if (span != nullptr && ::mprotect(span, bytes, PROT_READ | PROT_WRITE) != 0) {
      give_back(span, bytes);
      return nullptr;
    }
    return span;
  }

  // Gives the span's pages back to the system and makes them inaccessible.
  void give_back(char* span, std::size_t bytes) noexcept {
    (void)::madvise(span, bytes, MADV_DONTNEED);
    (void)::mprotect(span, bytes, PROT_NONE);
    core::MutexLock lock(mutex_);
    free_[bytes].push_back(span);
  }

 private:
  char* base_ = nullptr;  // set once, before any span is taken
  core::Mutex mutex_;
  char* next_ KOLVEX_GUARDED_BY(mutex_) = nullptr;
  std::map<std::size_t, std::vector<char*>> free_ KOLVEX_GUARDED_BY(mutex_);
};

Range& range() {
  static Range* const reserved = new Range;  // never destroyed: trees may outlive static destruction
  return *reserved;
}

thread_local ParseMemory* in_use = nullptr;
// The count of the HeldMemory in scope on this thread, if any.
thread_local std::int64_t* held_count = nullptr;

// The usable bytes of a block the runtime was given, from `owner` (a
// ParseMemory) or, when null, the C library.
std::int64_t usable_bytes(void* block, const ParseMemory* owner) {
  if (owner != nullptr) return static_cast<std::int64_t>(ParseMemory::block_size(block));
  return static_cast<std::int64_t>(::malloc_usable_size(block));
}

void count_allocated(void* block) {
  if (std::int64_t* count = held_count; count != nullptr && block != nullptr) {
    *count += usable_bytes(block, ParseMemory::owner_of(block));
  }
}

void count_freed(void* block, const ParseMemory* owner) {
  if (std::int64_t* count = held_count; count != nullptr) *count -= usable_bytes(block, owner);
}

[[noreturn]] void out_of_memory(std::size_t bytes) {
  std::fprintf(stderr, "tree-sitter failed to allocate %zu bytes\n", bytes);
  std::abort();
}

void* allocate_block(std::size_t bytes) {
  if (ParseMemory* memory = in_use) {
    if (void* block = memory->allocate(bytes)) return block;
  }
  void* block = std::malloc(bytes);
  if (block == nullptr && bytes != 0) out_of_memory(bytes);
  return block;
}

void* parse_malloc(std::size_t bytes) {
  void* block = allocate_block(bytes);
  count_allocated(block);
  return block;
}

void* parse_calloc(std::size_t count, std::size_t size) {
  void* block = nullptr;
  if (ParseMemory* memory = in_use) {
    if (size != 0 && count > SIZE_MAX / size) out_of_memory(SIZE_MAX);
    block = memory->allocate(count * size);
    if (block != nullptr) std::memset(block, 0, count * size);
  }
  if (block == nullptr) {
    block = std::calloc(count, size);
    if (block == nullptr && count != 0 && size != 0) out_of_memory(count * size);
  }
  count_allocated(block);
  return block;
}

void parse_free(void* block) {
  if (block == nullptr) return;
  ParseMemory* owner = ParseMemory::owner_of(block);
  count_freed(block, owner);
  if (owner != nullptr) {
    owner->release(block);
    return;
  }
  std::free(block);
}

void* parse_realloc(void* block, std::size_t bytes) {
  if (block == nullptr) return parse_malloc(bytes);
  if (ParseMemory::owner_of(block) == nullptr) {
    count_freed(block, nullptr);
    void* moved = std::realloc(block, bytes);
    if (moved == nullptr && bytes != 0) out_of_memory(bytes);
    count_allocated(moved);
    return moved;
  }
  const std::size_t size = ParseMemory::block_size(block);
  if (bytes <= size) return block;
  void* moved = parse_malloc(bytes);
  std::memcpy(moved, block, size);
  parse_free(block);
  return moved;
}

}  // namespace

ParseMemory::ParseMemory() : free_(CLASSES + 1) {}

ParseMemory::~ParseMemory() {
  for (const Span& span : spans_) range().give_back(span.start, span.bytes);
}

ParseMemory::Use::Use(ParseMemory& memory) : memory_(memory) { in_use = &memory_; }

ParseMemory::Use::~Use() { in_use = nullptr; }

char* ParseMemory::carve(std::size_t bytes) {
  if (told_) told_(span_bytes_ + bytes);  // may wait before the span is taken
  char* start = range().take(bytes);
  if (start == nullptr) {
    if (told_) told_(span_bytes_);
    return nullptr;
  }
  spans_.push_back(Span{start, bytes});
  span_bytes_ += bytes;
  return start;
}

void* ParseMemory::allocate(std::size_t bytes) {
  const std::uint32_t size_class = class_of(bytes);
  if (size_class == OWN_SPAN) {
    if (bytes > RESERVED) return nullptr;
    const std::size_t span_bytes = (HEADER + bytes + SPAN_UNIT - 1) / SPAN_UNIT * SPAN_UNIT;
    char* span = carve(span_bytes);
    if (span == nullptr) return nullptr;
    *reinterpret_cast<Header*>(span) = Header{this, OWN_SPAN, static_cast<std::uint32_t>(span_bytes / SPAN_UNIT)};
    return span + HEADER;
  }
  std::vector<char*>& free = free_[size_class];
  if (!free.empty()) {
    char* block = free.back();
    free.pop_back();
    if (free.empty() && size_class <= SMALL_CLASSES) free_small_ &= ~class_bit(size_class);
    return block;
  }
  if (char* block = split_free(size_class)) return block;
  const std::size_t needed = HEADER + class_bytes(size_class);
  if (static_cast<std::size_t>(end_ - next_) < needed) {
    char* span = carve(SPAN_UNIT);
    if (span == nullptr) return nullptr;
    close_small_span();
    next_ = span;
    end_ = span + SPAN_UNIT;
  }
  char* block = next_ + HEADER;
  next_ += needed;
  *header_of(block) = Header{this, size_class, 0};
  return block;
}

void ParseMemory::release(void* block) noexcept {
  // Reused only by the thread that allocates from it, while it does; otherwise
  // the block goes with its span.
  if (in_use != this) return;
  Header* header = header_of(block);
  if (header->size_class != OWN_SPAN) {
    free_[header->size_class].push_back(static_cast<char*>(block));
    if (header->size_class <= SMALL_CLASSES) free_small_ |= class_bit(header->size_class);
    return;
  }
  char* start = reinterpret_cast<char*>(header);
  const auto span = std::find_if(spans_.begin(), spans_.end(), [start](const Span& s) { return s.start == start; });
  if (span == spans_.end()) return;
  const std::size_t bytes = span->bytes;
  spans_.erase(span);
  span_bytes_ -= bytes;
  range().give_back(start, bytes);
  if (told_) told_(span_bytes_);
}

char* ParseMemory::split_free(std::uint32_t size_class) {
  if (size_class > SMALL_CLASSES) return nullptr;
  // The smallest free block of a larger small class that leaves room for a
  // block after this one: the next-larger class would leave 16 bytes, no room
  // for a header and a block.
  const std::uint32_t smallest = size_class + 2;
  const std::uint64_t larger = smallest <= SMALL_CLASSES ? free_small_ >> (smallest - 1) : 0;
  if (larger == 0) return nullptr;
  const std::uint32_t from = smallest + static_cast<std::uint32_t>(std::countr_zero(larger));
  std::vector<char*>& free = free_[from];
  char* block = free.back();
  free.pop_back();
  if (free.empty()) free_small_ &= ~class_bit(from);
  // The rest, after this block and its successor's header, is a free block of its own class.
  const std::uint32_t rest = from - size_class - HEADER / SMALL_STEP;
  char* rest_block = block + class_bytes(size_class) + HEADER;
  *header_of(rest_block) = Header{this, rest, 0};
  free_[rest].push_back(rest_block);
  free_small_ |= class_bit(rest);
  header_of(block)->size_class = size_class;
  return block;
}

void ParseMemory::close_small_span() {
  if (end_ == nullptr) return;
  char* start = end_ - SPAN_UNIT;
  const auto span = std::find_if(spans_.begin(), spans_.end(), [start](const Span& s) { return s.start == start; });
  if (span != spans_.end()) span->carved = static_cast<std::size_t>(next_ - start);
}

void ParseMemory::trim() {
  // The bytes of free blocks in each span of small blocks.
  std::unordered_map<const char*, std::size_t> free_bytes;
  for (std::uint32_t size_class = 1; size_class <= CLASSES; ++size_class) {
    for (const char* block : free_[size_class]) {
      free_bytes[span_of(block)] += HEADER + class_bytes(size_class);
    }
  }
  // Spans whose every block taken is free; the one blocks are being carved
  // from stays.
  const char* current = end_ != nullptr ? end_ - SPAN_UNIT : nullptr;
  std::unordered_set<const char*> unused;
  for (const Span& span : spans_) {
    if (span.carved == 0 || span.start == current) continue;
    const auto found = free_bytes.find(span.start);
    if (found != free_bytes.end() && found->second == span.carved) unused.insert(span.start);
  }
  if (unused.empty()) return;
  for (std::uint32_t size_class = 1; size_class <= CLASSES; ++size_class) {
    std::vector<char*>& free = free_[size_class];
    std::erase_if(free, [&unused](const char* block) { return unused.contains(span_of(block)); });
    if (size_class <= SMALL_CLASSES && free.empty()) free_small_ &= ~class_bit(size_class);
  }
  std::erase_if(spans_, [this, &unused](const Span& span) {
    if (!unused.contains(span.start)) return false;
    span_bytes_ -= span.bytes;
    range().give_back(span.start, span.bytes);
    return true;
  });
}

std::size_t ParseMemory::block_size(const void* block) noexcept {
  const Header* header = header_of(block);
  if (header->size_class == OWN_SPAN) return header->units * SPAN_UNIT - HEADER;
  return class_bytes(header->size_class);
}

ParseMemory* ParseMemory::owner_of(const void* block) noexcept {
  if (!range().contains(block)) return nullptr;
  return header_of(block)->owner;
}

void* runtime_allocate(std::size_t bytes) {
  void* block = parse_malloc(bytes);
  if (block == nullptr) throw std::bad_alloc();
  return block;
}

void runtime_free(void* block) noexcept { parse_free(block); }

bool install_parse_memory() {
  static const bool reserved = [] {
    const bool done = range().reserve();
    ts_set_allocator(parse_malloc, parse_calloc, parse_realloc, parse_free);
    return done;
  }();
  return reserved;
}

HeldMemory::HeldMemory() {
  install_parse_memory();
  held_count = &bytes_;
}

HeldMemory::~HeldMemory() { held_count = nullptr; }

}  // namespace kolvex::syntax
