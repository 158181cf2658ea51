// The `tulvex` command. Every library tool is a subcommand here: `probe KIND` runs a
// library kind's bridge probe, `history` checks Serato's play history. This is the only
// file that includes CLI11.
//
// A command never ends with an abort. The sources print their own not-found and open errors;
// whatever else a command's work throws (a database of another program, a damaged file, a
// folder where a file was expected) ends it with one line "FAILED: ..." on standard output
// and exit status 1.
#include <CLI/CLI.hpp>

#include <cstdio>
#include <exception>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "app/headless.h"
#include "live/prolink_bridge.h"
#include "platform/log.h"
#include "platform/machine.h"
#include "platform/text_path.h"
#include "platform/unicode.h"
#include "sources/djay_adapter.h"
#include "sources/djay_engine_bridge.h"
#include "sources/engine_bridge.h"
#include "sources/enginedj_adapter.h"
#include "sources/enginedj_bridge.h"
#include "sources/history_bridge.h"
#include "sources/mixxx_adapter.h"
#include "sources/mixxx_bridge.h"
#include "sources/rekordbox_adapter.h"
#include "sources/rekordbox_bridge.h"
#include "sources/rekordbox_pdb.h"
#include "sources/serato_report.h"
#include "sources/virtualdj_adapter.h"
#include "sources/virtualdj_bridge.h"
#include "tulvex/version.h"

namespace {

// An empty string stands for an option that was not given, so the command falls back to the
// library found on this computer; any other text goes through u8path as UTF-8.
std::optional<std::filesystem::path> path_or_none(const std::string& p) {
  if (p.empty()) return std::nullopt;
  return tulvex::platform::u8path(p);
}

// Runs a command's work. What it throws is printed after an empty line as "FAILED: " +
// `doing` + ": " + the error (the error alone when `doing` is empty), and gives status 1.
int guarded(const std::string& doing, const std::function<int()>& work) {
  // Filled by whichever catch runs; a normal return from work skips the printing and hands its
  // status back unchanged.
  std::string error;
  try {
    return work();
  } catch (const std::exception& e) {
    error = e.what();
  } catch (...) {
    // Even a throw of a non-standard type ends as one FAILED line instead of terminating the
    // program.
    error = "an error of unknown type";
  }
  // The text may quote bytes of the file it failed on.
  error = tulvex::platform::unicode::sanitize(error);
  // The empty line sets the failure apart from whatever the work printed before it threw.
  tulvex::platform::print_line("");
  // For example, doing "reading the Mixxx library" and error "no such table" print "FAILED:
  // reading the Mixxx library: no such table"; with doing empty, "FAILED: no such table".
  tulvex::platform::print_line("FAILED: " + (doing.empty() ? error : doing + ": " + error));
  return 1;
}

// "the Serato library at PATH", or "the Serato library" when it is the one found here.
std::string what_at(const std::string& what, const std::optional<std::filesystem::path>& path) {
  // For example, "the Mixxx library" with a path /x/mixxxdb.sqlite gives "the Mixxx library at
  // /x/mixxxdb.sqlite"; with no path the text is unchanged.
  return path ? what + " at " + tulvex::platform::path_text(*path) : what;
}

}  // namespace

#if defined(__SANITIZE_ADDRESS__)
// Leak checking in the sanitizer builds: OpenSSL keeps per-thread state (digests, errors)
// that it frees when a thread ends; a network thread still running when the program exits
// leaves it behind, which is no leak of ours.
extern "C" const char* __lsan_default_suppressions() {
  // One suppression pattern per line, hence the newline; it matches leaks whose stack passes
  // through libcrypto.so.
  return "leak:libcrypto.so\n";
}
#endif

