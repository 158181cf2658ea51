/*
 * Checks the StageLinq wire encoders and decoders against hand-built byte images, then drives
 * `sl::FileTransfer` over a real loopback TCP connection against a scripted peer. The byte helpers
 * (`bytes`, `u16`, `u32`, `enc_str` and the frame builders) assemble expected big-endian wire
 * images, and each table-driven test compares a builder's output with them or feeds them to a
 * decoder. For the transfer tests, `ScriptedUnit` listens on an ephemeral port and runs a script
 * on its own thread, where a `Peer` reads length-prefixed requests and writes replies. `exchange`
 * connects a client to that unit, runs the client's calls and then joins the unit, returning every
 * request the unit read. The unit's record is handed back under a mutex once its thread ends.
 */
#include "live/stagelinq_messages.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/tcp.h"
#include "platform/unicode.h"

namespace {

namespace sl = tulvex::live::stagelinq;
namespace fm = tulvex::live::stagelinq::format;
namespace tcp = tulvex::platform::tcp;
using nlohmann::json;

// Values are written as plain ints in 0–255, so hex literals such as 0xFF need no char cast at
// each call site; each value becomes one byte.
std::string bytes(std::initializer_list<int> values) {
  std::string out;
  for (int v : values)
    out.push_back(static_cast<char>(v));
  return out;
}

// Two bytes, high byte first; bits above 16 are dropped. Example: 50010 = 0xC35A gives "\xC3\x5A".
std::string u16(uint32_t v) {
  return bytes({static_cast<int>((v >> 8) & 0xFF), static_cast<int>(v & 0xFF)});
}

// Four bytes, high byte first. Example: 2002 = 0x7D2 gives 00 00 07 D2. The top byte needs no mask
// because v is 32 bits.
std::string u32(uint32_t v) {
  return bytes({static_cast<int>(v >> 24), static_cast<int>((v >> 16) & 0xFF),
                static_cast<int>((v >> 8) & 0xFF), static_cast<int>(v & 0xFF)});
}

// Copies the token's raw bytes so they can be concatenated into expected wire images.
std::string token_bytes(const sl::Token& t) {
  return std::string(reinterpret_cast<const char*>(t.data()), t.size());
}

// Contains a 0x00 and a 0xFF, so a round trip also carries a NUL byte and a high byte through the
// token field.
const sl::Token kUnitToken = {0x4A, 0x1B, 0x00, 0xFF, 0x10, 0x20, 0x30, 0x40,
                              0x50, 0x60, 0x70, 0x80, 0x90, 0xA0, 0xB0, 0xC0};

// A discovery frame as a unit sends it.
std::string unit_discovery(const std::string& device, const std::string& action, uint16_t port) {
  // Layout: magic "airD", 16-byte token, four length-prefixed UTF-16BE strings (device, action,
  // software, version), then a 2-byte port.
  return "airD" + token_bytes(kUnitToken) + sl::enc_str(device) + sl::enc_str(action) +
         sl::enc_str("JC11") + sl::enc_str("4.1.0") + u16(port);
}

// An unframed state-map payload: magic, a kind word, path, JSON text. There is no length prefix
// because parse_statemap takes the payload alone; the default kind is the one the parser accepts
// as an update.
std::string statemap_update(const std::string& path, const std::string& json_text,
                            uint32_t kind = sl::STATEMAP_JSON) {
  return "smaa" + u32(kind) + sl::enc_str(path) + sl::enc_str(json_text);
}

// A 53-byte stat body with a recognisable modification time and the given size.
std::string stat_body(uint32_t size) {
  // Byte i holds 0x30 + i, so every position differs and any byte taken from the wrong offset
  // changes a comparison.
  std::string body(sl::STAT_LEN, '\0');
  for (size_t i = 0; i < body.size(); ++i)
    body[i] = static_cast<char>(0x30 + i);
  // The size occupies the final four bytes (offsets 49–52 of 53), big-endian.
  body.replace(body.size() - 4, 4, u32(size));
  return body;
}

bool valid_utf8(const std::string& s) {
  // A string counts as valid when the platform sanitizer leaves it unchanged.
  return tulvex::platform::unicode::sanitize(s) == s;
}

// ---------------------------------------------------------------------------------------------
// Strings

TEST(StagelinqMessages, EncodesTextAsLengthAndUtf16be) {
  struct Case {
    const char* name;
    std::string utf8;
    std::string wire;
  };
  // The length word counts bytes of UTF-16, not characters: "A" is 2 bytes, U+1D11E becomes the
  // surrogate pair D834 DD1E with length 4, and the empty string is just a zero length word.
  const std::vector<Case> cases = {
      {"ascii", "A", bytes({0, 0, 0, 2, 0, 0x41})},
      {"empty", "", bytes({0, 0, 0, 0})},
      {"latin", "\xC3\xA9", bytes({0, 0, 0, 2, 0, 0xE9})},
      {"beyond the BMP as a surrogate pair", "\xF0\x9D\x84\x9E",
       bytes({0, 0, 0, 4, 0xD8, 0x34, 0xDD, 0x1E})},
      {"invalid UTF-8 sent as U+FFFD", "\xFF", bytes({0, 0, 0, 2, 0xFF, 0xFD})},
  };
  // The case name is streamed into each failure message so a broken row can be identified.
  for (const Case& c : cases)
    EXPECT_EQ(sl::enc_str(c.utf8), c.wire) << c.name;
}

TEST(StagelinqMessages, ReadsUtf16beStringsAndReplacesBrokenUnits) {
  struct Case {
    const char* name;
    std::string buf;
    // Offset at which reading starts. The offset-near-SIZE_MAX row checks that offset + 4 cannot
    // wrap around.
    size_t offset;
    std::optional<std::string> text;  // absent: MessageError
    // Offset just past the decoded string, i.e. where the next field would start.
    size_t next = 0;
  };
  // The broken-unit rows show that each unpaired surrogate or odd trailing byte becomes U+FFFD
  // while the following units still decode. Example: "odd trailing byte" has length 3, decodes to
  // "A" + U+FFFD and returns next = 4 + 3 = 7.
  const std::vector<Case> cases = {
      {"ascii", bytes({0, 0, 0, 2, 0, 0x41}), 0, "A", 6},
      {"at an offset, bytes after it left alone", "xy" + bytes({0, 0, 0, 2, 0, 0x42, 9}), 2, "B",
       8},
      {"surrogate pair", bytes({0, 0, 0, 4, 0xD8, 0x3D, 0xDE, 0x00}), 0, "\xF0\x9F\x98\x80", 8},
      {"lone high surrogate before a letter", bytes({0, 0, 0, 4, 0xD8, 0x00, 0, 0x41}), 0,
       "\xEF\xBF\xBD"
       "A",
       8},
      {"lone low surrogate", bytes({0, 0, 0, 2, 0xDC, 0x00}), 0, "\xEF\xBF\xBD", 6},
      {"high surrogate at the end", bytes({0, 0, 0, 4, 0, 0x41, 0xDB, 0xFF}), 0, "A\xEF\xBF\xBD",
       8},
      {"two high surrogates then a low one", bytes({0, 0, 0, 6, 0xD8, 0, 0xD8, 0x3D, 0xDE, 0}), 0,
       "\xEF\xBF\xBD\xF0\x9F\x98\x80", 10},
      {"odd trailing byte", bytes({0, 0, 0, 3, 0, 0x41, 0}), 0, "A\xEF\xBF\xBD", 7},
      {"NUL is kept", bytes({0, 0, 0, 2, 0, 0}), 0, std::string(1, '\0'), 6},
      {"length past the end", bytes({0, 0, 0, 4, 0, 0x41}), 0, std::nullopt},
      {"huge length", bytes({0xFF, 0xFF, 0xFF, 0xFF, 0, 0x41}), 0, std::nullopt},
      {"length field cut short", bytes({0, 0, 0}), 0, std::nullopt},
      {"offset past the end", bytes({0, 0, 0, 0}), 5, std::nullopt},
      {"offset near SIZE_MAX", bytes({0, 0, 0, 0}), SIZE_MAX - 1, std::nullopt},
  };
  for (const Case& c : cases) {
    // Rows without text must throw MessageError with exactly this message; a normal return is
    // reported as a failure.
    if (!c.text) {
      try {
        sl::read_str(c.buf, c.offset);
        ADD_FAILURE() << c.name << ": decoded";
      } catch (const sl::MessageError& e) {
        EXPECT_STREQ(e.what(), "string runs past end of message") << c.name;
      }
      continue;
    }
    // read_str returns the decoded text together with the offset after the string.
    auto [text, next] = sl::read_str(c.buf, c.offset);
    EXPECT_EQ(text, *c.text) << c.name;
    EXPECT_EQ(next, c.next) << c.name;
    // Even rows that needed replacement characters must come back as well-formed UTF-8.
    EXPECT_TRUE(valid_utf8(text)) << c.name;
  }
}

TEST(StagelinqMessages, StringsRoundTrip) {
  // The embedded-NUL entry is built with an explicit length of 3, because a plain literal would
  // end at the NUL.
  for (const std::string& text : std::vector<std::string>{
           "", "Deck 1", "Beyonc\xC3\xA9", "\xE6\x9D\xB1\xE4\xBA\xAC", "\xF0\x9F\x8E\xA7 mix",
           "\xF0\x9D\x84\x9E\xF0\x9D\x84\x9E", std::string("a\0b", 3)}) {
    // Surrounding the string with "pre" and "post" checks both that reading starts at offset 3 and
    // that next lands exactly on the first byte after the string.
    const std::string wire = "pre" + sl::enc_str(text) + "post";
    auto [back, next] = sl::read_str(wire, 3);
    EXPECT_EQ(back, text);
    EXPECT_EQ(wire.substr(next), "post");
  }
}

// ---------------------------------------------------------------------------------------------
// Discovery and the main connection

TEST(StagelinqMessages, OwnDiscoveryFrameRoundTrips) {
  // Our own frame must parse back with the client identity and port 0, for both the greeting and
  // the leaving action.
  for (std::string_view action : {sl::ACTION_HOWDY, sl::ACTION_EXIT}) {
    const std::string frame = sl::build_discovery(action);
    auto ann = sl::parse_discovery(frame, "192.168.1.20");
    ASSERT_TRUE(ann) << action;
    EXPECT_EQ(ann->ip, "192.168.1.20");
    EXPECT_EQ(ann->token, sl::CLIENT_TOKEN);
    EXPECT_EQ(ann->device, "tulvex");
    EXPECT_EQ(ann->action, action);
    EXPECT_EQ(ann->software, "tulvex");
    EXPECT_EQ(ann->version, "1.0");
    EXPECT_EQ(ann->port, 0);
  }
  // With no argument, build_discovery sends the greeting action.
  EXPECT_EQ(sl::build_discovery(), sl::build_discovery(sl::ACTION_HOWDY));
}

TEST(StagelinqMessages, DecodesAUnitsDiscoveryFrame) {
  const std::string frame = unit_discovery("SC6000 \xC3\xA9", "DISCOVERER_HOWDY_", 50010);
  struct Case {
    const char* name;
    std::string datagram;
    bool decodes;
  };
  // 20 bytes is magic (4) plus token (16), so 19 bytes cannot even hold those. Trailing bytes
  // after the port are tolerated, while a missing or one-byte port is refused.
  const std::vector<Case> cases = {
      {"whole", frame, true},
      {"bytes after the port ignored", frame + "extra", true},
      {"19 bytes", frame.substr(0, 19), false},
      {"20 bytes, no strings", frame.substr(0, 20), false},
      {"wrong magic", "airE" + frame.substr(4), false},
      {"port missing", frame.substr(0, frame.size() - 2), false},
      {"port cut to one byte", frame.substr(0, frame.size() - 1), false},
      {"empty", "", false},
  };
  for (const Case& c : cases) {
    auto ann = sl::parse_discovery(c.datagram, "10.0.0.7");
    // parse_discovery reports refusal as an absent optional rather than an exception.
    EXPECT_EQ(ann.has_value(), c.decodes) << c.name;
    if (!ann) continue;
    EXPECT_EQ(ann->token, kUnitToken) << c.name;
    EXPECT_EQ(ann->device, "SC6000 \xC3\xA9") << c.name;
    EXPECT_EQ(ann->action, "DISCOVERER_HOWDY_") << c.name;
    EXPECT_EQ(ann->software, "JC11") << c.name;
    EXPECT_EQ(ann->version, "4.1.0") << c.name;
    EXPECT_EQ(ann->port, 50010) << c.name;
  }
}

TEST(StagelinqMessages, MainConnectionMessagesCarryOurToken) {
  // The services request is the message id word 2 followed by our token; its size must match the
  // format constant.
  EXPECT_EQ(sl::services_request(), u32(2) + token_bytes(sl::CLIENT_TOKEN));
  EXPECT_EQ(sl::services_request().size(), fm::SERVICES_REQUEST_LEN);

  // The hello is id 0, token, service name and a zero port.
  const std::string hello = sl::service_hello("FileTransfer");
  EXPECT_EQ(hello, u32(0) + token_bytes(sl::CLIENT_TOKEN) + sl::enc_str("FileTransfer") + u16(0));
  // The hello has the shape of a unit's services announcement.
  const sl::ServiceOffer offer = sl::parse_service_offer(hello.substr(fm::MSG_ID_LEN));
  // Parsed after skipping the MSG_ID_LEN id bytes, the hello must read back like a unit's service
  // offer.
  EXPECT_EQ(offer.token, sl::CLIENT_TOKEN);
  EXPECT_EQ(offer.name, "FileTransfer");
  EXPECT_EQ(offer.port, 0);

  // A unit's offer is parsed without an id word: token, name, port.
  const sl::ServiceOffer unit =
      sl::parse_service_offer(token_bytes(kUnitToken) + sl::enc_str("StateMap") + u16(41231));
  EXPECT_EQ(unit.token, kUnitToken);
  EXPECT_EQ(unit.name, "StateMap");
  EXPECT_EQ(unit.port, 41231);
}

// ---------------------------------------------------------------------------------------------
// State map

TEST(StagelinqMessages, SubscriptionFrameLayout) {
  // Deck paths take the form /Engine/Deck<n>/<state>.
  EXPECT_EQ(sl::deck_state_path(3, "Track/SongName"), "/Engine/Deck3/Track/SongName");
  const std::string path = sl::deck_state_path(1, sl::DECK_STATES[0]);
  EXPECT_EQ(path, "/Engine/Deck1/Track/ArtistName");
  // Subscription payload: magic, kind 2002, path, then a trailing zero word.
  const std::string payload = "smaa" + u32(2002) + sl::enc_str(path) + u32(0);
  // Unlike the update payloads built above, statemap_subscribe includes the 4-byte length prefix.
  EXPECT_EQ(sl::statemap_subscribe(path), u32(static_cast<uint32_t>(payload.size())) + payload);
}

TEST(StagelinqMessages, StateMapUpdatesPickTheValueMember) {
  const std::string path = "/Engine/Deck2/Play";
  struct Case {
    const char* name;
    std::string payload;
    std::optional<json> value;  // absent: no update
  };
  // 100000 levels of array nesting, which must be refused rather than parsed.
  const std::string deep_array = std::string(100000, '[') + std::string(100000, ']');
  // 70 nested objects, each with a "value" member, so following the chosen member down still meets
  // excessive depth; this must be refused too.
  const std::string deep_object = [] {
    std::string s;
    for (int i = 0; i < 70; ++i)
      s += "{\"value\":";
    return s + "1" + std::string(70, '}');
  }();
  // Member choice order is "string", then "state", then "value"; with none of them present the
  // whole JSON is returned. A member holding null still counts as present. Kinds other than the
  // update kind, broken or empty JSON, a wrong magic and short headers all yield no update.
  const std::vector<Case> cases = {
      {"state true", statemap_update(path, R"({"state":true,"type":1})"), json(true)},
      {"string", statemap_update(path, R"({"string":"Artist","type":8})"), json("Artist")},
      {"value", statemap_update(path, R"({"type":4,"value":0.5})"), json(0.5)},
      {"string before state before value",
       statemap_update(path, R"({"value":1,"state":false,"string":"s"})"), json("s")},
      {"state before value", statemap_update(path, R"({"value":1,"state":false})"), json(false)},
      {"null member still present", statemap_update(path, R"({"string":null})"), json(nullptr)},
      {"only type", statemap_update(path, R"({"type":1})"), json{{"type", 1}}},
      {"bare number", statemap_update(path, "7"), json(7)},
      {"bare array", statemap_update(path, "[1,2]"), json::array({1, 2})},
      {"bytes after the JSON string ignored", statemap_update(path, "7") + "junk", json(7)},
      {"kind 1", statemap_update(path, "7", 1), std::nullopt},
      {"subscription kind", statemap_update(path, "7", sl::STATEMAP_SUBSCRIBE), std::nullopt},
      {"invalid JSON", statemap_update(path, "{\"state\":"), std::nullopt},
      {"empty JSON", statemap_update(path, ""), std::nullopt},
      {"wrong magic", "smab" + statemap_update(path, "7").substr(4), std::nullopt},
      {"shorter than 8 bytes", "smaa" + bytes({0, 0, 0}), std::nullopt},
      {"header only", "smaa" + u32(0), std::nullopt},
      {"JSON string past the end", "smaa" + u32(0) + sl::enc_str(path) + u32(100) + "7",
       std::nullopt},
      {"nested too deep", statemap_update(path, deep_array), std::nullopt},
      {"objects nested too deep", statemap_update(path, deep_object), std::nullopt},
  };
  for (const Case& c : cases) {
    auto got = sl::parse_statemap(c.payload);
    // ASSERT rather than EXPECT, so a presence mismatch stops before the optional is dereferenced.
    ASSERT_EQ(got.has_value(), c.value.has_value()) << c.name;
    if (!got) continue;
    EXPECT_EQ(got->first, path) << c.name;
    EXPECT_EQ(got->second, *c.value) << c.name;
  }
}

// ---------------------------------------------------------------------------------------------
// File-transfer bodies and requests

TEST(StagelinqMessages, StatBodiesGiveSizeAndFingerprint) {
  // The size is 0x01020304, so each of its four bytes differs and a byte-order slip would show.
  const std::string full = stat_body(0x01020304);
  struct Case {
    const char* name;
    std::string body;
    uint64_t size;
    std::optional<std::string> fingerprint;
  };
  // The fingerprint is bytes 23–30 plus the last 8 bytes (45–52), which include the size word.
  // stat_size still reads the final four bytes of a 4-, 52- or 54-byte body and gives 0 below 4
  // bytes, while the fingerprint is absent for any length other than 53.
  const std::vector<Case> cases = {
      {"complete", full, 0x01020304, full.substr(23, 8) + full.substr(45, 8)},
      {"52 bytes", full.substr(1), 0x01020304, std::nullopt},
      {"54 bytes", "x" + full, 0x01020304, std::nullopt},
      {"4 bytes", u32(77), 77, std::nullopt},
      {"3 bytes", bytes({1, 2, 3}), 0, std::nullopt},
      {"empty", "", 0, std::nullopt},
      {"largest size", stat_body(0xFFFFFFFF), 0xFFFFFFFF, std::nullopt},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(sl::stat_size(c.body), c.size) << c.name;
    // Bodies of exactly STAT_LEN are checked for size only here; the complete one's fingerprint is
    // checked right after the loop.
    if (c.body.size() == sl::STAT_LEN) continue;
    EXPECT_EQ(sl::fingerprint(c.body), c.fingerprint) << c.name;
  }
  EXPECT_EQ(sl::fingerprint(full), cases[0].fingerprint);
  // Only the modification time and the tail take part: a change elsewhere is no change.
  std::string touched = full;
  // Byte 5 lies outside both fingerprint ranges, so flipping it must leave the fingerprint
  // unchanged.
  touched[5] ^= 0x55;
  EXPECT_EQ(sl::fingerprint(touched), sl::fingerprint(full));
  touched = full;
  // Byte 23 is the first byte of the fingerprinted range, so flipping it must change the result.
  touched[23] ^= 0x55;
  EXPECT_NE(sl::fingerprint(touched), sl::fingerprint(full));
}

TEST(StagelinqMessages, FileTransferReplyBodies) {
  // The source list is a count word followed by that many strings.
  const std::string sources = u32(2) + sl::enc_str("USB 1 (\xC3\xBC)") + sl::enc_str("SD");
  EXPECT_EQ(sl::parse_sources(sources), (std::vector<std::string>{"USB 1 (\xC3\xBC)", "SD"}));
  EXPECT_TRUE(sl::parse_sources(u32(0)).empty());

  // Opened reply: the first word is ignored (99 here), the second is the file size and the third
  // the transfer id.
  const sl::TransferOpened opened = sl::parse_transfer_opened(u32(99) + u32(8193) + u32(0x1234));
  EXPECT_EQ(opened.size, 8193u);
  EXPECT_EQ(opened.transfer_id, 0x1234u);

  // Chunk: two words, then a data length word, then the data. Bytes beyond the length are ignored,
  // as the "abcdef" row shows.
  EXPECT_EQ(sl::parse_chunk(u32(0) + u32(4096) + u32(3) + "abc"), "abc");
  EXPECT_EQ(sl::parse_chunk(u32(0) + u32(0) + u32(3) + "abcdef"), "abc");
  EXPECT_EQ(sl::parse_chunk(u32(0) + u32(0) + u32(0)), "");

  struct Bad {
    const char* name;
    std::function<void()> decode;
    const char* error;
  };
  // Each bad input must throw MessageError with the given text; a normal return is a failure.
  const std::vector<Bad> bad = {
      {"count beyond the names", [] { sl::parse_sources(u32(3) + sl::enc_str("a")); },
       "string runs past end of message"},
      {"huge count", [] { sl::parse_sources(u32(0xFFFFFFFF)); }, "string runs past end of message"},
      {"chunk longer than its frame", [] { sl::parse_chunk(u32(0) + u32(0) + u32(4) + "abc"); },
       "chunk data runs past end of message"},
      {"chunk length near 4 GiB",
       [] { sl::parse_chunk(u32(0) + u32(0) + u32(0xFFFFFFFF) + "abc"); },
       "chunk data runs past end of message"},
  };
  for (const Bad& b : bad) {
    try {
      b.decode();
      ADD_FAILURE() << b.name << ": decoded";
    } catch (const sl::MessageError& e) {
      EXPECT_STREQ(e.what(), b.error) << b.name;
    }
  }
}

// Every message cut short anywhere is refused (absent or MessageError), never read past.
TEST(StagelinqMessages, EveryTruncationIsRefused) {
  // Each decoder answers whether it produced a value; MessageError counts as refused.
  struct Case {
    const char* name;
    std::string whole;
    std::function<bool(std::string_view)> decodes;
  };
  // Adapts a decoder that signals refusal by throwing into the bool form: true if it returned,
  // false on MessageError. Any other exception propagates and fails the test.
  const auto refused_on_error = [](auto fn) {
    return [fn](std::string_view in) {
      try {
        fn(in);
        return true;
      } catch (const sl::MessageError&) {
        return false;
      }
    };
  };
  // Each row pairs a complete message with the decoder that must accept it whole.
  const std::vector<Case> cases = {
      {"discovery frame", unit_discovery("Prime 4", "DISCOVERER_HOWDY_", 51000),
       [](std::string_view in) { return sl::parse_discovery(in, "1.2.3.4").has_value(); }},
      {"state-map update", statemap_update("/Engine/Deck1/Track/SongName", R"({"string":"x"})"),
       [](std::string_view in) { return sl::parse_statemap(in).has_value(); }},
      {"string", sl::enc_str("Caf\xC3\xA9 \xF0\x9F\x8E\xA7"),
       refused_on_error([](std::string_view in) { sl::read_str(in, 0); })},
      {"service offer", token_bytes(kUnitToken) + sl::enc_str("FileTransfer") + u16(40000),
       refused_on_error([](std::string_view in) { sl::parse_service_offer(in); })},
      {"sources", u32(2) + sl::enc_str("USB 1") + sl::enc_str("SD"),
       refused_on_error([](std::string_view in) { sl::parse_sources(in); })},
      {"transfer opened", u32(0) + u32(100) + u32(7),
       refused_on_error([](std::string_view in) { sl::parse_transfer_opened(in); })},
      {"chunk", u32(0) + u32(0) + u32(5) + "hello",
       refused_on_error([](std::string_view in) { sl::parse_chunk(in); })},
      {"frame length", u32(100),
       refused_on_error([](std::string_view in) { sl::frame_length(in); })},
  };
  // The whole message must decode first, so a refusal of its prefixes means something rather than
  // reflecting a broken sample.
  for (const Case& c : cases) {
    EXPECT_TRUE(c.decodes(c.whole)) << c.name;
    // Every prefix from 0 bytes to size − 1 is tried.
    for (size_t len = 0; len < c.whole.size(); ++len) {
      // A copy of exactly `len` bytes, so ASan sees any read beyond them.
      const std::string cut = c.whole.substr(0, len);
      EXPECT_FALSE(c.decodes(cut)) << c.name << " cut to " << len;
    }
  }
}

TEST(StagelinqMessages, FrameLengthIsCapped) {
  // frame_length reads the 4-byte big-endian prefix. MAX_FRAME_LEN itself is accepted and one more
  // is refused.
  EXPECT_EQ(sl::frame_length(u32(0)), 0u);
  EXPECT_EQ(sl::frame_length(u32(fm::MAX_FRAME_LEN)), fm::MAX_FRAME_LEN);
  for (uint32_t len : {fm::MAX_FRAME_LEN + 1, 0xFFFFFFFFu}) {
    try {
      sl::frame_length(u32(len));
      ADD_FAILURE() << len;
    } catch (const sl::MessageError& e) {
      EXPECT_STREQ(e.what(), "frame too long");
    }
  }
  // with_length prefixes the payload with its byte count.
  EXPECT_EQ(sl::with_length("abc"), u32(3) + "abc");
}

TEST(StagelinqMessages, FileTransferRequests) {
  // Every request payload starts with the magic and a zero channel word.
  const std::string head = "fltx" + u32(0);
  struct Case {
    const char* name;
    std::string built;
    std::string payload;
  };
  // Request codes: 2002 sources, 2001 stat, 2004 open (path then a zero word), 2005 chunks, 2006
  // complete. The chunks request carries the transfer id second and the last chunk index last.
  const std::vector<Case> cases = {
      {"sources", sl::request_sources(), head + u32(2002) + u32(0)},
      {"stat", sl::request_stat("/USB 1/Engine Library/Database2/m.db"),
       head + u32(2001) + sl::enc_str("/USB 1/Engine Library/Database2/m.db")},
      {"open", sl::request_open("/SD/x.db"), head + u32(2004) + sl::enc_str("/SD/x.db") + u32(0)},
      {"chunks", sl::request_chunks(0xABCD, 3),
       head + u32(2005) + u32(0) + u32(0xABCD) + u32(0) + u32(0) + u32(0) + u32(3)},
      {"complete", sl::request_complete(), head + u32(2006)},
  };
  // Each built request must be the full frame, length prefix included.
  for (const Case& c : cases)
    EXPECT_EQ(c.built, u32(static_cast<uint32_t>(c.payload.size())) + c.payload) << c.name;
}

// ---------------------------------------------------------------------------------------------
// FileTransfer against a scripted unit on loopback

uint32_t be32(const std::string& s, size_t at) {
  // The caller must ensure s has four bytes from `at`; no bounds check is made.
  uint32_t v = 0;
  for (size_t i = at; i < at + 4; ++i)
    v = (v << 8) | static_cast<uint8_t>(s[i]);
  return v;
}

// One request as the unit read it.
struct Request {
  // Taken from FLTX_CODE_OFFSET within the payload.
  uint32_t code = 0;
  // Payload bytes after FLTX_HEADER_LEN; the length prefix and header are not included.
  std::string body;
};

// The unit's side of one connection, driven by a test's script on the unit's thread.
class Peer {
 public:
  // The descriptor is not owned; serve closes it after the peer is done.
  explicit Peer(int fd) : fd_(fd) {}

