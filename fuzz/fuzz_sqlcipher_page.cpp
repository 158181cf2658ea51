// Feeds arbitrary bytes to the page decryptor of rekordbox's encrypted library as one stored
// page, under any page number and page size. Half of the inputs get a valid HMAC first, so
// that decryption runs as well as the check. Nothing may crash; a page whose HMAC fails must
// leave the output untouched, and a page with a valid HMAC must decrypt.
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "platform/sqlcipher_format.h"
#include "platform/sqlcipher_vfs.h"

namespace sc = tulvex::platform::sqlcipher;
namespace format = sc::format;

namespace {

const sc::detail::Keys& fixed_keys() {
  static const sc::detail::Keys* keys = [] {
    auto* k = new sc::detail::Keys();
    for (size_t i = 0; i < k->page_key.size(); ++i) {
      k->page_key[i] = static_cast<uint8_t>(i * 7 + 1);
      k->hmac_key[i] = static_cast<uint8_t>(i * 13 + 5);
    }
    return k;
  }();
  return *keys;
}

// Page sizes SQLCipher allows, and some it doesn't.
constexpr std::array<size_t, 8> kSizes = {512, 1024, 4096, 65536, 0, 100, 4095, 4112};

bool valid_size(size_t size) {
  return size >= 512 && size <= 65536 && (size & (size - 1)) == 0;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 6) return 0;
  uint32_t page_no = 0;
  for (int i = 0; i < 4; ++i)
    page_no |= uint32_t{data[i]} << (8 * i);
  const size_t page_size = kSizes[data[4] % kSizes.size()];
  const bool seal = (data[5] & 1) != 0;
  data += 6;
  size -= 6;

  std::vector<uint8_t> in(page_size + 1, 0);
  std::memcpy(in.data(), data, size < page_size ? size : page_size);
  const bool sealed = seal && valid_size(page_size) && page_no != 0;
  if (sealed) {
    // The HMAC covers the encrypted area and the IV, then the page number.
    const size_t start = format::encrypted_offset(page_no);
    std::vector<uint8_t> covered(
        in.begin() + static_cast<std::ptrdiff_t>(start),
        in.begin() + static_cast<std::ptrdiff_t>(format::hmac_offset(page_size)));
    for (int i = 0; i < 4; ++i)
      covered.push_back(static_cast<uint8_t>(page_no >> (8 * i)));
    unsigned int len = 0;
    const auto& keys = fixed_keys();
    HMAC(EVP_sha512(), keys.hmac_key.data(), static_cast<int>(keys.hmac_key.size()), covered.data(),
         covered.size(), in.data() + format::hmac_offset(page_size), &len);
  }

  static sc::detail::PageDecryptor decryptor(fixed_keys());
  std::vector<uint8_t> out(page_size + 1, 0xaa);
  const auto result = decryptor.decrypt(page_no, in.data(), page_size, out.data());
  if (result == sc::detail::PageResult::kOk) {
    if (page_no == 1 &&
        std::memcmp(out.data(), format::kSqliteMagic, format::kSqliteMagicSize) != 0)
      __builtin_trap();
  } else {
    if (sealed) __builtin_trap();
    for (uint8_t b : out)
      if (b != 0xaa) __builtin_trap();
  }
  if (out[page_size] != 0xaa) __builtin_trap();  // nothing past the page
  return 0;
}
