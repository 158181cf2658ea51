// Feeds arbitrary bytes to every Pro DJ Link decoder: the keep-alive and status datagram
// readers, the dbserver field reader at every offset of a short prefix, the message stream
// reader (whole, and split in two at a point the input chooses, as two reads would bring it),
// the menu-item reader over the items decoded, and the index of a medium's export.pdb.
// Decoders must answer a value, absent or their error, and all text must be valid UTF-8.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "live/prolink.h"
#include "platform/unicode.h"
#include "sources/rekordbox_pdb.h"

namespace pl = tulvex::live::prolink;

namespace {

void require_utf8(const std::string& text) {
  if (tulvex::platform::unicode::sanitize(text) != text) std::abort();
}

void check_messages(const std::vector<pl::DbMessage>& messages) {
  std::vector<std::vector<pl::DbValue>> items;
  for (const auto& m : messages) {
    for (const auto& arg : m.args) {
      if (auto text = pl::as_text(arg)) require_utf8(*text);
    }
    items.push_back(m.args);
  }
  const pl::TrackMetadata meta = pl::metadata_from_items(items);
  for (const std::string* text : {&meta.title, &meta.artist, &meta.album, &meta.genre, &meta.key}) {
    require_utf8(*text);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);

  if (auto peer = pl::parse_keepalive(bytes)) require_utf8(peer->name);
  if (auto status = pl::parse_cdj_status(bytes)) {
    if (status->pitch && (*status->pitch <= 0 || *status->pitch > 2.0)) std::abort();
    (void)status->tempo();
  }

  for (size_t offset = 0; offset < 16 && offset <= size; ++offset) {
    try {
      const auto field = pl::detail::db_field(bytes, offset);
      if (field.next <= offset || field.next > size) std::abort();
      if (auto text = pl::as_text(field.value)) require_utf8(*text);
    } catch (const pl::DbError&) {
    }
  }

  try {
    const auto parsed = pl::parse_db_messages(bytes);
    if (parsed.remainder.size() > size) std::abort();
    check_messages(parsed.messages);
  } catch (const pl::MalformedError&) {
  }

  // Two reads: the first byte chooses where the stream is split.
  if (size > 1) {
    const std::string_view stream = bytes.substr(1);
    const size_t cut = data[0] % (stream.size() + 1);
    try {
      auto first = pl::parse_db_messages(stream.substr(0, cut));
      const auto second = pl::parse_db_messages(first.remainder + std::string(stream.substr(cut)));
      check_messages(first.messages);
      check_messages(second.messages);
    } catch (const pl::MalformedError&) {
    }
  }
  try {
    for (const auto& [id, meta] : pl::stick_index(std::string(bytes))) {
      require_utf8(meta.title);
      require_utf8(meta.artist);
    }
  } catch (const tulvex::sources::rekordbox_pdb::FormatError&) {
  }
  return 0;
}
