// Key, tempo and identity normalisation: every source, history reader and live deck report
// reduces its spellings to one form with these functions, so that the same record compares
// equal wherever it is seen. Pure and total (bad input gives an absent result); safe from
// any thread.
#pragma once

#include <cmath>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace tulvex::trackmodel {

// Seconds per length bucket of the track id.
inline constexpr int64_t DURATION_BUCKET_S = 5;
// Shortest length of a real track; shorter items are samples and are never tempo-folded.
inline constexpr int64_t MIN_TRACK_SECONDS = 60;
// The tempo window every tempo is folded into.
inline constexpr double BPM_LOW = 88.0;
inline constexpr double BPM_HIGH = 200.0;

// The fastest stored tempo that normalisation can still fold into the window (eight
// halvings); anything faster is no tempo at all but a broken or hostile value.
inline constexpr double TEMPO_MAX = BPM_HIGH * 256;

// A tempo as a source stores it, when it is one: finite, above 0 and at most TEMPO_MAX
// (sources convert seconds per beat to beats per minute first). Absent otherwise.
inline std::optional<double> plausible_tempo(std::optional<double> bpm) {
  if (!bpm || !std::isfinite(*bpm) || !(*bpm > 0) || *bpm > TEMPO_MAX) return std::nullopt;
  return bpm;
}

// Any key spelling ("Am", "8A", "1m", "A minor", "G♭m") to a Camelot code "1A".."12B".
std::optional<std::string> normalize_key(std::string_view raw);

struct TempoTriple {
  std::optional<double> bpm;      // the tempo the engine uses, rounded to 2 decimals
  std::optional<double> bpm_alt;  // the other plausible reading (twice or half)
  bool ambiguous = false;         // the stored tempo lay outside the window

  friend bool operator==(const TempoTriple&, const TempoTriple&) = default;
};

// A stored tempo folded into [low, high]; slow genres keep their slow reading below the
// window, and items shorter than MIN_TRACK_SECONDS are never folded.
TempoTriple normalize_bpm(std::optional<double> bpm, std::string_view genre = {},
                          std::optional<int64_t> duration_s = std::nullopt, double low = BPM_LOW,
                          double high = BPM_HIGH);
// The same for a tempo stored as text; text that is not a plain number gives no tempo.
TempoTriple normalize_bpm(std::string_view bpm_text, std::string_view genre = {},
                          std::optional<int64_t> duration_s = std::nullopt, double low = BPM_LOW,
                          double high = BPM_HIGH);
// Overload so that string literals pick the text form.
inline TempoTriple normalize_bpm(const char* bpm_text, std::string_view genre = {},
                                 std::optional<int64_t> duration_s = std::nullopt,
                                 double low = BPM_LOW, double high = BPM_HIGH) {
  return normalize_bpm(std::string_view(bpm_text), genre, duration_s, low, high);
}

// Loose identity of a recording: 32 hex digits over normalised artist and title.
std::string make_match_key(std::string_view artist, std::string_view title);
// System-wide identity: as the match key, plus the length in 5-second buckets.
std::string make_track_id(std::string_view artist, std::string_view title,
                          std::optional<int64_t> duration_s);

// Both identities at once (the normalised names are worked out once).
struct Identity {
  std::string track_id;
  std::string match_key;
};
Identity make_identity(std::string_view artist, std::string_view title,
                       std::optional<int64_t> duration_s);

namespace detail {
// NFKD, full case folding, trimmed, inner whitespace runs as one space.
std::string norm_text(std::string_view text);
// True when the lower-cased genre names a slow genre (substring match: "dubstep" has "dub").
bool is_slow_genre(std::string_view genre);
}  // namespace detail

}  // namespace tulvex::trackmodel
