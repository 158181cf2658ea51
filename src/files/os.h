// The operating systems whose file conventions the file lookups know. The lookups take the
// system as an argument (the one we run on by default), so every system's rules can be
// exercised on any machine. Constants only; safe from any thread.
#pragma once

namespace tulvex::files {

enum class Os { kLinux, kMac, kWindows };

#if defined(_WIN32)
inline constexpr Os kHostOs = Os::kWindows;
#elif defined(__APPLE__)
inline constexpr Os kHostOs = Os::kMac;
#else
inline constexpr Os kHostOs = Os::kLinux;
#endif

}  // namespace tulvex::files
