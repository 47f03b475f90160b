// Package identities of SCIP symbol strings and the schema's kind names.
#include <limits>

#include "kolvex/blobcodec/blobcodec.h"
#include "kolvex/blobcodec/symbol_tokens.h"

namespace kolvex::blobcodec {
namespace {

// What SCIP writes for an unspecified package: such symbols belong to no package.
constexpr std::string_view UNSPECIFIED_PACKAGE_TOKEN = ".";
// The prefix is matched with its trailing space, so "localx", or "local" followed by a tab, is not
// treated as local.
constexpr std::string_view LOCAL_PREFIX = "local ";
// scheme, manager, package name, version
constexpr long long PACKAGE_COMPONENTS = 4;

}  // namespace

std::optional<SymbolPackage> parse_symbol_package(std::string_view symbol) {
  if (symbol.starts_with(LOCAL_PREFIX)) return std::nullopt;
  // Only four tokens are split, so the descriptor after the version is never scanned, including
  // any spaces, backticks or unclosed group it holds.
  std::vector<std::string> tokens = internal::split_backtick_aware_tokens(symbol, PACKAGE_COMPONENTS);
  if (static_cast<long long>(tokens.size()) < PACKAGE_COMPONENTS) return std::nullopt;
  if (tokens[2] == UNSPECIFIED_PACKAGE_TOKEN) return std::nullopt;
  // tokens[0], the scheme, is dropped: the package is made of manager, name and version.
  return SymbolPackage{std::move(tokens[1]), std::move(tokens[2]), std::move(tokens[3])};
}

std::optional<std::string> kind_name(std::optional<std::int64_t> kind) {
  if (!kind) return std::nullopt;
  // Values outside int are rejected before the cast, because 2^40 would otherwise narrow to 0,
  // which is a valid kind.
  if (*kind < std::numeric_limits<int>::min() || *kind > std::numeric_limits<int>::max()) return std::nullopt;
  const int value = static_cast<int>(*kind);
  if (!scip::SymbolInformation::Kind_IsValid(value)) return std::nullopt;
  return scip::SymbolInformation::Kind_Name(static_cast<scip::SymbolInformation::Kind>(value));
}

}  // namespace kolvex::blobcodec

std::size_t std::hash<kolvex::blobcodec::SymbolPackage>::operator()(
    const kolvex::blobcodec::SymbolPackage& package) const noexcept {
  std::hash<std::string> text;
  std::size_t seed = text(package.manager);
  // The manager seeds the hash, then name and version are folded in, in that order, so packages
  // equal in all three fields hash equal.
  for (const std::string* field : {&package.name, &package.version}) {
    seed ^= text(*field) + 0x9e3779b97f4a7c15ULL + (seed << 6) + (seed >> 2);
  }
  return seed;
}
