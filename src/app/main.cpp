// The `tulvex` command. Subcommands are added here as the service and the library tools
// come in; this is the only file that includes CLI11.
#include <CLI/CLI.hpp>

#include <cstdio>
#include <string>

#include "tulvex/version.h"

int main(int argc, char** argv) {
  CLI::App app{
      "Tulvex: the next-track companion for DJs. It reads your DJ library, follows what is\n"
      "playing and ranks five next tracks, each with a one-line reason."};
  app.set_version_flag("--version", std::string("tulvex ") + tulvex::kVersion);
  app.footer("Settings are read from environment variables named TULVEX_<SETTING>; see README.md.");
  CLI11_PARSE(app, argc, argv);

  std::printf("tulvex %s\n", tulvex::kVersion);
  std::printf(
      "The track model is in place; the service that follows your decks and serves the pages on\n"
      "port 7777 is not built yet. Run `tulvex --help` for the commands available today.\n");
  return 0;
}
