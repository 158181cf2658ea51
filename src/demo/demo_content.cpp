/*
 * Builds a demo DJ library from one seed. make_recordings invents kRecordings recordings with
 * artist, title, genre, tempo, key, file type, source folder and time added. generate turns each
 * recording into a computer or USB asset, followed by a re-analysed USB copy for some, then hands
 * everything to play_past_sets and make_crates. Every random choice comes from one Rng passed by
 * reference in a fixed order, so a seed reproduces the same library only while the order and
 * number of draws stay the same. The calendar helpers convert between day numbers counted from
 * 1970-01-01 and year-month-day.
 */
#include "demo/demo_content.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <map>
#include <random>
#include <set>
#include <utility>

#include "demo/demo_content_internal.h"
#include "platform/numtext.h"
#include "trackmodel/normalize.h"

namespace tulvex::demo::demo_content {

namespace internal {

// --- calendar ---

int64_t days_from_civil(int64_t y, int64_t m, int64_t d) {
  // Moves January and February to the previous year so each year starts on March 1 and the leap
  // day falls at its end. Worked: 1970-01-01 gives y 1969, era 4, yoe 369, doy 306, doe 135080,
  // and 4×146097 + 135080 = 719468, so the result is 0.
  y -= m <= 2 ? 1 : 0;
  // floor_div keeps years before 0 in the right 400-year era, where plain division would round
  // toward zero.
  const int64_t era = platform::floor_div(y, 400);
  const int64_t yoe = y - era * 400;
  const int64_t doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + doe - 719468;
}

// Inverse of days_from_civil: day 0 becomes {1970, 1, 1}. 146097 is the number of days in 400
// Gregorian years. mp counts months from March, so m is mp+3 for March to December and mp−9 for
// January and February, which then belong to the following year.
Civil civil_from_days(int64_t z) {
  z += 719468;
  const int64_t era = platform::floor_div(z, 146097);
  const int64_t doe = z - era * 146097;
  const int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const int64_t mp = (5 * doy + 2) / 153;
  const int64_t d = doy - (153 * mp + 2) / 5 + 1;
  const int64_t m = mp < 10 ? mp + 3 : mp - 9;
  return {yoe + era * 400 + (m <= 2 ? 1 : 0), m, d};
}

// Pads to two digits for dates: 7 gives "07", 12 gives "12".
std::string two(int64_t n) {
  return (n < 10 ? "0" : "") + std::to_string(n);
}
std::string iso_date(int64_t day) {
  const Civil c = civil_from_days(day);
  return std::to_string(c.y) + "-" + two(c.m) + "-" + two(c.d);
}
const char* const kMonths[12] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                 "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

}  // namespace internal

namespace {

using namespace internal;

constexpr int kRecordings = 3000;

// --- keys ---

// Camelot wheel n (index n-1): the note names of its minor and major keys, as the reader's
// table knows them (one or two spellings each).
const std::array<std::vector<std::string>, 12> kMinorRoots = {{{"Ab", "G#"},
                                                               {"Eb", "D#"},
                                                               {"Bb", "A#"},
                                                               {"F"},
                                                               {"C"},
                                                               {"G"},
                                                               {"D"},
                                                               {"A"},
                                                               {"E"},
                                                               {"B"},
                                                               {"F#", "Gb"},
                                                               {"Db", "C#"}}};
// For the same wheel number, the major root lies three semitones above the minor one: wheel 8
// pairs A minor with C major. spell_key picks a spelling by variant, and style 7 and the default
// style use the last one.
const std::array<std::vector<std::string>, 12> kMajorRoots = {{{"B", "Cb"},
                                                               {"F#", "Gb"},
                                                               {"Db", "C#"},
                                                               {"Ab", "G#"},
                                                               {"Eb", "D#"},
                                                               {"Bb", "A#"},
                                                               {"F"},
                                                               {"C"},
                                                               {"G"},
                                                               {"D"},
                                                               {"A"},
                                                               {"E"}}};

std::string ascii_lower(std::string s) {
  for (char& c : s)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return s;
}

// "12" in full-width digits (U+FF10..U+FF19), as some Japanese tagging tools write them.
std::string full_width_digits(const std::string& digits) {
  std::string out;
  for (char c : digits) {
    out += "\xEF\xBC";
    // Each ASCII digit becomes three UTF-8 bytes: '1' gives EF BC 91 and '2' gives EF BC 92. Any
    // other character would produce bytes outside the digit range.
    out += static_cast<char>(0x90 + (c - '0'));
  }
  return out;
}

// "F#" -> "F♯", "Bb" -> "B♭": the accidental written as the musical sign.
std::string with_music_signs(const std::string& root) {
  // A one-letter root such as "F" comes back unchanged; in a two-letter root, any second character
  // other than '#' is written as a flat.
  if (root.size() < 2) return root;
  return root.substr(0, 1) + (root[1] == '#' ? "\u266F" : "\u266D");
}

// Style weights: how often each spelling turns up in a library tagged by several tools.
constexpr std::array<double, detail::KEY_STYLES> kKeyStyleWeights = {30, 3, 2, 12, 2, 20,
                                                                     4,  4, 8, 6,  1, 8};

// --- names ---

const std::vector<std::string> kOnsets = {"b",  "d",  "f",  "g",  "k",   "l",  "m",  "n",
                                          "p",  "r",  "s",  "t",  "v",   "z",  "br", "dr",
                                          "kr", "tr", "sh", "st", "vel", "th", "j",  "y"};
const std::vector<std::string> kVowels = {"a", "e", "i", "o", "u", "a", "e", "o", "ei", "ia"};
const std::vector<std::string> kCodas = {"",  "",  "",   "n",  "r",  "l",
                                         "s", "x", "th", "nd", "rk", "v"};

const std::vector<std::string> kAdjectives = {
    "Low",    "Glass",    "Velvet",   "Hollow", "Silver",  "Slow",   "Golden",   "Broken",
    "Quiet",  "Electric", "Paper",    "Neon",   "Distant", "Warm",   "Cold",     "Midnight",
    "Open",   "Bright",   "Heavy",    "Liquid", "Lost",    "Secret", "Wild",     "Blue",
    "Amber",  "Crystal",  "Faded",    "Hidden", "Endless", "Sunday", "Northern", "Lunar",
    "Static", "Sacred",   "Restless", "Tender", "Copper",  "Violet", "Marble",   "Rising"};
const std::vector<std::string> kNouns = {
    "Tide",   "Harbour", "Motion",    "Garden", "Signal", "Orbit",  "Shadow",  "Circuit",
    "River",  "Echo",    "Horizon",   "Pulse",  "Window", "Fever",  "Mirror",  "Season",
    "Canyon", "Lantern", "Current",   "Dream",  "Memory", "Engine", "Avenue",  "Satellite",
    "Ritual", "Weather", "Frequency", "Island", "Parade", "Hours",  "Voices",  "Colours",
    "Steps",  "Lights",  "Waves",     "Nights", "Heat",   "Spiral", "Balcony", "Velocity"};
const std::vector<std::string> kGroupNouns = {"Collective", "Orchestra", "Assembly",    "Society",
                                              "Unit",       "Ensemble",  "Sound System"};
const std::vector<std::string> kLabelEndings = {" Records", " Audio", " Recordings",
                                                " Music",   " Sound", " Tapes"};

std::string capitalised(std::string s) {
  if (!s.empty() && s[0] >= 'a' && s[0] <= 'z') s[0] = static_cast<char>(s[0] - 'a' + 'A');
  return s;
}

// An invented word of `syllables` syllables: "Kaloth", "Vesandi".
std::string invented_word(Rng& rng, int syllables, bool coda = true) {
  std::string w;
  for (int i = 0; i < syllables; ++i)
    w += rng.pick(kOnsets) + rng.pick(kVowels);
  if (coda) w += rng.pick(kCodas);
  return capitalised(w);
}

// One in twenty-five names carries an accent, so identity matching sees non-ASCII text.
std::string maybe_accented(Rng& rng, std::string name) {
  // chance(0.04) is the one in twenty-five. The search starts at index 1, so the capital first
  // letter is never swapped, and a name without the chosen vowel stays ASCII.
  if (!rng.chance(0.04)) return name;
  const std::pair<const char*, const char*> swaps[] = {
      {"e", "\u00E9"}, {"o", "\u00F8"}, {"a", "\u00E1"}, {"u", "\u00FC"}};
  const auto& [from, to] = swaps[rng.below(4)];
  const auto at = name.find(from, 1);
  if (at != std::string::npos) name.replace(at, 1, to);
  return name;
}

std::string invented_artist(Rng& rng) {
  const double form = rng.unit();
  std::string name;
  // Thresholds on one draw split the forms: 35 % two words, 25 % one word, 10 % each for "DJ …",
  // "The … group" and "A & B", and the remaining 10 % an adjective plus a word.
  if (form < 0.35) {
    name = invented_word(rng, 2, false) + " " + invented_word(rng, 2);
  } else if (form < 0.60) {
    name = invented_word(rng, static_cast<int>(rng.between(2, 3)));
  } else if (form < 0.70) {
    name = "DJ " + invented_word(rng, 2);
  } else if (form < 0.80) {
    name = "The " + invented_word(rng, 2) + " " + rng.pick(kGroupNouns);
  } else if (form < 0.90) {
    name = invented_word(rng, 2) + " & " + invented_word(rng, 2);
  } else {
    name = rng.pick(kAdjectives) + " " + invented_word(rng, 2);
  }
  return maybe_accented(rng, name);
}

std::string title_words(Rng& rng) {
  const double form = rng.unit();
  if (form < 0.55) return rng.pick(kAdjectives) + " " + rng.pick(kNouns);
  if (form < 0.70) return rng.pick(kNouns);
  if (form < 0.80) return rng.pick(kNouns) + " of the " + rng.pick(kNouns);
  if (form < 0.90) return rng.pick(kNouns) + " " + rng.pick(kNouns);
  return rng.pick(kAdjectives);
}

// Club genres get mix names and the others get edit names. The draws past the last threshold add
// no suffix: 37 % for club genres and 54 % for the rest.
std::string title_version(Rng& rng, const Genre& g) {
  const double v = rng.unit();
  if (g.club) {
    if (v < 0.30) return " (Extended Mix)";
    if (v < 0.45) return " (Original Mix)";
    if (v < 0.57) return " (" + invented_word(rng, 2) + " Remix)";
    if (v < 0.63) return " (Dub)";
    return "";
  }
  if (v < 0.12) return " (Clean)";
  if (v < 0.20) return " (Dirty)";
  if (v < 0.28) return " (Intro)";
  if (v < 0.40) return " (" + invented_word(rng, 2) + " Edit)";
  if (v < 0.46) return " (12\" Version)";
  return "";
}

int64_t bytes_per_second(const std::string& ext) {
  // Bytes per second of audio for each format, used only for the invented file size; 176400 is
  // 44100 samples × 2 channels × 2 bytes.
  if (ext == "aiff" || ext == "wav") return 176400;
  if (ext == "flac") return 98000;
  if (ext == "m4a") return 32000;
  return 40000;  // mp3 at 320 kbit/s
}

// The tempo an analyser stores: mostly the track's own, sometimes half or double.
std::optional<double> stored_tempo(Rng& rng, int genre) {
  const Genre& g = kGenres[static_cast<size_t>(genre)];
  if (rng.chance(0.01)) return std::nullopt;  // never analysed
  double b = rng.uniform(g.bpm_lo, g.bpm_hi);
  // 60 % of tempos are whole numbers; the rest keep two decimals.
  b = rng.chance(0.6) ? std::round(b) : platform::round_to(b, 2);
  switch (genre) {
    case kDrumBass:
      if (rng.chance(0.5)) b /= 2;  // read at half time: 87
      break;
    case kDubstep:
      if (rng.chance(0.6)) b /= 2;  // 70, kept slow: "dubstep" reads as a slow genre
      break;
    case kHipHop:
      if (rng.chance(0.15)) b *= 2;  // double time: 180
      break;
    case kHouse:
    case kDeepHouse:
    case kTechHouse:
      if (rng.chance(0.03)) {
        b /= 2;  // half time: 62, folded back up
      } else if (rng.chance(0.02)) {
        b *= 2;  // double: 248, folded back down
      }
      break;
    default:
      break;
  }
  return b;
}

std::string folder_of(const Recording& r) {
  // Floor division keeps a time late in a day on that day, also for times before 1970.
  const Civil c = civil_from_days(platform::floor_div(r.time_added, kDay));
  switch (r.source) {
    case kPool:
      return std::string("Record Pool/") + kGenres[static_cast<size_t>(r.genre)].name;
    case kPurchased:
      return "Purchased/" + std::to_string(c.y);
    case kPromo:
      return "Promos/" + std::to_string(c.y) + "-" + two(c.m);
    case kVinyl:
      return "Vinyl Rips";
    case kDownloads:
      return "Downloads";
  }
  return "Downloads";
}

std::vector<Recording> make_recordings(Rng& rng) {
  // Artists, each at home in one genre; labels likewise.
  std::array<std::vector<std::string>, kGenreCount> artists;
  std::array<std::vector<std::string>, kGenreCount> labels;
  std::set<std::string> names;
  for (int g = 0; g < kGenreCount; ++g) {
    // Each genre gets share×950 artists, at least 8. All names go into one set across genres, so
    // each artist belongs to one genre, and a clashing name is drawn again.
    const int n = std::max(8, static_cast<int>(kGenres[static_cast<size_t>(g)].share * 950));
    while (static_cast<int>(artists[static_cast<size_t>(g)].size()) < n) {
      std::string a = invented_artist(rng);
      if (names.insert(a).second) artists[static_cast<size_t>(g)].push_back(a);
    }
    for (int i = 0; i < 6; ++i)
      labels[static_cast<size_t>(g)].push_back(invented_word(rng, 2) + rng.pick(kLabelEndings));
  }

  std::vector<double> shares;
  for (const auto& g : kGenres)
    shares.push_back(g.share);
  const int64_t first_day = days_from_civil(2019, 1, 1);
  const int64_t split_day = days_from_civil(2024, 9, 1);
  const int64_t last_day = days_from_civil(2025, 5, 25);

  std::set<std::pair<std::string, std::string>> seen;
  std::vector<Recording> out;
  while (static_cast<int>(out.size()) < kRecordings) {
    Recording r;
    r.genre = static_cast<int>(rng.weighted(shares));
    const Genre& g = kGenres[static_cast<size_t>(r.genre)];
    // Some artists are prolific: the draw leans to the front of the genre's list.
    const auto& pool = artists[static_cast<size_t>(r.genre)];
    const double u = rng.unit();
    // Squaring the draw leans toward the front of the list: u = 0.5 picks the index a quarter of
    // the way in, so early artists get most tracks.
    r.artist = pool[static_cast<size_t>(u * u * static_cast<double>(pool.size()))];
    r.title = title_words(rng) + title_version(rng, g);
    // A repeated artist-and-title pair is dropped and drawn again, so no two recordings share
    // both. The draws already spent still advance the Rng.
    if (!seen.insert({r.artist, r.title}).second) continue;
    r.label = rng.pick(labels[static_cast<size_t>(r.genre)]);
    r.album = rng.chance(0.4) ? title_words(rng) + " EP" : std::string();
    r.length = rng.between(g.len_lo, g.len_hi);
    r.ms_only = rng.chance(0.12);
    r.ms_extra = rng.between(0, 999);
    r.has_key = !rng.chance(0.05);
    r.wheel = static_cast<int>(rng.between(1, 12));
    r.minor = rng.chance(g.club ? 0.7 : 0.55);
    r.stored_bpm = stored_tempo(rng, r.genre);
    // The stored tempo, possibly halved or doubled, is normalised using the genre and length into
    // bpm and its alternative.
    const auto tempo = trackmodel::normalize_bpm(r.stored_bpm, g.name, r.length);
    r.bpm = tempo.bpm;
    r.bpm_alt = tempo.bpm_alt;
    // Three in four arrived before the first set of the history; the rest trickle in.
    const int64_t day =
        rng.chance(0.75) ? rng.between(first_day, split_day - 1) : rng.between(split_day, last_day);
    // Adds a time between 09:00 and 23:00 on the chosen day, in seconds.
    r.time_added = day * kDay + rng.between(9 * 3600, 23 * 3600);
    const double s = rng.unit();
    r.source = s < 0.33   ? kPool
               : s < 0.73 ? kPurchased
               : s < 0.83 ? kPromo
               : s < 0.88 ? kVinyl
                          : kDownloads;
    const bool vinyl_genre = r.genre == kDisco || r.genre == kFunk || r.genre == kSoul ||
                             r.genre == kHouse || r.genre == kHipHop || r.genre == kDeepHouse;
    // Vinyl rips exist only for the listed genres. Vinyl draws for other genres become purchases,
    // which pushes the purchased share above its 40 %.
    if (r.source == kVinyl && !vinyl_genre) r.source = kPurchased;
    switch (r.source) {
      case kPool:
        r.ext = "mp3";
        break;
      case kPurchased: {
        const std::vector<std::string> exts = {"mp3", "mp3", "aiff", "wav", "flac", "m4a"};
        r.ext = rng.pick(exts);
        break;
      }
      case kPromo:
        r.ext = rng.chance(0.7) ? "mp3" : "wav";
        break;
      case kVinyl:
        r.ext = rng.chance(0.5) ? "flac" : "wav";
        break;
      case kDownloads:
        r.ext = rng.chance(0.8) ? "mp3" : "m4a";
        break;
    }
    r.love = rng.chance(0.08) ? 6.0 : 1.0;
    r.usb_only = rng.chance(0.03);
    // usb_only and usb_copy exclude each other, because a USB-only recording has no computer asset
    // to copy.
    r.usb_copy = !r.usb_only && rng.chance(0.06);
    out.push_back(std::move(r));
  }
  // A handful of tracks the DJ keeps trying and keeps pulling.
  int problems = 0;
  for (auto& r : out) {
    // Marks the first six qualifying recordings in generation order, before the sort below; fewer
    // are marked if fewer qualify.
    if (problems == 6) break;
    if ((r.genre == kHouse || r.genre == kTechHouse) && r.bpm && *r.bpm >= 122 && *r.bpm <= 127 &&
        r.has_key && !r.usb_only) {
      r.problem = true;
      r.love = 0.3;
      ++problems;
    }
  }
  // Serato numbers assets in the order they were added.
  std::stable_sort(out.begin(), out.end(), [](const Recording& a, const Recording& b) {
    // A stable sort keeps generation order among recordings added in the same second, so ids stay
    // the same for a given seed.
    return a.time_added < b.time_added;
  });
  return out;
}

Asset asset_of(const Recording& r, int64_t id, bool usb, Rng& rng) {
  Asset a;
  a.id = id;
  a.artist = r.artist;
  a.title = r.title;
  a.album = r.album;
  a.genre = kGenres[static_cast<size_t>(r.genre)].name;
  a.label = r.label;
  if (r.has_key) {
    std::vector<double> weights(kKeyStyleWeights.begin(), kKeyStyleWeights.end());
    // The style is drawn with kKeyStyleWeights, where style 0 is most likely at 30. The variant is
    // 0 or 1, and spell_key wraps it by the number of spellings.
    a.key = detail::spell_key(r.wheel, r.minor, static_cast<int>(rng.weighted(weights)),
                              static_cast<int>(rng.below(2)));
  }
  a.bpm = r.stored_bpm;
  // An ms_only recording reports 0 seconds, leaving only length_ms. length_ms adds ms_extra, which
  // is under a second.
  a.length_sec = r.ms_only ? 0 : r.length;
  a.length_ms = r.length * 1000 + r.ms_extra;
  const std::string file = r.artist + " - " + r.title + "." + r.ext;
  if (usb) {
    a.location_id = USB_LOCATION;
    a.portable_id = std::string("DJ/") + kGenres[static_cast<size_t>(r.genre)].name + "/" + file;
  } else {
    a.location_id = MUSIC_LOCATION;
    a.portable_id = "Users/demo/Music/" + folder_of(r) + "/" + file;
  }
  // Worked: a 300-second flac gives 300 × 98000 = 29,400,000 bytes, plus a random 40000 to 400000.
  a.file_size = r.length * bytes_per_second(r.ext) + rng.between(40000, 400000);
  a.time_added = r.time_added;
  return a;
}

// The USB copy of a recording the computer also holds: the same recording, analysed again
// (the key spelled another way, now and then a tempo a hair off or a different key).
Asset usb_copy_of(const Recording& r, int64_t id, Rng& rng) {
  Asset a = asset_of(r, id, true, rng);
  if (r.has_key && rng.chance(0.08)) {
    // Gives the next wheel number, with 12 wrapping to 1, spelled in style 0, so the copy's key
    // disagrees with the computer's.
    const int wheel = r.wheel % 12 + 1;
    a.key = detail::spell_key(wheel, r.minor, 0, 0);
  }
  // 124.5 becomes 124.52; a separate 4 % draw adds 2 BPM.
  if (a.bpm && rng.chance(0.15)) a.bpm = platform::round_to(*a.bpm + 0.02, 2);
  if (a.bpm && rng.chance(0.04)) a.bpm = *a.bpm + 2;
  // The copy is added one to sixty days after the original.
  a.time_added = r.time_added + rng.between(kDay, 60 * kDay);
  return a;
}

}  // namespace

namespace detail {

std::string spell_key(int wheel, bool minor, int style, int variant) {
  // wheel must be 1 to 12, since it indexes the tables at wheel−1.
  const auto& roots = (minor ? kMinorRoots : kMajorRoots)[static_cast<size_t>(wheel - 1)];
  const std::string& some = roots[static_cast<size_t>(variant) % roots.size()];
  const std::string m = minor ? "m" : "";
  const std::string ring = minor ? "A" : "B";
  const std::string number = std::to_string(wheel);
  switch (style) {
    case 0:  // Camelot, as Serato and Mixed In Key write it
      return number + ring;
    case 1:  // Camelot with a leading zero, lower case
      return (wheel < 10 ? "0" : "") + number + ascii_lower(ring);
    case 2:  // Camelot with a space
      return number + " " + ring;
    case 3:  // Open Key
      // The number runs five ahead of the wheel and wraps after 12: wheel 8 minor gives (8+4)%12+1
      // = 1, so "1m", and wheel 1 gives 6.
      return std::to_string((wheel + 4) % 12 + 1) + (minor ? "m" : "d");
    case 4:  // Open Key, upper case
      return std::to_string((wheel + 4) % 12 + 1) + (minor ? "M" : "D");
    case 5:  // note name
      return some + m;
    case 6:  // note name, lower case
      return ascii_lower(some) + m;
    case 7:  // note name with the musical sharp or flat sign
      // Uses the last spelling: a one-spelling root such as "C" gains no sign, while wheel 11
      // minor uses "Gb" and gives "G♭m".
      return with_music_signs(roots.back()) + m;
    case 8:  // spelled out
      return some + (minor ? " minor" : " major");
    case 9:  // abbreviated
      return some + (minor ? "min" : "maj");
    case 10:  // Camelot in full-width digits
      return full_width_digits(number) + ring;
    default:  // the other spelling of the note (G#m for Abm, Cb for B)
      return roots.back() + m;
  }
}

}  // namespace detail

Content generate(uint64_t seed) {
  Rng rng(seed);
  Content out;
  std::vector<Recording> recs = make_recordings(rng);

  // Assets: each recording's own copy, and right after it the USB copy when there is one.
  for (auto& r : recs) {
    // Ids are 1-based and follow the size of the assets vector, so a USB copy takes the very next
    // id and the following recording continues after it.
    const int64_t id = static_cast<int64_t>(out.assets.size()) + 1;
    out.assets.push_back(asset_of(r, id, r.usb_only, rng));
    r.asset = id;
    if (r.usb_copy) {
      const int64_t copy = id + 1;
      out.assets.push_back(usb_copy_of(r, copy, rng));
      r.usb_asset = copy;
    }
  }

  // play_past_sets receives recordings whose asset ids are already set, and make_crates runs on
  // its result; both keep drawing from the same rng.
  const auto gigs = play_past_sets(rng, recs, out);
  make_crates(rng, recs, gigs, out);
  return out;
}

}  // namespace tulvex::demo::demo_content
