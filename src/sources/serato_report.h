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

// Runs the report the first option among "--json", "--history", "--breakdown",
// "--locations" and "--export" chooses (the audit when none is there) on the given or the
// located database; returns the exit status.
int report_command(const std::vector<std::string>& args,
                   const std::optional<std::filesystem::path>& db = std::nullopt);

}  // namespace tulvex::sources::serato_adapter