  // The next request; absent once the client has closed.
  std::optional<Request> next() {
    std::string prefix, payload;
    if (!read_exact(prefix, 4)) return std::nullopt;
    const uint32_t len = be32(prefix, 0);
    // A length shorter than the header or above MAX_FRAME_LEN ends the session as if the client
    // had closed, so substr never reads a header that is not there.
    if (len < fm::FLTX_HEADER_LEN || len > fm::MAX_FRAME_LEN || !read_exact(payload, len))
      return std::nullopt;
    Request r;
    r.code = be32(payload, fm::FLTX_CODE_OFFSET);
    r.body = payload.substr(fm::FLTX_HEADER_LEN);
    // Every request is recorded, including those drained after the script finishes, which lets
    // tests spot extra requests.
    seen.push_back(r);
    return r;
  }
  void send(const std::string& raw) {
    // send may write only part of the buffer, so it loops until all is out. Any error stops it
    // silently, and MSG_NOSIGNAL keeps a closed client from raising SIGPIPE in the test process.
    size_t at = 0;
    while (at < raw.size()) {
      const ssize_t n = ::send(fd_, raw.data() + at, raw.size() - at, MSG_NOSIGNAL);
      if (n <= 0) return;
      at += static_cast<size_t>(n);
    }
  }
  // A reply frame: magic, channel word, id, body.
  void reply(uint32_t id, const std::string& body = {}, uint32_t channel = 0,
             const std::string& magic = "fltx") {
    // Frame: length prefix, magic, channel word, reply id, body.
    send(sl::with_length(magic + u32(channel) + u32(id) + body));
  }
  // Frames the client must skip: another service's payload, a frame too short to carry an id,
  // a chunk of garbage on another channel, a reply nobody asked for.
  void noise() {
    // Wrong magic ("smaa"), carrying id 5 and some trailing bytes.
    send(sl::with_length("smaa" + u32(0) + u32(5) + "garbage"));
    // Only magic and channel, 8 bytes, with no room for an id.
    send(sl::with_length("fltx" + u32(0)));
    // A well-formed chunk reply, but on channel 1.
    reply(sl::format::FLTX_CHUNK, u32(0) + u32(0) + u32(4) + "XXXX", /*channel=*/1);
    // Id 7 answers no request any test makes.
    reply(7, u32(0));
  }
  // Ends the connection at once; the unit then reads no more requests.
  void hang_up() {
    ::shutdown(fd_, SHUT_RDWR);
    // Makes serve skip its drain loop, since the socket can no longer deliver requests.
    closed = true;
  }

