/*
 * Tests the audio tag reader, which runs a separate reader program and talks to it one text line
 * per request and per answer. The protocol tests check that requests and answers survive an encode
 * and parse round trip and that malformed or oversized lines are refused. The reader tests hand
 * read_files a batch of requests with an overall deadline and options for reader count, per-file
 * time-out and program, then check the kind of outcome for each request: read, no tags, not a
 * file, unchanged, failed or not tried. Files that crash or hang a reader must fail alone while
 * the rest of the batch is still read.
 */
#include "platform/audio_reader.h"

#include <gtest/gtest.h>

#if defined(_WIN32)
#include <windows.h>
#else
#include <sys/stat.h>
#endif

#include <chrono>
#include <fstream>

#include "platform/text_path.h"
#include "support/audio_fixture.h"
#include "support/temp_dir.h"

namespace tulvex::platform::audio {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;
using Kind = Outcome::Kind;
using Clock = std::chrono::steady_clock;

// Turns a fractional number of seconds from now into the absolute deadline read_files takes.
Clock::time_point in_seconds(double s) {
  return Clock::now() +
         std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(s));
}

// The optional stamp is the file version the caller already holds; when it still matches, the
// reader answers kUnchanged instead of reading.
Request tags_of(const fs::path& p, std::optional<FileStamp> unreadable = std::nullopt) {
  return {Ask::kTags, unreadable, path_text(p)};
}

// Returns the first value stored under name, or nothing when the reader gave no such property.
std::optional<std::string> property(const Outcome& o, const std::string& name) {
  for (const auto& [n, v] : o.tags.properties)
    if (n == name) return v;
  return std::nullopt;
}

// --- the protocol ---

TEST(AudioProtocol, RequestsAndAnswersReadBackAsSent) {
  // Paths with spaces, percent signs, control and non-ASCII bytes, and stamps at the numeric
  // limits, a negative time among them, must encode to a single line and parse back equal.
  const Request requests[] = {
      {Ask::kTags, std::nullopt, "/music/a b.mp3"},
      {Ask::kKey, FileStamp{123, -5}, "/m/100%=\n\t\x7f\xff.flac"},
      {Ask::kTags, FileStamp{UINT64_MAX, INT64_MAX}, "C:\\Music\\ü.m4a"},
  };
  for (const Request& r : requests) {
    const std::string line = encode(r);
    EXPECT_EQ(line.find('\n'), std::string::npos);
    EXPECT_EQ(parse_request(line), r) << line;
  }
  const Answer answers[] = {
      Answer::not_a_file(),
      Answer::unchanged(),
      Answer::of_stamp({0, 0}),
      Answer::of_stamp({UINT64_MAX, INT64_MIN + 1}),
      Answer::no_tags(),
      Answer::of_tags({}),
      Answer::of_tags({12345, {{"TITLE", "a b=c%"}, {"EMPTY", ""}, {"X\n", "\xc3\xa9"}}}),
  };
  for (const Answer& a : answers) {
    const std::string line = encode(a);
    EXPECT_EQ(line.find('\n'), std::string::npos);
    EXPECT_EQ(parse_answer(line), a) << line;
  }
}

TEST(AudioProtocol, BrokenLinesAreRefused) {
  // Each line breaks one rule: an unknown tag, a missing or malformed stamp, a path with an
  // unescaped space or a bad escape, or a stamp with too many parts.
  for (const std::string line :
       {"", "t", "t -", "q - /a", "t - ", "t  /a", "t 1 /a", "t 1: /a", "t :2 /a", "t x:1 /a",
        "t - /a b", "t - %4", "t - %zz", "t - %00", "t 1:-1:2 /a"})
    EXPECT_FALSE(parse_request(line)) << line;
  // The same for answers: wrong field counts, negative or out-of-range numbers, a property without
  // a name or '=', unescaped spaces and an unknown tag.
  for (const std::string line :
       {"", "x ", "u 1", "s 1", "s 1 2 3", "s -1 2", "s 1 x", "s 99999999999999999999 1", "n n",
        "t", "t x", "t -1", "t 1 NOVALUE", "t 1 =v", "t 1 A=%", "t 1 A=b c", "t  A=b",
        "t 99999999999999999 A=b", "z"})
    EXPECT_FALSE(parse_answer(line)) << line;
  // Limits are tested one past the edge: a value of kMaxValueBytes + 1 bytes and, through the
  // loop's <=, kMaxProperties + 1 properties.
  EXPECT_FALSE(parse_answer("t - A=" + std::string(kMaxValueBytes + 1, 'v')));
  std::string many = "t -";
  for (size_t i = 0; i <= kMaxProperties; ++i)
    many += " N=v";
  EXPECT_FALSE(parse_answer(many));
}

