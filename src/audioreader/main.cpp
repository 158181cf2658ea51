// tulvex-audio-reader: reads the tags and lengths of the audio files Tulvex asks about, one
// request line at a time on standard input, one answer each on standard output (the protocol
// is in platform/audio_protocol.h). Tulvex starts it and kills it when it takes too long; it
// is not meant to be run by hand.
//
// It limits itself before it reads anything: no core files, a memory ceiling, and before
// each file a CPU-time allowance for that file. On Windows Tulvex puts it in a job that
// limits its memory instead, and it turns off the system's crash and "insert a disk"
// dialogues. Files are read on a thread with an ordinary 8 MiB stack, whatever stack the
// system gives the main thread.
#if defined(_WIN32)
#include <fcntl.h>
#include <io.h>
#include <windows.h>
#else
#include <sys/resource.h>
#include <sys/stat.h>
#endif
#include <pthread.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <optional>
#include <string>

#include "audioreader/tags.h"
#include "platform/audio_protocol.h"
#if defined(_WIN32)
#include "platform/text_path.h"
#endif

namespace {

namespace audio = tulvex::platform::audio;

constexpr size_t kStackBytes = size_t{8} << 20;

#if defined(_WIN32)

void limit_process() {
  SetErrorMode(SEM_FAILCRITICALERRORS | SEM_NOGPFAULTERRORBOX | SEM_NOOPENFILEERRORBOX);
}

// Tulvex's time-out stands in for a CPU-time limit: a job can't be given one per file.
void allow_one_more_file() {}

// Whether a full path (from GetFullPathNameW) names a file on a drive or a network share,
// rather than a device ("\\.\COM1", "\\.\pipe\...", "NUL" in any folder) or an object of the
// system's own name space.
bool on_a_drive(const std::wstring& p) {
  const auto letter = [](wchar_t c) {
    return (c >= L'A' && c <= L'Z') || (c >= L'a' && c <= L'z');
  };
  const auto drive = [&](size_t i) {
    return p.size() > i + 2 && letter(p[i]) && p[i + 1] == L':' && p[i + 2] == L'\\';
  };
  if (drive(0)) return true;
  if (p.rfind(L"\\\\?\\", 0) == 0) return drive(4) || p.rfind(L"\\\\?\\UNC\\", 0) == 0;
  return p.size() > 2 && p[0] == L'\\' && p[1] == L'\\' && p[2] != L'.' && p[2] != L'?';
}

// The stamp of the regular file at `path`; absent for anything else. The file is opened for
// its attributes alone, after making sure the name is no device's.
std::optional<audio::FileStamp> regular_file(const std::string& path) {
  std::wstring wide;
  try {
    wide = tulvex::platform::u8path(path).wstring();
  } catch (const std::exception&) {
    return std::nullopt;  // not UTF-8: no file has that name
  }
  if (wide.empty() || wide.find(L'\0') != std::wstring::npos) return std::nullopt;
  std::wstring full(MAX_PATH, L'\0');
  for (;;) {
    const DWORD n =
        GetFullPathNameW(wide.c_str(), static_cast<DWORD>(full.size()), full.data(), nullptr);
    if (n == 0) return std::nullopt;
    if (n < full.size()) {
      full.resize(n);
      break;
    }
    full.resize(n);
  }
  if (!on_a_drive(full)) return std::nullopt;
  const HANDLE file = CreateFileW(full.c_str(), FILE_READ_ATTRIBUTES,
                                  FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                  OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE) return std::nullopt;  // also a folder
  BY_HANDLE_FILE_INFORMATION info{};
  const bool regular = GetFileType(file) == FILE_TYPE_DISK &&
                       GetFileInformationByHandle(file, &info) &&
                       (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) == 0;
  CloseHandle(file);
  if (!regular) return std::nullopt;
  // FILETIME counts 100 ns from 1601; stamps count nanoseconds from 1970.
  constexpr int64_t kUnixEpochTicks = 116444736000000000;
  const auto ticks = static_cast<int64_t>((uint64_t{info.ftLastWriteTime.dwHighDateTime} << 32) |
                                          info.ftLastWriteTime.dwLowDateTime);
  const int64_t since_1970 = ticks - kUnixEpochTicks;
  constexpr int64_t kMaxTicks = INT64_MAX / 100;
  return audio::FileStamp{(uint64_t{info.nFileSizeHigh} << 32) | info.nFileSizeLow,
                          std::clamp(since_1970, -kMaxTicks, kMaxTicks) * 100};
}

#else

constexpr rlim_t kMemoryBytes = rlim_t{1} << 30;
constexpr rlim_t kCpuSecondsPerFile = 10;

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool kSanitized = true;  // the sanitizers reserve terabytes of address space
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer) || \
    __has_feature(memory_sanitizer)