  // Filled on the unit thread; serve copies it into ScriptedUnit::seen_ under the mutex when done.
  std::vector<Request> seen;
  bool closed = false;

 private:
  // Reads in pieces of at most 4096 bytes until n bytes are in. It returns false on end of stream,
  // on error, or when the 20-second receive timeout set in serve runs out; any partial data is
  // left in out.
  bool read_exact(std::string& out, size_t n) {
    out.clear();
    char buf[4096];
    while (out.size() < n) {
      const ssize_t got = ::recv(fd_, buf, std::min(sizeof buf, n - out.size()), 0);
      if (got <= 0) return false;
      out.append(buf, static_cast<size_t>(got));
    }
    return true;
  }
  int fd_;
};

// Listens on 127.0.0.1, accepts one connection and runs the script on it; afterwards it keeps
// reading requests until the client closes, so that a test also sees what was sent too many.
class ScriptedUnit {
 public:
  using Script = std::function<void(Peer&)>;

  explicit ScriptedUnit(Script script) {
    // The address is zeroed, so sin_port 0 lets the kernel choose a free port, read back
    // afterwards with getsockname.
    listen_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(listen_fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
        ::listen(listen_fd_, 1) != 0)
      throw std::runtime_error("scripted unit can't listen");
    socklen_t len = sizeof a;
    ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    // The thread starts only after port_ is set, and it captures `this`, so the object must stay
    // alive until finish joins it.
    thread_ = std::thread([this, script = std::move(script)] { serve(script); });
  }
  // Joining in the destructor keeps the thread from outliving the object it captured.
  ~ScriptedUnit() { finish(); }
  // Copying is deleted because the running thread holds a pointer to this instance.
  ScriptedUnit(const ScriptedUnit&) = delete;
  ScriptedUnit& operator=(const ScriptedUnit&) = delete;

