// Reads audio files' tags and lengths in child processes ("tulvex-audio-reader"), so that a
// crafted or broken file can crash, hang or exhaust only a reader, never the service. Each
// reader runs with a memory limit, a CPU-time limit per file and an ordinary stack; a file
// that takes longer than its time-out is given up and its reader killed. A reader that dies
// is replaced and the other files go on.
//
// Threads: every function may be called from any thread; read_files runs its own threads
// (one per reader) and returns when all have ended. Nothing here waits on a file itself:
// a file on a dead network mount holds up only the reader that opened it.
#pragma once

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "platform/audio_protocol.h"

namespace tulvex::platform::audio {

// The reader program's file name.
inline constexpr const char* kReaderProgram = "tulvex-audio-reader";
// How long one file may take, from the moment its reader turns to it.
inline constexpr double kFileTimeoutS = 10.0;
// Readers started by one read_files call at most.
inline constexpr int kReaders = 4;

struct Options {
  int readers = kReaders;
  double file_timeout_s = kFileTimeoutS;
  // Requests sent to one reader before its first answer.
  int window = 8;
  // The reader program; when absent, the one that came with Tulvex (see reader_program).
  std::optional<std::filesystem::path> program;
};

struct Outcome {
  enum class Kind {
    kRead,       // `tags` holds what the file says
    kNoTags,     // the tag library can't read the file
    kNotAFile,   // missing, a folder, a FIFO, a device: never opened
    kUnchanged,  // the stamp given as unreadable still matches
    kFailed,     // its reader crashed, was killed or ran out of time on it
    kNotTried,   // the deadline came first (or no reader could be started)
  };
  Kind kind = Kind::kNotTried;
  std::optional<FileStamp> stamp;  // the file's, once its reader got that far
  Tags tags;
};

// Answers every request, in order, on up to `options.readers` readers. Files not started by
// `deadline` are not tried; readers still busy then are killed and their files not tried.
std::vector<Outcome> read_files(const std::vector<Request>& requests,
                                std::chrono::steady_clock::time_point deadline,
                                const Options& options = {});
// One file within `timeout_s` in all.
Outcome read_file(const Request& request, double timeout_s, Options options = {});

// The reader program: $TULVEX_AUDIO_READER, else beside the running program, else in
// "../lib/tulvex" beside it (the installed layout), else where the build put it; absent
// when none exists.
std::optional<std::filesystem::path> reader_program();

}  // namespace tulvex::platform::audio
