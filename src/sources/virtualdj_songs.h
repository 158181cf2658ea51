// The <Song> elements of a VirtualDJ database.xml, one at a time. A whole-document parse of
// VirtualDJ's attribute-heavy XML takes nearly three times the file's size on top of the
// file itself; here the document's structure is checked by a single linear pass, and each
// song is parsed on its own (in place, in the file's own bytes), so that a load holds the
// file's text and one song's parse. Pure apart from writing into `text`; safe from any thread.
#pragma once

#include <pugixml.hpp>

#include <cstddef>
#include <functional>
#include <optional>
#include <string>

namespace tulvex::sources::virtualdj_adapter::detail {

// Visits `root` when it is an element, then every element below it, in document order,
// without recursion (a crafted file may nest elements hundreds of thousands deep).
template <class Visit>
void walk_elements(const pugi::xml_node& root, Visit&& visit) {
  if (root.type() == pugi::node_element) visit(root);
  pugi::xml_node n = root.first_child();
  while (n) {
    if (n.type() == pugi::node_element) visit(n);
    if (n.first_child()) {
      n = n.first_child();
      continue;
    }
    while (n && n != root && !n.next_sibling())
      n = n.parent();
    if (!n || n == root) break;
    n = n.next_sibling();
  }
}

struct XmlError {
  std::string what;
  size_t offset = 0;  // byte of the file where the damage was found
};

// Calls `visit` with every element named "Song" in document order (a song inside a song too),
// each belonging to a parse that lives until `visit` returns. Answers the first damage found;
// songs before it have been visited.
std::optional<XmlError> for_each_song(std::string& text,
                                      const std::function<void(const pugi::xml_node&)>& visit);

}  // namespace tulvex::sources::virtualdj_adapter::detail
