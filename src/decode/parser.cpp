#include "decode/parser.h"

#include <atomic>
#include <cstdlib>
#include <cstring>

#include "decode/stage1.h"
#include "decode/stage2.h"
#include "decode/utf8_units.h"
#include "swar/cpu_features.h"

namespace vornide::decode {

// ---------------------------------------------------------------------------
// ScratchBlock
// ---------------------------------------------------------------------------
namespace detail {

ScratchBlock::~ScratchBlock() { std::free(data_); }

ScratchBlock::ScratchBlock(ScratchBlock &&other) noexcept
    : data_(other.data_), capacity_(other.capacity_) {
  other.data_ = nullptr;
  other.capacity_ = 0;
}

ScratchBlock &ScratchBlock::operator=(ScratchBlock &&other) noexcept {
  if (this != &other) {
    std::free(data_);
    data_ = other.data_;
    capacity_ = other.capacity_;
    other.data_ = nullptr;
    other.capacity_ = 0;
  }
  return *this;
}

bool ScratchBlock::reserve(std::size_t bytes) noexcept {
  if (bytes <= capacity_) {
    return true;
  }
  constexpr std::size_t ALIGN = 64;
  constexpr std::size_t LIMIT = ~std::size_t{0} / 2;
  if (bytes > LIMIT) {
    return false;
  }
  // Half again the old size, so that a slowly growing series of documents
  // does not reallocate (and touch fresh pages) on every call.
  std::size_t want = capacity_ + capacity_ / 2;
  if (want < bytes || want > LIMIT) {
    want = bytes;
  }
  want = (want + (ALIGN - 1)) & ~(ALIGN - 1);
  void *p = std::aligned_alloc(ALIGN, want);
  if (p == nullptr && want > bytes) {
    want = (bytes + (ALIGN - 1)) & ~(ALIGN - 1);
    p = std::aligned_alloc(ALIGN, want);
  }
  if (p == nullptr) {
    return false;
  }
  std::free(data_); // contents are not kept: callers rewrite them every parse
  data_ = p;
  capacity_ = want;
  return true;
}

void ScratchBlock::clear() noexcept {
  std::free(data_);
  data_ = nullptr;
  capacity_ = 0;
}

} // namespace detail

void ParserBuffers::trim(std::size_t keep) noexcept {
  detail::ScratchBlock *blocks[] = {&input, &index, &strings, &tape, &stack};
  for (;;) {
    std::size_t total = 0;
    detail::ScratchBlock *largest = blocks[0];
    for (detail::ScratchBlock *b : blocks) {
      total += b->capacity();
      if (b->capacity() > largest->capacity()) {
        largest = b;
      }
    }
    if (total <= keep) {
      return;
    }
    largest->clear();
  }
}

// ---------------------------------------------------------------------------
// Kernel choice
// ---------------------------------------------------------------------------
namespace {

struct KernelEntry {
  Kernel kernel;
  detail::Stage1Fn stage1;
};

constexpr KernelEntry SCALAR_KERNEL{Kernel::Scalar, &detail::stage1_scalar};
#if defined(VORNIDE_HAVE_AVX2_KERNEL)
constexpr KernelEntry AVX2_KERNEL{Kernel::Avx2, &detail::stage1_avx2};
#endif
#if defined(VORNIDE_HAVE_NEON_KERNEL)
constexpr KernelEntry NEON_KERNEL{Kernel::Neon, &detail::stage1_neon};
#endif

#if defined(VORNIDE_HAVE_AVX2_KERNEL)
bool cpu_has_avx2_kernel() noexcept {
  const swar::X86Features f = swar::x86_features();
  return f.avx2 && f.bmi1 && f.bmi2 && f.pclmul && f.popcnt;
}
#endif

const KernelEntry *best_kernel() noexcept {
#if defined(VORNIDE_HAVE_AVX2_KERNEL)
  if (cpu_has_avx2_kernel()) {
    return &AVX2_KERNEL;
  }
#endif
#if defined(VORNIDE_HAVE_NEON_KERNEL)
  return &NEON_KERNEL;
#else
  return &SCALAR_KERNEL;
#endif
}

// Null until the first parse (or a test) chooses. Every value ever stored
// points to an immutable entry, so a racing first use at worst runs the
// detection twice and stores the same pointer.
std::atomic<const KernelEntry *> chosen_kernel{nullptr};

const KernelEntry *current_kernel() noexcept {
  const KernelEntry *k = chosen_kernel.load(std::memory_order_acquire);
  if (k == nullptr) {
    k = best_kernel();
    chosen_kernel.store(k, std::memory_order_release);
  }
  return k;
}

const KernelEntry *entry_for(Kernel kernel) noexcept {
  switch (kernel) {
  case Kernel::Scalar:
    return &SCALAR_KERNEL;
  case Kernel::Avx2:
#if defined(VORNIDE_HAVE_AVX2_KERNEL)
    return cpu_has_avx2_kernel() ? &AVX2_KERNEL : nullptr;
#else
    return nullptr;
#endif
  case Kernel::Neon:
#if defined(VORNIDE_HAVE_NEON_KERNEL)
    return &NEON_KERNEL;
#else
    return nullptr;
#endif
  }
  return nullptr;
}

ParseOutcome failure(FaultKind kind, std::uint64_t pos) noexcept {
  return {nullptr, 0, {kind, pos}, false};
}

} // namespace

#if defined(VORNIDE_HAVE_AVX2_KERNEL)
// The string decoder asks for every long non-ASCII string; the answer is
// the processor's, so it is worked out once for the whole process.
bool detail::utf8_units_avx2_available() noexcept {
  static const bool available = cpu_has_avx2_kernel() && swar::x86_features().lzcnt;
  return available;
}
#endif

Kernel active_kernel() noexcept { return current_kernel()->kernel; }

bool kernel_available(Kernel kernel) noexcept { return entry_for(kernel) != nullptr; }

void force_kernel_for_testing(Kernel kernel) noexcept {
  if (const KernelEntry *k = entry_for(kernel); k != nullptr) {
    chosen_kernel.store(k, std::memory_order_release);
  }
}

// ---------------------------------------------------------------------------
// parse
// ---------------------------------------------------------------------------
ParseOutcome parse(const std::uint8_t *doc, std::size_t len, ParserBuffers &bufs,
                   std::uint32_t max_depth) noexcept {
  if (len > MAX_DOCUMENT_BYTES) {
    return failure(FaultKind::document_too_large, 0);
  }
  const std::size_t blocks_end = detail::round_up_to_block(len);
  const std::size_t input_size = blocks_end + detail::INPUT_PADDING;
  const std::size_t index_entries = blocks_end + detail::INDEX_SLACK;
  const std::size_t string_bytes = len + detail::STRING_AREA_SLACK;
  if (!bufs.input.reserve(input_size) ||
      !bufs.index.reserve(index_entries * sizeof(std::uint32_t)) ||
      !bufs.strings.reserve(string_bytes)) {
    return failure(FaultKind::out_of_memory, 0);
  }

  // The kernel copies the whole 64-byte blocks while it reads them; the last
  // partial block and the padding are put in place here.
  auto *const input = static_cast<std::uint8_t *>(bufs.input.data());
  const std::size_t whole = detail::round_down_to_block(len);
  if (len != whole) {
    std::memcpy(input + whole, doc + whole, len - whole);
  }
  std::memset(input + len, ' ', input_size - len);

  auto *const index = static_cast<std::uint32_t *>(bufs.index.data());
  const detail::Stage1Outcome s1 = current_kernel()->stage1(doc, input, len, index);
  if (!s1.ok) {
    return failure(s1.fault, 0);
  }

  // Each Node and each open container consumes a distinct index entry.
  const std::size_t entries = static_cast<std::size_t>(s1.count) + 1; // with the sentinel
  const auto frames = static_cast<std::uint32_t>(max_depth < entries ? max_depth : entries);
  if (!bufs.tape.reserve(entries * sizeof(Node)) ||
      !bufs.stack.reserve((std::size_t{frames} + 1) * sizeof(detail::OpenContainer))) {
    return failure(FaultKind::out_of_memory, 0);
  }

  detail::Stage2Input in{};
  in.buf = input;
  in.len = len;
  in.index = index;
  in.tape = static_cast<Node *>(bufs.tape.data());
  in.strings = static_cast<std::uint8_t *>(bufs.strings.data());
  in.stack = static_cast<detail::OpenContainer *>(bufs.stack.data());
  in.stack_frames = frames;
  const detail::Stage2Outcome s2 = detail::stage2(in);
  if (!s2.ok) {
    return failure(s2.fault.kind, s2.fault.byte_pos);
  }
  return {in.tape, s2.count, s2.fault, true};
}

} // namespace vornide::decode
