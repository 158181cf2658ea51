// Reads a Serato crate file into its fields, for tests that compare the crates we write with
// crates written by Serato. A crate is a flat run of fields (tag, length, payload); the
// payloads of the container fields ("osrt", "ovct", "otrk") are runs of fields themselves,
// one level deep. Bounds-checked, iterative, no side effects.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tulvex::testing {

struct CrateField {
  std::string tag;
  std::string payload;            // raw bytes
  std::vector<CrateField> inner;  // the fields of a container's payload; empty for others
};

struct CrateColumn {
  std::string name;
  std::string width;
  bool operator==(const CrateColumn&) const = default;
};

struct CrateContents {
  std::vector<CrateField> fields;      // top level, in file order
  std::optional<std::string> version;  // the "vrsn" text
  std::vector<CrateColumn> columns;    // the "ovct" records, in order
  std::vector<std::string> tracks;     // the "ptrk" texts of the "otrk" records, in order
};

// The fields of one run; absent (with the reason in `error`) when a field's header or payload
// runs past the end.
std::optional<std::vector<CrateField>> split_crate_fields(std::string_view bytes,
                                                          std::string* error = nullptr);
// The whole file; absent with the reason when a field or a container's inner field is cut,
// when a container holds no fields, or when a text has an odd number of bytes.
std::optional<CrateContents> read_crate(std::string_view bytes, std::string* error = nullptr);
// A UTF-16BE text payload as UTF-8; absent for an odd number of bytes.
std::optional<std::string> crate_text(std::string_view payload);
// True for the tags whose payload is a run of fields.
bool is_crate_container(std::string_view tag);

}  // namespace tulvex::testing
