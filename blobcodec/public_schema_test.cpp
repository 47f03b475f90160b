// kolvex's SCIP messages live in a package of kolvex's own, beside the classes
// a program generates from the public schema (package scip) in the same
// program, even in the same source file. The wire format is the public
// schema's: blobs and index files written with the public classes decode with
// kolvex's, and what kolvex writes reads back with the public classes.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "kolvex/blobcodec/blobcodec.h"
#include "kolvex/testkit/scip_builder.h"
#include "scip.pb.h"

namespace kolvex::blobcodec {
namespace {

using Values = std::vector<std::int32_t>;

// An occurrence of the public classes, with a packed range.
::scip::Occurrence public_occurrence(const std::string& symbol, const Values& range, std::int32_t roles) {
  ::scip::Occurrence occurrence;
  occurrence.set_symbol(symbol);
  occurrence.set_symbol_roles(roles);
  // Each value is added to the repeated range field one at a time. The public schema writes that
  // field packed, so decoding it exercises the packed wire form.
  for (std::int32_t value : range) occurrence.add_range(value);
  return occurrence;
}

// Both generated packages link into one binary under distinct full names. Kolvex's role constants
// equal the public enum's numbers, so role bitmasks carry over unchanged.
TEST(PublicSchema, ClassesOfBothPackagesLiveInOneProgram) {
  EXPECT_EQ(kolvex::scip::Document().GetTypeName(), "kolvex.scip.Document");
  EXPECT_EQ(::scip::Document().GetTypeName(), "scip.Document");
  EXPECT_EQ(SymbolRoles::DEFINITION, ::scip::Definition);
  EXPECT_EQ(SymbolRoles::FORWARD_DEFINITION, ::scip::ForwardDefinition);
}

TEST(PublicSchema, BlobsWrittenWithThePublicClassesDecode) {
  ::scip::Document document;
  document.set_relative_path("shop/models.py");
  *document.add_occurrences() =
      public_occurrence("scip-python python shop 0.1 `shop.models`/Cart#", {6, 6, 10}, ::scip::Definition);
  ::scip::Occurrence typed = public_occurrence("local 3", {1, 1, 1}, ::scip::ReadAccess | ::scip::WriteAccess);
  // The packed range {1, 1, 1} is also set, yet the expected decode below is {14, 4, 15, 8}: when
  // a multi-line range message is present, that is what the decoder reports.
  typed.mutable_multi_line_range()->set_start_line(14);
  typed.mutable_multi_line_range()->set_start_character(4);
  typed.mutable_multi_line_range()->set_end_line(15);
  typed.mutable_multi_line_range()->set_end_character(8);
  // Decodes as the last field of the occurrence, {14, 0, 20}: line, start character, end
  // character.
  typed.mutable_single_line_enclosing_range()->set_line(14);
  typed.mutable_single_line_enclosing_range()->set_start_character(0);
  typed.mutable_single_line_enclosing_range()->set_end_character(20);
  // A field kolvex's messages leave out: skipped.
  typed.add_diagnostics();
  // Override documentation is also absent from the decoded value, which holds only range, symbol,
  // roles and enclosing range.
  typed.add_override_documentation("doc");
  *document.add_occurrences() = typed;
  // decode_occurrences takes a zstd-compressed blob, so the serialized document is framed first.
  // ReadAccess | WriteAccess from the public enum must come out as the same OR of kolvex's flags.
  EXPECT_EQ(decode_occurrences(testkit::zstd_frame(document.SerializeAsString())),
            (std::vector<ScipOccurrence>{
                {{6, 6, 10}, "scip-python python shop 0.1 `shop.models`/Cart#", SymbolRoles::DEFINITION, {}},
                {{14, 4, 15, 8}, "local 3", SymbolRoles::READ_ACCESS | SymbolRoles::WRITE_ACCESS, {14, 0, 20}},
            }));

  ::scip::SymbolInformation symbol;
  symbol.set_symbol("scip-python python shop 0.1 `shop.models`/Cart#");
  ::scip::Relationship* relationship = symbol.add_relationships();
  relationship->set_symbol("scip-python python shop 0.1 `shop.base`/Model#");
  relationship->set_is_implementation(true);
  relationship->set_is_reference(true);
  // Only the two flags set here come out true; the two left unset read as false.
  EXPECT_EQ(decode_relationships(testkit::zstd_frame(symbol.SerializeAsString())),
            (std::vector<ScipRelationship>{{"scip-python python shop 0.1 `shop.base`/Model#", true, true, false,
                                            false}}));
}

TEST(PublicSchema, AnIndexReadsWithKolvexsClassesAndBackWithThePublicOnes) {
  ::scip::Index index;
  ::scip::Metadata* metadata = index.mutable_metadata();
  metadata->mutable_tool_info()->set_name("scip-python");
  metadata->mutable_tool_info()->set_version("0.6.0");
  metadata->mutable_tool_info()->add_arguments("index");
  metadata->set_project_root("file:///work/shop");
  metadata->set_text_document_encoding(::scip::UTF8);
  ::scip::Document* document = index.add_documents();
  document->set_relative_path("shop/models.py");
  document->set_language("python");
  *document->add_occurrences() = public_occurrence("local 0", {2, 4, 9}, ::scip::Definition);
  // This field is one kolvex leaves out, nested inside an occurrence inside a document; the byte
  // comparison at the end shows that it survives the round trip.
  document->mutable_occurrences(0)->add_diagnostics();
  ::scip::SymbolInformation* symbol = document->add_symbols();
  symbol->set_symbol("scip-python python shop 0.1 `shop.models`/Cart#");
  symbol->set_kind(::scip::SymbolInformation::Class);
  symbol->set_display_name("Cart");
  symbol->add_documentation("A cart.");
  index.add_external_symbols()->set_symbol("scip-python python python-stdlib 3.11 builtins/int#");
  const std::string written = index.SerializeAsString();

  kolvex::scip::Index read;
  // Parsing must succeed even though the bytes carry fields that kolvex's schema does not declare.
  ASSERT_TRUE(read.ParseFromString(written));
  EXPECT_EQ(read.metadata().tool_info().name(), "scip-python");
  EXPECT_EQ(read.metadata().tool_info().arguments(0), "index");
  EXPECT_EQ(read.metadata().project_root(), "file:///work/shop");
  // Enum values cross packages by number, so the public UTF8 reads back as kolvex's UTF8.
  EXPECT_EQ(read.metadata().text_document_encoding(), kolvex::scip::UTF8);
  ASSERT_EQ(read.documents_size(), 1);
  EXPECT_EQ(read.documents(0).relative_path(), "shop/models.py");
  EXPECT_EQ(read.documents(0).language(), "python");
  EXPECT_EQ(occurrence_range(read.documents(0).occurrences(0)), (Values{2, 4, 9}));
  EXPECT_EQ(read.documents(0).symbols(0).kind(), kolvex::scip::SymbolInformation::Class);
  // kind_name turns the decoded number back into the schema's name for it.
  EXPECT_EQ(kind_name(read.documents(0).symbols(0).kind()), "Class");
  EXPECT_EQ(read.documents(0).symbols(0).display_name(), "Cart");
  EXPECT_EQ(read.external_symbols(0).symbol(), "scip-python python python-stdlib 3.11 builtins/int#");

  // Written again by kolvex, the fields it leaves out included, the public
  // classes read the same index.
  ::scip::Index back;
  ASSERT_TRUE(back.ParseFromString(read.SerializeAsString()));
  // The test demands exact byte equality with the first serialization, so any field dropped,
  // changed or reordered on the way through kolvex's classes fails here.
  EXPECT_EQ(back.SerializeAsString(), written);
}

}  // namespace
}  // namespace kolvex::blobcodec
