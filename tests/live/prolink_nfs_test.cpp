/*
 * Tests the Pro DJ Link NFS client that fetches a player's rekordbox database. It works in three
 * layers: the ONC RPC and NFS argument encoders, the reply and result decoders (checked against
 * hand-built XDR bytes), and the client itself against a FakeNfs server on loopback. Every client
 * test calls GETPORT first, then mount EXPORT and MNT, one LOOKUP per path component, and READs in
 * 1280-byte chunks. The tests count the calls the fake receives per program and procedure, so each
 * one pins down how often the client asks for something as well as what it gets back.
 */
#include "live/prolink_nfs.h"

#include <gtest/gtest.h>

#include <chrono>
#include <functional>

#include "live/prolink_nfs_format.h"
#include "platform/threads.h"
#include "support/enginedj_fixture.h"
#include "support/fake_nfs.h"

using namespace tulvex::live::prolink_nfs;
namespace fmt_ = tulvex::live::prolink_nfs::format;
using tulvex::testing::FakeNfs;
using tulvex::testing::FakeNfsFaults;
using tulvex::testing::FakeNfsOptions;

namespace {

// The file a fetch of slot 3 reaches: MNT of the "/C/" export, then LOOKUPs of "PIONEER",
// "rekordbox" and "export.pdb".
constexpr const char* kDbPath = "/C/PIONEER/rekordbox/export.pdb";

// Packs each value as a 4-byte big-endian word, as XDR does; for example words({2049}) is 00 00 08
// 01.
std::string words(std::initializer_list<uint32_t> ws) {
  std::string out;
  for (uint32_t w : ws)
    for (int shift = 24; shift >= 0; shift -= 8)
      out.push_back(static_cast<char>(w >> shift));
  return out;
}

std::string opaque(std::string_view bytes) {
  std::string out = words({static_cast<uint32_t>(bytes.size())});
  out.append(bytes);
  // Pads the body to a multiple of 4: 3 bytes get 1 zero, 4 bytes get none, since (4 - 0) % 4 is
  // 0.
  out.append((4 - bytes.size() % 4) % 4, '\0');
  return out;
}

std::string handle(char fill) {
  // The decoders and the argument encoders expect exactly FHANDLE_LEN bytes; the fill byte tells
  // one handle from another in the assertions.
  return std::string(fmt_::FHANDLE_LEN, fill);
}

// File attributes with the size in its place and every other field distinct from it.
std::string attributes(uint32_t size) {
  // Seventeen words: type, mode (octal 0100644), links, uid, gid, size, block size, rdev, blocks,
  // fsid, file id 42, then access, modification and change times as seconds/microseconds pairs
  // (1/2, 3/4, 5/6).
  return words({1, 0100644, 1, 7, 8, size, 512, 0, 3, 1, 42, 1, 2, 3, 4, 5, 6});
}

// An accepted reply carrying `result`, with a verifier body of `verifier` bytes.
std::string reply(uint32_t xid, std::string_view result, std::string_view verifier = {}) {
  // The words are xid, message type 1 (reply), reply status 0 (accepted) and verifier flavor 0,
  // then the verifier as opaque and accept status 0 ahead of the result.
  return words({xid, 1, 0, 0}) + opaque(verifier) + words({0}) + std::string(result);
}

// A file of `size` bytes whose every byte depends on its offset.
std::string pattern(size_t size) {
  std::string out(size, '\0');
  for (size_t i = 0; i < size; ++i)
    out[i] = static_cast<char>((i * 7 + i / 251) & 0xff);
  return out;
}

std::string demo_export() {
  return tulvex::testing::read_text(tulvex::testing::testdata_dir() / "export-pdb" /
                                    "rekordcrate-demo_tracks-export.pdb");
}

// The message of the NFSError that `f` throws (fails the test when it throws none).
std::string error_of(const std::function<void()>& f) {
  // Only NFSError is caught; any other exception leaves the test through the caller.
  try {
    f();
  } catch (const NFSError& e) {
    return e.what();
  }
  ADD_FAILURE() << "no NFSError";
  return {};
}

}  // namespace

