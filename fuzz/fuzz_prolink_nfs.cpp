// Feeds arbitrary bytes to the NFS client's reply decoders, as a player (or anyone on the
// network) could send them. The bytes go through parse_reply with their own first word as
// the transaction id, so the result decoders also see what follows a well-formed header; and
// every result decoder reads the raw bytes too. Each decoder must give a value or an
// NFSError; export paths must be valid UTF-8, handles 32 bytes.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "live/prolink_nfs.h"
#include "live/prolink_nfs_format.h"
#include "platform/unicode.h"

namespace nfs = tulvex::live::prolink_nfs;

namespace {

void check(bool ok) {
  if (!ok) __builtin_trap();
}

template <typename Fn>
void attempt(Fn&& fn) {
  try {
    fn();
  } catch (const nfs::NFSError&) {
  }
}

void decode_results(std::string_view result) {
  attempt([&] { nfs::parse_getport(result, nfs::format::PROG_NFS); });
  attempt([&] {
    for (const std::string& path : nfs::parse_exports(result))
      check(tulvex::platform::unicode::sanitize(path) == path);
  });
  attempt([&] { check(nfs::parse_fhandle_status(result).size() == nfs::format::FHANDLE_LEN); });
  attempt([&] { check(nfs::parse_lookup(result).handle.size() == nfs::format::FHANDLE_LEN); });
  attempt([&] { check(nfs::parse_read(result).size() <= result.size()); });
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  uint32_t xid = 0;
  for (size_t i = 0; i < 4 && i < size; ++i)
    xid = xid << 8 | data[i];
  attempt([&] { decode_results(nfs::parse_reply(bytes, xid)); });
  decode_results(bytes);
  const std::string text = nfs::from_utf16le(bytes);
  check(tulvex::platform::unicode::sanitize(text) == text);
  return 0;
}