// --- the reader program ---

TEST(AudioReader, ReadsTagsAndSkipsWhatIsNoFile) {
  TempDir tmp;
  const fs::path mp3 = tmp.path() / "a.mp3";
  testing::write_mp3(mp3, 12, {{"TITLE", "Song"}, {"INITIALKEY", "Am"}});
  // A name beyond ASCII, in a folder with a space and a dot.
  const fs::path named = tmp.path() / "x.y z" / u8path("Été – 日本 \xF0\x9F\x8E\xB5.mp3");
  testing::write_mp3(named, 3, {{"TITLE", "Été"}, {"INITIALKEY", "F#m"}});
  // Something that is not a file and must not be opened: a FIFO, or on Windows a named pipe
  // (which a reader that opened it would connect to).
#if defined(_WIN32)
  const std::wstring pipe_name =
      L"\\\\.\\pipe\\tulvex-audio-test-" + std::to_wstring(GetCurrentProcessId());
  const HANDLE pipe = CreateNamedPipeW(pipe_name.c_str(), PIPE_ACCESS_INBOUND,
                                       PIPE_TYPE_BYTE | PIPE_NOWAIT, 1, 0, 0, 0, nullptr);
  ASSERT_NE(pipe, INVALID_HANDLE_VALUE);
  const fs::path fifo = pipe_name;
#else
  const fs::path fifo = tmp.path() / "fifo.mp3";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
#endif
  const fs::path junk = tmp.write("junk.xyz", std::string(5000, 'x'));

  // Outcomes come back index for index with the six requests.
  const auto out = read_files({tags_of(mp3), tags_of(fifo), tags_of(tmp.path()),
                               tags_of(tmp.path() / "gone.mp3"), tags_of(junk), tags_of(named)},
                              in_seconds(60));
  ASSERT_EQ(out.size(), 6u);
  EXPECT_EQ(out[0].kind, Kind::kRead);
  EXPECT_EQ(property(out[0], "TITLE"), "Song");
  EXPECT_EQ(property(out[0], "INITIALKEY"), "Am");
  ASSERT_TRUE(out[0].tags.length_ms);
  // The 12-second file must report a length within a second of 12000 ms.
  EXPECT_NEAR(static_cast<double>(*out[0].tags.length_ms), 12000, 1000);
  ASSERT_TRUE(out[0].stamp);
  EXPECT_EQ(out[0].stamp->size, fs::file_size(mp3));
  // The FIFO, the folder itself and a missing file all count as not a file.
  for (size_t i : {1, 2, 3})
    EXPECT_EQ(out[i].kind, Kind::kNotAFile) << i;
  EXPECT_EQ(out[4].kind, Kind::kNoTags);
  // A file that exists but yields no tags still carries its stamp.
  EXPECT_TRUE(out[4].stamp);
  EXPECT_EQ(out[5].kind, Kind::kRead);
  EXPECT_EQ(property(out[5], "TITLE"), "Été");
  ASSERT_TRUE(out[5].stamp);
  EXPECT_EQ(out[5].stamp->size, fs::file_size(named));
#if defined(_WIN32)
  // Nobody connected to the pipe: ConnectNamedPipe on a non-blocking pipe says so at once.
  EXPECT_FALSE(ConnectNamedPipe(pipe, nullptr));
  // ERROR_PIPE_LISTENING means no client ever connected, so the reader never opened the pipe.
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_PIPE_LISTENING));
  CloseHandle(pipe);
#endif

  // The stamp is the file's version: its size and when it was written, in nanoseconds since
  // 1970.
  const auto when = std::chrono::sys_seconds(std::chrono::seconds(1700000000));
  fs::last_write_time(mp3, std::chrono::file_clock::from_sys(when));
  const auto stamped = read_file(tags_of(mp3), 30);
  ASSERT_TRUE(stamped.stamp);
  // 1700000000 seconds times 10^9 gives the expected nanoseconds.
  EXPECT_EQ(stamped.stamp->mtime_ns, int64_t{1700000000} * 1000000000);
  EXPECT_EQ(stamped.stamp->size, out[0].stamp->size);

  // The key alone, as djay's lookup asks for it.
  const auto key = read_file({Ask::kKey, std::nullopt, path_text(mp3)}, 30);
  EXPECT_EQ(key.kind, Kind::kRead);
  // A key request returns a single KEY property, taken from the INITIALKEY tag written above.
  EXPECT_EQ(key.tags.properties, (std::vector<std::pair<std::string, std::string>>{{"KEY", "Am"}}));
  const auto named_key = read_file({Ask::kKey, std::nullopt, path_text(named)}, 30);
  EXPECT_EQ(named_key.kind, Kind::kRead);
  EXPECT_EQ(named_key.tags.properties,
            (std::vector<std::pair<std::string, std::string>>{{"KEY", "F#m"}}));
}

