#include "module/str_hash.h"

#include <cstddef>
#include <cstring>

#include "module/py_ref.h"
#include "swar/cpu_features.h"

// The key's symbol, bound when the module is loaded if the interpreter
// exports it, else null: a weak reference, so that a runtime without it
// still loads the module (and only the hashing stays off). A reference,
// not a lookup by name, also keeps the module off the C library's dlsym,
// whose current symbol version would raise the glibc a wheel requires.
#if defined(__ELF__) && (defined(__GNUC__) || defined(__clang__))
extern "C" {
extern const unsigned char _Py_HashSecret[] __attribute__((weak, visibility("default")));
}
#define VORNIDE_HAVE_WEAK_SECRET 1
#endif

namespace vornide::module {

std::atomic<std::uint8_t> str_hash_ok{0};

namespace {

// Where `_Py_HashSecret` lives, or null: its first 16 bytes are the SipHash
// key as two 64-bit words.
const unsigned char *secret_bytes() noexcept {
#if defined(VORNIDE_HAVE_WEAK_SECRET)
  return _Py_HashSecret; // null when the interpreter does not export it
#else
  return nullptr;
#endif
}

bool kernel_available() noexcept {
#if defined(VORNIDE_HAVE_AVX2_KERNEL)
  return swar::x86_features().avx2;
#else
  return false;
#endif
}

#if defined(VORNIDE_HAVE_AVX2_KERNEL)
// Deterministic printable ASCII, different for every length and offset.
void fill_probe(char *out, std::size_t n, std::size_t seed) noexcept {
  std::uint64_t x = 0x9e3779b97f4a7c15ULL * (seed + 1);
  for (std::size_t i = 0; i < n; ++i) {
    x ^= x >> 29;
    x *= 0xbf58476d1ce4e5b9ULL;
    x ^= x >> 32;
    out[i] = static_cast<char>(' ' + x % 95);
  }
}
#endif

} // namespace

decode::SipKey sip_key() noexcept {
  const unsigned char *p = secret_bytes();
  decode::SipKey key{0, 0};
  if (p != nullptr) {
    std::memcpy(&key.k0, p, 8);
    std::memcpy(&key.k1, p + 8, 8);
  }
  return key;
}

bool sip_key_found() noexcept { return secret_bytes() != nullptr; }

int str_hash_selftest() noexcept {
  if (!sip_key_found() || !kernel_available()) {
    return 0;
  }
#if defined(VORNIDE_HAVE_AVX2_KERNEL)
  const decode::SipKey key = sip_key();
  // Batches of four lengths, mixed as a document mixes them: every tail
  // length, lengths on both sides of the decoder's cut-off, long ones.
  constexpr std::size_t kLengths[][4] = {
      {8, 9, 15, 16},     {17, 23, 24, 31},   {65, 66, 67, 68},     {69, 70, 71, 72},
      {89, 64, 200, 127}, {300, 8, 1000, 65}, {128, 128, 128, 128},
  };
  char text[4][1000];
  std::size_t seed = 0;
  for (const auto &lengths : kLengths) {
    const char *s[4];
    std::uint64_t sip[4];
    for (int i = 0; i < 4; ++i) {
      fill_probe(text[i], lengths[i], seed++);
      s[i] = text[i];
    }
    if (decode::siphash13_x4_avx2(key, s, lengths, sip) != 0) {
      return 0; // the probes are ASCII
    }
    for (int i = 0; i < 4; ++i) {
      const auto n = static_cast<Py_ssize_t>(lengths[i]);
      // CPython's own hash of the text, from a str it made itself.
      Ref theirs = Ref::steal(PyUnicode_FromStringAndSize(text[i], n));
      // A str made the way the decoder makes keys, its hash stored by us.
      Ref ours = Ref::steal(PyUnicode_New(n, 127));
      if (!theirs || !ours) {
        return -1;
      }
      std::memcpy(PyUnicode_DATA(ours.get()), text[i], lengths[i]);
      const Py_hash_t expected = PyObject_Hash(theirs.get());
      const Py_hash_t mine = str_hash_from_sip(sip[i]);
      const bool unset = reinterpret_cast<PyASCIIObject *>(ours.get())->hash == -1;
      const auto *raw = reinterpret_cast<const unsigned char *>(text[i]);
      if (!unset || expected != mine ||
          str_hash_from_sip(decode::siphash13(key, raw, lengths[i])) != mine) {
        return 0;
      }
      set_str_hash(ours.get(), mine);
      if (PyObject_Hash(ours.get()) != expected ||
          PyObject_RichCompareBool(ours.get(), theirs.get(), Py_EQ) != 1) {
        PyErr_Clear();
        return 0;
      }
    }
  }
  return 1;
#else
  return 0;
#endif
}

} // namespace vornide::module
