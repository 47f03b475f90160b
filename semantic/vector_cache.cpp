#include "kolvex/semantic/vector_cache.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <limits>
#include <new>

#include "kolvex/semantic/testing.h"

namespace kolvex::semantic {
namespace {

constexpr std::size_t HUGE_PAGE = std::size_t{2} << 20;

// a * b, or none when it does not fit.
std::optional<std::size_t> product(std::size_t a, std::size_t b) {
  std::size_t result = 0;
  if (__builtin_mul_overflow(a, b, &result)) return std::nullopt;
  return result;
}

struct ProcessCache {
  core::Mutex mutex;
  std::shared_ptr<VectorCache> cache KOLVEX_GUARDED_BY(mutex);
};

ProcessCache& process_cache() {
  static ProcessCache* const instance = new ProcessCache();  // never destroyed: searches may run at exit
  return *instance;
}

}  // namespace

// --- PinnedFile ---

std::optional<PinnedFile> PinnedFile::open(const std::filesystem::path& path) {
  core::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) return std::nullopt;
  struct stat info {};
  if (::fstat(fd.get(), &info) != 0) return std::nullopt;
  std::string key = std::to_string(info.st_dev) + ":" + std::to_string(info.st_ino) + ":" +
                    std::to_string(info.st_size) + ":" + std::to_string(info.st_mtim.tv_sec) + "." +
                    std::to_string(info.st_mtim.tv_nsec);
  return PinnedFile(std::move(fd), std::move(key));
}

bool PinnedFile::is_at(const std::filesystem::path& path) const {
  struct stat held {};
  struct stat named {};
  return ::fstat(fd_.get(), &held) == 0 && ::stat(path.c_str(), &named) == 0 && held.st_dev == named.st_dev &&
         held.st_ino == named.st_ino;
}

bool PinnedFile::is_linked() const {
  struct stat info {};
  return ::fstat(fd_.get(), &info) == 0 && info.st_nlink > 0;
}

std::optional<PinnedFile> PinnedFile::duplicate() const {
  core::UniqueFd copy(::fcntl(fd_.get(), F_DUPFD_CLOEXEC, 0));
  if (!copy) return std::nullopt;
  return PinnedFile(std::move(copy), key_);
}

// --- PackedVectors ---

std::size_t PackedVectors::bytes_for(std::size_t rows, std::size_t dimensions) {
  // The vectors, then a norm for each.
  const std::optional<std::size_t> floats = dimensions < std::numeric_limits<std::size_t>::max()
                                                ? product(rows, dimensions + 1)
                                                : std::nullopt;
  const std::optional<std::size_t> bytes = floats ? product(*floats, sizeof(float)) : std::nullopt;
  return bytes.value_or(std::numeric_limits<std::size_t>::max());
}

