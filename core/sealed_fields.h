// Small files a run keeps for the next one (the capture record, the index
// listing, git's answers): a first line that says what the rest is and in which
// format, fields each ended by a NUL (no path or text kept holds one), and the
// SHA-256 of all that before it, in hex. A file cut short, damaged or of
// another format does not open; the caller then does without it.
//
// Thread-safety: a writer or reader is used by one thread at a time.
#pragma once

#include <charconv>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

#include "kolvex/core/hash.h"

namespace kolvex::core {

class SealedWriter {
 public:
  explicit SealedWriter(std::string_view magic) : out_(magic) {}

  // The fields written and not yet taken. A writer of thousands of fields hands
  // them on in pieces (take_pending) instead of holding them all: its text would
  // otherwise be copied again and again as it grows, into fresh memory each time.
  std::string_view pending() const noexcept { return out_; }
  // Drops the pending fields, which the seal covers all the same.
  void take_pending() {
    taken_.update(out_);
    out_.clear();
  }

  void text(std::string_view field) {
    out_.append(field);
    out_.push_back('\0');
  }
  template <typename Number>
  void number(Number value) {
    char digits[24];
    const auto [end, error] = std::to_chars(digits, digits + sizeof digits, value);
    text(std::string_view(digits, static_cast<std::size_t>(end - digits)));
  }

  // The fields not taken yet, sealed with the digest of every field written.
  std::string seal() && {
    taken_.update(out_);
    out_ += taken_.hex_digest();
    return std::move(out_);
  }

 private:
  std::string out_;
  Sha256 taken_;  // the bytes taken so far, the first line first
};

class SealedReader {
 public:
  // The fields of `bytes`, when they begin with `magic` and end with the digest
  // of all before it.
  static std::optional<SealedReader> open(std::string_view bytes, std::string_view magic) {
    constexpr std::size_t DIGEST_SIZE = 64;
    if (bytes.size() < magic.size() + DIGEST_SIZE || !bytes.starts_with(magic)) return std::nullopt;
    const std::string_view sealed = bytes.substr(0, bytes.size() - DIGEST_SIZE);
    if (sha256_hex(sealed) != bytes.substr(sealed.size())) return std::nullopt;
    return SealedReader(sealed.substr(magic.size()));
  }

  // The next field; none when no field is left.
  std::optional<std::string_view> text() {
    const std::size_t end = rest_.find('\0');
    if (end == std::string_view::npos) return std::nullopt;
    const std::string_view field = rest_.substr(0, end);
    rest_.remove_prefix(end + 1);
    return field;
  }
  // The next field as a whole decimal number into `value`; false when it is not one.
  template <typename Number>
  bool number(Number& value) {
    const std::optional<std::string_view> field = text();
    if (!field || field->empty()) return false;
    const auto [end, error] = std::from_chars(field->data(), field->data() + field->size(), value);
    return error == std::errc() && end == field->data() + field->size();
  }

  // Bytes not read yet: a count of fields to come beyond them is damage.
  std::size_t remaining() const noexcept { return rest_.size(); }
  bool done() const noexcept { return rest_.empty(); }

 private:
  explicit SealedReader(std::string_view rest) : rest_(rest) {}
  std::string_view rest_;
};

}  // namespace kolvex::core
