// Compiles patterns once with PCRE2 and runs them in UTF mode. The constructor compiles,
// JIT-compiles when it can, and throws RegexError on a bad pattern. search, match and full_match
// all call run, differing only in anchoring options. run turns PCRE2's offset vector into
// RegexMatch spans. replace_all and split loop over search, stepping past empty matches so they
// always advance. The 8-bit code unit width must be defined before pcre2.h is included.
#define PCRE2_CODE_UNIT_WIDTH 8
#include "platform/regex.h"

#include <pcre2.h>

#include <string>

#include "platform/unicode.h"

namespace tulvex::platform {

struct Regex::Impl {
  pcre2_code* code = nullptr;
  // pcre2_code_free does nothing for a null pointer, which covers a failed compile.
  ~Impl() { pcre2_code_free(code); }
};

std::optional<std::string_view> RegexMatch::group(size_t i) const {
  // Out-of-range or unset groups are absent; spans are byte offsets into the subject.
  if (i >= spans_.size() || spans_[i].first == std::string_view::npos) return std::nullopt;
  return subject_.substr(spans_[i].first, spans_[i].second - spans_[i].first);
}

Regex::Regex(std::string_view pattern, unsigned flags) : impl_(std::make_unique<Impl>()) {
  // PCRE2_MATCH_INVALID_UTF lets subjects containing invalid UTF-8 be searched instead of raising
  // a matching error.
  uint32_t options = PCRE2_UTF | PCRE2_UCP | PCRE2_MATCH_INVALID_UTF;
  if (flags & kCaseless) options |= PCRE2_CASELESS;
  int err = 0;
  PCRE2_SIZE offset = 0;
  impl_->code = pcre2_compile(reinterpret_cast<PCRE2_SPTR>(pattern.data()), pattern.size(), options,
                              &err, &offset, nullptr);
  if (impl_->code == nullptr) {
    PCRE2_UCHAR msg[256];
    pcre2_get_error_message(err, msg, sizeof msg);
    throw RegexError("bad pattern at " + std::to_string(offset) + ": " +
                     reinterpret_cast<const char*>(msg));
  }
  pcre2_jit_compile(impl_->code, PCRE2_JIT_COMPLETE);  // falls back to the interpreter
}

Regex::~Regex() = default;
Regex::Regex(Regex&&) noexcept = default;
Regex& Regex::operator=(Regex&&) noexcept = default;

std::optional<RegexMatch> Regex::run(std::string_view subject, size_t from,
                                     unsigned options) const {
  // Each call allocates and frees its own match data, so run keeps no state between calls.
  pcre2_match_data* md = pcre2_match_data_create_from_pattern(impl_->code, nullptr);
  const int rc = pcre2_match(impl_->code, reinterpret_cast<PCRE2_SPTR>(subject.data()),
                             subject.size(), from, options, md, nullptr);
  std::optional<RegexMatch> out;
  if (rc > 0) {
    const PCRE2_SIZE* ov = pcre2_get_ovector_pointer(md);
    const uint32_t pairs = pcre2_get_ovector_count(md);
    RegexMatch m;
    // The match holds a view of the subject, so it is valid only while the subject's storage
    // lives.
    m.subject_ = subject;
    for (uint32_t i = 0; i < pairs; ++i) {
      // Groups numbered rc or higher took no part in the match and are marked unset, just like
      // PCRE2_UNSET.
      const bool unset = ov[2 * i] == PCRE2_UNSET || i >= static_cast<uint32_t>(rc);
      m.spans_.emplace_back(unset ? std::string_view::npos : ov[2 * i],
                            unset ? std::string_view::npos : ov[2 * i + 1]);
    }
    out = std::move(m);
  }
  pcre2_match_data_free(md);
  return out;
}

std::optional<RegexMatch> Regex::search(std::string_view subject, size_t from) const {
  return run(subject, from, 0);
}

std::optional<RegexMatch> Regex::match(std::string_view subject) const {
  return run(subject, 0, PCRE2_ANCHORED);
}

std::optional<RegexMatch> Regex::full_match(std::string_view subject) const {
  return run(subject, 0, PCRE2_ANCHORED | PCRE2_ENDANCHORED);
}

std::string Regex::replace_all(std::string_view subject, std::string_view replacement) const {
  std::string out;
  size_t pos = 0;
  while (pos <= subject.size()) {
    auto m = search(subject, pos);
    if (!m) break;
    out.append(subject.substr(pos, m->start() - pos));
    out.append(replacement);
    // Continuation bytes (10xxxxxx) are skipped, so the copied piece is one whole UTF-8 code
    // point.
    if (m->end() == m->start()) {  // empty match: copy one code point and go on
      if (m->end() >= subject.size()) {
        // Setting pos past the end stops the tail copy below.
        pos = subject.size() + 1;
        break;
      }
      size_t next = m->end() + 1;
      while (next < subject.size() && (static_cast<unsigned char>(subject[next]) & 0xC0) == 0x80)
        ++next;
      out.append(subject.substr(m->end(), next - m->end()));
      pos = next;
    } else {
      pos = m->end();
    }
  }
  if (pos <= subject.size()) out.append(subject.substr(pos));
  return out;
}

std::vector<std::string> Regex::split(std::string_view subject) const {
  std::vector<std::string> parts;
  size_t pos = 0;
  size_t search_from = 0;
  while (search_from <= subject.size()) {
    auto m = search(subject, search_from);
    if (!m) break;
    // Splitting "a,b," on "," gives "a", "b" and a final empty part; empty matches are stepped
    // over by one byte.
    if (m->end() == m->start()) {  // an empty match does not split
      if (m->end() >= subject.size()) break;
      search_from = m->end() + 1;
      continue;
    }
    parts.emplace_back(subject.substr(pos, m->start() - pos));
    pos = search_from = m->end();
  }
  parts.emplace_back(subject.substr(pos));
  return parts;
}

}  // namespace tulvex::platform
