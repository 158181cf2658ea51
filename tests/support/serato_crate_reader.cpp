/*
 * Parses a Serato crate's bytes into its fields, and from them into a version, columns and track
 * paths. read_crate calls split_crate_fields once over the whole file and once more over the
 * payload of each container field, so nesting goes one level deep. inner_text and crate_text turn
 * UTF-16BE payloads into UTF-8. A cut header or payload, an empty container or an odd-length text
 * ends the read with no result, and puts the reason in the error string when one is given.
 */
#include "support/serato_crate_reader.h"

#include "platform/bytes.h"
#include "platform/unicode.h"

namespace tulvex::testing {

namespace {

constexpr size_t kTagSize = 4;
constexpr size_t kLengthSize = 4;
// Each field begins with a 4-byte tag and a 4-byte length, so a field with a 6-byte payload takes
// 14 bytes.
constexpr size_t kHeaderSize = kTagSize + kLengthSize;

// Stores the reason only when the caller passed an error string.
bool fail(std::string* error, std::string why) {
  if (error) *error = std::move(why);
  return false;
}

// The text of the first inner field with this tag.
std::optional<std::string> inner_text(const CrateField& field, std::string_view tag) {
  for (const CrateField& f : field.inner)
    if (f.tag == tag) return crate_text(f.payload);
  return std::nullopt;
}

}  // namespace

std::optional<std::vector<CrateField>> split_crate_fields(std::string_view bytes,
                                                          std::string* error) {
  const platform::ByteReader reader(bytes);
  std::vector<CrateField> out;
  size_t at = 0;
  while (at < bytes.size()) {
    const auto tag = reader.bytes(at, kTagSize);
    const auto length = reader.u32(at + kTagSize);
    // Fewer than eight bytes left at `at` leave the tag or the length absent.
    if (!tag || !length) {
      fail(error, "field header cut at byte " + std::to_string(at));
      return std::nullopt;
    }
    const auto payload = reader.bytes(at + kHeaderSize, *length);
    if (!payload) {
      fail(error, "payload of \"" + std::string(*tag) + "\" at byte " + std::to_string(at) +
                      " runs past the end");
      return std::nullopt;
    }
    out.push_back(CrateField{std::string(*tag), std::string(*payload), {}});
    // The next header starts right after this payload; a zero length still moves past the 8-byte
    // header, so the loop always advances.
    at += kHeaderSize + *length;
  }
  return out;
}

std::optional<std::string> crate_text(std::string_view payload) {
  // UTF-16 code units are two bytes each, so an odd byte count cannot be text.
  if (payload.size() % 2 != 0) return std::nullopt;
  return platform::unicode::from_utf16(payload, platform::unicode::Endian::kBig);
}

bool is_crate_container(std::string_view tag) {
  return tag == "osrt" || tag == "ovct" || tag == "otrk";
}

std::optional<CrateContents> read_crate(std::string_view bytes, std::string* error) {
  auto fields = split_crate_fields(bytes, error);
  if (!fields) return std::nullopt;
  CrateContents out;
  for (CrateField& field : *fields) {
    if (is_crate_container(field.tag)) {
      std::string why;
      auto inner = split_crate_fields(field.payload, &why);
      // The inner reason goes into `why` and reaches `error` only with the container's tag in
      // front; an empty payload splits into no fields and is refused.
      if (!inner || inner->empty()) {
        fail(error, "container \"" + field.tag + "\": " + (inner ? "no fields" : why));
        return std::nullopt;
      }
      field.inner = std::move(*inner);
    }
    if (field.tag == "vrsn") {
      out.version = crate_text(field.payload);
      if (!out.version) {
        fail(error, "version text of odd length");
        return std::nullopt;
      }
    } else if (field.tag == "ovct") {
      // A column needs both texts; either tag missing, or its text of odd length, fails the whole
      // read.
      auto name = inner_text(field, "tvcn");
      auto width = inner_text(field, "tvcw");
      if (!name || !width) {
        fail(error, "column without a name or width text");
        return std::nullopt;
      }
      out.columns.push_back(CrateColumn{std::move(*name), std::move(*width)});
    } else if (field.tag == "otrk") {
      auto path = inner_text(field, "ptrk");
      if (!path) {
        fail(error, "track record without a path text");
        return std::nullopt;
      }
      out.tracks.push_back(std::move(*path));
    }
  }
  // Moved last, after the loop has filled each container's inner fields.
  out.fields = std::move(*fields);
  return out;
}

}  // namespace tulvex::testing
