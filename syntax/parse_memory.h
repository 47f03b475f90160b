// The memory of one large parse, given back to the system when its tree goes.
//
// A parse allocates in proportion to its source: a 1 MB header costs ~16 MB of
// tree and twice that allocated in all. From the allocator's per-thread arenas
// those pages are seldom given back, so every worker that once parsed a large
// file kept that much for the rest of the run, and peak memory grew with the
// number of large files in a tree. A ParseMemory serves every allocation the
// runtime makes on its thread while it is in use there (ParseMemory::Use): the
// parser made for the parse, the parse itself and the tree, and the walk over
// the tree (extract.h). Its blocks are carved from spans of one reserved
// address range; freed blocks are used again within the parse, split for
// smaller ones when none of their size is free (a deeply nested parse frees a
// stack node for every level, and makes its tree's nodes from them), and
// destroying the ParseMemory, after the last handle of its tree, gives every
// span back to the system at once (and makes its pages inaccessible until a
// later ParseMemory takes the span: a stray access faults instead of reading
// another parse's memory).
//
// The runtime's allocator is replaced once, by install_parse_memory: blocks of a
// ParseMemory are told by their address, every other block is the C library's.
// Once the ParseMemory is no longer used on its thread, freeing its blocks (the
// tree deleted on another thread, say) does nothing: the spans go as a whole.
//
// Thread-safety: a ParseMemory is used (allocates) on one thread at a time, the
// one of its Use; its blocks may be freed from any thread once that Use ended.
// Spans are taken and given back under a lock.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

namespace kolvex::syntax {

class ParseMemory {
 public:
  ParseMemory();
  ~ParseMemory();  // gives every span back
  ParseMemory(const ParseMemory&) = delete;
  ParseMemory& operator=(const ParseMemory&) = delete;

  // Makes `memory` serve the runtime's allocations on this thread until
  // destroyed (uses do not nest).
  class Use {
   public:
    explicit Use(ParseMemory& memory);
    ~Use();
    Use(const Use&) = delete;
    Use& operator=(const Use&) = delete;

   private:
    ParseMemory& memory_;
  };

  // Bytes of the spans it holds.
  std::size_t span_bytes() const noexcept { return span_bytes_; }

  // Calls `told` with what span_bytes are to be before each span is taken, and
  // with what they are after a block's own span was given back while in use (not
  // after trim), on the thread that uses it, which `told` may keep waiting before
  // the span is taken: a memory budget hears of every span a parse takes, and of
  // those the walk of its tree takes, before they are taken.
  void tell(std::function<void(std::size_t)> told) { told_ = std::move(told); }

  // Gives back every span none of whose blocks is in use (a parse's stacks, once
  // it ended), on the thread that allocates from it, while nothing else does.
  void trim();

  // For the allocator: a block of at least `bytes` bytes (null when the reserved
  // range is used up), and one given back.
  void* allocate(std::size_t bytes);
  void release(void* block) noexcept;
  // The usable size of one of its blocks.
  static std::size_t block_size(const void* block) noexcept;
  // The ParseMemory of a block, or null when the block is not one of them.
  static ParseMemory* owner_of(const void* block) noexcept;

 private:
  struct Span {
    char* start;
    std::size_t bytes;
    std::size_t carved = 0;  // of a span of small blocks left for another: the bytes taken from it
  };
  char* carve(std::size_t bytes);
  // A block of the small class from a free block of a larger one, the rest of
  // which becomes a free block too; null when none is free.
  char* split_free(std::uint32_t size_class);
  // Records how much of the span of small blocks in use was taken, before another one is.
  void close_small_span();

  std::vector<Span> spans_;
  std::vector<std::vector<char*>> free_;  // by size class
  std::uint64_t free_small_ = 0;          // the small classes with free blocks, a bit each
  char* next_ = nullptr;                  // the unused rest of the last small-block span
  char* end_ = nullptr;
  std::size_t span_bytes_ = 0;
  std::function<void(std::size_t)> told_;
};

// Memory from the runtime's allocator: the ParseMemory in use on the calling
// thread, or the C library's. For the walk of a tree, whose stacks grow with
// the tree's depth, like the runtime's own cursors.
void* runtime_allocate(std::size_t bytes);
void runtime_free(void* block) noexcept;

template <typename T>
struct RuntimeAllocator {
  using value_type = T;
  RuntimeAllocator() = default;
  template <typename U>
  RuntimeAllocator(const RuntimeAllocator<U>&) noexcept {}
  T* allocate(std::size_t count) { return static_cast<T*>(runtime_allocate(count * sizeof(T))); }
  void deallocate(T* block, std::size_t) noexcept { runtime_free(block); }
  friend bool operator==(const RuntimeAllocator&, const RuntimeAllocator&) noexcept { return true; }
};

// Makes the tree-sitter runtime allocate through ParseMemory when one is in use
// on the calling thread, and through the C library otherwise (and count what it
// holds, HeldMemory). Idempotent; false when the address range of ParseMemory
// could not be reserved (then no ParseMemory can be used).
bool install_parse_memory();

// The memory the runtime's allocations on the calling thread hold from the
// construction of a HeldMemory until its destruction: every block allocated
// since, by its usable size, less every block freed since (a parse's nodes,
// stacks and tree). It installs the runtime's allocator (install_parse_memory).
// One at a time on a thread.
class HeldMemory {
 public:
  HeldMemory();
  ~HeldMemory();
  HeldMemory(const HeldMemory&) = delete;
  HeldMemory& operator=(const HeldMemory&) = delete;

  // Bytes held now; 0 when more was freed than allocated since.
  std::size_t bytes() const noexcept { return bytes_ > 0 ? static_cast<std::size_t>(bytes_) : 0; }

 private:
  std::int64_t bytes_ = 0;
};

}  // namespace kolvex::syntax
