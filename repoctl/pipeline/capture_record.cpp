#include "kolvex/repoctl/pipeline/capture_record.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <functional>
#include <system_error>
#include <vector>

#include "kolvex/core/fs.h"
#include "kolvex/core/sealed_fields.h"
#include "kolvex/platform/config.h"
#include "kolvex/repoctl/pipeline/publish.h"

namespace kolvex::pipeline::detail {
namespace {

constexpr std::string_view RECORDS_DIR = ".capture-records";
constexpr std::string_view RECORD_NAME = "record";
constexpr std::string_view LISTING_NAME = "listing";
// What a file of the directory is called while it is written: its name, this,
// and the writer's process id.
constexpr std::string_view TEMPORARY_INFIX = ".tmp-";
// The first line of a record: what the rest is, and in which format.
constexpr std::string_view MAGIC = "kolvex capture record 2\n";
// Hex digits of a file's SHA-256 hash.
constexpr std::size_t DIGEST_SIZE = 64;
// Fields of one file: path, device, inode, size, modification time, change time, hash.
constexpr std::size_t FIELDS_PER_FILE = 7;
// A record is written in pieces of about this many bytes: held whole, the record
// of a large repository (1.5 MiB for 8,861 files) took as long to lay out in fresh
// memory as to make.
constexpr std::size_t RECORD_PIECE = 64 * 1024;

// What writes a kept file's bytes: given the function that writes a piece of
// them, it writes every piece in order.
using FileProducer = std::function<void(const std::function<void(std::string_view)>& put)>;

bool is_file_hash(std::string_view text) {
  return text.size() == DIGEST_SIZE &&
         std::all_of(text.begin(), text.end(), [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

}  // namespace

std::filesystem::path capture_record_dir(std::string_view slug, const std::optional<std::filesystem::path>& root) {
  return platform::data_dir(root) / RECORDS_DIR / std::string(slug);
}

namespace {

// The record's bytes (encode_capture_record), handed to `put` a piece at a time.
void write_capture_record(const StoredRecord& record, std::string_view snapshot_name,
                          const std::filesystem::path& repo_path, const std::function<void(std::string_view)>& put) {
  const declstore::CaptureRecords& records = record.captured;
  std::vector<const std::pair<const std::string, declstore::CaptureRecords::Seen>*> kept;
  kept.reserve(records.files.size());
  for (const auto& entry : records.files) {
    if (declstore::settled_before(entry.second.identity, records.began_ns)) kept.push_back(&entry);
  }
  std::sort(kept.begin(), kept.end(), [](const auto* a, const auto* b) { return a->first < b->first; });

  core::SealedWriter out(MAGIC);
  out.text(snapshot_name);
  out.text(repo_path.native());
  out.text(record.snapshot_digest);
  out.number(records.began_ns);
  out.number(kept.size());
  for (const auto* entry : kept) {
    const declstore::FileIdentity& identity = entry->second.identity;
    out.text(entry->first);
    out.number(identity.device);
    out.number(identity.inode);
    out.number(identity.size);
    out.number(identity.mtime_ns);
    out.number(identity.ctime_ns);
    out.text(entry->second.file_hash);
    if (out.pending().size() >= RECORD_PIECE) {
      put(out.pending());
      out.take_pending();
    }
  }
  put(std::move(out).seal());
}

}  // namespace

std::string encode_capture_record(const StoredRecord& record, std::string_view snapshot_name,
                                  const std::filesystem::path& repo_path) {
  std::string bytes;
  write_capture_record(record, snapshot_name, repo_path, [&bytes](std::string_view piece) { bytes.append(piece); });
  return bytes;
}

std::optional<StoredRecord> decode_capture_record(std::string_view bytes, std::string_view snapshot_name,
                                                  const std::filesystem::path& repo_path) {
  std::optional<core::SealedReader> fields = core::SealedReader::open(bytes, MAGIC);
  if (!fields || fields->text() != snapshot_name || fields->text() != std::string_view(repo_path.native())) {
    return std::nullopt;
  }
  std::optional<std::string_view> snapshot_digest = fields->text();
  if (!snapshot_digest || (!snapshot_digest->empty() && !is_file_hash(*snapshot_digest))) return std::nullopt;
  std::int64_t began = 0;
  std::size_t count = 0;
  if (!fields->number(began) || !fields->number(count)) return std::nullopt;
  StoredRecord record{.captured = {.began_ns = began, .files = {}}, .snapshot_digest = std::string(*snapshot_digest)};
  declstore::CaptureRecords& records = record.captured;
  // Every file takes at least one byte per field: a count beyond that is damage.
  if (count > fields->remaining() / FIELDS_PER_FILE) return std::nullopt;
  records.files.reserve(count);
  for (std::size_t i = 0; i < count; ++i) {
    const std::optional<std::string_view> path = fields->text();
    declstore::CaptureRecords::Seen seen;
    declstore::FileIdentity& identity = seen.identity;
    if (!path || path->empty() || !fields->number(identity.device) || !fields->number(identity.inode) ||
        !fields->number(identity.size) || !fields->number(identity.mtime_ns) || !fields->number(identity.ctime_ns)) {
      return std::nullopt;
    }
    const std::optional<std::string_view> hash = fields->text();
    if (!hash || !is_file_hash(*hash)) return std::nullopt;
    seen.file_hash = std::string(*hash);
    if (!declstore::settled_before(seen.identity, records.began_ns)) return std::nullopt;
    if (!records.files.emplace(std::string(*path), std::move(seen)).second) return std::nullopt;
  }
  if (!fields->done()) return std::nullopt;
  return record;
}

std::optional<StoredRecord> load_capture_record(std::string_view slug, const std::optional<std::filesystem::path>& root,
                                                const std::filesystem::path& repo_path) {
  try {
    std::optional<std::string> live = read_pointer_name(platform::index_dir(slug, root));
    if (!live) return std::nullopt;
    const core::MappedFile file = core::MappedFile::open(capture_record_dir(slug, root) / RECORD_NAME);
    return decode_capture_record(file.bytes(), *live, repo_path);
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

namespace {

// Replaces the file `name` of the slug's record directory with what `produce`
// writes, through a temporary file (TEMPORARY_INFIX). The old file goes first:
// a file renamed over another is written out at once on some file systems
// (ext4's auto_da_alloc), and these files are never flushed. A run that dies in
// between leaves no file, which costs the next run only what the file would
// have spared it. On failure (of the writing or of `produce`) neither file is
// left. Nothing is written or removed where `.capture-records` or the slug's
// directory in it is a symbolic link: what it leads to is not the record's.
void replace_file(std::string_view slug, const std::optional<std::filesystem::path>& root, std::string_view name,
                  const FileProducer& produce) noexcept {
  std::string temporary;
  core::UniqueFd directory;
  try {
    const std::filesystem::path data_dir = platform::data_dir(root);
    const std::filesystem::path below = std::filesystem::path(RECORDS_DIR) / std::string(slug);
    std::filesystem::create_directories(data_dir / below);
    directory = core::open_directory_below(data_dir, below);
    if (!directory) return;
    temporary = std::string(name) + std::string(TEMPORARY_INFIX) + std::to_string(::getpid());
    const std::filesystem::path named = data_dir / below / temporary;
    {
      core::UniqueFd fd(::openat(directory.get(), temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666));
      if (!fd) throw core::os_error(errno, named);
      produce([&](std::string_view piece) { core::write_all(fd.get(), piece, named); });
      if (::close(fd.release()) != 0) throw core::os_error(errno, named);
    }
    const std::string target(name);
    if (::unlinkat(directory.get(), target.c_str(), 0) != 0 && errno != ENOENT) throw core::os_error(errno, named);
    if (::renameat(directory.get(), temporary.c_str(), directory.get(), target.c_str()) != 0) {
      throw core::os_error(errno, named);
    }
  } catch (const std::exception&) {
    // A file that could not be replaced must not outlive what it describes.
    if (directory) {
      if (!temporary.empty()) ::unlinkat(directory.get(), temporary.c_str(), 0);
      ::unlinkat(directory.get(), std::string(name).c_str(), 0);
    }
  }
}

void replace_file(std::string_view slug, const std::optional<std::filesystem::path>& root, std::string_view name,
                  std::string_view bytes) noexcept {
  replace_file(slug, root, name, [bytes](const std::function<void(std::string_view)>& put) { put(bytes); });
}

}  // namespace

void store_capture_record(std::string_view slug, const std::optional<std::filesystem::path>& root,
                          std::string_view snapshot_name, const std::filesystem::path& repo_path,
                          const StoredRecord& record) noexcept {
  replace_file(slug, root, RECORD_NAME, [&](const std::function<void(std::string_view)>& put) {
    write_capture_record(record, snapshot_name, repo_path, put);
  });
}

std::optional<std::string> kept_file(std::string_view slug, const std::optional<std::filesystem::path>& root,
                                     std::string_view name) {
  try {
    return core::read_file(capture_record_dir(slug, root) / name);
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

void keep_file(std::string_view slug, const std::optional<std::filesystem::path>& root, std::string_view name,
               const std::string& bytes) noexcept {
  try {
    replace_file(slug, root, name, bytes);
  } catch (const std::exception&) {
  }
}

std::optional<declstore::IndexListing> load_listing(std::string_view slug,
                                                    const std::optional<std::filesystem::path>& root,
                                                    const std::filesystem::path& repo_path) {
  try {
    const core::MappedFile file = core::MappedFile::open(capture_record_dir(slug, root) / LISTING_NAME);
    return declstore::decode_listing(file.bytes(), repo_path);
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

void store_listing(std::string_view slug, const std::optional<std::filesystem::path>& root,
                   const declstore::IndexListing& listing) noexcept {
  try {
    if (std::optional<std::string> bytes = declstore::encode_listing(listing)) {
      replace_file(slug, root, LISTING_NAME, *bytes);
    }
  } catch (const std::exception&) {
  }
}

void remove_stale_capture_record_files(std::string_view slug,
                                       const std::optional<std::filesystem::path>& root) noexcept {
  try {
    // Only temporaries a writer of the record left, and never through a link:
    // what a link there leads to is not the record's.
    const core::UniqueFd directory =
        core::open_directory_below(platform::data_dir(root), std::filesystem::path(RECORDS_DIR) / std::string(slug));
    if (!directory) return;
    for (const std::string& name : core::regular_file_names(directory.get())) {
      if (name.find(TEMPORARY_INFIX) != std::string::npos) ::unlinkat(directory.get(), name.c_str(), 0);
    }
  } catch (const std::exception&) {
  }
}

}  // namespace kolvex::pipeline::detail
