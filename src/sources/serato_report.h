// The developer reports on a DJ's Serato database: an audit of what the reader makes of it
// (the default), an asset breakdown, a location report, a JSON dump, a compact export and a
// history listing. They only read the database; the exports write their own files whole.
// Run from the command line, on the main thread.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace tulvex::sources::serato_adapter {

// Runs one report on the given or the located database and returns the exit status. The
// report is that of the first of "--json", "--history", "--breakdown", "--locations" and
// "--export" (in this order) that is among the arguments, wherever it stands; the audit when
// none is. "--json" and "--export" take the argument after them as the file name unless it
// is another option. Errors print one "ERROR: ..." line and give 1.
int report_command(const std::vector<std::string>& args,
                   const std::optional<std::filesystem::path>& db = std::nullopt);

}  // namespace tulvex::sources::serato_adapter
