// Regular expressions over PCRE2 with UTF and Unicode properties, so that \s, \w and \d
// mean what they mean for Unicode text (\s matches U+00A0). A Regex is immutable once built
// and may be shared between threads; each match uses its own match data.
#pragma once

#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace tulvex::platform {

class RegexError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// One successful match: group 0 is the whole match; a group that did not take part is absent.
class RegexMatch {
 public:
  std::optional<std::string_view> group(size_t i) const;
  std::string_view str(size_t i = 0) const { return group(i).value_or(std::string_view{}); }
  size_t start(size_t i = 0) const { return spans_.at(i).first; }
  size_t end(size_t i = 0) const { return spans_.at(i).second; }
  size_t size() const { return spans_.size(); }

 private:
  friend class Regex;
  std::string_view subject_;
  std::vector<std::pair<size_t, size_t>> spans_;  // npos for groups that did not match
};

class Regex {
 public:
  enum Flags : unsigned { kNone = 0, kCaseless = 1 };

  // Throws RegexError for a pattern that does not compile.
  explicit Regex(std::string_view pattern, unsigned flags = kNone);
  ~Regex();
  Regex(Regex&&) noexcept;
  Regex& operator=(Regex&&) noexcept;
  Regex(const Regex&) = delete;
  Regex& operator=(const Regex&) = delete;

  // First match at or after byte offset `from`.
  std::optional<RegexMatch> search(std::string_view subject, size_t from = 0) const;
  // Match anchored at the start.
  std::optional<RegexMatch> match(std::string_view subject) const;
  // Match of the whole subject.
  std::optional<RegexMatch> full_match(std::string_view subject) const;
  // Every non-overlapping match replaced by `replacement` (taken literally).
  std::string replace_all(std::string_view subject, std::string_view replacement) const;
  // The pieces between matches (empty pieces kept, as a plain split does).
  std::vector<std::string> split(std::string_view subject) const;

 private:
  std::optional<RegexMatch> run(std::string_view subject, size_t from, unsigned options) const;
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace tulvex::platform
