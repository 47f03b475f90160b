// Occurrence and relationship blobs, packed ranges and role bits.
#include <google/protobuf/stubs/logging.h>

#include <stdexcept>
#include <string_view>
#include <variant>

#include "kolvex/blobcodec/blobcodec.h"
#include "kolvex/blobcodec/zstd_frame.h"

namespace kolvex::blobcodec {
namespace {

// A message that does not parse, kept as the cause of the decode error.
class ProtobufDecodeError : public core::GenericError {
 public:
  using GenericError::GenericError;
  // The name reported by the cause only: this error never leaves the file alone, since
  // parse_payload wraps it as the cause of an OccurrenceDecodeError.
  const char* type_name() const noexcept override { return "DecodeError"; }
};

// The name of `message`'s type in the public schema ("scip.Document"): kolvex's
// classes live in a package of their own, which the wire format does not carry.
std::string schema_type_name(const google::protobuf::MessageLite& message) {
  // Strips the package prefix, so "kolvex.scip.Document" becomes "scip.Document"; a name without
  // the prefix is returned unchanged.
  constexpr std::string_view OWN_PACKAGE = "kolvex.";
  std::string name = message.GetTypeName();
  if (name.starts_with(OWN_PACKAGE)) name.erase(0, OWN_PACKAGE.size());
  return name;
}

// Parses a whole decompressed payload as Message or throws. The thrown message is "protobuf decode
// failed: " followed by the same text the ProtobufDecodeError cause carries, so callers can read
// the detail from either.
template <typename Message>
Message parse_payload(const std::string& payload) {
  Message message;
  // The inner block confines the silencer to the parse call alone; the error thrown below is
  // raised after logging is back to normal.
  bool parsed;
  {
    // The parser reports invalid UTF-8 in string fields on the log as well as by
    // failing; the failure is what callers get, so the log line is suppressed.
    google::protobuf::LogSilencer silence;
    parsed = message.ParseFromString(payload);
  }
  // Fails closed: a partly parsed message is dropped and never returned.
  if (!parsed) {
    std::string text = "Error parsing message with type '" + schema_type_name(message) + "'";
    throw OccurrenceDecodeError("protobuf decode failed: " + text,
                                std::make_exception_ptr(ProtobufDecodeError(text)));
  }
  return message;
}

// Copies the packed field as stored, whatever its length, including empty.
std::vector<std::int32_t> packed(const google::protobuf::RepeatedField<std::int32_t>& values) {
  return {values.begin(), values.end()};
}

std::vector<std::int32_t> single_line(const scip::SingleLineRange& r) {
  return {r.line(), r.start_character(), r.end_character()};
}

std::vector<std::int32_t> multi_line(const scip::MultiLineRange& r) {
  return {r.start_line(), r.start_character(), r.end_line(), r.end_character()};
}

// The typed range in packed order, or empty when none is set.
std::vector<std::int32_t> typed_range_to_wire(const scip::Occurrence& occ) {
  // The typed forms always give 3 or 4 values, so an empty result means no typed range is set;
  // occurrence_range relies on this to fall back to the packed field.
  switch (occ.typed_range_case()) {
    case scip::Occurrence::kSingleLineRange:
      return single_line(occ.single_line_range());
    case scip::Occurrence::kMultiLineRange:
      return multi_line(occ.multi_line_range());
    case scip::Occurrence::TYPED_RANGE_NOT_SET:
      break;
  }
  return {};
}

// Enclosing ranges follow the same precedence as occurrence_range: a typed {0, 0, 9} wins over a
// packed {8, 8, 8, 8}, and only without a typed form is the packed field copied as stored.
std::vector<std::int32_t> enclosing_range(const scip::Occurrence& occ) {
  switch (occ.typed_enclosing_range_case()) {
    case scip::Occurrence::kSingleLineEnclosingRange:
      return single_line(occ.single_line_enclosing_range());
    case scip::Occurrence::kMultiLineEnclosingRange:
      return multi_line(occ.multi_line_enclosing_range());
    case scip::Occurrence::TYPED_ENCLOSING_RANGE_NOT_SET:
      break;
  }
  return packed(occ.enclosing_range());
}

// "(1, 2, 3)", "(7,)" or "()", as the range messages show their input.
std::string format_values(std::span<const std::int32_t> values) {
  std::string text = "(";
  for (std::size_t i = 0; i < values.size(); ++i) {
    if (i > 0) text += ", ";
    text += std::to_string(values[i]);
  }
  // A single value gets a trailing comma, so {7} prints "(7,)", while an empty span prints "()".
  if (values.size() == 1) text += ",";
  return text + ")";
}

std::string_view as_blob(const core::SqlValue& value) {
  // Indexed by value.index(), so the order must follow SqlValue's alternatives: NULL, integer,
  // real, text, blob. The last entry is never reached, because a blob returns before the throw.
  const char* kinds[] = {"NULL", "an integer", "a real", "text", "a blob"};
  const auto* bytes = std::get_if<std::vector<std::uint8_t>>(&value);
  if (bytes == nullptr) {
    throw std::invalid_argument(std::string("blob must be a byte string, not ") + kinds[value.index()]);
  }
  // The view points into the vector held by `value`, so it is valid only while the caller's
  // SqlValue lives; both decoders finish with it before returning.
  return {reinterpret_cast<const char*>(bytes->data()), bytes->size()};
}

}  // namespace

// Tests the definition bit alone: roles 3 gives true, while 64 (forward definition without
// definition) gives false.
bool ScipOccurrence::is_definition() const noexcept {
  return (symbol_roles & SymbolRoles::DEFINITION) != 0;
}

std::vector<std::int32_t> occurrence_range(const scip::Occurrence& occ) {
  std::vector<std::int32_t> typed = typed_range_to_wire(occ);
  if (!typed.empty()) return typed;
  return packed(occ.range());
}

std::vector<ScipOccurrence> decode_occurrences(std::string_view blob) {
  // Raises OccurrenceDecodeError for zstd failures and for output above the bound. An empty frame
  // yields an empty payload, which parses as an empty Document and gives no occurrences.
  std::string payload = internal::decompress_frame(blob, MAX_DECOMPRESSED_BYTES);
  auto document = parse_payload<scip::Document>(payload);
  std::vector<ScipOccurrence> result;
  result.reserve(document.occurrences_size());
  for (const scip::Occurrence& occ : document.occurrences()) {
    // The fields are listed in ScipOccurrence's declaration order: range, symbol, symbol_roles,
    // enclosing_range.
    result.push_back(ScipOccurrence{occurrence_range(occ), occ.symbol(), occ.symbol_roles(), enclosing_range(occ)});
  }
  return result;
}

std::vector<ScipOccurrence> decode_occurrences(const core::SqlValue& blob) {
  return decode_occurrences(as_blob(blob));
}

std::vector<ScipRelationship> decode_relationships(std::string_view blob) {
  std::string payload = internal::decompress_frame(blob, MAX_DECOMPRESSED_BYTES);
  // Only the relationships are read; every other SymbolInformation field is ignored.
  auto info = parse_payload<scip::SymbolInformation>(payload);
  std::vector<ScipRelationship> result;
  result.reserve(info.relationships_size());
  for (const scip::Relationship& rel : info.relationships()) {
    result.push_back(ScipRelationship{rel.symbol(), rel.is_reference(), rel.is_implementation(),
                                      rel.is_type_definition(), rel.is_definition()});
  }
  return result;
}

std::vector<ScipRelationship> decode_relationships(const core::SqlValue& blob) {
  return decode_relationships(as_blob(blob));
}

// Three values repeat the line as the end line, so {3, 4, 9} gives {3, 4, 3, 9}. The count is
// checked before the signs, so {-1, -1} is reported as a length error. An end before its start is
// accepted.
std::array<std::int32_t, 4> scip_range_to_positions(std::span<const std::int32_t> range_values) {
  std::array<std::int32_t, 4> positions{};
  if (range_values.size() == 4) {
    positions = {range_values[0], range_values[1], range_values[2], range_values[3]};
  } else if (range_values.size() == 3) {
    positions = {range_values[0], range_values[1], range_values[0], range_values[2]};
  } else {
    throw OccurrenceDecodeError("unexpected range length " + std::to_string(range_values.size()) + ": " +
                                format_values(range_values));
  }
  // The sign check runs on the normalised array, so in the 3-value form the line is checked twice,
  // with the same result.
  for (std::int32_t value : positions) {
    if (value < 0) throw OccurrenceDecodeError("negative position in range: " + format_values(range_values));
  }
  return positions;
}

}  // namespace kolvex::blobcodec