constexpr bool kSanitized = true;
#else
constexpr bool kSanitized = false;
#endif
#else
constexpr bool kSanitized = false;
#endif

void limit_process() {
  const rlimit no_core{0, 0};
  setrlimit(RLIMIT_CORE, &no_core);
  if (!kSanitized) {
    rlimit mem{};
    if (getrlimit(RLIMIT_AS, &mem) == 0) {
      mem.rlim_cur =
          mem.rlim_max == RLIM_INFINITY ? kMemoryBytes : std::min(kMemoryBytes, mem.rlim_max);
      setrlimit(RLIMIT_AS, &mem);
    }
  }
}

// The CPU time this process may still use: what it used so far plus one file's allowance.
// Past it the system ends the process, and Tulvex counts the file as unreadable.
void allow_one_more_file() {
  rusage used{};
  if (getrusage(RUSAGE_SELF, &used) != 0) return;
  const rlim_t seconds = static_cast<rlim_t>(used.ru_utime.tv_sec + used.ru_stime.tv_sec) + 1;
  rlimit cpu{};
  if (getrlimit(RLIMIT_CPU, &cpu) != 0) return;
  rlim_t soft = seconds + kCpuSecondsPerFile;
  if (cpu.rlim_max != RLIM_INFINITY) soft = std::min(soft, cpu.rlim_max);
  cpu.rlim_cur = soft;
  setrlimit(RLIMIT_CPU, &cpu);
}

std::optional<audio::FileStamp> regular_file(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  return audio::FileStamp{
      static_cast<uint64_t>(st.st_size),
      static_cast<int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec};
}

#endif

bool write_all(const std::string& text) {
  size_t done = 0;
  while (done < text.size()) {
    const ssize_t n = ::write(1, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    done += static_cast<size_t>(n);
  }
  return true;
}

bool answer(const audio::Answer& a) {
  return write_all(audio::encode(a) + "\n");
}

bool serve(const audio::Request& r) {
  const std::optional<audio::FileStamp> found = regular_file(r.path);
  if (!found) return answer(audio::Answer::not_a_file());
  const audio::FileStamp stamp = *found;
  if (r.unreadable && *r.unreadable == stamp) return answer(audio::Answer::unchanged());
  // The stamp goes out before the file is opened: if reading it ends this process, Tulvex
  // knows which version of the file did it.
  if (!answer(audio::Answer::of_stamp(stamp))) return false;
  allow_one_more_file();
  const auto tags = r.ask == audio::Ask::kTags ? tulvex::audioreader::read_tags(r.path)
                                               : tulvex::audioreader::read_key(r.path);
  if (!tags) return answer(audio::Answer::no_tags());
  return answer(audio::Answer::of_tags(std::move(*tags)));
}

// Reads request lines until standard input ends; a line that breaks the protocol ends it.
void* serve_all(void*) {
  std::string pending;
  char buf[16384];
  for (;;) {
    const ssize_t n = ::read(0, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return nullptr;
    pending.append(buf, static_cast<size_t>(n));
    size_t start = 0;
    for (size_t nl; (nl = pending.find('\n', start)) != std::string::npos; start = nl + 1) {
      const auto request =
          audio::parse_request(std::string_view(pending).substr(start, nl - start));
      if (!request || !serve(*request)) return nullptr;
    }
    pending.erase(0, start);
    if (pending.size() > audio::kMaxLineBytes) return nullptr;
  }
}

}  // namespace

int main() {
#if defined(_WIN32)
  // Requests and answers are bytes: no line ends translated.
  _setmode(_fileno(stdin), _O_BINARY);
  _setmode(_fileno(stdout), _O_BINARY);
#endif
  limit_process();
  tulvex::audioreader::quiet_tag_library();
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setstacksize(&attr, kStackBytes);
  pthread_t worker;
  if (pthread_create(&worker, &attr, serve_all, nullptr) != 0) {
    serve_all(nullptr);
    return 0;
  }
  pthread_join(worker, nullptr);
  return 0;
}
