#include "module/unicode_layout.h"

#include "module/py_ref.h"

namespace vornide::module {

std::atomic<std::uint8_t> unicode_fastpath_ok{0};

namespace {

// Empty, short and long ASCII, and non-ASCII texts of every UTF-8 width.
constexpr const char *kProbes[] = {
    "",
    "a",
    "hello, vornide: a longer ascii probe string",
    "\xc3\xa9",                 // U+00E9
    "\xe6\x97\xa5\xe6\x9c\xac", // U+65E5 U+672C
    "\xf0\x9f\x94\xa5x",        // U+1F525 "x"
    "mixed \xc3\xa9 text",
};

} // namespace

int unicode_layout_selftest() noexcept {
  bool all_pass = true;
  for (const char *text : kProbes) {
    Ref s = Ref::steal(PyUnicode_FromString(text));
    if (!s) {
      return -1;
    }
    // First, so that a non-ASCII string's utf8 cache exists before it is read.
    Py_ssize_t api_len = 0;
    const char *api_ptr = PyUnicode_AsUTF8AndSize(s.get(), &api_len);
    if (api_ptr == nullptr) {
      PyErr_Clear();
      all_pass = false;
      continue;
    }
    const char *view = nullptr;
    Py_ssize_t view_len = 0;
    bool has_view = str_layout_view(s.get(), &view, &view_len);

    std::size_t text_len = std::strlen(text);
    bool is_ascii = true;
    for (std::size_t i = 0; i < text_len; ++i) {
      if (static_cast<unsigned char>(text[i]) >= 0x80) {
        is_ascii = false;
      }
    }
    std::uint32_t bits = str_state_bits(s.get());
    bool flagged_ascii = (bits & (STATE_COMPACT | STATE_ASCII)) == (STATE_COMPACT | STATE_ASCII);

    bool pass = has_view && static_cast<std::size_t>(view_len) == text_len && api_ptr == view &&
                api_len == view_len && std::memcmp(view, text, text_len) == 0 &&
                flagged_ascii == is_ascii;
    all_pass = all_pass && pass;
  }
  // The decoder writes the other way: into the storage of a fresh compact
  // ASCII string from PyUnicode_New(n, 127), right after its header.
  for (Py_ssize_t n : {Py_ssize_t{0}, Py_ssize_t{1}, Py_ssize_t{64}}) {
    Ref s = Ref::steal(PyUnicode_New(n, 127));
    if (!s) {
      return -1;
    }
    std::uint32_t bits = str_state_bits(s.get());
    bool pass = (bits & (STATE_COMPACT | STATE_ASCII)) == (STATE_COMPACT | STATE_ASCII) &&
                PyUnicode_DATA(s.get()) == reinterpret_cast<PyASCIIObject *>(s.get()) + 1 &&
                PyUnicode_GET_LENGTH(s.get()) == n;
    all_pass = all_pass && pass;
  }
  return all_pass ? 1 : 0;
}

} // namespace vornide::module
