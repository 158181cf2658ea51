// tulvex-audio-reader: reads the tags and lengths of the audio files Tulvex asks about, one
// request line at a time on standard input, one answer each on standard output (the protocol
// is in platform/audio_protocol.h). Tulvex starts it and kills it when it takes too long; it
// is not meant to be run by hand.
//
// It limits itself before it reads anything: no core files, a memory ceiling, and before
// each file a CPU-time allowance for that file. Files are read on a thread with an ordinary
// 8 MiB stack, whatever stack the system gives the main thread.
#include <pthread.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <string>

#include "audioreader/tags.h"
#include "platform/audio_protocol.h"

namespace {

namespace audio = tulvex::platform::audio;

constexpr size_t kStackBytes = size_t{8} << 20;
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
  struct stat st {};
  if (::stat(r.path.c_str(), &st) != 0 || !S_ISREG(st.st_mode))
    return answer(audio::Answer::not_a_file());
  const audio::FileStamp stamp{
      static_cast<uint64_t>(st.st_size),
      static_cast<int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec};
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
