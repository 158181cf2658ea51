/*
 * Finds each Song element of a database text without parsing the whole document. A linear scan
 * follows start and end tags on a stack of open names. It steps over comments, CDATA, processing
 * instructions and document types, and reports the first damage with its byte offset. When the
 * outermost open Song closes, just that byte range is parsed in place by one reused pugixml
 * document and its Song elements are visited. Each load replaces the last, so nodes are valid only
 * during `visit`. Text starting with a UTF-16 or UTF-32 byte pattern goes to a single
 * whole-document parse instead.
 */
#include "sources/virtualdj_songs.h"

#include <string_view>
#include <vector>

namespace tulvex::sources::virtualdj_adapter::detail {

namespace {

// Compared exactly, so case matters.
constexpr std::string_view kSong = "Song";

bool is_space(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r';
}

// Name characters as far as telling tags apart needs: anything up to a space, '/', '>' or
// '=' (the song parse checks names properly).
bool is_name_char(char c) {
  // Also stops at '<' and quotes, so a malformed tag cannot swallow the next one into its name.
  return !is_space(c) && c != '/' && c != '>' && c != '<' && c != '=' && c != '"' && c != '\'';
}

// Run on each parsed song's element, so Song elements nested inside it are visited too.
void visit_songs(const pugi::xml_node& root,
                 const std::function<void(const pugi::xml_node&)>& visit) {
  walk_elements(root, [&](const pugi::xml_node& n) {
    if (std::string_view(n.name()) == kSong) visit(n);
  });
}

// UTF-16 and UTF-32 files (never written by VirtualDJ, but valid XML): one whole parse, which
// converts them.
bool other_encoding(const std::string& text) {
  // A byte-order mark of either order, or a zero in either of the first two bytes, sends the text
  // to the whole parse.
  if (text.size() < 2) return false;
  const auto b0 = static_cast<unsigned char>(text[0]);
  const auto b1 = static_cast<unsigned char>(text[1]);
  return (b0 == 0xFF && b1 == 0xFE) || (b0 == 0xFE && b1 == 0xFF) || b0 == 0 || b1 == 0;
}

// The whole document is parsed at once; the error offset is pugixml's own.
std::optional<XmlError> whole_document(std::string& text,
                                       const std::function<void(const pugi::xml_node&)>& visit) {
  pugi::xml_document doc;
  const pugi::xml_parse_result r = doc.load_buffer_inplace(text.data(), text.size());
  if (!r) return XmlError{r.description(), static_cast<size_t>(r.offset)};
  visit_songs(doc, visit);
  return std::nullopt;
}

}  // namespace

std::optional<XmlError> for_each_song(std::string& text,
                                      const std::function<void(const pugi::xml_node&)>& visit) {
  if (other_encoding(text)) return whole_document(text, visit);
  const std::string_view t(text);
  const size_t n = t.size();
  // Views into `text`. Parsing a song in place rewrites only bytes the scan has passed, and none
  // of them hold a name still on this stack.
  std::vector<std::string_view> open;  // the elements open at the scan's place
  constexpr size_t kNoSong = std::string_view::npos;
  // A song ends at the end tag that brings `open` back to `song_depth`, the stack size when the
  // song started.
  size_t song_start = kNoSong;  // where the outermost open song starts
  size_t song_depth = 0;
  bool root_seen = false;
  pugi::xml_document doc;

  // Error offsets are relative to the song's range, so `from` is added to make them file offsets.
  auto parse_song = [&](size_t from, size_t to) -> std::optional<XmlError> {
    const pugi::xml_parse_result r = doc.load_buffer_inplace(
        text.data() + from, to - from, pugi::parse_default, pugi::encoding_utf8);
    if (!r) return XmlError{r.description(), from + static_cast<size_t>(r.offset)};
    visit_songs(doc.document_element(), visit);
    return std::nullopt;
  };

  size_t i = 0;
  while (i < n) {
    const size_t lt = t.find('<', i);
    if (lt == std::string_view::npos) break;
    const std::string_view rest = t.substr(lt);
    if (rest.starts_with("<!--")) {
      const size_t end = t.find("-->", lt + 4);
      if (end == std::string_view::npos) return XmlError{"Error parsing comment", lt};
      i = end + 3;
      continue;
    }
    if (rest.starts_with("<![CDATA[")) {
      const size_t end = t.find("]]>", lt + 9);
      if (end == std::string_view::npos) return XmlError{"Error parsing CDATA section", lt};
      i = end + 3;
      continue;
    }
    if (rest.starts_with("<?")) {
      const size_t end = t.find("?>", lt + 2);
      if (end == std::string_view::npos)
        return XmlError{"Error parsing document declaration/processing instruction", lt};
      i = end + 2;
      continue;
    }
    // Brackets are counted so a '>' inside an internal subset does not end the declaration.
    if (rest.starts_with("<!")) {  // a document type, perhaps with an internal subset
      size_t j = lt + 2;
      int brackets = 0;
      while (j < n && (t[j] != '>' || brackets > 0)) {
        if (t[j] == '[') ++brackets;
        if (t[j] == ']' && brackets > 0) --brackets;
        ++j;
      }
      if (j >= n) return XmlError{"Error parsing document type declaration", lt};
      i = j + 1;
      continue;
    }
    if (rest.starts_with("</")) {
      size_t j = lt + 2;
      while (j < n && is_name_char(t[j]))
        ++j;
      const std::string_view name = t.substr(lt + 2, j - lt - 2);
      while (j < n && is_space(t[j]))
        ++j;
      if (j >= n || t[j] != '>' || name.empty())
        return XmlError{"Error parsing end element tag", lt};
      if (open.empty() || open.back() != name) return XmlError{"Start-end tags mismatch", lt};
      open.pop_back();
      i = j + 1;
      // The end tag just consumed closed the outermost song, whose range runs from its '<' through
      // this '>'.
      if (song_start != kNoSong && open.size() == song_depth) {
        const size_t from = song_start;
        song_start = kNoSong;
        if (auto e = parse_song(from, i)) return e;
      }
      continue;
    }
    // A start tag: its name, then its attributes up to '>' or "/>" ('>' may stand in quotes).
    size_t j = lt + 1;
    while (j < n && is_name_char(t[j]))
      ++j;
    const std::string_view name = t.substr(lt + 1, j - lt - 1);
    if (name.empty()) return XmlError{"Error parsing start element tag", lt};
    // Quotes are tracked so a '>' inside an attribute value does not end the tag; an unquoted '<'
    // stops the scan and is reported as damage.
    char quote = 0;
    while (j < n) {
      const char c = t[j];
      if (quote != 0) {
        if (c == quote) quote = 0;
      } else if (c == '"' || c == '\'') {
        quote = c;
      } else if (c == '>' || c == '<') {
        break;
      }
      ++j;
    }
    if (j >= n || t[j] != '>') return XmlError{"Error parsing start element tag", lt};
    // Empty only when the '/' comes after the name. Example: for "<Song/>" at offset 0, j is 6,
    // and 5 > 0 + 4.
    const bool empty = t[j - 1] == '/' && j - 1 > lt + name.size();
    i = j + 1;
    root_seen = true;
    // Only the outermost song opens a range; songs inside it are parsed with it.
    if (song_start == kNoSong && name == kSong) {
      if (empty) {
        if (auto e = parse_song(lt, i)) return e;
        continue;
      }
      song_start = lt;
      song_depth = open.size();
    }
    if (!empty) open.push_back(name);
  }
  // Anything still open at the end is reported at the text's end; text with no element at all is
  // damage too.
  if (!open.empty()) return XmlError{"Start-end tags mismatch", n};
  if (!root_seen) return XmlError{"No document element found", 0};
  return std::nullopt;
}

}  // namespace tulvex::sources::virtualdj_adapter::detail