// The vectors get a mapping of their own, advised for transparent huge pages:
// the first search fills them while it reads the table, and a page fault for
// every 4 KiB of a gigabyte would cost that search more than the copy itself.
PackedVectors::PackedVectors(PinnedFile file, std::size_t rows, std::size_t dimensions)
    : file_(std::move(file)), rows_(rows), dimensions_(dimensions) {
  const std::size_t bytes = bytes_for(rows, dimensions);
  if (bytes == std::numeric_limits<std::size_t>::max()) throw std::bad_alloc();
  if (bytes == 0) return;
  const bool huge = bytes >= HUGE_PAGE;
  const auto page = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
  mapped_ = (bytes + page - 1) / page * page + (huge ? HUGE_PAGE : 0);
  void* mapping = ::mmap(nullptr, mapped_, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (mapping == MAP_FAILED) throw std::bad_alloc();
  mapping_ = mapping;
  auto start = reinterpret_cast<std::uintptr_t>(mapping);
  if (huge) {
    // From a huge-page boundary, so that every 2 MiB can be one page; a system
    // without huge pages gives ordinary ones.
    const std::uintptr_t aligned = (start + HUGE_PAGE - 1) & ~(HUGE_PAGE - 1);
    (void)::madvise(reinterpret_cast<void*>(aligned), mapped_ - (aligned - start), MADV_HUGEPAGE);
    start = aligned;
  }
  data_ = reinterpret_cast<float*>(start);
  norms_ = data_ + rows * dimensions;
}

PackedVectors::~PackedVectors() {
  if (mapping_ != nullptr) ::munmap(mapping_, mapped_);
}

// --- VectorCache ---

VectorCache::VectorCache(std::size_t max_bytes, std::size_t max_tables)
    : max_bytes_(max_bytes), entries_(max_tables, max_bytes) {}

VectorCache::Claim& VectorCache::Claim::operator=(Claim&& other) noexcept {
  if (this != &other) {
    release();
    cache_ = std::exchange(other.cache_, nullptr);
    key_ = std::move(other.key_);
  }
  return *this;
}

void VectorCache::Claim::release() noexcept {
  if (cache_ == nullptr) return;
  core::MutexLock lock(cache_->mutex_);
  cache_->building_.erase(key_);
  cache_ = nullptr;
}

PackedVectorsPtr VectorCache::find(const PinnedFile& file) {
  drop_removed();
  std::optional<PackedVectorsPtr> found = entries_.find(file.key());
  if (!found) return nullptr;
  hits_.fetch_add(1, std::memory_order_relaxed);
  return *std::move(found);
}

std::optional<VectorCache::Claim> VectorCache::claim(const PinnedFile& file, std::size_t rows,
                                                     std::size_t dimensions) {
  if (PackedVectors::bytes_for(rows, dimensions) > max_bytes_) return std::nullopt;
  core::MutexLock lock(mutex_);
  if (!building_.insert(file.key()).second) return std::nullopt;
  return Claim(this, file.key());
}

// Nothing will open a file that has no name any more: its entry can only serve
// searches of tables opened before it went, which are few and short. Every
// lookup lets such entries go, a hit as well as a miss, so that a process that
// keeps searching other tables still closes the files of removed ones and the
// file system frees their space. The files are examined (one fstat each)
// outside the cache's lock; the values held meanwhile keep their addresses.
void VectorCache::drop_removed() {
  const std::vector<PackedVectorsPtr> held = entries_.values();
  std::set<const PackedVectors*> removed;
  for (const PackedVectorsPtr& vectors : held) {
    if (!vectors->file().is_linked()) removed.insert(vectors.get());
  }
  if (removed.empty()) return;
  entries_.erase_if([&](const PackedVectorsPtr& vectors) { return removed.contains(vectors.get()); });
}

void VectorCache::store(Claim claim, PackedVectorsPtr vectors) {
  const std::size_t bytes = vectors->bytes();
  if (entries_.store(claim.key_, std::move(vectors), bytes)) builds_.fetch_add(1, std::memory_order_relaxed);
}

VectorCache::Stats VectorCache::stats() {
  return Stats{entries_.size(), entries_.charge(), hits_.load(), builds_.load()};
}

std::shared_ptr<VectorCache> vector_cache() {
  ProcessCache& process = process_cache();
  core::MutexLock lock(process.mutex);
  if (!process.cache) process.cache = std::make_shared<VectorCache>(VECTOR_CACHE_MAX_BYTES, VECTOR_CACHE_MAX_TABLES);
  return process.cache;
}

namespace testing {

void replace_vector_cache(std::optional<VectorCacheLimits> limits) {
  auto fresh = std::make_shared<VectorCache>(limits ? limits->max_bytes : VECTOR_CACHE_MAX_BYTES,
                                             limits ? limits->max_tables : VECTOR_CACHE_MAX_TABLES);
  ProcessCache& process = process_cache();
  core::MutexLock lock(process.mutex);
  std::swap(process.cache, fresh);  // the old cache goes once the searches using it end, after the lock
}

VectorCache::Stats vector_cache_stats() { return vector_cache()->stats(); }

}  // namespace testing

}  // namespace kolvex::semantic