// --- Encoders ------------------------------------------------------------------------------

TEST(ProlinkNfsEncode, CallHeaderIsSixtyBytesBeforeTheArguments) {
  const std::string call = rpc_call(0x01020304, 100005, 1, 5, "ARGS", 0xcafebabe);
  // Fifteen words precede the arguments: xid, call (0), RPC version 2, program, version and
  // procedure, credential flavor 1 with a 20-byte body that begins with the last argument and has
  // zeros after it, and an empty verifier.
  EXPECT_EQ(call,
            words({0x01020304, 0, 2, 100005, 1, 5, 1, 20, 0xcafebabe, 0, 0, 0, 0, 0, 0}) + "ARGS");
  EXPECT_EQ(call.size(), 64u);
}

TEST(ProlinkNfsEncode, Arguments) {
  using namespace std::string_literals;
  // The path is sent as UTF-16LE opaque: length 6, the three code units, then 2 pad bytes.
  EXPECT_EQ(mount_args("/C/"), "\x00\x00\x00\x06\x2f\x00\x43\x00\x2f\x00\x00\x00"s);
  // Program, version, protocol 17 (UDP) and a zero port.
  EXPECT_EQ(getport_args(100003, 2), words({100003, 2, 17, 0}));
  // "PIONEER" becomes 14 bytes of UTF-16LE plus 2 pad bytes after the handle.
  EXPECT_EQ(lookup_args(handle('h'), "PIONEER"),
            handle('h') + words({14}) + "P\0I\0O\0N\0E\0E\0R\0"s + "\0\0"s);
  // Handle, offset 2560, count 1280 and a trailing zero word.
  EXPECT_EQ(read_args(handle('f'), 2560, 1280), handle('f') + words({2560, 1280, 0}));
  // A handle of any length other than FHANDLE_LEN, whether shorter or longer, is refused before
  // anything is sent.
  EXPECT_THROW(lookup_args("short", "x"), std::invalid_argument);
  EXPECT_THROW(read_args(handle('f') + "x", 0, 1), std::invalid_argument);
}

TEST(ProlinkNfsEncode, Utf16LittleEndian) {
  using namespace std::string_literals;
  // U+00E9 is one code unit; U+1D11E needs the surrogate pair D834 DD1E, each unit written low
  // byte first.
  EXPECT_EQ(to_utf16le("é𝄞"), "\xe9\x00\x34\xd8\x1e\xdd"s);
  EXPECT_EQ(from_utf16le(to_utf16le("/C/ Müsik 𝄞")), "/C/ Müsik 𝄞");
  // A lone surrogate and an odd last byte are read as U+FFFD.
  EXPECT_EQ(from_utf16le("\x34\xd8\x41\x00"s), "\uFFFDA");
  EXPECT_EQ(from_utf16le("A\0B"s), "A\uFFFD");
}

// --- Decoders ------------------------------------------------------------------------------

TEST(ProlinkNfsDecode, Replies) {
  struct Case {
    const char* name;
    std::string datagram;
    std::string result;  // expected result, or
    std::string error;   // expected error
  };
  // A case with an empty error expects parse_reply to return the result; otherwise it expects that
  // error message.
  const Case cases[] = {
      {"plain", reply(7, "RESULT"), "RESULT", ""},
      {"verifier of 4 puts the status at 24", reply(7, "R", "VVVV"), "R", ""},
      {"verifier of 3 is padded to 4",
       words({7, 1, 0, 0, 3}) + std::string("VVV\0", 4) + words({0}) + "R", "R", ""},
      {"other xid", reply(8, "R"), "", "not the reply we asked for"},
      {"a call, not a reply", words({7, 0, 0, 0, 0, 0}), "", "not the reply we asked for"},
      {"denied", words({7, 1, 1, 0, 0}), "", "RPC call denied"},
      {"program unavailable", words({7, 1, 0, 0, 0, 1}), "", "RPC call not accepted (1)"},
      {"garbage arguments", words({7, 1, 0, 0, 0, 4}), "", "RPC call not accepted (4)"},
      {"verifier longer than the datagram", words({7, 1, 0, 0, 4000, 0}), "",
       "truncated RPC reply"},
      {"empty", "", "", "truncated RPC reply"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.error.empty())
      EXPECT_EQ(parse_reply(c.datagram, 7), c.result);
    else
      EXPECT_EQ(error_of([&] { parse_reply(c.datagram, 7); }), c.error);
  }
}