TEST(AudioReader, AFileThatCrashesItsReaderFailsAloneAndTheOthersAreRead) {
  TempDir tmp;
  const fs::path atoms = tmp.write("atoms.m4a", testing::nested_atoms_m4a(100000));
  const fs::path chapters = tmp.write("chapters.mp3", testing::nested_chapters_mp3(30000));
  std::vector<Request> requests;
  for (int i = 0; i < 6; ++i) {
    const fs::path good = tmp.path() / ("good" + std::to_string(i) + ".mp3");
    testing::write_mp3(good, 3, {{"TITLE", "Good " + std::to_string(i)}});
    requests.push_back(tags_of(good));
    if (i == 1) requests.push_back(tags_of(atoms));
    if (i == 3) requests.push_back(tags_of(chapters));
  }
  // One reader, so that the crashing files sit among requests already sent to it.
  const auto out = read_files(requests, in_seconds(120), {.readers = 1});
  ASSERT_EQ(out.size(), requests.size());
  int good = 0;
  for (size_t i = 0; i < out.size(); ++i) {
    // The crashing files come back kFailed yet with a stamp matching their size, and the good
    // files are read in their original order, which the running counter checks.
    if (requests[i].path == path_text(atoms) || requests[i].path == path_text(chapters)) {
      EXPECT_EQ(out[i].kind, Kind::kFailed) << requests[i].path;
      ASSERT_TRUE(out[i].stamp);
      EXPECT_EQ(out[i].stamp->size, fs::file_size(u8path(requests[i].path)));
    } else {
      EXPECT_EQ(out[i].kind, Kind::kRead) << requests[i].path;
      EXPECT_EQ(property(out[i], "TITLE"), "Good " + std::to_string(good++));
    }
  }
  EXPECT_EQ(good, 6);

  // Asked with the stamp it failed at, the reader only looks the file up; once the file
  // changes, it is read again.
  const FileStamp stamp = *out[2].stamp;
  EXPECT_EQ(read_file(tags_of(atoms, stamp), 30).kind, Kind::kUnchanged);
  // A time one nanosecond older counts as a change, so the file is read again and fails again.
  EXPECT_EQ(read_file(tags_of(atoms, FileStamp{stamp.size, stamp.mtime_ns - 1}), 30).kind,
            Kind::kFailed);
}

TEST(AudioReader, AHangingFileIsGivenUpAfterItsTimeOut) {
  TempDir tmp;
  const Options options{
      .readers = 1, .file_timeout_s = 0.5, .program = testing::fake_audio_reader(tmp.path())};
  const auto started = Clock::now();
  const auto out = read_files({{Ask::kTags, std::nullopt, "/a.mp3"},
                               {Ask::kTags, std::nullopt, "/hang.mp3"},
                               {Ask::kTags, std::nullopt, "/b.mp3"},
                               {Ask::kTags, std::nullopt, "/hang2.mp3"},
                               {Ask::kTags, std::nullopt, "/c.mp3"}},
                              in_seconds(120), options);
  std::vector<Kind> kinds;
  for (const Outcome& o : out)
    kinds.push_back(o.kind);
  EXPECT_EQ(kinds, (std::vector<Kind>{Kind::kRead, Kind::kFailed, Kind::kRead, Kind::kFailed,
                                      Kind::kRead}));
  EXPECT_LT(Clock::now() - started, std::chrono::seconds(60));
}

TEST(AudioReader, AtTheDeadlineBusyReadersAreKilledAndTheirFilesNotTried) {
  TempDir tmp;
  const Options options{
      .readers = 2, .file_timeout_s = 600, .program = testing::fake_audio_reader(tmp.path())};
  const auto started = Clock::now();
  const auto out = read_files({{Ask::kTags, std::nullopt, "/hang1.mp3"},
                               {Ask::kTags, std::nullopt, "/hang2.mp3"},
                               {Ask::kTags, std::nullopt, "/later.mp3"}},
                              in_seconds(1), options);
  for (const Outcome& o : out)
    EXPECT_EQ(o.kind, Kind::kNotTried);
  EXPECT_LT(Clock::now() - started, std::chrono::seconds(60));
}

TEST(AudioReader, WithoutTheProgramNothingIsTried) {
  TempDir tmp;
  const auto out =
      read_files({tags_of("/a.mp3")}, in_seconds(10), {.program = tmp.path() / "no-such-reader"});
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(out[0].kind, Kind::kNotTried);
  EXPECT_TRUE(reader_program()) << "the build puts the reader where Tulvex finds it";
}

}  // namespace
}  // namespace tulvex::platform::audio
