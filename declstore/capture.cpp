#include "kolvex/declstore/capture.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <exception>
#include <memory>
#include <system_error>
#include <unordered_map>
#include <unordered_set>
#include <utility>

#include "kolvex/core/fs.h"
#include "kolvex/core/hash.h"
#include "kolvex/core/ordered_parallel.h"
#include "kolvex/core/parallel_for.h"
#include "kolvex/core/text.h"
#include "kolvex/core/text_keys.h"
#include "kolvex/core/thread_annotations.h"
#include "kolvex/platform/config.h"
#include "kolvex/syntax/syntax.h"

namespace kolvex::declstore {

namespace fs = std::filesystem;

namespace {

// Index modes of entries that are never syntax candidates.
constexpr std::string_view GITLINK_MODE = "160000";
constexpr std::string_view SYMLINK_MODE = "120000";

// Files read and not yet consumed, per worker. The bytes the files in flight hold
// are bounded on their own (CaptureOptions::pack_bytes_in_flight).
constexpr std::size_t FILES_IN_FLIGHT_PER_WORKER = 128;
// Files read a worker claims at once.
constexpr std::size_t FILES_PER_CLAIM = 16;
// Files of one directory a worker looks at in one go, at most: looking at a file
// whose record says it is unchanged takes a few microseconds, and a directory of
// thousands of files must still spread over the workers.
constexpr std::size_t FILES_PER_GROUP = 64;

// Hash-field markers of a revalidation for entries that could not be examined or read.
constexpr std::string_view MISSING_MARKER = "!missing";
constexpr std::string_view UNREADABLE_MARKER = "!error";

// What an entry's mode and path say of it. The texts are the reason constants
// above and the names of the language table: nothing is allocated per entry.
struct Classification {
  bool in_scope = false;
  std::string_view reason;  // why an entry is out of scope; empty in scope
  std::optional<std::string_view> language;
};

// The stage-0 entries of the listing, in listing order; a listing git refused is
// capture's error.
std::vector<const IndexEntry*> tracked_stage0(const IndexListing& listing, const fs::path& repo_path) {
  if (!listing.ok) {
    throw SourceCaptureError(repo_path.string() + " is not a git repository (git ls-files --stage: " +
                             std::string(core::strip(core::decode_utf8_replace(listing.git_stderr))) + ")");
  }
  std::vector<const IndexEntry*> entries;
  entries.reserve(listing.entries.size());
  for (const IndexEntry& entry : listing.entries) {
    if (IndexListing::merged(entry)) entries.push_back(&entry);  // unmerged entries (stages 1-3) are left out
  }
  return entries;
}


Classification classify(std::string_view mode, std::string_view path) {
  if (mode == GITLINK_MODE) return {false, REASON_SUBMODULE, std::nullopt};
  if (mode == SYMLINK_MODE) return {false, REASON_SYMLINK, std::nullopt};
  if (platform::has_ignored_component(path)) return {false, REASON_IGNORED_DIRECTORY, std::nullopt};
  return {true, {}, syntax::language_for_path(path)};
}

// True when `ancestor` equals `path` or is one of its ancestors (component-wise).
bool is_within(const fs::path& path, const fs::path& ancestor) {
  auto p = path.begin();
  for (auto a = ancestor.begin(); a != ancestor.end(); ++a, ++p) {
    if (p == path.end() || *p != *a) return false;
  }
  return true;
}

// The directory part of a listed path: all of it before the last "/".
std::string_view directory_of(std::string_view path) {
  const std::size_t slash = path.rfind('/');
  return slash == std::string_view::npos ? std::string_view() : path.substr(0, slash);
}

// The "tracked path escapes repository" check of one scan. Whether a parent
// directory resolves inside the repository is decided once per directory and
// remembered, and so is the directory's real path: a directory's real path is
// its parent's with its own name appended, unless that name is a link, which
// alone is resolved whole. Each component is thus looked at once, not once per
// directory below it. A candidate's parent is the repository joined with the
// listed path less its last component, so the directory part of the listed path
// names it; paths are handled as text, since building path objects for every
// file cost more than the rest of the check.
//
// Each worker thread keeps what it decided in a Worker of its own, so that the
// workers never take turns at shared state: a scan hands a worker the files of
// one directory at a time, so a directory is decided about once per scan, and
// its ancestors at most once per worker.
class PathGuard {
 public:
  explicit PathGuard(fs::path repo_path) : repo_path_(std::move(repo_path)), repo_text_(repo_path_.native()) {}

