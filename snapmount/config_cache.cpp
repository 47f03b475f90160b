/*
 * Builds the default snapshot connection cache on the platform data directory and serves a slug's
 * live snapshot through it.
 */
#include "kolvex/snapmount/config_cache.h"

#include <string>

#include "kolvex/core/error.h"
#include "kolvex/core/text.h"
#include "kolvex/platform/config.h"

namespace kolvex::snapmount {

IndexConnectionCache new_connection_cache() { return IndexConnectionCache(platform::data_dir()); }

SnapshotConnection get_connection(IndexConnectionCache& cache, std::string_view slug) {
  if (!platform::is_normalised_slug(slug)) {
    // Checked before any lookup; the slug is decoded with replacement and quoted, so even invalid
    // UTF-8 gives a readable message.
    throw core::ValueError("not a normalised repository slug: " + core::quote(core::decode_utf8_replace(slug)));
  }
  return cache.get_connection(platform::PROJECT, slug, platform::BRANCH);
}

}  // namespace kolvex::snapmount
