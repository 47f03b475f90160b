/*
 * Checks the blob decoders against inputs built by the test kit: record order, typed and packed
 * range precedence, the failure messages and whether they carry a cause, the bound on decompressed
 * output, and the refusal of column values that are not blobs. It also checks packed-range
 * normalisation, the role bits and the equality and hashing of the decoded records. Most tests
 * loop over a table of cases, with SCOPED_TRACE naming the failing one. Blobs are mostly built by
 * testkit helpers, while frame_declaring hand-builds a header whose declared size is far larger
 * than its content.
 */
#include <gtest/gtest.h>

#include <string>
#include <unordered_set>
#include <vector>

#include "kolvex/blobcodec/blobcodec.h"
#include "kolvex/blobcodec/zstd_frame.h"
#include "kolvex/testkit/scip_builder.h"

namespace kolvex::blobcodec {
namespace {

using testkit::RangeForm;
using testkit::occurrences_blob;
using testkit::relationships_blob;
using testkit::scip_occurrence;
using testkit::scip_relationship;
using testkit::set_enclosing_range;
using testkit::zstd_frame;
using Values = std::vector<std::int32_t>;

// A frame whose header declares `size` bytes of content, followed by one empty
// raw block: structurally valid, holding nothing like what it claims.
std::string frame_declaring(std::uint64_t size) {
  // A tiny input can claim any size, so the header check can be tested without producing the
  // content: 1ULL << 40 claims 1099511627776 bytes while the frame holds none.
  std::string frame = "\x28\xb5\x2f\xfd";
  frame += '\xe0';  // single segment, 8-byte content size
  // The eight size bytes are written least significant first.
  for (int i = 0; i < 8; ++i) frame += static_cast<char>((size >> (8 * i)) & 0xff);
  frame += std::string("\x01\x00\x00", 3);  // last block, raw, 0 bytes
  return frame;
}

// Rethrows the stored cause to read its what(); only causes derived from std::exception are
// handled.
std::string cause_text(const std::exception_ptr& cause) {
  try {
    std::rethrow_exception(cause);
  } catch (const std::exception& error) {
    return error.what();
  }
}

// An unframed Document, used both as the "uncompressed message" input and as the source of the
// valid and truncated frames.
std::string serialized_document(const std::vector<scip::Occurrence>& occurrences) {
  scip::Document doc;
  for (const auto& occ : occurrences) *doc.add_occurrences() = occ;
  return doc.SerializeAsString();
}

// Duplicates, local symbols and an occurrence with an empty symbol and range are all kept, in
// order; READ_ACCESS | WRITE_ACCESS is 8 | 4, which gives 12.
TEST(DecodeOccurrences, RecordsInMessageOrderWithDuplicatesAndLocals) {
  std::vector<scip::Occurrence> occs = {
      scip_occurrence("scip-python python pkg 1.0 mod/Foo#", {3, 4, 9}, SymbolRoles::DEFINITION),
      scip_occurrence("local 0", {5, 0, 6, 2}, SymbolRoles::READ_ACCESS | SymbolRoles::WRITE_ACCESS),
      scip_occurrence("local 0", {5, 0, 6, 2}, SymbolRoles::READ_ACCESS | SymbolRoles::WRITE_ACCESS),
      scip_occurrence("", {}, 0),
  };
  std::vector<ScipOccurrence> expected = {
      {{3, 4, 9}, "scip-python python pkg 1.0 mod/Foo#", 1, {}},
      {{5, 0, 6, 2}, "local 0", 12, {}},
      {{5, 0, 6, 2}, "local 0", 12, {}},
      {{}, "", 0, {}},
  };
  // Each blob is built both with and without a content size in the frame header, so both
  // decompression paths are exercised.
  for (bool declare_size : {true, false}) {
    SCOPED_TRACE(declare_size);
    EXPECT_EQ(decode_occurrences(occurrences_blob(occs, declare_size)), expected);
  }
}

TEST(DecodeOccurrences, TypedRangeBeatsPackedField) {
  struct Case {
    const char* name;
    scip::Occurrence occ;
    Values range;
    Values enclosing;
  };
  auto with_packed = [](scip::Occurrence occ, Values packed) {
    occ.mutable_range()->Add(packed.begin(), packed.end());
    return occ;
  };
  auto enclosed = [](scip::Occurrence occ, Values range, RangeForm form) {
    set_enclosing_range(occ, std::move(range), form);
    return occ;
  };
  auto enclosed_both = [&](scip::Occurrence occ, Values typed, Values packed) {
    occ = enclosed(std::move(occ), std::move(typed), RangeForm::typed);
    occ.mutable_enclosing_range()->Add(packed.begin(), packed.end());
    return occ;
  };
  // In "typed zeros still typed", the typed {0, 0, 0} is not empty, so it wins over the packed {7,
  // 7, 7}; a packed range of five values, or an enclosing range of two, passes through
  // unvalidated.
  std::vector<Case> cases = {
      {"single-line typed over packed", with_packed(scip_occurrence("s", {1, 2, 3}, 0, RangeForm::typed), {9, 9, 9, 9}),
       {1, 2, 3}, {}},
      {"multi-line typed over packed", with_packed(scip_occurrence("s", {1, 2, 5, 6}, 0, RangeForm::typed), {9, 9, 9}),
       {1, 2, 5, 6}, {}},
      {"packed of five kept as stored", scip_occurrence("s", {1, 2, 3, 4, 5}), {1, 2, 3, 4, 5}, {}},
      {"neither gives empty", scip_occurrence("s", {}), {}, {}},
      {"typed zeros still typed", with_packed(scip_occurrence("s", {0, 0, 0}, 0, RangeForm::typed), {7, 7, 7}),
       {0, 0, 0}, {}},
      {"typed single-line enclosing over packed", enclosed_both(scip_occurrence("s", {1, 2, 3}), {0, 0, 9}, {8, 8, 8, 8}),
       {1, 2, 3}, {0, 0, 9}},
      {"typed multi-line enclosing over packed",
       enclosed_both(scip_occurrence("s", {1, 2, 3}), {0, 0, 4, 1}, {8, 8, 8}), {1, 2, 3}, {0, 0, 4, 1}},
      {"packed enclosing of two kept", enclosed(scip_occurrence("s", {1, 2, 3}), {4, 5}, RangeForm::packed),
       {1, 2, 3}, {4, 5}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<ScipOccurrence> decoded = decode_occurrences(occurrences_blob({c.occ}));
    ASSERT_EQ(decoded.size(), 1u);
    EXPECT_EQ(decoded[0].range, c.range);
    EXPECT_EQ(decoded[0].enclosing_range, c.enclosing);
    // occurrence_range is also called on the message directly, so it must agree with what decoding
    // produced.
    EXPECT_EQ(occurrence_range(c.occ), c.range);
  }
}

// An empty frame is valid and decodes to nothing, unlike an empty byte string, which is refused in
// the next test.
TEST(DecodeOccurrences, EmptyFrameDecodesToNothing) {
  for (bool declare_size : {true, false}) {
    EXPECT_TRUE(decode_occurrences(zstd_frame("", declare_size)).empty());
    EXPECT_TRUE(decode_relationships(zstd_frame("", declare_size)).empty());
  }
}

TEST(DecodeOccurrences, FailuresCarryTheirPrefixAndCause) {
  std::string document = serialized_document({scip_occurrence("pkg sym", {1, 2, 3})});
  std::string frame = zstd_frame(document);
  struct Case {
    const char* name;
    std::string blob;
    std::string message;  // exact, or a prefix when `prefix_only`
    bool prefix_only;
    bool has_cause;
    // Only the invalid UTF-8 case needs its own relationships input, because the bad symbol must
    // sit inside each message type's own structure; every other case feeds the same blob to both
    // decoders.
    std::string relationships_blob = "";  // when the two decoders need different input
  };
  // A symbol of one invalid UTF-8 byte in an occurrence, and in a relationship.
  const std::string bad_occurrence("\x12\x03\x12\x01\xff", 5);
  const std::string bad_relationship("\x22\x03\x0a\x01\xff", 5);
  // Cases without a cause are refused by the decompressor's own checks (empty input, a declared
  // size over the limit, more than one frame); cases with a cause wrap an underlying zstd or
  // protobuf error, whose wording is checked only by prefix.
  std::vector<Case> cases = {
      {"empty input", "", "zstd decompression failed: empty input", false, false},
      {"uncompressed message", document, "zstd decompression failed: Unknown frame descriptor", false, true},
      {"truncated frame", frame.substr(0, frame.size() - 3), "zstd decompression failed: ", true, true},
      {"frame declaring 1 TiB", frame_declaring(1ULL << 40),
       "zstd decompression failed: frame declares 1099511627776 bytes of content, more than the limit of 100000000",
       false, false},
      {"two frames", frame + frame, "zstd decompression failed: input holds more than one frame", false, false},
      {"bytes after the frame", frame + "x", "zstd decompression failed: input holds more than one frame", false,
       false},
      {"garbage in a frame", zstd_frame("\xff\xff\xff\xff garbage"), "protobuf decode failed: ", true, true},
      {"truncated message", zstd_frame(document.substr(0, document.size() - 2)), "protobuf decode failed: ", true,
       true},
      {"invalid UTF-8 in a string field", zstd_frame(bad_occurrence), "protobuf decode failed: ", true, true,
       zstd_frame(bad_relationship)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case is run against both decoders, since they share the decompression and parsing path.
    for (bool relationships : {false, true}) {
      try {
        if (relationships) {
          decode_relationships(c.relationships_blob.empty() ? c.blob : c.relationships_blob);
        } else {
          decode_occurrences(c.blob);
        }
        ADD_FAILURE() << "no error";
      } catch (const OccurrenceDecodeError& error) {
        std::string message = error.message();
        if (c.prefix_only) {
          EXPECT_EQ(message.substr(0, c.message.size()), c.message) << message;
          // Requires text after the prefix, so the detail of the underlying error is actually
          // appended.
          EXPECT_GT(message.size(), c.message.size());
        } else {
          EXPECT_EQ(message, c.message);
        }
        EXPECT_EQ(error.cause() != nullptr, c.has_cause) << message;
      }
    }
  }
}

// The message names the schema's type without kolvex's package prefix, and the cause holds the
// same text without the "protobuf decode failed: " part.
TEST(DecodeOccurrences, ParserErrorNamesTheMessageType) {
  std::string garbage = zstd_frame("\xff\xff\xff\xff");
  try {
    decode_occurrences(garbage);
    FAIL();
  } catch (const OccurrenceDecodeError& error) {
    EXPECT_EQ(error.message(), "protobuf decode failed: Error parsing message with type 'scip.Document'");
    EXPECT_EQ(cause_text(error.cause()), "Error parsing message with type 'scip.Document'");
  }
  try {
    decode_relationships(garbage);
    FAIL();
  } catch (const OccurrenceDecodeError& error) {
    EXPECT_EQ(error.message(), "protobuf decode failed: Error parsing message with type 'scip.SymbolInformation'");
  }
}

// A small bound of 1000 makes the limits cheap to test. Exactly 1000 bytes decode either way,
// while 1001 bytes fail: from the header when the size is declared, and with a different message
// during decompression when it is not. A 1 MiB frame fails with the same message as one byte over.
TEST(DecompressFrame, OutputIsBoundedWithOrWithoutDeclaredSize) {
  const std::size_t bound = 1000;
  struct Case {
    const char* name;
    std::string blob;
    std::string error;  // empty: decompresses to `bound` bytes
  };
  std::string at_bound(bound, 'a');
  std::string over_bound(bound + 1, 'a');
  std::vector<Case> cases = {
      {"declared, at the bound", zstd_frame(at_bound, true), ""},
      {"undeclared, at the bound", zstd_frame(at_bound, false), ""},
      {"declared, over the bound", zstd_frame(over_bound, true),
       "zstd decompression failed: frame declares 1001 bytes of content, more than the limit of 1000"},
      {"undeclared, over the bound", zstd_frame(over_bound, false),
       "zstd decompression failed: decompressed content exceeds the limit of 1000 bytes"},
      {"undeclared, far over the bound", zstd_frame(std::string(1 << 20, 'z'), false),
       "zstd decompression failed: decompressed content exceeds the limit of 1000 bytes"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.error.empty()) {
      EXPECT_EQ(internal::decompress_frame(c.blob, bound), at_bound);
    } else {
      try {
        internal::decompress_frame(c.blob, bound);
        ADD_FAILURE() << "no error";
      } catch (const OccurrenceDecodeError& error) {
        EXPECT_EQ(error.message(), c.error);
      }
    }
  }
}

// Text holding the very same bytes as a valid blob is still refused, because only the column
// value's type is checked, before any decoding.
TEST(DecodeOccurrences, ColumnValueMustBeABlob) {
  std::string blob = occurrences_blob({scip_occurrence("a b c d e.", {0, 1, 2})});
  core::SqlValue value = std::vector<std::uint8_t>(blob.begin(), blob.end());
  EXPECT_EQ(decode_occurrences(value), decode_occurrences(std::string_view(blob)));

  struct Case {
    core::SqlValue value;
    const char* message;
  };
  std::vector<Case> cases = {
      {core::Null{}, "blob must be a byte string, not NULL"},
      {std::string(blob), "blob must be a byte string, not text"},
      {std::int64_t{0}, "blob must be a byte string, not an integer"},
      {1.5, "blob must be a byte string, not a real"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.message);
    try {
      decode_occurrences(c.value);
      ADD_FAILURE() << "no error";
    } catch (const std::invalid_argument& error) {
      EXPECT_STREQ(error.what(), c.message);
    }
    // For relationships, only the exception type is checked; the exact wording is covered through
    // decode_occurrences above.
    EXPECT_THROW(decode_relationships(c.value), std::invalid_argument);
  }
}

TEST(DecodeRelationships, CopiesAllFourFlagsInOrder) {
  std::vector<scip::Relationship> rels;
  std::vector<ScipRelationship> expected;
  // All 16 combinations of the four flags, each with its own symbol, so any swapped or dropped
  // flag changes at least one record.
  for (int bits = 0; bits < 16; ++bits) {
    testkit::RelationshipFlags flags{(bits & 1) != 0, (bits & 2) != 0, (bits & 4) != 0, (bits & 8) != 0};
    std::string symbol = "npm pkg 1.0 Sym" + std::to_string(bits) + "#";
    rels.push_back(scip_relationship(symbol, flags));
    expected.push_back({symbol, flags.is_reference, flags.is_implementation, flags.is_type_definition,
                        flags.is_definition});
  }
  EXPECT_EQ(decode_relationships(relationships_blob(rels)), expected);

  // Only `relationships` is read from a full SymbolInformation.
  scip::SymbolInformation info = testkit::scip_symbol(
      "npm pkg 1.0 Impl#", {.kind = 7, .display_name = "Impl", .documentation = {"doc"},
                            .relationships = {scip_relationship("npm pkg 1.0 Base#", {.is_implementation = true})}});
  // The kind, display name and documentation set on the symbol do not appear in the result.
  EXPECT_EQ(decode_relationships(zstd_frame(info.SerializeAsString())),
            (std::vector<ScipRelationship>{{"npm pkg 1.0 Base#", false, true, false, false}}));
}

TEST(ScipRangeToPositions, NormalisesThreeAndFourValues) {
  struct Case {
    Values input;
    std::array<std::int32_t, 4> positions;
  };
  // A 3-value range repeats its line as the end line; the largest int32 values pass through
  // unchanged.
  std::vector<Case> cases = {
      {{3, 4, 9}, {3, 4, 3, 9}},
      {{1, 2, 3, 4}, {1, 2, 3, 4}},
      {{2, 5, 1, 0}, {2, 5, 1, 0}},  // end before start is accepted
      {{0, 0, 0}, {0, 0, 0, 0}},
      {{2147483647, 0, 2147483647}, {2147483647, 0, 2147483647, 2147483647}},
  };
  for (const Case& c : cases) EXPECT_EQ(scip_range_to_positions(c.input), c.positions);
}

TEST(ScipRangeToPositions, RejectsWrongLengthsAndNegativesWithExactMessages) {
  struct Case {
    Values input;
    const char* message;
  };
  std::vector<Case> cases = {
      {{}, "unexpected range length 0: ()"},
      {{7}, "unexpected range length 1: (7,)"},
      {{1, 2}, "unexpected range length 2: (1, 2)"},
      {{1, 2, 3, 4, 5}, "unexpected range length 5: (1, 2, 3, 4, 5)"},
      {{-1, -1}, "unexpected range length 2: (-1, -1)"},  // the count is tested first
      {{0, -1, 4}, "negative position in range: (0, -1, 4)"},
      {{-3, 0, 5}, "negative position in range: (-3, 0, 5)"},
      {{1, 2, 3, -4}, "negative position in range: (1, 2, 3, -4)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.message);
    try {
      scip_range_to_positions(c.input);
      ADD_FAILURE() << "no error";
    } catch (const OccurrenceDecodeError& error) {
      EXPECT_EQ(error.message(), c.message);
      EXPECT_EQ(error.cause(), nullptr);
    }
  }
}

TEST(ScipOccurrence, IsDefinitionReadsTheDefinitionBit) {
  // 1, 3 and 65 all have the definition bit set; 0, 2 and 64 do not, and 64 is the
  // forward-definition bit alone.
  for (std::int32_t roles : {1, 3, 65}) EXPECT_TRUE((ScipOccurrence{{}, "", roles, {}}.is_definition())) << roles;
  for (std::int32_t roles : {0, 2, 64}) EXPECT_FALSE((ScipOccurrence{{}, "", roles, {}}.is_definition())) << roles;
}

TEST(SymbolRolesTest, ValuesAreTheSchemaBits) {
  EXPECT_EQ((std::vector<std::int32_t>{SymbolRoles::UNSPECIFIED, SymbolRoles::DEFINITION, SymbolRoles::IMPORT,
                                       SymbolRoles::WRITE_ACCESS, SymbolRoles::READ_ACCESS, SymbolRoles::GENERATED,
                                       SymbolRoles::TEST, SymbolRoles::FORWARD_DEFINITION}),
            (std::vector<std::int32_t>{0, 1, 2, 4, 8, 16, 32, 64}));
}

// Each variant changes exactly one field, so all four must compare unequal to base and enlarge the
// set, while the two copies of base collapse into one.
TEST(ScipOccurrence, EqualityAndHashCoverEveryField) {
  ScipOccurrence base{{1, 2, 3}, "s", 1, {0, 0, 9}};
  std::vector<ScipOccurrence> variants = {
      {{1, 2, 4}, "s", 1, {0, 0, 9}},
      {{1, 2, 3}, "t", 1, {0, 0, 9}},
      {{1, 2, 3}, "s", 0, {0, 0, 9}},
      {{1, 2, 3}, "s", 1, {0, 0, 8}},
  };
  std::unordered_set<ScipOccurrence> set = {base, base};
  EXPECT_EQ(set.size(), 1u);
  for (const auto& other : variants) {
    EXPECT_NE(base, other);
    set.insert(other);
  }
  EXPECT_EQ(set.size(), 1 + variants.size());
  // Two equal relationships collapse; the third differs only in which flag is set.
  std::unordered_set<ScipRelationship> rels = {{"s", true, false, false, false}, {"s", true, false, false, false},
                                               {"s", false, true, false, false}};
  EXPECT_EQ(rels.size(), 2u);
}

}  // namespace
}  // namespace kolvex::blobcodec
