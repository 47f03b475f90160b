// The stat record of a slug's captured files, kept between runs beside the
// published snapshots.
//
// After a run publishes, it writes what its capture saw of every captured file
// (declstore::CaptureRecords: device, inode, size, both times in nanoseconds and
// the hash) to <data dir>/.capture-records/<slug>/record, tied to the snapshot it
// published and to the repository's path, with the core::file_digest of that
// snapshot's database file when the run took one: the next run's check of the
// snapshot's pages (declstore::PageCheck) then only compares digests. The next run of the slug hands the
// record to its capture, which then neither reads nor copies a file that still
// looks as recorded and was settled before the recording capture began
// (declstore/capture.h). The record is only ever a shortcut: one that is
// missing, names another snapshot than the live one or another repository, or
// fails its checksum (damaged, cut short, another format) is ignored and every
// file is read. Entries not settled before the capture's beginning
// (declstore::settled_before) are left out, since no later run could trust them.
//
// The file is replaced atomically (a temporary sibling renamed over it) and is
// not flushed to stable storage: after a crash it is at worst missing or
// damaged, and then ignored. Nothing in the published snapshot refers to it.
//
// Beside the record the directory keeps the index listing of the slug's
// repository, so that the next run need not ask git for it again while git's
// index file stays the same (load_listing).
//
// Runs on the caller's thread; one run per slug at a time (the run lock).
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "kolvex/declstore/capture.h"

namespace kolvex::pipeline::detail {

// What a record holds besides the snapshot and repository it belongs to.
struct StoredRecord {
  declstore::CaptureRecords captured;
  // The file_digest of the snapshot's database file as published; empty when the
  // run took none.
  std::string snapshot_digest;
};

// <data dir>/.capture-records/<slug>: the slug's directory, removed whole by forget.
std::filesystem::path capture_record_dir(std::string_view slug, const std::optional<std::filesystem::path>& root);

// The record's bytes for the snapshot `snapshot_name` (a bare database file name)
// of the repository at `repo_path`.
std::string encode_capture_record(const StoredRecord& record, std::string_view snapshot_name,
                                  const std::filesystem::path& repo_path);

// The record in `bytes` when it is a sound record of exactly that snapshot and
// repository; none otherwise.
std::optional<StoredRecord> decode_capture_record(std::string_view bytes, std::string_view snapshot_name,
                                                  const std::filesystem::path& repo_path);

// The slug's record when it belongs to the snapshot the slug's pointer names
// now and to `repo_path`; none otherwise (also when anything cannot be read).
std::optional<StoredRecord> load_capture_record(std::string_view slug, const std::optional<std::filesystem::path>& root,
                                                const std::filesystem::path& repo_path);

// Replaces the slug's record with `record`, tied to `snapshot_name`. Best
// effort: a failure leaves no record (and no temporary file), never an error.
void store_capture_record(std::string_view slug, const std::optional<std::filesystem::path>& root,
                          std::string_view snapshot_name, const std::filesystem::path& repo_path,
                          const StoredRecord& record) noexcept;

// The index listing kept in the slug's directory when it belongs to the working
// tree at `repo_path` and the index file there is still the one it was made from
// (declstore::decode_listing); none otherwise, also when anything cannot be read.
std::optional<declstore::IndexListing> load_listing(std::string_view slug,
                                                    const std::optional<std::filesystem::path>& root,
                                                    const std::filesystem::path& repo_path);

// Keeps `listing` in the slug's directory for the next run, when it knows its
// index file (declstore::encode_listing); like the record, replaced atomically,
// never flushed, best effort.
void store_listing(std::string_view slug, const std::optional<std::filesystem::path>& root,
                   const declstore::IndexListing& listing) noexcept;

// Another file of the slug's directory, named `name` (a bare name that the
// record and the listing do not use): its bytes, or none when it cannot be read;
// and the same file replaced, like the record (atomically, never flushed, best
// effort).
std::optional<std::string> kept_file(std::string_view slug, const std::optional<std::filesystem::path>& root,
                                     std::string_view name);
void keep_file(std::string_view slug, const std::optional<std::filesystem::path>& root, std::string_view name,
               const std::string& bytes) noexcept;

// Removes temporary files that a killed run left in the slug's directory.
void remove_stale_capture_record_files(std::string_view slug,
                                       const std::optional<std::filesystem::path>& root) noexcept;

}  // namespace kolvex::pipeline::detail
