// Property: the 4-lane SipHash kernel gives each lane the reference's hash
// and flags exactly the lanes whose text holds a byte of 0x80 or more, for
// any four texts of 8 bytes or more, and reads nothing outside them: each
// text gets a heap block of exactly its size, so AddressSanitizer sees any
// access beyond. The input's first three bytes choose where it is cut into
// the four texts; the key comes from the input's last 16 bytes.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>

#include "decode/sip_hash.h"
#include "swar/cpu_features.h"
#include "tape_util.h"

namespace dec = vornide::decode;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
#if defined(VORNIDE_HAVE_AVX2_KERNEL)
  if (!vornide::swar::x86_features().avx2 || size < 3 + 16 + 4 * dec::SIP_X4_MIN_LEN) {
    return 0;
  }
  dec::SipKey key;
  std::memcpy(&key.k0, data + size - 16, 8);
  std::memcpy(&key.k1, data + size - 8, 8);
  const std::uint8_t *text = data + 3;
  const std::size_t room = size - 3 - 16 - 4 * dec::SIP_X4_MIN_LEN; // beyond the minimum
  // Three cut points in [0, room], sorted: lane i gets the minimum plus
  // what lies between cuts i and i + 1.
  std::size_t cut[5] = {0, data[0] * room / 255, data[1] * room / 255, data[2] * room / 255, room};
  for (int i = 1; i < 4; ++i) {
    for (int j = i + 1; j < 4; ++j) {
      if (cut[j] < cut[i]) {
        std::swap(cut[i], cut[j]);
      }
    }
  }
  std::unique_ptr<char[]> owned[4];
  const char *s[4];
  std::size_t n[4];
  std::size_t at = 0;
  for (int i = 0; i < 4; ++i) {
    n[i] = dec::SIP_X4_MIN_LEN + cut[i + 1] - cut[i];
    owned[i].reset(new char[n[i]]);
    std::memcpy(owned[i].get(), text + at, n[i]);
    s[i] = owned[i].get();
    at += n[i];
  }
  std::uint64_t h[4];
  const unsigned wide = dec::siphash13_x4_avx2(key, s, n, h);
  for (int i = 0; i < 4; ++i) {
    const auto *p = reinterpret_cast<const unsigned char *>(s[i]);
    if (h[i] != dec::siphash13(key, p, n[i])) {
      fuzz::fail("a lane's hash differs from the reference");
    }
    bool high = false;
    for (std::size_t k = 0; k < n[i]; ++k) {
      high = high || p[k] >= 0x80;
    }
    if (((wide >> i) & 1u) != static_cast<unsigned>(high)) {
      fuzz::fail("a lane's ASCII flag is wrong");
    }
  }
#else
  (void)data;
  (void)size;
#endif
  return 0;
}
