// Writes the DJ libraries the page tests serve, and plays tracks on them:
//
//   tulvex_ui_fixture serato <folder>        a Serato "master.sqlite" of 40 tracks in <folder>
//                                            (its path printed on standard output)
//   tulvex_ui_fixture play <master.sqlite> <title> <deck>
//                                            loads the track on a deck now, as Serato records it
//   tulvex_ui_fixture engine <folder>        an "Engine Library" of 12 tracks in <folder>
//
// The Serato library has invented artists and titles over several keys, tempos and genres;
// past sessions in its history make some tracks often played and leave others never played;
// hand-made and dated crates are trusted by default, a genre bucket and a download crate are
// not. So every suggestion mark and the crate trust table have something to show.
#include <SQLiteCpp/SQLiteCpp.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <exception>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "support/enginedj_fixture.h"
#include "support/serato_fixture.h"

namespace fs = std::filesystem;
using tulvex::testing::EngineDbFixture;
using tulvex::testing::SeratoFixture;

namespace {

struct Row {
  const char* artist;
  const char* title;
  double bpm;
  const char* key;
  const char* genre;
  int length_sec;
  int plays;
};

// Tempos 118-130 and keys mostly 7A-10A, so that every track has enough neighbours for five
// suggestions. `plays` is the number of past nights the track was played on.
const std::vector<Row> kRows = {
    {"Mara Velden", "Harbour Lights", 122, "8A", "Deep House", 372, 0},
    {"Okonkwo Fields", "Slow Orbit", 123, "9A", "Deep House", 401, 5},
    {"Lise Tamura", "Paper Moons", 124, "8A", "House", 345, 2},
    {"Dovetail Unit", "Night Bus", 124, "8B", "Tech House", 330, 0},
    {"Ramon Quist", "Copper Wire", 125, "9A", "Tech House", 362, 7},
    {"Sela Brandt", "Afterglow Room", 122, "7A", "Deep House", 388, 0},
    {"Northline", "Glass Steps", 126, "10A", "Tech House", 320, 1},
    {"Ivo Marchetti", "Coastal Drive", 121, "8A", "Disco", 356, 4},
    {"Hanna Solberg", "Low Tide", 123, "7A", "Deep House", 411, 0},
    {"Juno Parade", "Velvet Static", 124, "9B", "House", 338, 3},
    {"Teodor Vance", "Second Skin", 125, "8A", "Tech House", 347, 0},
    {"Amaru Kent", "Warm Circuit", 126, "9A", "Tech House", 329, 6},
    {"Pale Harbour", "Fieldnotes", 120, "8A", "Deep House", 402, 0},
    {"Cora Lindqvist", "Midnight Ferry", 122, "10A", "Deep House", 376, 2},
    {"Basalt Twins", "Pressure Point", 128, "9A", "Techno", 360, 0},
    {"Emre Kaya", "Rooftop Signal", 124, "7B", "House", 351, 8},
    {"Saffron Key", "Lantern Street", 123, "8A", "Disco", 333, 0},
    {"Felix Oduya", "Open Water", 125, "10A", "Tech House", 344, 1},
    {"Yara Moss", "Soft Machines", 124, "9A", "Deep House", 390, 0},
    {"Quentin Hale", "Echo Garden", 127, "8A", "Tech House", 318, 3},
    {"Nadia Reyes", "Blue Hour", 121, "9A", "Deep House", 405, 0},
    {"Halvard Berg", "Iron Bloom", 129, "10A", "Techno", 366, 2},
    {"Miko Sato", "Sunday Loop", 123, "8B", "House", 341, 0},
    {"Tilde & Arc", "Parallel Lines", 126, "7A", "Tech House", 325, 5},
    {"Ola Adebayo", "Drift Theory", 124, "10A", "Deep House", 380, 0},
    {"Greta Fenn", "Neon Chapel", 128, "11A", "Techno", 354, 1},
    {"Caspian Row", "Tidal Memory", 122, "9A", "Deep House", 398, 0},
    {"Lumen Sisters", "Disco Weather", 120, "8B", "Disco", 367, 4},
    {"Viktor Ash", "Grey Matter", 130, "9A", "Techno", 340, 0},
    {"Perla Nunez", "Orange Hours", 125, "7A", "House", 349, 2},
    {"Static Choir", "Cathedral Bass", 126, "8A", "Tech House", 331, 0},
    {"Bo Lindgren", "Morning Ferry", 119, "9B", "Deep House", 415, 1},
    {"Aiko Mori", "Silk Road Dub", 123, "10A", "Deep House", 386, 0},
    {"Desmond Pryce", "Heatwave", 127, "9A", "Tech House", 322, 3},
    {"Rune Haller", "Fjord", 118, "8A", "Deep House", 420, 0},
    {"Celeste Avila", "Marble Floor", 124, "11B", "House", 337, 0},
    {"Kwame Osei", "Rhythm Ledger", 125, "8A", "Tech House", 343, 9},
    {"Ines Duarte", "Lisbon Nights", 122, "7B", "Disco", 359, 0},
    {"Wren Calloway", "Low Ceiling", 128, "10A", "Techno", 352, 1},
    {"Ayo & Meridian", "Long Weekend", 124, "9A", "House", 364, 0},
};

double now_s() {
  return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
}

int make_serato(const fs::path& folder) {
  // The reader keeps the tracks of attached drives: a location whose Serato database exists.
  const fs::path drive_db = folder / "drive" / "_Serato_" / "database V2";
  fs::create_directories(drive_db.parent_path());
  std::ofstream(drive_db) << "";
  const fs::path path = folder / "master.sqlite";
  fs::remove(path);
  SeratoFixture f(path);
  f.location(1, drive_db.string());
  f.space(1, "Serato Library");
  std::vector<int64_t> ids;
  for (const Row& r : kRows)
    ids.push_back(f.asset({.artist = r.artist,
                           .title = r.title,
                           .bpm = r.bpm,
                           .key = r.key,
                           .genre = r.genre,
                           .length_sec = r.length_sec,
                           .location_id = 1,
                           .play_count = r.plays}));
  const auto crate = [&](const std::string& name, const std::vector<int>& members) {
    const int64_t c = f.container(name);
    for (int i : members)
      f.member(c, ids.at(static_cast<size_t>(i)));
  };
  crate("Friday Warmup", {0, 1, 2, 5, 8, 12, 13, 18, 20, 26});
  crate("2024-03-15 Club Night", {4, 6, 10, 11, 14, 19, 21, 23, 30, 33});
  crate("Peak Time", {11, 14, 21, 25, 28, 33, 38});
  crate("Disco Edits", {7, 16, 27, 37});
  crate("Deep House", {0, 1, 5, 8, 12, 13, 18, 20, 24, 26, 31, 32, 34});
  crate("Beatport Downloads", {3, 9, 15, 17, 22, 29, 35, 36, 39});

  // Past nights, a week apart: night k plays every track with at least k plays, one after
  // the other, each to its end.
  int max_plays = 0;
  for (const Row& r : kRows)
    max_plays = std::max(max_plays, r.plays);
  const double first_night = 1714000000;  // April 2024
  for (int night = 1; night <= max_plays; ++night) {
    const double start = first_night + (night - 1) * 7 * 86400.0;
    double at = start;
    const int64_t session = f.session("Night " + std::to_string(night), start, std::nullopt);
    int deck = 1;
    for (const Row& r : kRows) {
      if (r.plays < night) continue;
      f.play({.session = session,
              .artist = r.artist,
              .title = r.title,
              .start = at,
              .end = at + r.length_sec - 30,
              .played = true,
              .deck = std::to_string(deck),
              .bpm = r.bpm,
              .key = r.key,
              .genre = r.genre,
              .length_sec = r.length_sec});
      at += r.length_sec - 30;
      deck = 3 - deck;
    }
    f.db().exec(
        "UPDATE history_session SET end_time = " + std::to_string(static_cast<int64_t>(at)) +
        " WHERE id = " + std::to_string(session));
  }
  // Tonight's session is open: Serato adds a row to it whenever a track is loaded.
  f.session("Tonight", now_s() - 600, std::nullopt);
  f.close();
  std::printf("%s\n", path.string().c_str());
  return 0;
}

// Loads a track of the library on a deck now: a history row in the newest session, with no
// end time yet, as Serato writes it when the DJ loads a track.
int play(const fs::path& master, const std::string& title, const std::string& deck) {
  SQLite::Database db(master.string(), SQLite::OPEN_READWRITE);
  db.setBusyTimeout(5000);
  SQLite::Statement asset(db,
                          "SELECT portable_id, file_size, artist, name, genre, key, bpm, "
                          "length_sec FROM asset WHERE name = ?");
  asset.bind(1, title);
  if (!asset.executeStep()) {
    std::fprintf(stderr, "no track titled %s\n", title.c_str());
    return 1;
  }
  const int64_t session = db.execAndGet("SELECT max(id) FROM history_session").getInt64();
  SQLite::Statement ins(db,
                        "INSERT INTO history_entry (session_id, portable_id, file_size, artist, "
                        "name, genre, key, bpm, length_sec, deck, start_time, played, "
                        "app_version) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, 1, '3.1.0')");
  ins.bind(1, session);
  for (int i = 0; i < 8; ++i) {
    const SQLite::Column c = asset.getColumn(i);
    if (c.isNull())
      ins.bind(i + 2);
    else if (c.isInteger())
      ins.bind(i + 2, c.getInt64());
    else if (c.isFloat())
      ins.bind(i + 2, c.getDouble());
    else
      ins.bind(i + 2, c.getString());
  }
  ins.bind(10, deck);
  ins.bind(11, static_cast<int64_t>(now_s()));
  ins.exec();
  return 0;
}

int make_engine(const fs::path& folder) {
  const fs::path lib = folder / "Engine Library";
  fs::create_directories(folder / "Tracks");
  EngineDbFixture f(lib / "Database2" / "m.db", tulvex::testing::small_engine_schema());
  for (size_t i = 0; i < 12; ++i) {
    const Row& r = kRows[i];
    const std::string file = "track" + std::to_string(i) + ".mp3";
    std::ofstream(folder / "Tracks" / file) << "audio";
    f.add_track({.artist = r.artist,
                 .title = r.title,
                 .genre = r.genre,
                 .bpm = r.bpm,
                 .key = static_cast<int64_t>(i % 6),
                 .length = r.length_sec,
                 .path = "../Tracks/" + file});
  }
  f.close();
  std::printf("%s\n", lib.string().c_str());
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  const std::string kind = argc > 1 ? argv[1] : "";
  const bool known =
      (argc == 3 && (kind == "serato" || kind == "engine")) || (argc == 5 && kind == "play");
  if (!known) {
    std::fprintf(stderr,
                 "usage: %s serato <folder> | engine <folder> | play <master.sqlite> <title> "
                 "<deck>\n",
                 argv[0]);
    return 2;
  }
  try {
    if (kind == "serato") return make_serato(argv[2]);
    if (kind == "engine") return make_engine(argv[2]);
    if (kind == "play") return play(argv[2], argv[3], argv[4]);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "%s: %s\n", argv[0], e.what());
    return 1;
  }
  return 2;
}
