// The operating system's name and release, which reports print (the computer's network name
// is in platform/net.h), and the keyboard interrupt of a command run in a terminal. The
// lookups are safe from any thread; on_interrupt is for a command's main thread.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

namespace tulvex::platform {

// The operating system's name as its kernel gives it: "Linux", "Darwin", "Windows".
std::string os_name();
// Its release: "6.1.0-18-amd64", "23.4.0", "10", "11"; "unknown" when it can't be told.
std::string os_release();

// From now on an interruption from the keyboard (Ctrl-C) writes `message` to standard output
// and ends the process at once with `status`. `message` must outlive the process (a string
// literal).
void on_interrupt(const char* message, int status);

// The running program's own file (empty when the system can't tell).
std::filesystem::path executable_path();

// The program's arguments as UTF-8, the program's name first: `argv` itself on Linux and
// macOS; on Windows read again from the wide command line, which `argv` only approximates.
std::vector<std::string> utf8_arguments(int argc, char** argv);

// One argument of a Windows command line, so that the C runtime's parser (and
// CommandLineToArgvW) reads it back as it is: in quotes when it is empty or holds a blank or a
// quote, each quote escaped and the backslashes before a quote or the closing quote doubled. A
// path with spaces or quotes can't split into more arguments or run something else. Pure; the
// same on every system.
std::wstring windows_argument(const std::wstring& arg);

// The stop request of a program that runs until it is told to stop: Ctrl-C, or SIGTERM (on
// Windows Ctrl-C, Ctrl-Break, closing the console, logging off and shutting down). Made on the main
// thread before any other thread starts, so that only wait() ever sees the request and the shutdown
// runs in order.
class StopRequest {
 public:
  StopRequest();
  // Blocks until the request comes.
  void wait();
};

}  // namespace tulvex::platform
