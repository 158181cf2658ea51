// The byte layout of the records djay Pro writes in the "data" blobs of its "MediaLibrary.db"
// ("database2" table): only the record forms Tulvex reads. A property is written as its value
// record followed by a string record holding the property's name. Constants only.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace tulvex::sources::djay_format {

// String record: 0x08, the UTF-8 text (neither 0x00 nor 0x08 inside), 0x00.
inline constexpr uint8_t kStringTag = 0x08;
inline constexpr uint8_t kStringEnd = 0x00;

// Double record ("duration"): tag (1), two bytes we don't read (2), little-endian IEEE 754
// double (8); the name record follows directly.
inline constexpr uint8_t kDoubleTag = 20;
inline constexpr size_t kDoubleBytes = 8;
inline constexpr size_t kDoubleRecordBytes = 1 + 2 + kDoubleBytes;  // tag 11 bytes before name

// 16-bit integer record ("keySignatureIndex"): tag (1), signed little-endian 16-bit value (2).
inline constexpr uint8_t kInt16Tag = 16;
inline constexpr size_t kInt16RecordBytes = 1 + 2;  // tag 3 bytes before name

// Start time ("startTime"): the 8 bytes right before the name record, a little-endian double.
inline constexpr size_t kStartTimeBytes = 8;

// Array of UUIDs ("genreUUIDs"): tag (1), three bytes we don't read (3), unsigned 32-bit
// little-endian count (4), then `count` elements of 0x08, 32 bytes of text, 0x00 (34 each);
// the name record follows the last element directly.
inline constexpr uint8_t kArrayTag = 27;
inline constexpr size_t kArrayCountOffset = 1 + 3;
inline constexpr size_t kArrayHeaderBytes = kArrayCountOffset + 4;
inline constexpr size_t kUuidTextBytes = 32;
inline constexpr size_t kArrayElementBytes = 1 + kUuidTextBytes + 1;
// The most genres we look for in front of a "genreUUIDs" name.
inline constexpr int kMaxArrayElements = 10;

// Property names.
inline constexpr std::string_view kTitle = "title";
inline constexpr std::string_view kArtist = "artist";
inline constexpr std::string_view kDuration = "duration";
inline constexpr std::string_view kGenreUuids = "genreUUIDs";
inline constexpr std::string_view kKeySignatureIndex = "keySignatureIndex";
inline constexpr std::string_view kName = "name";
inline constexpr std::string_view kSessionUuid = "sessionUUID";
inline constexpr std::string_view kStartTime = "startTime";
inline constexpr std::string_view kParentUuid = "parentUUID";
inline constexpr std::string_view kPlaylistUuid = "playlistUUID";
inline constexpr std::string_view kMediaItemUuid = "mediaItemUUID";

// Blobs larger than this are not djay's records (a media item's is a few hundred bytes): they
// are read as empty.
inline constexpr size_t kMaxBlobBytes = 1 << 20;

}  // namespace tulvex::sources::djay_format
