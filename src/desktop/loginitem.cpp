#include "desktop/loginitem.h"

#include <cstdlib>
#include <fstream>
#include <iterator>
#include <system_error>

#include "platform/files.h"
#include "platform/paths.h"

namespace tulvex::desktop::loginitem {

namespace {

fs::path home_of(const Place& place) {
  return place.home.empty() ? platform::home_dir() : place.home;
}

std::vector<std::string> launch_of(const Place& place) {
  return place.launch.empty() ? launch_command(place.system) : place.launch;
}

fs::path log_file(const fs::path& home) {
  return home / ".tulvex" / "desktop.log";
}

std::string xml_escaped(const std::string& s) {
  std::string out;
  for (const char c : s) {
    switch (c) {
      case '&':
        out += "&amp;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      default:
        out += c;
    }
  }
  return out;
}

std::optional<std::string> read_text(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  return std::string(std::istreambuf_iterator<char>(in), {});
}

std::string agent_text(const Place& place) {
  const fs::path home = home_of(place);
  const fs::path agent = plist_path(LABEL, home);
  return plist_text(mac_command(launch_of(place), agent), log_file(home));
}

// An Exec argument of a desktop entry: quoted when it holds a reserved character, with the
// characters that stay special inside quotes escaped.
std::string exec_argument(const std::string& arg) {
  static const std::string reserved = " \t\"'\\><~|&;$*?#()`";
  std::string out;
  if (!arg.empty() && arg.find_first_of(reserved) == std::string::npos) {
    out = arg;
  } else {
    out = "\"";
    for (const char c : arg) {
      if (c == '"' || c == '`' || c == '$' || c == '\\') out += '\\';
      out += c;
    }
    out += '"';
  }
  // Field codes start with '%'; a literal one is doubled.
  std::string field;
  for (const char c : out)
    field += c == '%' ? std::string("%%") : std::string(1, c);
  // The value as a whole is a string of the entry, where a backslash is escaped once more.
  std::string value;
  for (const char c : field)
    value += c == '\\' ? std::string("\\\\") : std::string(1, c);
  return value;
}

}  // namespace

System this_system() {
#if defined(__APPLE__)
  return System::mac_os;
#elif defined(_WIN32)
  return System::windows;
#elif defined(__linux__)
  return System::freedesktop;
#else
  return System::other;
#endif
}

std::optional<std::string> MemoryRunKey::get(const std::string& name) {
  const auto it = values.find(name);
  if (it == values.end()) return std::nullopt;
  return it->second;
}
void MemoryRunKey::set(const std::string& name, const std::string& value) {
  values[name] = value;
}
void MemoryRunKey::remove(const std::string& name) {
  if (!values.erase(name)) throw std::runtime_error("the value " + name + " is not there");
}

std::vector<std::string> launch_command(System system) {
  std::error_code ec;
  fs::path exe = fs::read_symlink("/proc/self/exe", ec);
  if (ec) exe = fs::current_path() / "tulvex-desktop";
  const fs::path real = fs::weakly_canonical(exe, ec);
  if (!ec) exe = real;
  if (system == System::mac_os)
    return {"/usr/bin/open", "-a", exe.parent_path().parent_path().parent_path().string()};
  if (exe.filename() != "tulvex-desktop") {
    const fs::path desktop = exe.parent_path() / "tulvex-desktop";
    if (fs::exists(desktop, ec)) return {desktop.string()};
  }
  return {exe.string()};
}

bool supported(const Place& place) {
  return place.system != System::other;
}

fs::path plist_path(const std::string& label, const fs::path& home) {
  return (home.empty() ? platform::home_dir() : home) / "Library" / "LaunchAgents" /
         (label + ".plist");
}

fs::path autostart_path(const Place& place) {
  fs::path config;
  if (place.config_home) {
    config = *place.config_home;
  } else if (const char* x = std::getenv("XDG_CONFIG_HOME"); x && *x && fs::path(x).is_absolute()) {
    config = x;
  }
  if (config.empty()) config = home_of(place) / ".config";
  return config / "autostart" / "tulvex.desktop";
}

std::vector<std::string> mac_command(const std::vector<std::string>& launch,
                                     const fs::path& agent_file) {
  if (launch.size() >= 3 && launch[0] == "/usr/bin/open" && launch[1] == "-a") {
    return {"/bin/sh",
            "-c",
            "if [ -d \"$1\" ]; then exec /usr/bin/open -a \"$1\"; else rm -f \"$2\"; fi",
            LOGIN_SCRIPT_NAME,
            launch[2],
            agent_file.string()};
  }
  return launch;
}

std::string plist_text(const std::vector<std::string>& agent_command, const fs::path& log) {
  std::string t =
      "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
      "<!DOCTYPE plist PUBLIC \"-//Apple//DTD PLIST 1.0//EN\" "
      "\"http://www.apple.com/DTDs/PropertyList-1.0.dtd\">\n"
      "<plist version=\"1.0\">\n"
      "<dict>\n";
  t += "    <key>Label</key>\n    <string>" + xml_escaped(LABEL) + "</string>\n";
  t += "    <key>ProgramArguments</key>\n    <array>\n";
  for (const auto& arg : agent_command)
    t += "        <string>" + xml_escaped(arg) + "</string>\n";
  t += "    </array>\n";
  t += "    <key>RunAtLoad</key>\n    <true/>\n";
  t += "    <key>KeepAlive</key>\n    <false/>\n";
  t += "    <key>StandardOutPath</key>\n    <string>" + xml_escaped(log.string()) + "</string>\n";
  t += "    <key>StandardErrorPath</key>\n    <string>" + xml_escaped(log.string()) + "</string>\n";
  t += "</dict>\n</plist>\n";
  return t;
}

std::string run_value(const std::vector<std::string>& launch) {
  std::string v;
  for (const auto& arg : launch) {
    if (!v.empty()) v += ' ';
    v += '"' + arg + '"';
  }
  return v;
}

std::string autostart_text(const std::vector<std::string>& launch) {
  std::string exec;
  for (const auto& arg : launch) {
    if (arg.find_first_of("\r\n") != std::string::npos)
      throw std::invalid_argument("a launch argument holds a line break");
    if (!exec.empty()) exec += ' ';
    exec += exec_argument(arg);
  }
  return "[Desktop Entry]\n"
         "Type=Application\n"
         "Name=Tulvex\n"
         "Comment=Next-track suggestions while you DJ\n"
         "Exec=" +
         exec +
         "\n"
         "Icon=tulvex\n"
         "Terminal=false\n"
         "X-GNOME-Autostart-enabled=true\n";
}

bool is_enabled(const Place& place) {
  std::error_code ec;
  switch (place.system) {
    case System::mac_os:
      return fs::exists(plist_path(LABEL, home_of(place)), ec);
    case System::freedesktop:
      return fs::exists(autostart_path(place), ec);
    case System::windows:
      try {
        return place.run_key && place.run_key->get(RUN_VALUE).has_value();
      } catch (...) {
        return false;
      }
    case System::other:
      return false;
  }
  return false;
}

void enable(const Place& place) {
  std::error_code ec;
  switch (place.system) {
    case System::other:
      throw std::runtime_error(UNSUPPORTED);
    case System::mac_os: {
      const fs::path home = home_of(place);
      fs::remove(plist_path(LEGACY_LABEL, home), ec);
      fs::create_directories(home / ".tulvex");
      fs::create_directories(home / "Library" / "LaunchAgents");
      platform::write_file_whole(plist_path(LABEL, home), agent_text(place));
      return;
    }
    case System::freedesktop: {
      const fs::path entry = autostart_path(place);
      fs::create_directories(entry.parent_path());
      platform::write_file_whole(entry, autostart_text(launch_of(place)));
      return;
    }
    case System::windows:
      if (!place.run_key) throw std::runtime_error("the registry is not available");
      place.run_key->set(RUN_VALUE, run_value(launch_of(place)));
      return;
  }
}

bool refresh(const Place& place) {
  try {
    if (!is_enabled(place)) return false;
    fs::path file;
    std::string text;
    if (place.system == System::mac_os) {
      file = plist_path(LABEL, home_of(place));
      text = agent_text(place);
    } else if (place.system == System::freedesktop) {
      file = autostart_path(place);
      text = autostart_text(launch_of(place));
    } else {
      return false;
    }
    if (read_text(file) == text) return false;
    platform::write_file_whole(file, text);
    return true;
  } catch (...) {
    return false;
  }
}

void disable(const Place& place) {
  std::error_code ec;
  switch (place.system) {
    case System::mac_os: {
      const fs::path home = home_of(place);
      fs::remove(plist_path(LABEL, home), ec);
      fs::remove(plist_path(LEGACY_LABEL, home), ec);
      return;
    }
    case System::freedesktop:
      fs::remove(autostart_path(place), ec);
      return;
    case System::windows:
      try {
        if (place.run_key) place.run_key->remove(RUN_VALUE);
      } catch (...) {
      }
      return;
    case System::other:
      return;
  }
}

std::string place_text(const Place& place) {
  switch (place.system) {
    case System::mac_os:
      return plist_path(LABEL, home_of(place)).string();
    case System::windows:
      return std::string("HKEY_CURRENT_USER\\") + RUN_KEY;
    case System::freedesktop:
      return autostart_path(place).string();
    case System::other:
      return "";
  }
  return "";
}

}  // namespace tulvex::desktop::loginitem
