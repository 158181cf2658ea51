// The system's sockets behind one face, for the platform layer's own files: POSIX sockets on
// Linux and macOS, Winsock on Windows. Handles are held as std::intptr_t everywhere (a file
// descriptor, or a Winsock SOCKET), -1 when there is none. Safe from any thread.
#pragma once

#if defined(_WIN32)
#include <winsock2.h>
#include <ws2tcpip.h>
#else
#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>
#endif

#include <cstdint>
#include <span>
#include <string>

namespace tulvex::platform::sys {

using Handle = std::intptr_t;
inline constexpr Handle kNone = -1;

#if defined(_WIN32)
using Native = SOCKET;
using AddrLen = int;
#else
using Native = int;
using AddrLen = socklen_t;
#endif

// The flag of send() that makes a closed peer an error rather than a SIGPIPE (Winsock raises
// no signal).
#if defined(MSG_NOSIGNAL)
inline constexpr int kSendNoSignal = MSG_NOSIGNAL;
#else
inline constexpr int kSendNoSignal = 0;
#endif

inline Native native(Handle h) {
  return static_cast<Native>(h);
}

// Starts the system's sockets once per process (Winsock; nothing to do elsewhere). Every
// function here that makes a socket does it; name lookups call it first.
void start();

// A new socket that child processes do not inherit (kNone on failure: see last_error).
Handle open_socket(int family, int type, int protocol = 0);
void close_socket(Handle h);
// Shuts both directions down, so that a thread waiting on the socket sees its end.
void shutdown_socket(Handle h);

// The error of the last failed socket call on this thread, and what it means.
int last_error();
bool interrupted(int err);  // retry the call
bool would_block(int err);  // a time-out of a blocking call, or nothing there yet
bool in_progress(int err);  // a non-blocking connect under way
bool refused(int err);      // an ICMP "port unreachable" of an earlier datagram surfaced
bool message_cut(int err);  // a datagram longer than the buffer (Windows reports it so)
std::string error_text(int err);

bool set_nonblocking(Handle h, bool on);
// Bounds each blocking send and receive.
void set_io_timeouts(Handle h, double seconds);
// An integer option (SO_REUSEADDR, TCP_NODELAY...); false when the system refuses it.
bool set_int_option(Handle h, int level, int name, int value);

// One socket to wait on, and what it is waited for.
struct Wait {
  Handle handle = kNone;  // kNone is never ready
  bool read = false;
  bool write = false;
  // Set by wait_sockets: ready for what was asked, or failed (a refused connect, a reset).
  bool ready = false;
};
// Waits up to `timeout_ms` (0 = look only) for any of the sockets; answers how many are ready,
// 0 on time-out, -1 on failure (see last_error; an interruption by a signal also answers -1).
int wait_sockets(std::span<Wait> waits, int timeout_ms);

}  // namespace tulvex::platform::sys