TEST(ProlinkNfsDecode, Results) {
  using namespace std::string_literals;
  EXPECT_EQ(parse_getport(words({2049}), 100003), 2049);
  // A port of 0 means the portmapper does not offer the program, and ports above 65535 are
  // rejected.
  EXPECT_EQ(error_of([] { parse_getport(words({0}), 100003); }), "program 100003 not offered");
  EXPECT_EQ(error_of([] { parse_getport(words({70000}), 100005); }),
            "bad port 70000 for program 100005");

  // "/B/" with one group, "/C/" with none.
  const std::string exports = words({1}) + opaque(to_utf16le("/B/")) + words({1}) +
                              opaque("group") + words({0, 1}) + opaque(to_utf16le("/C/")) +
                              words({0, 0});
  // Each entry and each group follows a word of 1, and a 0 ends each list; the directory names are
  // UTF-16LE while the group name is plain bytes.
  EXPECT_EQ(parse_exports(exports), (std::vector<std::string>{"/B/", "/C/"}));
  EXPECT_EQ(parse_exports(words({0})), std::vector<std::string>{});
  EXPECT_EQ(parse_exports(words({1}) + opaque("\x34\xd8"s) + words({0, 7})),
            std::vector<std::string>{"\uFFFD"});

  EXPECT_EQ(parse_fhandle_status(words({0}) + handle('r')), handle('r'));
  EXPECT_EQ(error_of([] { parse_fhandle_status(words({13})); }), "NFS error 13");

  // The result is status 0, the handle, then the attributes built above, so the stamp fields come
  // from words 6, 11, 13 and 14.
  const LookupResult found = parse_lookup(words({0}) + handle('l') + attributes(2560));
  EXPECT_EQ(found.handle, handle('l'));
  // Size, file id and modification time (seconds, microseconds) tell media apart; the
  // access and change times around them are not read.
  EXPECT_EQ(found.stamp, (FileStamp{.size = 2560, .fileid = 42, .mtime_s = 3, .mtime_us = 4}));
  EXPECT_EQ(error_of([] { parse_lookup(words({2})); }), "NFS error 2");

  // A READ result is status, attributes and the data as opaque; zero bytes still decode as an
  // empty string.
  EXPECT_EQ(parse_read(words({0}) + attributes(5) + opaque("hello")), "hello");
  EXPECT_EQ(parse_read(words({0}) + attributes(0) + opaque("")), "");
  // A missing pad after the data is forgiven; missing data is not.
  EXPECT_EQ(parse_read(words({0}) + attributes(5) + words({5}) + "hello"), "hello");
  EXPECT_EQ(error_of([] { parse_read(words({0}) + attributes(5) + words({5}) + "hell"); }),
            "truncated READ reply");
  EXPECT_EQ(error_of([] { parse_read(words({5})); }), "NFS read error 5");
}

