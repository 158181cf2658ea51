/*
 * Tests the byte scanners that pull values out of the DJ library's binary record blobs: string
 * runs, the string before a field name, doubles, signed 16-bit key numbers, start times, array
 * element counts, and UUID or prefix matches among strings. Most cases build blobs with the
 * DjayBlob fixture builder, so each expectation checks a scanner against the layout that builder
 * writes rather than against hand-typed bytes. The last test cuts and damages one full blob byte
 * by byte and runs every scanner over each copy, so that sanitizers can catch any read beyond the
 * end.
 */
#include "sources/djay_blob.h"

#include <gtest/gtest.h>

#include <cmath>
#include <optional>
#include <string>
#include <vector>

#include "support/djay_fixture.h"

namespace tulvex::sources::djay_blob {
namespace {

using testing::DjayBlob;

// Each int is narrowed to one char, so bytes above 0x7f can be written as plain numbers instead of
// escapes inside a string literal.
std::string bytes(std::initializer_list<int> b) {
  std::string out;
  for (int c : b)
    out.push_back(static_cast<char>(c));
  return out;
}

// Copies the scanner's string_views into owned strings so EXPECT_EQ can compare them with the
// expected vectors and print both on failure.
std::vector<std::string> as_strings(const std::vector<std::string_view>& v) {
  return {v.begin(), v.end()};
}

// Every blob is built with an explicit length because the embedded zero bytes would otherwise end
// the literal early; a string is a non-empty run that opens with the \x08 byte and closes with a
// zero byte.
TEST(DjayBlob, StringsAreRunsBetweenTagAndTerminator) {
  const struct {
    std::string blob;
    std::vector<std::string> want;
  } cases[] = {
      {std::string("\x08title\x00", 7), {"title"}},
      {std::string("\x08"
                   "a\x00\x08"
                   "bc\x00",
                   7),
       {"a", "bc"}},
      // A run cut short by another tag: the second tag opens the string that ends.
      {std::string("\x08"
                   "ab\x08"
                   "cd\x00",
                   7),
       {"cd"}},
      // Empty runs and runs without a terminator are no strings.
      {std::string("\x08\x00\x08"
                   "x",
                   4),
       {}},
      {std::string("\x08"
                   "abc",
                   4),
       {}},
      // The terminator is not consumed, bytes of other records are skipped.
      {std::string("\x14\x00\x00\x08"
                   "ok\x00\x08"
                   "k\x00",
                   10),
       {"ok", "k"}},
      {std::string("", 0), {}},
      {std::string("\x08", 1), {}},
  };
  // The cases carry no names, so the blob itself is printed to show which one failed.
  for (const auto& c : cases)
    EXPECT_EQ(as_strings(extract_strings(c.blob)), c.want) << ::testing::PrintToString(c.blob);
}

// Only the first occurrence of the name is used, so the later "Other", "title" pair is never
// reached; a name at index 0 has nothing before it and gives nullopt.
TEST(DjayBlob, ValueBeforeTakesTheStringBeforeTheFirstName) {
  const std::vector<std::string_view> strings = {"Song", "title", "DJ", "artist", "Other", "title"};
  EXPECT_EQ(value_before(strings, "title"), "Song");
  EXPECT_EQ(value_before(strings, "artist"), "DJ");
  EXPECT_EQ(value_before(strings, "genre"), std::nullopt);
  const std::vector<std::string_view> first = {"title", "x"};
  EXPECT_EQ(value_before(first, "title"), std::nullopt);
  // Bytes that are not UTF-8 read as U+FFFD.
  const std::vector<std::string_view> bad = {
      "\xff"
      "ab",
      "title"};
  // The invalid leading byte becomes the three-byte UTF-8 form of U+FFFD while the rest of the
  // string is kept.
  EXPECT_EQ(value_before(bad, "title"),
            "\xef\xbf\xbd"
            "ab");
}

// The third argument to real() sets the tag byte, so 21 gives a wrong tag; dropping the first byte
// with substr(1) leaves too few bytes before the name for the tag to sit eleven bytes back.
TEST(DjayBlob, DoubleNeedsItsTagElevenBytesBeforeTheName) {
  const struct {
    std::string name;
    std::string blob;
    std::optional<double> want;
  } cases[] = {
      {"good", DjayBlob().text("title", "x").real("duration", 241.5).bytes(), 241.5},
      {"zero", DjayBlob().real("duration", 0.0).bytes(), 0.0},
      {"wrong tag", DjayBlob().real("duration", 241.5, 21).bytes(), std::nullopt},
      {"no name", DjayBlob().real("length", 241.5).bytes(), std::nullopt},
      {"too close to the start", DjayBlob().real("duration", 1.0).bytes().substr(1), std::nullopt},
  };
  // A duration of exactly zero is still a value; nullopt comes only from a wrong tag, a missing
  // name or a blob too short.
  for (const auto& c : cases)
    EXPECT_EQ(float64_before(c.blob, "duration"), c.want) << c.name;
}

// The value is read as signed, so -1 comes back as -1 and not 65535, and 300 shows both bytes are
// used; the raw("xx") prefix checks that the record is found away from the blob's start.
TEST(DjayBlob, KeyNumberIsASigned16BitValueAfterItsTag) {
  const struct {
    std::string name;
    std::string blob;
    std::optional<int64_t> want;
  } cases[] = {
      {"zero", DjayBlob().int16("keySignatureIndex", 0).bytes(), 0},
      {"twenty-three", DjayBlob().raw("xx").int16("keySignatureIndex", 23).bytes(), 23},
      {"negative", DjayBlob().int16("keySignatureIndex", -1).bytes(), -1},
      {"large", DjayBlob().int16("keySignatureIndex", 300).bytes(), 300},
      {"wrong tag", DjayBlob().int16("keySignatureIndex", 5, 17).bytes(), std::nullopt},
      {"at the start", DjayBlob().int16("keySignatureIndex", 5).bytes().substr(1), std::nullopt},
  };
  for (const auto& c : cases)
    EXPECT_EQ(decode_key_signature_index(c.blob), c.want) << c.name;
}

// The eight bytes right before the name are the double: dropping one leading byte leaves all
// eight, while dropping two cuts into them, so only that second cut gives nullopt.
TEST(DjayBlob, StartTimeIsTheEightBytesBeforeItsName) {
  EXPECT_EQ(start_time(DjayBlob().text("title", "x").start_time(1.7e9).bytes()), 1.7e9);
  // The byte before the double is not examined.
  EXPECT_EQ(start_time(DjayBlob().start_time(12.5).bytes().substr(1)), 12.5);
  EXPECT_EQ(start_time(DjayBlob().start_time(12.5).bytes().substr(2)), std::nullopt);
  EXPECT_EQ(start_time(DjayBlob().text("title", "x").bytes()), std::nullopt);
}

TEST(DjayBlob, ArrayCountMustFitExactlyBeforeTheName) {
  const std::string g1(32, 'A'), g2(32, 'B');
  const std::string name = name_record("genreUUIDs");
  const std::string two = DjayBlob().text("title", "x").uuid_array("genreUUIDs", {g1, g2}).bytes();
  // Counting back from the end: the name record, an eight-byte array header and two 34-byte
  // elements (a tag, 32 characters, a terminator), which leaves tag at the array's tag byte.
  const size_t tag = two.size() - name.size() - 8 - 2 * 34;
  std::string wrong_count = two;
  // Byte tag+4 holds the element count; setting it to 3 claims a third element that does not fit
  // between the header and the name.
  wrong_count[tag + 4] = 3;
  std::string broken_element = two;
  broken_element[tag + 8 + 34] = 'x';  // the second element loses its tag
  std::string broken_end = two;
  broken_end[tag + 8 + 33] = 'x';  // the first element loses its terminator
  const struct {
    std::string name;
    std::string blob;
    std::optional<int> want;
  } cases[] = {
      {"two", two, 2},
      {"one", DjayBlob().uuid_array("genreUUIDs", {g1}).bytes(), 1},
      {"none", DjayBlob().uuid_array("genreUUIDs", {}).bytes(), 0},
      {"wrong count", wrong_count, std::nullopt},
      {"broken element", broken_element, std::nullopt},
      {"broken terminator", broken_end, std::nullopt},
      {"cut before the tag", two.substr(tag + 1), std::nullopt},
      {"no name", DjayBlob().text("title", "x").bytes(), std::nullopt},
  };
  // A maximum of 10 covers every case; the check after the loop shows that a maximum below the
  // real count gives nullopt rather than a partial count.
  for (const auto& c : cases)
    EXPECT_EQ(array_element_count(c.blob, name, 10), c.want) << c.name;
  // More elements than the maximum looked for are not found.
  EXPECT_EQ(array_element_count(two, name, 1), std::nullopt);
}

// Only the dashed 8-4-4-4-12 hex form counts and the first match wins, so the lowercase copy is
// never returned; the near misses below give the empty string, not nullopt.
TEST(DjayBlob, UuidFormAndPrefix) {
  const std::vector<std::string_view> strings = {"title", "1234",
                                                 "0A1B2C3D-0000-4000-8000-00000000ABCD",
                                                 "0a1b2c3d-0000-4000-8000-00000000abcd"};
  EXPECT_EQ(first_uuid(strings), "0A1B2C3D-0000-4000-8000-00000000ABCD");
  const std::vector<std::string_view> near = {"0A1B2C3D-0000-4000-8000-00000000ABCG",
                                              "0A1B2C3D00000-4000-8000-00000000ABCD",
                                              "0A1B2C3D-0000-4000-8000-00000000ABC"};
  EXPECT_EQ(first_uuid(near), "");
  // The whole matching string is returned, still percent-encoded.
  const std::vector<std::string_view> locs = {"bookmark", "file:///a%20b.mp3", "file:///c"};
  EXPECT_EQ(first_with_prefix(locs, "file://"), "file:///a%20b.mp3");
  EXPECT_EQ(first_with_prefix({"x"}, "file://"), std::nullopt);
}

// Every scanner on every cut and every single damaged byte of a real-shaped blob: no read
// past the end, whatever the damaged lengths and counts say (the sanitizers watch).
TEST(DjayBlob, CutAndDamagedBlobsNeverReadPastTheirEnd) {
  // One blob with a record of each kind that a scanner looks for, so every scanner has something
  // to find in the intact copy.
  const std::string good =
      DjayBlob()
          .raw(std::string("\x04\x01", 2))
          .text("title", "Song")
          .text("artist", "DJ")
          .real("duration", 200.0)
          .uuid_array("genreUUIDs", {std::string(32, 'C'), std::string(32, 'D')})
          .int16("keySignatureIndex", 7)
          .start_time(1.7e9)
          .bytes();
  const std::string genre_name = name_record("genreUUIDs");
  // Checks that each extracted view lies inside the blob, then runs the other scanners only for
  // their reads; their results are ignored because damaged input may yield any answer.
  auto scan_all = [&](const std::string& blob) {
    const auto strings = extract_strings(blob);
    for (const auto s : strings) {
      ASSERT_GE(s.data(), blob.data());
      ASSERT_LE(s.data() + s.size(), blob.data() + blob.size());
    }
    (void)value_before(strings, "title");
    (void)float64_before(blob, "duration");
    (void)decode_key_signature_index(blob);
    (void)start_time(blob);
    (void)array_element_count(blob, genre_name, 10);
    (void)first_uuid(strings);
  };
  for (size_t n = 0; n <= good.size(); ++n) {
    // Cut copies live in their own allocation, so a read past the cut is a read past the end.
    const std::string cut = good.substr(0, n);
    scan_all(cut);
  }
  // Every position is overwritten with each of six values in turn, so a blob of n bytes yields 6n
  // damaged copies, each scanned in full.
  for (size_t i = 0; i < good.size(); ++i) {
    for (int v : {0x00, 0x08, 0x10, 0x14, 0x1B, 0xFF}) {
      std::string damaged = good;
      damaged[i] = static_cast<char>(v);
      scan_all(damaged);
    }
  }
  // Counts that claim more than the blob holds.
  std::string huge = DjayBlob().uuid_array("genreUUIDs", {std::string(32, 'C')}).bytes();
  // Bytes 4 to 7 of a blob that begins with the array hold its element count; these values make it
  // claim far more elements than the blob holds, and the scanner must give nullopt instead of
  // reading on.
  huge[4] = '\xff';
  huge[5] = '\xff';
  huge[6] = '\xff';
  huge[7] = '\x7f';
  EXPECT_EQ(array_element_count(huge, genre_name, 10), std::nullopt);
  // A lone string tag followed by bytes with no terminator yields no strings.
  EXPECT_EQ(extract_strings(bytes({0x08, 0xff, 0xfe})).size(), 0u);
}

}  // namespace
}  // namespace tulvex::sources::djay_blob