  // What one worker decided, used by that worker alone.
  struct alignas(64) Worker {
    // The directory of the entry resolved last (listed paths come sorted, so the
    // next file is most often in the same directory), whether it lies inside
    // the repository, and the directory itself, opened the first time an
    // entry's status is asked (empty when it cannot be opened).
    std::string directory;
    bool inside = false;
    bool known = false;
    core::UniqueFd fd;
    bool opened = false;
    // Every directory decided, by listed directory, and the real paths found.
    core::TextMap<bool> inside_by_directory;
    core::TextMap<std::string> real_by_directory;
    std::optional<fs::path> root;  // the repository's real path, once needed
  };

  // The entry's path inside the working tree as text, unresolved: repo_path /
  // rel_path.
  std::string join(const std::string& rel_path) const {
    // Joining text gives the same path as joining paths unless the listed path
    // is absolute or either part is empty.
    if (repo_text_.empty() || rel_path.empty() || rel_path.front() == '/') {
      return (repo_path_ / fs::path(rel_path)).native();
    }
    std::string joined;
    joined.reserve(repo_text_.size() + 1 + rel_path.size());
    joined.append(repo_text_);
    if (joined.back() != '/') joined.push_back('/');
    joined.append(rel_path);
    return joined;
  }

  // Checks that the entry's parent directory resolves inside the repository, so
  // that the caller can examine the entry itself (join, or status) without
  // following a final link. Directory links inside the repository are accepted;
  // anything whose parent resolves outside it is refused. Resolution failures (a
  // link loop, say) pass unchanged.
  void check(const std::string& rel_path, Worker& worker) const {
    const std::string_view directory = directory_of(rel_path);
    if (!worker.known || worker.directory != directory) {
      bool inside = false;
      if (auto found = worker.inside_by_directory.find(directory); found != worker.inside_by_directory.end()) {
        inside = found->second;
      } else {
        inside = is_within(fs::path(real_directory(directory, worker)), resolved_root(worker));
        worker.inside_by_directory.emplace(std::string(directory), inside);
      }
      worker.directory.assign(directory);
      worker.inside = inside;
      worker.known = true;
      worker.fd = core::UniqueFd();
      worker.opened = false;
    }
    if (!worker.inside) throw SourceCaptureError("tracked path escapes repository: " + core::quote(rel_path));
  }