namespace {

// Boost-style mixing of one more hash into a running seed.
void hash_combine(std::size_t& seed, std::size_t value) noexcept {
  seed ^= value + 0x9e3779b97f4a7c15ULL + (seed << 6) + (seed >> 2);
}

void hash_values(std::size_t& seed, const std::vector<std::int32_t>& values) noexcept {
  // The length is mixed in first, so moving a value between range and enclosing_range changes the
  // hash: range {1, 2, 3} with empty enclosing differs from {1, 2} with {3}.
  hash_combine(seed, values.size());
  for (std::int32_t value : values) hash_combine(seed, std::hash<std::int32_t>{}(value));
}

}  // namespace

// Hashes the same four fields that the defaulted operator== compares, so equal records always hash
// equally.
std::size_t std::hash<kolvex::blobcodec::ScipOccurrence>::operator()(
    const kolvex::blobcodec::ScipOccurrence& occ) const noexcept {
  std::size_t seed = 0;
  hash_values(seed, occ.range);
  hash_combine(seed, std::hash<std::string>{}(occ.symbol));
  hash_combine(seed, std::hash<std::int32_t>{}(occ.symbol_roles));
  hash_values(seed, occ.enclosing_range);
  return seed;
}

std::size_t std::hash<kolvex::blobcodec::ScipRelationship>::operator()(
    const kolvex::blobcodec::ScipRelationship& rel) const noexcept {
  std::size_t seed = std::hash<std::string>{}(rel.symbol);
  // The four flags are packed one bit each, in field order, into a single value mixed after the
  // symbol's hash; {true, false, false, false} gives 1.
  hash_combine(seed, (rel.is_reference ? 1u : 0u) | (rel.is_implementation ? 2u : 0u) |
                         (rel.is_type_definition ? 4u : 0u) | (rel.is_definition ? 8u : 0u));
  return seed;
}
