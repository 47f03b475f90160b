/*
 * Decides, without encoding anything, what a vector table rebuild must embed. prepare_semantic
 * checks the slug, picks the given or default model, connects the store and compares the stored
 * table identity with the configured one; only an equal identity lets stored rows and vectors be
 * reused. Each walked file gets a size check from metadata unless force-included, is read from the
 * manifest's capture copy or the working tree, then is skipped, carried over when its bytes are
 * unchanged, or queued as an input. semantic_parse_paths then picks the inputs whose language has
 * declaration node types.
 */
#include "kolvex/semantic/prepare.h"

#include <limits.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <cerrno>
#include <map>

#include "kolvex/chunker/admission.h"
#include "kolvex/chunker/chunk.h"
#include "kolvex/chunker/chunk_file.h"
#include "kolvex/core/error.h"
#include "kolvex/core/fs.h"
#include "kolvex/core/text.h"
#include "kolvex/declstore/capture.h"
#include "kolvex/platform/config.h"

namespace kolvex::semantic {
namespace {

// realpath resolves every symbolic link and relative part, so the containment check compares
// canonical paths; a path that does not exist throws an OS error with errno instead of returning.
std::filesystem::path real_path(const std::filesystem::path& path) {
  char buffer[PATH_MAX];
  if (::realpath(path.c_str(), buffer) == nullptr) throw core::os_error(errno, path);
  return std::filesystem::path(buffer);
}

// A string prefix test that also needs a '/' right after the base, so "/repo-other" is not inside
// "/repo" and the base itself is not inside; "/" is handled apart because its native form already
// ends in '/'.
bool is_inside(const std::filesystem::path& directory, const std::filesystem::path& path) {
  const std::string& base = directory.native();
  const std::string& candidate = path.native();
  if (base == "/") return !candidate.empty() && candidate[0] == '/';
  return candidate.size() > base.size() && candidate.compare(0, base.size(), base) == 0 &&
         candidate[base.size()] == '/';
}

// stat follows links, so a linked file is measured by its target, and the size comes from metadata
// so an oversized file is skipped before any byte is read.
std::int64_t working_tree_size(const std::filesystem::path& path) {
  struct stat info {};
  if (::stat(path.c_str(), &info) != 0) throw core::os_error(errno, path);
  return static_cast<std::int64_t>(info.st_size);
}

// identity() and prefixes() never load weights; a change in any of the five values makes the
// stored table's rows unusable.
TableIdentity configured_identity(const SemanticModel& model) {
  auto [query_prefix, doc_prefix] = model.prefixes();
  auto [model_name, model_revision] = model.identity();
  return {std::move(model_name), std::move(model_revision), std::move(query_prefix), std::move(doc_prefix),
          chunker::CONTENT_FORMAT};
}

// The bytes of one walked file, where they were read from and their hash; none
// when the file is not to be read at all.
struct ReadFile {
  std::string bytes;
  std::filesystem::path source_path;
  std::string file_hash;
  // For a working-tree read these stay 0 and empty, meaning the whole file at source_path.
  std::uint64_t copy_offset = 0;
  std::optional<std::uint64_t> copy_size;
};

// A manifest entry counts only when it names a source_path; entries without a copy fall back to
// the working tree. The capture's hash is reused unless absent or empty, in which case the bytes
// are hashed.
std::optional<ReadFile> read_walked_file(const std::filesystem::path& repo_path, const chunker::SourceFile& file,
                                         const std::map<std::string, const declstore::CapturedFile*>& captured) {
  auto it = captured.find(file.rel);
  if (it != captured.end() && it->second->source_path) {
    const declstore::CapturedFile& entry = *it->second;
    std::string bytes = declstore::read_captured_bytes(entry);
    std::string hash = entry.file_hash && !entry.file_hash->empty() ? *entry.file_hash : chunker::hash_file(bytes);
    return ReadFile{std::move(bytes), *entry.source_path, std::move(hash), entry.copy_offset, entry.copy_size};
  }
  // None means the path resolved outside the repository; the caller then drops the file as if the
  // walk never yielded it.
  std::optional<std::string> bytes = detail::read_repository_file(repo_path, file.path);
  if (!bytes) return std::nullopt;
  std::string hash = chunker::hash_file(*bytes);
  return ReadFile{std::move(*bytes), file.path, std::move(hash)};
}

}  // namespace

namespace detail {

std::optional<std::string> read_repository_file(const std::filesystem::path& repo_path,
                                                const std::filesystem::path& file) {
  // Both sides are canonicalised, so a link to another file inside the repository is read while
  // one resolving outside returns none.
  std::filesystem::path resolved = real_path(file);
  if (!is_inside(real_path(repo_path), resolved)) return std::nullopt;
  core::UniqueFd fd = core::open_regular_file_nofollow(resolved);
  return core::read_all(fd.get());
}

void check_slug(const std::string& slug) {
  if (!platform::is_normalised_slug(slug)) {
    throw core::ValueError("not a usable repository slug: " + core::quote(slug));
  }
}

}  // namespace detail

SemanticWork prepare_semantic(const std::filesystem::path& repo_path, const std::string& slug,
                              const PrepareOptions& options) {
  detail::check_slug(slug);
  std::shared_ptr<SemanticModel> model = options.model ? options.model : default_semantic_model();
  // Connecting the store raises when the vector store is missing, before any file is walked.
  auto store = std::make_shared<SemanticStore>(platform::lancedb_dir(options.root));
  TableIdentity identity = configured_identity(*model);

  RowsByPath previous;
  std::optional<TableIdentity> stored = store->table_identity(slug);
  // With another identity, previous stays empty, so nothing is carried and vector_by_hash stays
  // empty.
  if (stored && *stored == identity) previous = store->rows_by_path(slug);

  // Vectors of every stored row are kept, even of files gone from the tree; insert_or_assign lets
  // a later row win, so hash s1 seen with {1,0} then {5,0} keeps {5,0}.
  std::unordered_map<std::string, Vector> vector_by_hash;
  for (const FileRows& file : previous) {
    for (const Row& row : file.rows) {
      vector_by_hash.insert_or_assign(text_column(row, "content_hash"), vector_column(row, "vector"));
    }
  }

  std::map<std::string, const declstore::CapturedFile*> captured;
  if (options.manifest != nullptr) {
    for (const declstore::CapturedFile& entry : options.manifest->files) captured[entry.file_path] = &entry;
  }

  SemanticWork work{.slug = slug, .repo_path = repo_path, .model = model, .store = store, .identity = identity};
  work.vector_by_hash = std::move(vector_by_hash);
  for (const chunker::SourceFile& file : chunker::iter_source_files(repo_path, options.include_prefixes)) {
    // Checked between files, so an interruption never leaves one file half handled.
    core::check_interrupted();
    const bool forced = chunker::force_included(file.rel, options.include_prefixes);
    // Force-included paths skip this size check here and the banner and long-line checks through
    // skip_reason's prefixes.
    if (!forced) {
      if (auto tag = chunker::oversized_file_reason(working_tree_size(file.path))) {
        work.skipped.push_back({file.rel, *tag});
        continue;
      }
    }
    std::optional<ReadFile> read = read_walked_file(repo_path, file, captured);
    if (!read) continue;
    // Replacement decoding lets invalid UTF-8 reach the text checks, while file_hash still covers
    // the raw bytes.
    std::string text = core::decode_utf8_replace(read->bytes);
    if (auto tag = chunker::skip_reason(file.rel, text, options.include_prefixes)) {
      work.skipped.push_back({file.rel, *tag});
      continue;
    }
    // Counts every file that passed all checks, carried or queued alike.
    ++work.admitted;
    const std::vector<Row>* rows = previous.find(file.rel);
    // Only the first stored row's file_hash is compared; on a match all that file's rows are
    // copied as read.
    if (rows != nullptr && !rows->empty() && text_column(rows->front(), "file_hash") == read->file_hash) {
      work.carried.insert(work.carried.end(), rows->begin(), rows->end());
      continue;
    }
    // The language is empty when the chunker's suffix table knows none for the path.
    work.inputs.push_back({file.rel, std::move(read->source_path), std::move(read->file_hash),
                           chunker::language_for(file.rel).value_or(""), read->copy_offset, read->copy_size});
  }
  return work;
}

std::set<std::string> semantic_parse_paths(const SemanticWork& work) {
  std::set<std::string> paths;
  for (const SemanticInput& input : work.inputs) {
    if (chunker::has_def_node_types(input.language)) paths.insert(input.file_path);
  }
  return paths;
}

}  // namespace kolvex::semantic