  // The status of the entry check() last passed, not following a final link:
  // lstat of its path inside the working tree, but asked through the worker's
  // open directory where it can be opened, so that the kernel looks up one name
  // instead of every component of the path. Returns lstat's result, with errno.
  int status(const std::string& rel_path, Worker& worker, struct stat& out) const {
    if (!worker.opened) {
      worker.opened = true;
      const std::string directory = join(worker.directory);
      worker.fd = core::UniqueFd(::open(directory.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    }
    const std::size_t slash = rel_path.rfind('/');
    if (!worker.fd || rel_path.empty() || rel_path.front() == '/' || slash + 1 == rel_path.size()) {
      return ::lstat(join(rel_path).c_str(), &out);
    }
    const char* name = rel_path.c_str() + (slash == std::string::npos ? 0 : slash + 1);
    return ::fstatat(worker.fd.get(), name, &out, AT_SYMLINK_NOFOLLOW);
  }

 private:
  // The real path of a directory of the listing ("" for the repository itself),
  // as weakly_canonical gives it for the repository joined with the directory.
  const std::string& real_directory(std::string_view directory, Worker& worker) const {
    if (auto found = worker.real_by_directory.find(directory); found != worker.real_by_directory.end()) {
      return found->second;
    }
    const std::size_t slash = directory.rfind('/');
    const std::string_view parent = slash == std::string_view::npos ? std::string_view() : directory.substr(0, slash);
    const std::string_view name = slash == std::string_view::npos ? directory : directory.substr(slash + 1);
    std::string real;
    if (directory.empty()) {
      real = resolved_root(worker).native();
    } else if (name.empty() || name == "." || name == ".." || (slash != std::string_view::npos && parent.empty())) {
      real = whole_real_path(directory);  // never in a git listing
    } else {
      std::string candidate = real_directory(parent, worker);
      if (candidate.empty() || candidate.back() != '/') candidate.push_back('/');
      candidate.append(name);
      struct stat status {};
      if (::lstat(candidate.c_str(), &status) == 0) {
        real = S_ISLNK(status.st_mode) ? fs::weakly_canonical(fs::path(candidate)).native() : std::move(candidate);
      } else if (errno == ENOENT || errno == ENOTDIR) {
        real = std::move(candidate);  // a missing tail stays as it is
      } else {
        real = whole_real_path(directory);  // fails as resolving the whole path fails
      }
    }
    return worker.real_by_directory.emplace(std::string(directory), std::move(real)).first->second;
  }

  // weakly_canonical of the repository joined with `directory`, every component
  // resolved.
  std::string whole_real_path(std::string_view directory) const {
    return fs::weakly_canonical(fs::absolute(repo_path_ / fs::path(directory))).native();
  }

  const fs::path& resolved_root(Worker& worker) const {
    if (!worker.root) worker.root = fs::weakly_canonical(fs::absolute(repo_path_));
    return *worker.root;
  }

  const fs::path repo_path_;
  const std::string repo_text_;
};

// The bytes of one file as read: storage that is neither zero-filled nor given
// back to the system between files.
class ReadBuffer {
 public:
  ReadBuffer() = default;
  // A buffer moved from is empty, with no storage: its sizes go with the storage.
  ReadBuffer(ReadBuffer&& other) noexcept
      : data_(std::move(other.data_)),
        capacity_(std::exchange(other.capacity_, 0)),
        size_(std::exchange(other.size_, 0)) {}
  ReadBuffer& operator=(ReadBuffer&& other) noexcept {
    data_ = std::move(other.data_);
    capacity_ = std::exchange(other.capacity_, 0);
    size_ = std::exchange(other.size_, 0);
    return *this;
  }

  std::string_view bytes() const noexcept { return {data_.get(), size_}; }
  std::size_t capacity() const noexcept { return capacity_; }

  // Reads at most `limit` + 1 bytes of the file: enough to tell that it grew
  // over the limit without reading all of it. `expected` (the size examined)
  // sizes the storage.
  void read_bounded(const std::string& path, std::size_t expected, std::size_t limit) {
    core::UniqueFd fd = core::open_regular_file_nofollow(path.c_str());
    size_ = 0;
    reserve(std::min(expected, limit) + 1);
    while (size_ <= limit) {
      if (size_ == capacity_) reserve(std::min(2 * capacity_, limit + 1));
      ssize_t got = ::read(fd.get(), data_.get() + size_, capacity_ - size_);
      if (got < 0) {
        if (errno == EINTR) continue;
        throw core::os_error(errno, path);
      }
      if (got == 0) break;
      size_ += static_cast<std::size_t>(got);
    }
  }

 private:
  void reserve(std::size_t capacity) {
    if (capacity <= capacity_) return;
    std::unique_ptr<char[]> grown(new char[capacity]);
    std::copy_n(data_.get(), size_, grown.get());
    data_ = std::move(grown);
    capacity_ = capacity;
  }

  std::unique_ptr<char[]> data_;
  std::size_t capacity_ = 0;
  std::size_t size_ = 0;
};

// Read buffers, reused from file to file: a captured file's bytes travel from a
// worker to the consumer in one, and it comes back once they are written.
// Allocating and freeing a large buffer per file would cost every thread page
// faults and the process TLB shootdowns. A buffer keeps the size of the largest
// file it held, so the pool keeps free buffers of POOL_BYTES at most and lets
// any other go. Kept whatever their size, the buffers of a capture grew with the
// repository, up to a thousand files in flight each as large as the largest file
// it ever held: 58 MiB on 8,900 files, 81 MiB on twice as many; now the bytes in
// flight and the pool bound them (36 and 42 MiB). Safe to use from several threads.
class BufferPool {
 public:
  static constexpr std::size_t POOL_BYTES = 8 * 1024 * 1024;

  ReadBuffer take() {
    core::MutexLock lock(mutex_);
    if (free_.empty()) return {};
    ReadBuffer buffer = std::move(free_.back());
    free_.pop_back();
    kept_ -= buffer.capacity();
    return buffer;
  }

  void give(ReadBuffer&& buffer) {
    ReadBuffer dropped;  // freed after the lock is let go
    core::MutexLock lock(mutex_);
    if (kept_ + buffer.capacity() > POOL_BYTES) {
      dropped = std::move(buffer);
      return;
    }
    kept_ += buffer.capacity();
    free_.push_back(std::move(buffer));
  }

 private:
  core::Mutex mutex_;
  std::vector<ReadBuffer> free_ KOLVEX_GUARDED_BY(mutex_);
  std::size_t kept_ KOLVEX_GUARDED_BY(mutex_) = 0;  // the capacity of free_
};

// One entry's line of the source digest: path, mode, 1 or 0 for in scope, and
// the hash (or a marker, or nothing), separated by tabs.
struct Fact {
  std::string_view path;
  std::string_view mode;
  bool in_scope = false;
  std::string_view file_hash;

  std::size_t size() const { return path.size() + mode.size() + file_hash.size() + 4; }
  // Writes the line at `out`; returns where it ends.
  char* write(char* out) const {
    auto put = [&out](std::string_view text) { out = std::copy(text.begin(), text.end(), out); };
    put(path);
    put("\t");
    put(mode);
    put(in_scope ? "\t1\t" : "\t0\t");
    put(file_hash);
    return out;
  }
};

// The copies of one capture, appended back to back to one file. The file is
// created (or emptied) when the first copy is written, so a scan that fails
// before any copy leaves the scratch directory as it was. Consumer thread only.
class CopyPack {
 public:
  explicit CopyPack(fs::path path) : path_(std::move(path)) {}

  const fs::path& path() const noexcept { return path_; }

  // Appends `bytes` and returns the offset at which they start.
  std::uint64_t append(std::string_view bytes) {
    if (!fd_) {
      fd_ = core::UniqueFd(::open(path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
      if (!fd_) throw core::os_error(errno, path_);
    }
    const std::uint64_t offset = size_;
    while (!bytes.empty()) {
      ssize_t wrote = ::write(fd_.get(), bytes.data(), bytes.size());
      if (wrote < 0) {
        if (errno == EINTR) continue;
        throw core::os_error(errno, path_);
      }
      bytes.remove_prefix(static_cast<std::size_t>(wrote));
      size_ += static_cast<std::uint64_t>(wrote);
    }
    return offset;
  }

 private:
  fs::path path_;
  core::UniqueFd fd_;
  std::uint64_t size_ = 0;
};

// What looking at one entry found, before any file is read. Made on any worker
// thread, into the entry's own slot; the files left to read are read next, and
// the manifest is then assembled from the slots in listing order. A slot holds
// no text of its own but the hash of a file read: a run's first touch of memory
// costs more than the work of most entries.
struct Looked {
  enum class Outcome { excluded, sparse, unsupported, missing, symlink, oversized, unreadable, captured, to_read };
  Outcome outcome = Outcome::excluded;
  // A captured file whose hash came from a record, not from reading it.
  bool unread = false;
  Classification kind;
  // Of a file to read or captured: its status before it was read.
  FileIdentity identity;
  // Of an unread file: the record's hash.
  const std::string* recorded_hash = nullptr;
  // Of a file read: its hash, and where its copy lies in the pack.
  std::string file_hash;
  std::uint64_t copy_offset = 0;
  std::uint64_t copy_size = 0;
  // Of a strict scan: the failure this entry raises.
  std::exception_ptr error;

  // The hash of a captured file.
  const std::string& hash() const { return recorded_hash != nullptr ? *recorded_hash : file_hash; }
};
using Outcome = Looked::Outcome;

// The records a scan takes the hashes of unchanged files from: those of an
// earlier capture, and the moment it began.
struct Known {
  const CaptureRecords* records = nullptr;
  std::int64_t began_ns = 0;
};

// The earlier capture's hash of a file that cannot have changed since it was
// read: its record matches what the file system says now, and it was settled
// before that capture began (settled_before).
const std::string* unchanged_hash(const Known& known, const std::string& path, const FileIdentity& identity) {
  if (known.records == nullptr) return nullptr;
  auto found = known.records->files.find(path);
  if (found == known.records->files.end() || found->second.identity != identity) return nullptr;
  if (!settled_before(identity, known.began_ns)) return nullptr;
  return &found->second.file_hash;
}

// The bytes read for the pack and not yet written, against a bound. Safe to use
// from several threads.
class PackBytesInFlight {
 public:
  explicit PackBytesInFlight(std::uint64_t bound) : bound_(bound) {}

  // Counts `bytes` of a file about to be read, unless that would go over the
  // bound while other bytes are in flight.
  bool try_count(std::uint64_t bytes) {
    std::uint64_t held = held_.load(std::memory_order_relaxed);
    do {
      if (held != 0 && held + bytes > bound_) return false;
    } while (!held_.compare_exchange_weak(held, held + bytes, std::memory_order_relaxed));
    return true;
  }
  void give_back(std::uint64_t bytes) { held_.fetch_sub(bytes, std::memory_order_relaxed); }

 private:
  const std::uint64_t bound_;
  std::atomic<std::uint64_t> held_{0};
};

// True when nothing is at `candidate`: a skip-worktree entry with no file is
// one the sparse checkout left out. Only whether the entry exists is asked
// here; one that exists is examined as any other.
bool absent_from_worktree(const std::string& candidate) {
  struct stat status {};
  return ::lstat(candidate.c_str(), &status) != 0 && (errno == ENOENT || errno == ENOTDIR);
}

// Steps 1 to 7 of one entry: classification, path safety, the link status, the
// size check and the record. A file that may have changed since the record is
// left to read (Outcome::to_read). Strict handling keeps the failure in the slot
// where lenient handling reports a marker outcome.
void look(const IndexEntry& entry, Looked& result, const PathGuard& guard, PathGuard::Worker& place,
          bool strict, const Known& known) {
  const std::string& path = entry.path;
  result.kind = classify(entry.mode, path);
  if (!result.kind.in_scope) return;
  if (entry.skip_worktree && absent_from_worktree(guard.join(path))) {
    result.outcome = Outcome::sparse;
    return;
  }
  if (!result.kind.language) {
    result.outcome = Outcome::unsupported;
    return;
  }
  try {
    guard.check(path, place);
  } catch (...) {
    result.error = std::current_exception();  // escapes the repository, or cannot be resolved
    return;
  }

  struct stat status {};
  if (guard.status(path, place, status) != 0) {
    const int error = errno;
    if (strict) {
      result.error = std::make_exception_ptr(SourceCaptureError(
          "tracked file disappeared: " + path, std::make_exception_ptr(core::os_error(error, guard.join(path)))));
      return;
    }
    result.outcome = Outcome::missing;
    return;
  }
  if (S_ISLNK(status.st_mode)) {
    result.outcome = Outcome::symlink;
    return;
  }
  if (static_cast<std::uintmax_t>(status.st_size) > MAX_SOURCE_BYTES) {
    result.outcome = Outcome::oversized;
    return;
  }
  result.identity = identity_of(status);
  if (const std::string* hash = unchanged_hash(known, path, result.identity)) {
    result.outcome = Outcome::captured;
    result.recorded_hash = hash;
    result.unread = true;
    return;
  }
  result.outcome = Outcome::to_read;
}

// What reading one file found. Made on a worker thread, consumed in order.
struct Read {
  Outcome outcome = Outcome::captured;
  ReadBuffer bytes;  // the captured bytes (a pool buffer), kept only when copies are written
  std::string file_hash;
  // Left for the consumer to read: the bytes in flight were at their bound.
  bool by_consumer = false;
  // Bytes of `bytes` counted against the bound, given back once written.
  std::uint64_t counted = 0;
};

// Steps 8 and 9 of a file to read: reads and hashes the file at `candidate`,
// whose status said it was of `size` bytes; the bytes are kept when copies are
// written. Strict handling throws where lenient handling reports a marker.
void read_looked(Read& result, const std::string& path, const std::string& candidate, std::int64_t size,
                 BufferPool& buffers, bool strict, bool copies) {
  ReadBuffer bytes = buffers.take();
  try {
    bytes.read_bounded(candidate, static_cast<std::size_t>(size), MAX_SOURCE_BYTES);
  } catch (const core::OsError&) {
    buffers.give(std::move(bytes));
    if (strict) throw SourceCaptureError("failed to read tracked file: " + path, std::current_exception());
    result.outcome = Outcome::unreadable;
    return;
  }
  if (bytes.bytes().size() > MAX_SOURCE_BYTES) {  // grew after it was examined
    buffers.give(std::move(bytes));
    result.outcome = Outcome::oversized;
    return;
  }
  result.outcome = Outcome::captured;
  result.file_hash = core::sha256_hex(bytes.bytes());
  if (copies) {
    result.bytes = std::move(bytes);
  } else {
    buffers.give(std::move(bytes));
  }
}

// Reads and hashes the files of `looked` left to read, before entry `end` (the
// first that failed to be looked at, or the end), on a pool of worker threads;
// in listing order, stores what was read into their slots and, with `pack`,
// appends their bytes to it. A file that would go over the bound of bytes in
// flight is read by the consumer when its turn comes.
void read_files(const std::vector<const IndexEntry*>& entries, std::vector<Looked>& looked, std::size_t end,
                const PathGuard& guard, CopyPack* pack, bool strict, unsigned threads,
                std::uint64_t pack_bytes_in_flight) {
  std::vector<std::size_t> to_read;
  for (std::size_t i = 0; i < end; ++i) {
    if (looked[i].outcome == Outcome::to_read) to_read.push_back(i);
  }
  BufferPool buffers;
  PackBytesInFlight in_flight(pack_bytes_in_flight);
  const bool copies = pack != nullptr;
  core::ordered_parallel<Read>(
      to_read.size(), {.workers = threads, .window = threads * FILES_IN_FLIGHT_PER_WORKER, .grain = FILES_PER_CLAIM},
      [&](std::size_t k, unsigned) {
        const std::size_t i = to_read[k];
        Read result;
        if (copies) {
          const auto size = static_cast<std::uint64_t>(looked[i].identity.size);
          if (!in_flight.try_count(size)) {
            result.by_consumer = true;
            return result;
          }
          result.counted = size;
        }
        read_looked(result, entries[i]->path, guard.join(entries[i]->path), looked[i].identity.size, buffers, strict,
                    copies);
        return result;
      },
      [&](std::size_t k, Read&& read) {
        const std::size_t i = to_read[k];
        Looked& slot = looked[i];
        if (read.by_consumer) {
          read_looked(read, entries[i]->path, guard.join(entries[i]->path), slot.identity.size, buffers, strict,
                      copies);
        }
        slot.outcome = read.outcome;
        if (read.outcome == Outcome::captured) {
          slot.file_hash = std::move(read.file_hash);
          if (pack) {
            slot.copy_size = read.bytes.bytes().size();
            slot.copy_offset = pack->append(read.bytes.bytes());
            buffers.give(std::move(read.bytes));
          }
        }
        in_flight.give_back(read.counted);  // written to the pack, or never kept
      });
}

// The line of the source digest for an entry as looked at and read.
Fact fact_of(const IndexEntry& entry, const Looked& found) {
  switch (found.outcome) {
    case Outcome::excluded:
    case Outcome::sparse:
    case Outcome::symlink:
      return {entry.path, entry.mode, false, {}};
    case Outcome::unsupported:
    case Outcome::oversized:
      return {entry.path, entry.mode, true, {}};
    case Outcome::missing:
      return {entry.path, entry.mode, true, MISSING_MARKER};
    case Outcome::unreadable:
      return {entry.path, entry.mode, true, UNREADABLE_MARKER};
    case Outcome::to_read:  // read before: never left so
    case Outcome::captured:
      break;
  }
  return {entry.path, entry.mode, true, found.hash()};
}

// The source digest: SHA-256 of every entry's line, in listing order, joined by
// "\n". The lines are written on every worker, a run of entries at a time into
// a piece of its own, and the pieces hashed in order: gathering the lines reads
// memory other threads wrote (the listing, the records), which one thread would
// wait for entry by entry.
std::string digest_facts(const std::vector<const IndexEntry*>& entries, const std::vector<Looked>& looked,
                         unsigned threads) {
  const std::size_t count = entries.size();
  std::vector<std::string> pieces((count + FILES_PER_GROUP - 1) / FILES_PER_GROUP);
  core::parallel_for(pieces.size(), {.workers = threads}, [&](std::size_t piece, unsigned) {
    const std::size_t first = piece * FILES_PER_GROUP;
    const std::size_t end = std::min(first + FILES_PER_GROUP, count);
    std::size_t size = 0;
    for (std::size_t i = first; i < end; ++i) size += fact_of(*entries[i], looked[i]).size() + 1;
    std::string& text = pieces[piece];
    text.resize(size);
    char* out = text.data();
    for (std::size_t i = first; i < end; ++i) {
      if (i != 0) *out++ = '\n';
      out = fact_of(*entries[i], looked[i]).write(out);
    }
    text.resize(static_cast<std::size_t>(out - text.data()));
  });
  core::Sha256 digest;
  for (const std::string& piece : pieces) digest.update(piece);
  return digest.hex_digest();
}

std::optional<std::string> text_of(std::optional<std::string_view> text) {
  return text ? std::optional<std::string>(*text) : std::nullopt;
}

// The manifest record of an entry of a strict scan (never missing or
// unreadable: those failed it). With copies, a captured file's bytes lie in the
// pack at `pack_path`, or, unread, in the working-tree file itself. Made on the
// workers: a path is parsed into its components when it is made.
CapturedFile record_of(const IndexEntry& entry, Looked& found, const PathGuard& guard,
                       const std::optional<fs::path>& pack_path) {
  const std::string& path = entry.path;
  switch (found.outcome) {
    case Outcome::excluded:
      return {path, std::nullopt, std::nullopt, std::nullopt, false, std::string(found.kind.reason)};
    case Outcome::sparse:
      return {path, std::nullopt, std::nullopt, std::nullopt, false, std::string(REASON_SPARSE)};
    case Outcome::unsupported:
      return {path, std::nullopt, std::nullopt, std::nullopt, true, std::string(REASON_UNSUPPORTED_EXTENSION)};
    case Outcome::symlink:
      return {path, std::nullopt, std::nullopt, std::nullopt, false, std::string(REASON_SYMLINK)};
    case Outcome::oversized:
      return {path, text_of(found.kind.language), std::nullopt, std::nullopt, true, std::string(REASON_TOO_LARGE)};
    case Outcome::missing:
    case Outcome::unreadable:
    case Outcome::to_read:
    case Outcome::captured:
      break;
  }
  CapturedFile record{path, text_of(found.kind.language), found.hash(), std::nullopt, true, std::nullopt};
  if (pack_path && found.unread) {
    record.source_path.emplace(guard.join(path));
    record.copy_size = static_cast<std::uint64_t>(found.identity.size);
    record.unread = true;
  } else if (pack_path) {
    record.source_path = pack_path->native();
    record.copy_offset = found.copy_offset;
    record.copy_size = found.copy_size;
  }
  return record;
}

// The entries split into runs of one directory, of at most FILES_PER_GROUP
// entries each: the index of each run's first entry, then entries.size().
std::vector<std::size_t> directory_groups(const std::vector<const IndexEntry*>& entries) {
  std::vector<std::size_t> starts;
  std::string_view directory;
  for (std::size_t i = 0; i < entries.size(); ++i) {
    const std::string_view current = directory_of(entries[i]->path);
    if (starts.empty() || current != directory || i - starts.back() >= FILES_PER_GROUP) {
      starts.push_back(i);
      directory = current;
    }
  }
  starts.push_back(entries.size());
  return starts;
}

// Removes from `files` every path that is not that of a captured entry.
void drop_uncaptured(std::unordered_map<std::string, CaptureRecords::Seen>& files,
                     const std::vector<const IndexEntry*>& entries, const std::vector<Looked>& looked) {
  std::unordered_set<std::string_view> captured;
  for (std::size_t i = 0; i < entries.size(); ++i) {
    if (looked[i].outcome == Outcome::captured) captured.insert(entries[i]->path);
  }
  std::erase_if(files, [&captured](const auto& file) { return !captured.contains(file.first); });
}

// With `record_into` the scan records what it saw of each captured file; with
// `known` it takes the hash of a file that cannot have changed from there. Given
// the same records as both, it brings the earlier records up to date in place.
SourceManifest scan(const fs::path& repo_path, const IndexListing& listing, const std::optional<fs::path>& pack_path,
                    bool strict, unsigned workers, CaptureRecords* record_into = nullptr,
                    const CaptureRecords* known = nullptr,
                    std::uint64_t pack_bytes_in_flight = PACK_BYTES_IN_FLIGHT) {
  const std::vector<const IndexEntry*> entries = tracked_stage0(listing, repo_path);
  PathGuard guard(repo_path);
  const unsigned threads = workers == 0 ? core::default_worker_count() : workers;
  std::vector<PathGuard::Worker> guard_workers(threads);
  std::optional<CopyPack> pack;
  if (pack_path) pack.emplace(*pack_path);
  const Known earlier{known, known != nullptr ? known->began_ns : 0};
  // Records brought up to date in place keep the entry of every file that was not
  // read: it says what this capture saw.
  const bool in_place = record_into != nullptr && record_into == known;
  if (in_place) {
    record_into->began_ns = coarse_now_ns();
  } else if (record_into) {
    *record_into = CaptureRecords{.began_ns = coarse_now_ns(), .files = {}};
    record_into->files.reserve(entries.size());
  }

  // Every entry is looked at first, in any order: most files of a reindex or a
  // revalidation cost one status query, and need nothing else. A worker takes
  // the entries of one directory at a time (a share of a large one), so that it
  // decides about the directory, and opens it, alone.
  std::vector<Looked> looked(entries.size());
  const std::vector<std::size_t> groups = directory_groups(entries);
  core::parallel_for(groups.size() - 1, {.workers = threads}, [&](std::size_t group, unsigned worker) {
    for (std::size_t i = groups[group]; i < groups[group + 1]; ++i) {
      look(*entries[i], looked[i], guard, guard_workers[worker], strict, earlier);
    }
  });
  // A one-by-one scan would have read every file before the first entry that
  // fails: a read failing there comes first.
  const auto failed = std::find_if(looked.begin(), looked.end(), [](const Looked& slot) { return slot.error; });
  const std::size_t end = static_cast<std::size_t>(failed - looked.begin());
  read_files(entries, looked, end, guard, pack ? &*pack : nullptr, strict, threads, pack_bytes_in_flight);
  if (failed != looked.end()) std::rethrow_exception(failed->error);

  // Of a strict scan (which fails rather than leave an entry without one) each
  // entry's manifest record is made on every worker; the digest and the capture's
  // records are taken in listing order. A lenient scan is only ever compared by
  // its digest, and makes no manifest records.
  const bool with_records = strict;
  std::vector<CapturedFile> records(with_records ? entries.size() : 0);
  if (with_records) {
    core::parallel_for(entries.size(), {.workers = threads, .grain = FILES_PER_GROUP}, [&](std::size_t i, unsigned) {
      records[i] = record_of(*entries[i], looked[i], guard, pack_path);
    });
  }
  std::string digest = digest_facts(entries, looked, threads);
  std::size_t captured = 0;
  for (std::size_t i = 0; i < entries.size() && record_into != nullptr; ++i) {
    const Looked& found = looked[i];
    if (found.outcome == Outcome::captured) {
      ++captured;
      if (!(in_place && found.unread)) {
        record_into->files.insert_or_assign(entries[i]->path, CaptureRecords::Seen{found.identity, found.hash()});
      }
    }
  }
  if (in_place && record_into->files.size() != captured) drop_uncaptured(record_into->files, entries, looked);
  return SourceManifest{std::move(records), std::move(digest)};
}

// The repository of an unread entry: its working-tree path less the listed path.
std::string repository_of(const CapturedFile& file) {
  const std::string& joined = *file.source_path;
  const std::string suffix = "/" + file.file_path;
  if (joined.size() > suffix.size() && joined.ends_with(suffix)) return joined.substr(0, joined.size() - suffix.size());
  return joined;
}

// The working-tree bytes of an unread entry, which must be those the capture
// recorded: anything else means the file changed since the capture began.
std::string read_unread_file(const CapturedFile& file) {
  const std::size_t size = static_cast<std::size_t>(file.copy_size.value_or(0));
  ReadBuffer buffer;
  try {
    buffer.read_bounded(*file.source_path, size, size);
  } catch (const core::OsError&) {
    throw SourceChangedError("tracked sources changed since capture in " + repository_of(file),
                             std::current_exception());
  }
  if (buffer.bytes().size() != size || !file.file_hash || core::sha256_hex(buffer.bytes()) != *file.file_hash) {
    throw SourceChangedError("tracked sources changed since capture in " + repository_of(file));
  }
  return std::string(buffer.bytes());
}

}  // namespace

SourceManifest capture_sources(const fs::path& repo_path, const fs::path& scratch_dir, const CaptureOptions& options) {
  fs::create_directories(scratch_dir);
  std::optional<IndexListing> own_listing;
  const IndexListing& listing = options.listing ? *options.listing : own_listing.emplace(list_index(repo_path));
  return scan(repo_path, listing, scratch_dir / COPY_PACK_NAME, /*strict=*/true, options.workers, options.records,
              options.known, options.pack_bytes_in_flight);
}

std::string read_captured_bytes(const CapturedFile& file) {
  if (!file.source_path) throw core::ValueError("no captured copy of " + core::quote(file.file_path));
  if (file.unread) return read_unread_file(file);
  return read_captured_slice(*file.source_path, file.copy_offset, file.copy_size);
}

std::string read_captured_slice(const fs::path& copy, std::uint64_t offset, std::optional<std::uint64_t> size) {
  core::UniqueFd fd = core::open_regular_file_nofollow(copy);
  if (!size) return core::read_all(fd.get());
  std::string bytes(static_cast<std::size_t>(*size), '\0');
  std::size_t filled = 0;
  while (filled < bytes.size()) {
    ssize_t got = ::pread(fd.get(), bytes.data() + filled, bytes.size() - filled,
                          static_cast<off_t>(offset + filled));
    if (got < 0) {
      if (errno == EINTR) continue;
      throw core::os_error(errno, copy);
    }
    if (got == 0) throw core::OsError("captured copy is shorter than recorded: " + core::quote(copy.native()), EIO);
    filled += static_cast<std::size_t>(got);
  }
  return bytes;
}

void validate_sources(const fs::path& repo_path, const SourceManifest& manifest, unsigned workers,
                      const CaptureRecords* records, const IndexListing* listed) {
  std::optional<IndexListing> fresh;
  const IndexListing& listing =
      listed != nullptr && index_file_unchanged(*listed) ? *listed : fresh.emplace(list_index(repo_path));
  SourceManifest current = scan(repo_path, listing, std::nullopt, /*strict=*/false, workers, nullptr, records);
  if (current.source_hash != manifest.source_hash) {
    throw SourceChangedError("tracked sources changed since capture in " + repo_path.string());
  }
}

}  // namespace kolvex::declstore