// Parses the arguments, then runs at most one subcommand, tried in the order serve, demo, probe,
// scan, history, serato-report; with none it prints a summary and answers 0. Statuses are the
// work's own, 1 from guarded on a throw, and 2 for an unknown kind or a missing prolink path.
int main(int argc, char** argv) {
  CLI::App app{
      "Tulvex: the next-track companion for DJs. It reads your DJ library, follows what is\n"
      "playing and ranks five next tracks, each with a one-line reason."};
  // CLI11 prints "tulvex " plus the version and ends the program through CLI11_PARSE.
  app.set_version_flag("--version", std::string("tulvex ") + tulvex::kVersion);
  app.footer("Settings are read from environment variables named TULVEX_<SETTING>; see README.md.");

  // Options bind to plain strings, and every branch below treats an empty string as not given, so
  // an explicitly empty argument reads the same as none.
  std::string serve_path;
  auto* serve = app.add_subcommand(
      "serve",
      "Run the service in this terminal: load the library, follow the decks, and serve the "
      "pages and the JSON API on port 7777 (TULVEX_PORT) until Ctrl-C.");
  // Kept as a pointer so that --demo can exclude it.
  auto* serve_path_option =
      serve->add_option("library_path", serve_path,
                        "The library to load: a Serato master.sqlite, or with --kind that kind's "
                        "database (virtualdj: VirtualDJ's home folder) (default: the saved or "
                        "detected library)");
  std::string serve_kind;
  auto* serve_kind_option =
      serve
          ->add_option("--kind", serve_kind,
                       "The library kind to load: serato, djay, rekordbox, virtualdj, mixxx, "
                       "engine or prolink (default: the saved or detected kind)")
          ->check(CLI::IsMember(
              {"serato", "djay", "rekordbox", "virtualdj", "mixxx", "engine", "prolink"}));
  // Rejected by CLI11 when combined with a path or --kind: in demo mode serve replaces the path
  // with the demo database and drops the kind.
  bool serve_demo = false;
  serve
      ->add_flag("--demo", serve_demo,
                 "Run on Tulvex's demo library (made in ~/.tulvex/demo the first time) with a "
                 "simulated DJ playing a set into it: one track every 20 s "
                 "(TULVEX_DEMO_TRACK_SECONDS)")
      ->excludes(serve_path_option)
      ->excludes(serve_kind_option);

  // Has no options of its own; its branch calls serve with no path and demo set.
  auto* demo = app.add_subcommand(
      "demo",
      "The same as `tulvex serve --demo`: Tulvex at work on a demo library, no DJ "
      "software needed.");

  // These three belong to probe alone; words may be empty, and db empty means the library found on
  // this computer.
  std::string kind;
  std::vector<std::string> words;
  std::string db;
  auto* probe = app.add_subcommand(
      "probe",
      "Load a library the way the service does and print what Tulvex makes of it: tracks, "
      "crate categories, trusted crates, play counts, the engine, and five suggestions for a "
      "track found by the search words.");
  // Required, so probe without a kind fails inside CLI11_PARSE before any branch runs.
  probe
      ->add_option("kind", kind,
                   "Library kind (serato, djay, rekordbox, virtualdj, mixxx, engine, prolink)")
      ->required();
  probe->add_option(
      "words", words,
      "Search words: suggestions follow the first track whose artist and title match");
  probe->add_option("--db", db,
                    "The library database (default: the one found on this computer); for "
                    "virtualdj VirtualDJ's home folder or one database.xml; for mixxx "
                    "mixxxdb.sqlite or the folder that holds it");

  std::string scan_kind;
  std::string scan_path;
  auto* scan = app.add_subcommand(
      "scan", "Read a library kind's own files directly and print what is in them.");
  scan->add_option("kind", scan_kind,
                   "Library kind (djay, rekordbox, virtualdj, mixxx, engine, prolink)")
      ->required();
  scan->add_option("path", scan_path,
                   "The library database or folder (default: the one found; prolink: the "
                   "export.pdb to read; virtualdj: VirtualDJ's home folder or a database.xml)");
  // Read only by the prolink branch; other scan kinds ignore it.
  bool scan_json = false;
  scan->add_flag("--json", scan_json,
                 "prolink: every table of the export.pdb as one JSON document on standard output");

  std::string history_db;
  auto* history = app.add_subcommand(
      "history", "Check Serato's play history: recent sessions, recent entries, transitions.");
  history->add_option("--db", history_db,
                      "Serato's master.sqlite (default: the one found on this computer)");

  std::string report_db;
  auto* report = app.add_subcommand(
      "serato-report",
      "Developer reports on a Serato database: the audit (default), --breakdown, --locations, "
      "--history, --json [FILE] (default library.json) and --export [FILE] [--connected] "
      "(default tulvex_sync.json, also written gzipped as FILE.gz).");
  report->add_option("--db", report_db, "Serato's master.sqlite (default: the one found here)");
  // Unknown arguments such as --breakdown are kept for report->remaining() instead of failing the
  // parse, and report_command reads them itself.
  report->allow_extras();

  // Zero or one subcommand: none falls through to the summary at the end, two are a parse error.
  app.require_subcommand(0, 1);
  // UTF-8 arguments on every system (on Windows argv is in the ANSI code page).
  std::vector<std::string> args = tulvex::platform::utf8_arguments(argc, argv);
  // Pointers into the strings of args, which must stay alive and unresized until the parse is
  // done.
  std::vector<char*> arg_pointers;
  for (std::string& a : args)
    arg_pointers.push_back(a.data());
  // On a parse error, --help or --version, this returns from main with CLI11's exit code.
  CLI11_PARSE(app, static_cast<int>(arg_pointers.size()), arg_pointers.data());

  namespace sources = tulvex::sources;
  // serve prints its own start-up errors and returns 1 for them; guarded catches only what is
  // thrown past it.
  if (*serve)
    return guarded("running the service", [&] {
      return tulvex::app::serve(
          serve_path.empty() ? std::nullopt : std::optional<std::string>(serve_path), serve_demo,
          serve_kind.empty() ? std::nullopt : std::optional<std::string>(serve_kind));
    });
  if (*demo)
    return guarded("running the demo", [] { return tulvex::app::serve(std::nullopt, true); });
  // Each known kind maps to its own bridge's probe, labelled with the library it reads; an unknown
  // kind ends below with status 2.
  if (*probe) {
    if (kind == "serato") {
      const auto path = path_or_none(db);
      return guarded("reading " + what_at("the Serato library", path),
                     [&] { return sources::engine_bridge::probe(words, path); });
    }
    if (kind == "djay") {
      const auto path = path_or_none(db);
      return guarded("reading " + what_at("the djay Pro library", path),
                     [&] { return sources::djay_engine_bridge::probe(words, path); });
    }
    if (kind == "rekordbox") {
      const auto path = path_or_none(db);
      return guarded("reading " + what_at("the rekordbox library", path),
                     [&] { return sources::rekordbox_bridge::probe(words, path); });
    }
    if (kind == "prolink") {
      const auto path = path_or_none(db);
      return guarded("reading " + what_at("the players' media", path),
                     [&] { return tulvex::live::prolink_bridge::probe(words, path); });
    }
    // Unlike the other kinds, the VirtualDJ probe takes the raw string, while the label still
    // shows it through path_or_none.
    if (kind == "virtualdj") {  // `tulvex probe virtualdj [WORDS...] [--db HOME]`
      const auto path = db.empty() ? std::nullopt : std::optional<std::string>(db);
      return guarded("reading " + what_at("the VirtualDJ library", path_or_none(db)),
                     [&] { return sources::virtualdj_bridge::probe(words, path); });
    }
    if (kind == "mixxx") {
      const auto path = path_or_none(db);
      return guarded("reading " + what_at("the Mixxx library", path),
                     [&] { return sources::mixxx_bridge::probe(words, path); });
    }
    // The path is the first search word when any word is given, so --db is then ignored; the
    // remaining words are not used.
    if (kind == "engine") {  // `tulvex probe engine [PATH]`
      const auto path = path_or_none(!words.empty() ? words.front() : db);
      return guarded("reading " + what_at("the Engine DJ library", path),
                     [&] { return sources::enginedj_bridge::probe(path); });
    }
    std::fprintf(stderr,
                 "tulvex probe: no probe for the library kind \"%s\" yet (known: serato, djay, "
                 "rekordbox, virtualdj, mixxx, engine, prolink)\n",
                 kind.c_str());
    // Status 2 marks a usage error, kept apart from the 1 of failed work.
    return 2;
  }
  if (*scan) {
    if (scan_kind == "djay") {
      const auto path = path_or_none(scan_path);
      return guarded("reading " + what_at("the djay Pro library", path),
                     [&] { return sources::djay_adapter::scan(path); });
    }
    if (scan_kind == "rekordbox") {
      const auto path = path_or_none(scan_path);
      return guarded("reading " + what_at("the rekordbox library", path),
                     [&] { return sources::rekordbox_adapter::scan(path); });
    }
    if (scan_kind == "prolink") {
      // The prolink scan has no default file, so a missing path is a usage error printed without
      // guarded.
      if (scan_path.empty()) {
        std::fprintf(stderr, "tulvex scan prolink: name the export.pdb to read\n");
        return 2;
      }
      return guarded("reading " + scan_path, [&] {
        // --json writes every table as one JSON document; without it the export is probed.
        return scan_json ? sources::rekordbox_pdb::scan_json(tulvex::platform::u8path(scan_path))
                         : sources::rekordbox_pdb::probe(tulvex::platform::u8path(scan_path));
      });
    }
    if (scan_kind == "virtualdj") {  // `tulvex scan virtualdj [HOME]`
      // As in probe, the VirtualDJ scan takes the raw string and path_or_none serves only the
      // label.
      const auto path = scan_path.empty() ? std::nullopt : std::optional<std::string>(scan_path);
      return guarded("reading " + what_at("the VirtualDJ library", path_or_none(scan_path)),
                     [&] { return sources::virtualdj_adapter::scan(path); });
    }
    if (scan_kind == "mixxx") {
      const auto path = path_or_none(scan_path);
      return guarded("reading " + what_at("the Mixxx library", path),
                     [&] { return sources::mixxx_adapter::scan(path); });
    }
    if (scan_kind == "engine") {
      const auto path = path_or_none(scan_path);
      return guarded("reading " + what_at("the Engine DJ library", path),
                     [&] { return sources::enginedj_adapter::scan(path); });
    }
    std::fprintf(stderr,
                 "tulvex scan: no scan for the library kind \"%s\" (known: djay, rekordbox, "
                 "virtualdj, mixxx, engine, prolink)\n",
                 scan_kind.c_str());
    return 2;
  }
  if (*history) {
    const auto path = path_or_none(history_db);
    const int status = guarded("reading " + what_at("Serato's play history", path),
                               [&] { return sources::history_bridge::history_check(path); });
    // Runs after guarded, so history connections are closed whether the check succeeded or threw.
    sources::history_bridge::close_all();
    return status;
  }
  if (*report) {
    // The reports print their own "ERROR: ..." line; this catches only what escapes them.
    return guarded("", [&] {
      // remaining() passes on the extras kept by allow_extras, for report_command to parse.
      return sources::serato_adapter::report_command(report->remaining(), path_or_none(report_db));
    });
  }

  // Reached only when no subcommand was given; the summary goes to standard output and the status
  // is 0.
  std::printf("tulvex %s\n", tulvex::kVersion);
  std::printf(
      "`tulvex serve` runs the service: it follows your decks and serves the pages on port\n"
      "7777; `tulvex demo` runs it on a demo library with a simulated DJ.\n"
      "`tulvex probe serato [WORDS...]`, `tulvex history` and `tulvex serato-report`\n"
      "read your Serato library; `tulvex probe rekordbox` and `tulvex scan rekordbox` your\n"
      "rekordbox library; `tulvex probe djay` and `tulvex scan djay` your djay Pro library;\n"
      "`tulvex probe virtualdj [WORDS...]` and `tulvex scan virtualdj` your VirtualDJ library;\n"
      "`tulvex probe engine` and `tulvex scan engine` your Engine DJ library;\n"
      "`tulvex scan prolink FILE` and `tulvex probe prolink` the export.pdb of Pioneer players'\n"
      "media.\n"
      "Run `tulvex --help` for more.\n");
  return 0;
}