// Every datagram cut short anywhere fails cleanly, whatever call it answers.
TEST(ProlinkNfsDecode, EveryTruncationOfAValidReplyFails) {
  struct Case {
    const char* name;
    std::string result;
    std::function<void(std::string_view)> decode;
  };
  const Case cases[] = {
      {"GETPORT", words({2049}), [](std::string_view r) { parse_getport(r, 100003); }},
      {"EXPORT",
       words({1}) + opaque(to_utf16le("/B/")) + words({1}) + opaque("grp1") + words({0, 1}) +
           opaque(to_utf16le("/C/")) + words({0, 0}),
       [](std::string_view r) { parse_exports(r); }},
      {"MNT", words({0}) + handle('m'), [](std::string_view r) { parse_fhandle_status(r); }},
      {"LOOKUP", words({0}) + handle('l') + attributes(100),
       [](std::string_view r) { parse_lookup(r); }},
      {"READ", words({0}) + attributes(1280) + opaque(pattern(1280)),
       [](std::string_view r) { parse_read(r); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A 4-byte verifier moves every result field 4 bytes later than in the plain reply.
    const std::string datagram = reply(99, c.result, "VERF");
    EXPECT_NO_THROW(c.decode(parse_reply(datagram, 99)));
    // Every prefix is tried, from empty up to one byte short, so no offset inside the header or
    // the result can be read past without an NFSError.
    for (size_t n = 0; n < datagram.size(); ++n) {
      const std::string_view cut = std::string_view(datagram).substr(0, n);
      EXPECT_THROW(c.decode(parse_reply(cut, 99)), NFSError) << "cut at " << n;
    }
  }
}

// --- The client against a player's NFS server ------------------------------------------------

namespace {

// Keeps the bytes served next to the server, so a test can compare what was fetched against what
// was served.
struct Served {
  std::string bytes;
  std::unique_ptr<FakeNfs> server;
};

Served serve(std::string bytes, FakeNfsFaults faults = {},
             std::vector<std::string> exports = {"/C/"}, std::string path = kDbPath) {
  FakeNfsOptions o;
  o.exports = std::move(exports);
  // Only this path exists on the fake; any other component makes its LOOKUP fail.
  o.files[path] = bytes;
  o.faults = faults;
  return Served{std::move(bytes), std::make_unique<FakeNfs>(std::move(o))};
}

// Replies on loopback come at once; the time-out only matters where a test wants silence.
ClientOptions options_for(const FakeNfs& server, double timeout_s = 5.0) {
  ClientOptions o;
  o.timeout_s = timeout_s;
  o.portmap_port = server.portmap_port();
  return o;
}

// The well-known program numbers for the portmapper, mount and NFS; the procedures counted below
// are GETPORT 3, mount EXPORT 5 and MNT 1, and NFS LOOKUP 4 and READ 6.
constexpr uint32_t kPortmap = 100000, kMount = 100005, kNfs = 100003;

}  // namespace

TEST(ProlinkNfsClient, FetchesTheRealExportByteForByte) {
  const std::string bytes = demo_export();
  ASSERT_FALSE(bytes.empty());
  Served s = serve(bytes);
  const std::optional<std::string> got =
      fetch_database(s.server->address(), 3, options_for(*s.server));
  ASSERT_TRUE(got.has_value());
  EXPECT_TRUE(*got == bytes) << "fetched " << got->size() << " of " << bytes.size() << " bytes";
  EXPECT_EQ(s.server->calls(kPortmap, 3), 2);  // mount, then NFS; each asked once
  EXPECT_EQ(s.server->calls(kMount, 5), 1);
  EXPECT_EQ(s.server->calls(kMount, 1), 1);
  EXPECT_EQ(s.server->calls(kNfs, 4), 3);
  // One READ per started 1280-byte chunk: a file of 2561 bytes takes (2561 + 1279) / 1280 = 3.
  EXPECT_EQ(s.server->calls(kNfs, 6), static_cast<int>((bytes.size() + 1279) / 1280));
}

TEST(ProlinkNfsClient, SlotsAndExports) {
  FakeNfsOptions o;
  o.exports = {"/B/", "/C/"};
  o.files["/B/PIONEER/rekordbox/export.pdb"] = "SD card database";
  o.files["/C/PIONEER/rekordbox/export.pdb"] = "USB stick database";
  FakeNfs both(o);
  // Slot 2 reads the "/B/" export and slot 3 the "/C/" export.
  EXPECT_EQ(fetch_database(both.address(), 2, options_for(both)), "SD card database");
  EXPECT_EQ(fetch_database(both.address(), 3, options_for(both)), "USB stick database");
  {
    Client c(both.address(), options_for(both));
    EXPECT_EQ(c.exports(), (std::vector<std::string>{"/B/", "/C/"}));
  }

  // A slot the player doesn't export, and a slot that has no export at all.
  Served usb_only = serve("x");
  EXPECT_EQ(fetch_database(usb_only.server->address(), 2, options_for(*usb_only.server)),
            std::nullopt);
  const int before = usb_only.server->total_calls();
  EXPECT_EQ(fetch_database(usb_only.server->address(), 1, options_for(*usb_only.server)),
            std::nullopt);
  // Slot 1 maps to no export, so fetch_database returns nullopt without sending a single datagram.
  EXPECT_EQ(usb_only.server->total_calls(), before);
}

TEST(ProlinkNfsClient, ReadsInChunksOf1280Bytes) {
  struct Case {
    size_t size;
    bool size_zero;  // LOOKUP reports 0: read until a short reply
    int reads;
  };
  // When LOOKUP reports size 0, reading stops at the first reply shorter than a chunk: 2560 bytes
  // then take two full READs and an empty third one.
  const Case cases[] = {
      {2560, false, 2}, {1000, false, 1}, {2561, false, 3}, {0, false, 1},
      {2560, true, 3},  {1000, true, 1},  {0, true, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.size << " bytes, size zero " << c.size_zero);
    FakeNfsFaults f;
    f.report_size_zero = c.size_zero;
    Served s = serve(pattern(c.size), f);
    Client client(s.server->address(), options_for(*s.server));
    EXPECT_TRUE(client.fetch("/C/") == s.bytes);
    EXPECT_EQ(s.server->calls(kNfs, 6), c.reads);
  }
}

TEST(ProlinkNfsClient, PortsAreAskedOncePerClient) {
  Served s = serve(pattern(3000));
  Client client(s.server->address(), options_for(*s.server));
  // Each port asked for here is cached in the client, so the two fetches that follow add no
  // GETPORT and the count stays at 2.
  EXPECT_EQ(client.port_of(kNfs, 2), s.server->nfs_port());
  EXPECT_EQ(client.port_of(kMount, 1), s.server->mount_port());
  EXPECT_TRUE(client.fetch("/C/") == s.bytes);
  EXPECT_TRUE(client.fetch("/C/") == s.bytes);
  EXPECT_EQ(s.server->calls(kPortmap, 3), 2);
}

TEST(ProlinkNfsClient, ServerFaults) {
  struct Case {
    const char* name;
    FakeNfsFaults faults;
    std::string error;  // empty: the fetch still succeeds
  };
  const auto with = [](std::function<void(FakeNfsFaults&)> set) {
    FakeNfsFaults f;
    set(f);
    return f;
  };
  // The first three faults leave the fetch intact; each remaining one yields exactly the message
  // shown.
  const Case cases[] = {
      {"stray datagram before every reply", with([](auto& f) { f.stray_before_reply = true; }), ""},
      {"verifier of 4 bytes", with([](auto& f) { f.verifier_len = 4; }), ""},
      {"READ answers more than asked", with([](auto& f) { f.oversized_reads = true; }), ""},
      {"truncated READ", with([](auto& f) { f.truncate_reads = true; }), "truncated READ reply"},
      {"NFS not offered", with([](auto& f) { f.nfs_not_offered = true; }),
       "program 100003 not offered"},
      {"mount refused", with([](auto& f) { f.mount_status = 13; }), "NFS error 13"},
      {"no such file", with([](auto& f) { f.lookup_status = 2; }), "NFS error 2"},
      {"read error", with([](auto& f) { f.read_status = 5; }), "NFS read error 5"},
      {"call not accepted", with([](auto& f) { f.accept_status = 1; }),
       "RPC call not accepted (1)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Served s = serve(pattern(4000), c.faults);
    const ClientOptions o = options_for(*s.server);
    if (c.error.empty()) {
      EXPECT_TRUE(fetch_database(s.server->address(), 3, o) == s.bytes);
      // Nothing was sent twice: stray datagrams don't cost a time-out.
      EXPECT_EQ(s.server->calls(kPortmap, 3), 2);
    } else {
      EXPECT_EQ(error_of([&] { fetch_database(s.server->address(), 3, o); }), c.error);
    }
  }
}

TEST(ProlinkNfsClient, WrongTransactionIdIsIgnoredAndTheCallSentAgain) {
  FakeNfsFaults f;
  f.wrong_xid_replies = 1;
  Served s = serve(pattern(2000), f);
  // The one-second time-out is what the resend waits for, so this test takes about that long.
  EXPECT_TRUE(fetch_database(s.server->address(), 3, options_for(*s.server, 1.0)) == s.bytes);
  // The reply with the wrong xid is dropped, and the call is sent again after the time-out.
  EXPECT_EQ(s.server->calls(kPortmap, 3), 3);  // the first GETPORT went twice
}

TEST(ProlinkNfsClient, RepliesFromAnotherAddressAreIgnored) {
  FakeNfsOptions o;
  o.address = "127.0.0.2";
  o.files[kDbPath] = pattern(3000);
  // The client must accept only replies from the server's own address; the fetch succeeding with
  // two GETPORTs shows the other datagrams neither ended a wait nor caused a resend.
  o.faults.spoof_from = "127.0.0.1";
  FakeNfs server(o);
  EXPECT_TRUE(fetch_database(server.address(), 3, options_for(server)) == pattern(3000));
  EXPECT_EQ(server.calls(kPortmap, 3), 2);
}

TEST(ProlinkNfsClient, SilentPlayerFailsAfterEveryAttempt) {
  FakeNfsFaults f;
  f.never_answer = true;
  Served s = serve("x", f);
  ClientOptions o = options_for(*s.server, 0.05);
  o.retries = 4;
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(error_of([&] { fetch_database(s.server->address(), 3, o); }),
            "no reply from 127.0.0.1:" + std::to_string(s.server->portmap_port()));
  // Four attempts of 50 ms each, all spent on the first GETPORT, whose port the error names.
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(4 * 50));
  // The fake counts on its own thread: wait for the last attempt to arrive.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (s.server->calls(kPortmap, 3) < 4 && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  EXPECT_EQ(s.server->calls(kPortmap, 3), 4);

  // A silent player that answers again later is fetched by the next try.
  s.server->set_faults({});
  EXPECT_TRUE(fetch_database(s.server->address(), 3, options_for(*s.server)) == s.bytes);
}

TEST(ProlinkNfsClient, SizeCapStopsWhatAPeerCanMakeUsKeep) {
  {
    Served s = serve(pattern(5000));
    ClientOptions o = options_for(*s.server);
    o.max_file_bytes = 4096;
    EXPECT_EQ(error_of([&] { fetch_database(s.server->address(), 3, o); }),
              "file of 5000 bytes is larger than the 4096-byte limit");
    // When LOOKUP reports the size, the limit is checked before any READ is sent.
    EXPECT_EQ(s.server->calls(kNfs, 6), 0);
  }
  {  // No size given: the bytes kept count.
    FakeNfsFaults f;
    f.report_size_zero = true;
    Served s = serve(pattern(5000), f);
    ClientOptions o = options_for(*s.server);
    o.max_file_bytes = 4096;
    EXPECT_EQ(error_of([&] { fetch_database(s.server->address(), 3, o); }),
              "file is larger than the 4096-byte limit");
    // The limit is inclusive: exactly 5000 bytes under a limit of 5000 fetch successfully.
    o.max_file_bytes = 5000;
    EXPECT_TRUE(fetch_database(s.server->address(), 3, o) == s.bytes);
  }
}

TEST(ProlinkNfsClient, StopAndClose) {
  Served s = serve(pattern(100));
  tulvex::platform::StopEvent stop;
  stop.set();
  ClientOptions o = options_for(*s.server);
  o.stop = &stop;
  EXPECT_EQ(error_of([&] { fetch_database(s.server->address(), 3, o); }), "stopped");
  // A stop event that is already set ends the fetch before any datagram is sent.
  EXPECT_EQ(s.server->total_calls(), 0);

  Client client(s.server->address(), options_for(*s.server));
  // After close, every call fails with "client is closed" rather than touching the socket.
  client.close();
  EXPECT_EQ(error_of([&] { client.exports(); }), "client is closed");
}

TEST(ProlinkNfsClient, MissingPathComponent) {
  Served s = serve("x", {}, {"/C/"}, "/C/PIONEER/other.pdb");
  EXPECT_EQ(error_of([&] { fetch_database(s.server->address(), 3, options_for(*s.server)); }),
            "NFS error 2");
  // The lookup walk stops at the first missing component and reports its status.
  EXPECT_EQ(s.server->calls(kNfs, 4), 2);  // "PIONEER" found, "rekordbox" not
}

// A medium is looked at with a MNT and a LOOKUP per component, and read from what was found
// without looking it up again; another file in its place shows another stamp.
TEST(ProlinkNfsClient, LocatingTellsAChangedFileApart) {
  Served s = serve(pattern(3000));
  Client client(s.server->address(), options_for(*s.server));
  const LookupResult first = client.locate("/C/");
  EXPECT_EQ(first.stamp.size, 3000u);
  EXPECT_EQ(client.read(first), s.bytes);
  // The three LOOKUPs all come from locate; read uses the handle it was given and asks for nothing
  // again.
  EXPECT_EQ(s.server->calls(kNfs, 4), 3);
  EXPECT_EQ(client.locate("/C/").stamp, first.stamp) << "the same file";

  const struct {
    const char* name;
    std::string bytes;
    tulvex::testing::FakeStamp stamp;
  } changes[] = {
      {"newer", pattern(3000), {.mtime_s = 1700000000}},
      {"another file", pattern(3000), {.fileid = 991}},
      {"another size", pattern(2999), {}},
  };
  for (const auto& c : changes) {
    SCOPED_TRACE(c.name);
    s.server->set_file(kDbPath, c.bytes, c.stamp);
    EXPECT_NE(client.locate("/C/").stamp, first.stamp);
  }
}

// Each failure says whether asking again could go better with nothing changed on the player:
// a player that said no (no such file, an I/O error), a file too large or an answer that
// can't be read will say the same again; silence and a stop will not.
TEST(ProlinkNfsClient, FailuresSayWhetherAskingAgainMayHelp) {
  using Kind = NFSError::Kind;
  const auto with = [](std::function<void(FakeNfsFaults&)> set) {
    FakeNfsFaults f;
    set(f);
    return f;
  };
  const struct {
    const char* name;
    FakeNfsFaults faults;
    size_t max_bytes;
    Kind kind;
  } cases[] = {
      {"no such file", with([](auto& f) { f.lookup_status = 2; }), 1 << 20, Kind::kStatus},
      {"read error", with([](auto& f) { f.read_status = 5; }), 1 << 20, Kind::kStatus},
      {"too large", {}, 1000, Kind::kTooLarge},
      {"truncated answer", with([](auto& f) { f.truncate_reads = true; }), 1 << 20, Kind::kAnswer},
      {"silence", with([](auto& f) { f.never_answer = true; }), 1 << 20, Kind::kNoReply},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Served s = serve(pattern(4000), c.faults);
    ClientOptions o = options_for(*s.server, 0.05);
    o.retries = 1;
    o.max_file_bytes = c.max_bytes;
    try {
      fetch_database(s.server->address(), 3, o);
      ADD_FAILURE() << "no error";
    } catch (const NFSError& e) {
      EXPECT_EQ(e.kind(), c.kind) << e.what();
      // Only silence counts as transient; a status, a size over the limit or an unreadable answer
      // does not.
      EXPECT_EQ(e.transient(), c.kind == Kind::kNoReply);
    }
  }
}