  uint16_t port() const { return port_; }

  // Waits for the unit's thread (the client's stream must be closed first) and gives the
  // requests it read.
  std::vector<Request> finish() {
    // Safe to call twice: the second call finds the thread already joined and the listener already
    // marked closed, and returns the same record.
    if (thread_.joinable()) thread_.join();
    if (listen_fd_ >= 0) ::close(listen_fd_);
    listen_fd_ = -1;
    std::lock_guard<std::mutex> lock(mutex_);
    return seen_;
  }

 private:
  void serve(const Script& script) {
    pollfd p{listen_fd_, POLLIN, 0};
    // Waits up to 20 seconds for the client to connect; on timeout nothing is recorded and finish
    // returns an empty list.
    if (::poll(&p, 1, 20000) != 1) return;
    const int fd = ::accept(listen_fd_, nullptr, nullptr);
    if (fd < 0) return;
    // Never wait forever on a client that misbehaves.
    const timeval tv{20, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    // The script runs first, then the loop keeps reading until the client closes, the peer hangs
    // up, or a read fails or times out.
    Peer peer(fd);
    script(peer);
    while (!peer.closed && peer.next()) {
    }
    ::close(fd);
    std::lock_guard<std::mutex> lock(mutex_);
    // Published only after the connection is closed, so finish sees the complete list.
    seen_ = peer.seen;
  }

  int listen_fd_ = -1;
  uint16_t port_ = 0;
  std::thread thread_;
  std::mutex mutex_;
  // Written once by serve and read by finish, both under mutex_.
  std::vector<Request> seen_;  // guarded by mutex_
};

// Reduces requests to their codes for compact order checks.
std::vector<uint32_t> codes(const std::vector<Request>& requests) {
  std::vector<uint32_t> out;
  for (const Request& r : requests)
    out.push_back(r.code);
  return out;
}

// The file bytes a unit serves: each position distinct enough that a chunk out of place shows.
std::string file_data(size_t size) {
  // The i/4096 term shifts each 4096-byte block; without it 4096 × 7 ≡ 0 mod 256 and every block
  // would repeat. Example: byte 0 is 1 and byte 4096 is 2.
  std::string out(size, '\0');
  for (size_t i = 0; i < size; ++i)
    out[i] = static_cast<char>((i * 7 + i / 4096 + 1) & 0xFF);
  return out;
}

// Runs `client` against a unit playing `script`; gives the requests the unit read.
std::vector<Request> exchange(ScriptedUnit::Script script,
                              const std::function<void(sl::FileTransfer&)>& client,
                              std::function<bool()> cancelled = nullptr, double idle_s = 30.0) {
  // The unit is created first so its port is known before connecting.
  ScriptedUnit unit(std::move(script));
  {
    // Stream and transfer live in an inner scope, so they are gone before finish waits on the unit
    // thread, whose drain loop runs until the client's side of the connection ends.
    tcp::Stream stream = tcp::Stream::connect("127.0.0.1", unit.port(), 20.0);
    sl::FileTransfer transfer(stream, std::move(cancelled), idle_s);
    client(transfer);
  }
  return unit.finish();
}

// "MessageError: text", "tcp::Error: text" or "no failure".
std::string failure_of(const std::function<void()>& fn) {
  // Only these two exception types are turned into text; anything else propagates and fails the
  // test.
  try {
    fn();
  } catch (const sl::MessageError& e) {
    return std::string("MessageError: ") + e.what();
  } catch (const tcp::Error& e) {
    return std::string("tcp::Error: ") + e.what();
  }
  return "no failure";
}

TEST(StagelinqFileTransfer, ListsSourcesAndStatsPaths) {
  const std::string body = stat_body(123456);
  std::vector<std::string> names;
  std::string raw;
  uint64_t size = 0;
  // Noise before every reply checks that the client skips unrelated and malformed frames.
  const auto seen = exchange(
      [&](Peer& unit) {
        if (!unit.next()) return;
        unit.noise();
        unit.reply(sl::format::FLTX_SOURCES,
                   u32(2) + sl::enc_str("USB 1 (\xC3\xBC)") + sl::enc_str("SD"));
        // Two stat replies, one for stat_raw and one for stat, both with the same body.
        for (int i = 0; i < 2; ++i) {
          if (!unit.next()) return;
          unit.noise();
          unit.reply(sl::format::FLTX_STAT, body);
        }
      },
      [&](sl::FileTransfer& ft) {
        names = ft.sources();
        raw = ft.stat_raw("/SD/Engine Library/Database2/m.db");
        size = ft.stat("/SD/Engine Library/Database2/hm.db");
      });
  EXPECT_EQ(names, (std::vector<std::string>{"USB 1 (\xC3\xBC)", "SD"}));
  EXPECT_EQ(raw, body);
  EXPECT_EQ(size, 123456u);
  // ASSERT so the indexing into seen below stays in range.
  ASSERT_EQ(codes(seen), (std::vector<uint32_t>{2002, 2001, 2001}));
  // The sources request body is a single zero word.
  EXPECT_EQ(seen[0].body, u32(0));
  EXPECT_EQ(seen[1].body, sl::enc_str("/SD/Engine Library/Database2/m.db"));
  EXPECT_EQ(seen[2].body, sl::enc_str("/SD/Engine Library/Database2/hm.db"));
}

TEST(StagelinqFileTransfer, GetsExactlyTheAnnouncedSize) {
  struct Case {
    const char* name;
    uint32_t size;
    std::vector<size_t> chunks;          // data bytes per chunk frame, in sending order
    bool noise;                          // frames to skip before every chunk
    std::optional<uint32_t> last_chunk;  // absent: no chunk request at all
  };
  // Last chunk index follows (size − 1) / 4096. Example: 9000 bytes gives 8999 / 4096 = 2, 4097
  // bytes gives 1, and 10 or 4096 bytes give 0. An empty file gets no chunk request at all.
  const std::vector<Case> cases = {
      {"empty file", 0, {}, false, std::nullopt},
      {"one whole chunk", 4096, {4096}, false, 0},
      {"one byte into a second chunk", 4097, {4096, 1}, true, 1},
      {"chunk overshooting the size", 10, {4096}, false, 0},
      {"uneven chunks, the last overshooting", 9000, {3000, 3000, 3001}, true, 2},
  };
  const std::string path = "/USB 1/Engine Library/Database2/m.db";
  for (const Case& c : cases) {
    size_t sent_total = 0;
    for (size_t n : c.chunks)
      sent_total += n;
    // Sized for the larger of the bytes sent and the announced size, so overshooting chunks can be
    // cut from it.
    const std::string served = file_data(std::max<size_t>(sent_total, c.size));
    std::string got;
    const auto seen = exchange(
        [&](Peer& unit) {
          if (!unit.next()) return;
          // Opened reply: unused word, announced size, transfer id 0x00C0FFEE.
          unit.reply(sl::format::FLTX_OPENED, u32(0) + u32(c.size) + u32(0x00C0FFEE));
          // For an empty file no chunk request is expected, so the script stops here.
          if (c.size == 0 || !unit.next()) return;
          size_t at = 0;
          for (size_t n : c.chunks) {
            if (c.noise) unit.noise();
            // Chunk frame: offset word, a zero word, the length, then that slice of the served
            // bytes.
            unit.reply(sl::format::FLTX_CHUNK, u32(static_cast<uint32_t>(at)) + u32(0) +
                                                   u32(static_cast<uint32_t>(n)) +
                                                   served.substr(at, n));
            at += n;
          }
        },
        [&](sl::FileTransfer& ft) { got = ft.get(path); });
    // The result must be exactly the announced size, even when the chunks sent hold more.
    EXPECT_EQ(got, served.substr(0, c.size)) << c.name;
    if (!c.last_chunk) {
      EXPECT_EQ(codes(seen), (std::vector<uint32_t>{2004})) << c.name;
      continue;
    }
    // Open, chunks, complete: exactly three requests, with nothing extra afterwards.
    ASSERT_EQ(codes(seen), (std::vector<uint32_t>{2004, 2005, 2006})) << c.name;
    EXPECT_EQ(seen[0].body, sl::enc_str(path) + u32(0)) << c.name;
    EXPECT_EQ(seen[1].body,
              u32(0) + u32(0x00C0FFEE) + u32(0) + u32(0) + u32(0) + u32(*c.last_chunk))
        << c.name;
    EXPECT_EQ(seen[2].body, "") << c.name;
  }
}

TEST(StagelinqFileTransfer, FailuresAreReportedClearly) {
  struct Case {
    const char* name;
    ScriptedUnit::Script script;
    std::function<void(sl::FileTransfer&)> operation;
    std::optional<int> cancel_after;  // waits before the transfer is called off
    std::string failure;
    double idle_s = 30.0;
  };
  // Shared operations for several rows below.
  const auto get = [](sl::FileTransfer& ft) { ft.get("/SD/m.db"); };
  const auto sources = [](sl::FileTransfer& ft) { ft.sources(); };
  // Rows cover the unit ending the transfer, cancellation, stalled or irrelevant traffic against a
  // 0.5-second idle limit, a connection closing mid-frame, an oversized length prefix and
  // malformed replies.
  const std::vector<Case> cases = {
      {"unit ends the transfer mid-download",
       [](Peer& unit) {
         if (!unit.next()) return;
         unit.reply(sl::format::FLTX_OPENED, u32(0) + u32(8192) + u32(1));
         if (!unit.next()) return;
         unit.reply(sl::format::FLTX_CHUNK, u32(0) + u32(0) + u32(4096) + std::string(4096, 'a'));
         unit.reply(sl::format::FLTX_ENDED);
       },
       get, std::nullopt, "MessageError: unit closed file transfer mid-download"},
      {"unit ends the transfer instead of a stat reply",
       [](Peer& unit) {
         if (!unit.next()) return;
         unit.reply(7);
         unit.reply(sl::format::FLTX_ENDED);
       },
       [](sl::FileTransfer& ft) { ft.stat("/SD/m.db"); }, std::nullopt,
       "MessageError: unit closed file transfer"},
      {"unit ends the transfer instead of opening it",
       [](Peer& unit) {
         if (!unit.next()) return;
         unit.reply(sl::format::FLTX_ENDED);
       },
       get, std::nullopt, "MessageError: unit closed file transfer"},
      {"called off before it starts", [](Peer&) {}, sources, 0,
       "tcp::Error: the file transfer was stopped"},
      {"called off between frames",
       [](Peer& unit) {
         if (!unit.next()) return;
         unit.reply(7);
         unit.reply(7);
         unit.reply(sl::format::FLTX_SOURCES, u32(0));
       },
       sources, 1, "tcp::Error: the file transfer was stopped"},
      {"unit drips a frame a byte at a time",
       [](Peer& unit) {
         if (!unit.next()) return;
         // Announces a 40-byte frame but then sends one more byte every 100 ms, 16 bytes in 1.2
         // seconds, so the frame never completes within the idle limit.
         unit.send(u32(40) + "fltx");
         for (int i = 0; i < 12; ++i) {
           std::this_thread::sleep_for(std::chrono::milliseconds(100));
           unit.send(std::string(1, '\0'));
         }
       },
       sources, std::nullopt, "tcp::Error: the unit stopped sending", 0.5},
      {"unit sends other frames only",
       [](Peer& unit) {
         if (!unit.next()) return;
         // Frames keep arriving, but none answers the request; the expected error shows that
         // unrelated traffic does not reset the idle limit.
         for (int i = 0; i < 12; ++i) {
           std::this_thread::sleep_for(std::chrono::milliseconds(100));
           unit.reply(7);
         }
       },
       sources, std::nullopt, "tcp::Error: the unit stopped sending", 0.5},
      {"unit closes mid frame",
       [](Peer& unit) {
         if (!unit.next()) return;
         // Announces 100 bytes, sends 12 and then shuts the connection.
         unit.send(u32(100) + "fltx" + u32(0) + u32(3));
         unit.hang_up();
       },
       sources, std::nullopt, "tcp::Error: closed by device"},
      {"frame longer than we accept",
       [](Peer& unit) {
         if (!unit.next()) return;
         unit.send(u32(0x7FFFFFFF) + "fltx");
         unit.hang_up();
       },
       sources, std::nullopt, "MessageError: frame too long"},
      {"opened reply cut short",
       [](Peer& unit) {
         if (!unit.next()) return;
         unit.reply(sl::format::FLTX_OPENED, u32(0) + u32(100));
       },
       get, std::nullopt, "MessageError: transfer id runs past end of message"},
      {"chunk announcing more data than its frame holds",
       [](Peer& unit) {
         if (!unit.next()) return;
         // Announces 100 bytes, so a chunk request follows.
         unit.reply(sl::format::FLTX_OPENED, u32(0) + u32(100) + u32(1));
         if (!unit.next()) return;
         unit.reply(sl::format::FLTX_CHUNK, u32(0) + u32(0) + u32(100) + std::string(50, 'a'));
       },
       get, std::nullopt, "MessageError: chunk data runs past end of message"},
  };
  for (const Case& c : cases) {
    std::string failure;
    int asked = 0;
    std::function<bool()> cancelled;
    // The check returns false for the first cancel_after calls and true from then on. With 0 the
    // very first check calls the transfer off; with 1 the second does.
    if (c.cancel_after) cancelled = [&] { return asked++ >= *c.cancel_after; };
    // The failure is caught inside the client call, so exchange always returns normally and joins
    // the unit.
    exchange(
        c.script, [&](sl::FileTransfer& ft) { failure = failure_of([&] { c.operation(ft); }); },
        cancelled, c.idle_s);
    EXPECT_EQ(failure, c.failure) << c.name;
  }
}

}  // namespace
