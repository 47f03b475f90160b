/*
 * Converts DescriptorKind values to and from their upper-case names through one shared table, so
 * both directions use the same texts.
 */
#include "kolvex/platform/descriptor_kind.h"

#include <string>

#include "kolvex/core/enum_text.h"
#include "kolvex/core/error.h"
#include "kolvex/core/text.h"

namespace kolvex::platform {
namespace {

// Each kind appears once with its text, and both kind_text and kind_from_text look kinds up here.
constexpr core::EnumTexts<DescriptorKind, 9> KIND_TEXTS = {{
    {DescriptorKind::NAMESPACE, "NAMESPACE"},
    {DescriptorKind::TYPE, "TYPE"},
    {DescriptorKind::TERM, "TERM"},
    {DescriptorKind::METHOD, "METHOD"},
    {DescriptorKind::TYPE_PARAMETER, "TYPE_PARAMETER"},
    {DescriptorKind::PARAMETER, "PARAMETER"},
    {DescriptorKind::META, "META"},
    {DescriptorKind::MACRO, "MACRO"},
    {DescriptorKind::LOCAL, "LOCAL"},
}};

}  // namespace

std::string_view kind_text(DescriptorKind kind) noexcept { return core::enum_text(KIND_TEXTS, kind); }

DescriptorKind kind_from_text(std::string_view text) {
  // Matching is exact, so the lower-case "type" is refused.
  if (auto kind = core::enum_from_text(KIND_TEXTS, text)) return *kind;
  // An unknown text throws ValueError, and the message quotes the text.
  throw core::ValueError(core::quote(core::decode_utf8_replace(text)) + " is not a valid DescriptorKind");
}

}  // namespace kolvex::platform
