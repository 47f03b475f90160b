// The memory of one large parse, given back to the system when its tree goes.
//
// A parse allocates in proportion to its source: a 1 MB header costs ~16 MB of
// tree and twice that allocated in all. From the allocator's per-thread arenas
// those pages are seldom given back, so every worker that once parsed a large
// file kept that much for the rest of the run, and peak memory grew with the
// number of large files in a tree. A ParseMemory serves every allocation the
// runtime makes on its thread while it is in use there (ParseMemory::Use): the
// parser made for the parse, the parse itself and the tree. Its blocks are
// carved from spans of one reserved address range; freed blocks are used again
// within the parse, and destroying the ParseMemory, after the last handle of
// its tree, gives every span back to the system at once (and makes its pages
// inaccessible until a later ParseMemory takes the span: a stray access faults
// instead of reading another parse's memory).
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

  // Gives back every span none of whose blocks is in use (a parse's stacks, once
  // it ended: for deeply nested sources half of what the parse took), on the
  // thread that allocates from it, while nothing else does.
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
  // Records how much of the span of small blocks in use was taken, before another one is.
  void close_small_span();

  std::vector<Span> spans_;
  std::vector<std::vector<char*>> free_;  // by size class
  char* next_ = nullptr;                  // the unused rest of the last small-block span
  char* end_ = nullptr;
  std::size_t span_bytes_ = 0;
};

// Makes the tree-sitter runtime allocate through ParseMemory when one is in use
// on the calling thread, and through the C library otherwise. Idempotent; false
// when the address range could not be reserved (then nothing changes).
bool install_parse_memory();

}  // namespace kolvex::syntax
