#include "varodo_duz/animation/lzw.hpp"

#include <algorithm>
#include <memory>

#include "base/cancel.hpp"

namespace varodo_duz::animation::lzw {

namespace {

constexpr std::uint32_t kMaxCode = 4095;
constexpr std::uint32_t kMaxWidth = 12;
constexpr std::uint32_t kSlots = 8192;  // twice the codes, so probes stay short
constexpr std::uint32_t kHashSeed = 0x84222325u;
constexpr std::uint32_t kHashStep = 435;
constexpr std::uint32_t kHashLast = 7313;
// A Ctrl-C check every 2^16 indices.
constexpr std::size_t kCancelMask = (std::size_t{1} << 16) - 1;

// A dictionary of (prefix code, next index) -> code. A slot is in use when
// its stamp equals the current generation, so a clear costs one increment.
class Dictionary {
 public:
  Dictionary() : slots_(std::make_unique<Slot[]>(kSlots)) {}

  void clear() {
    if (++generation_ == 0) {  // stamps wrapped: forget them for real
      std::fill_n(slots_.get(), kSlots, Slot{});
      generation_ = 1;
    }
  }

  // The code of (prefix, k), or -1.
  std::int32_t find(std::uint32_t prefix, std::uint8_t k) const {
    for (std::uint32_t s = slot_of(prefix, k);; s = (s + 1) % kSlots) {
      const Slot& e = slots_[s];
      if (e.generation != generation_) return -1;
      if (e.prefix == prefix && e.k == k) return static_cast<std::int32_t>(e.code);
    }
  }

  void insert(std::uint32_t prefix, std::uint8_t k, std::uint32_t code) {
    std::uint32_t s = slot_of(prefix, k);
    while (slots_[s].generation == generation_) s = (s + 1) % kSlots;
    slots_[s] = Slot{prefix, static_cast<std::uint16_t>(code), k, generation_};
  }

 private:
  struct Slot {
    std::uint32_t prefix = 0;
    std::uint16_t code = 0;
    std::uint8_t k = 0;
    std::uint32_t generation = 0;
  };

  static std::uint32_t slot_of(std::uint32_t prefix, std::uint8_t k) {
    std::uint32_t h = (kHashSeed ^ k) * kHashStep;
    for (int i = 0; i < 4; ++i) h = (h ^ ((prefix >> (8 * i)) & 0xFFu)) * (i == 3 ? kHashLast : kHashStep);
    return h % kSlots;
  }

  std::unique_ptr<Slot[]> slots_;
  std::uint32_t generation_ = 1;
};

class BitWriter {
 public:
  explicit BitWriter(std::vector<std::uint8_t>& out) : out_(out) {}
  void write(std::uint32_t code, std::uint32_t width) {
    buffer_ |= static_cast<std::uint64_t>(code) << count_;
    count_ += width;
    while (count_ >= 8) {
      out_.push_back(static_cast<std::uint8_t>(buffer_ & 0xFFu));
      buffer_ >>= 8;
      count_ -= 8;
    }
  }
  void flush() {
    if (count_ > 0) out_.push_back(static_cast<std::uint8_t>(buffer_ & 0xFFu));
    buffer_ = 0;
    count_ = 0;
  }

 private:
  std::vector<std::uint8_t>& out_;
  std::uint64_t buffer_ = 0;
  std::uint32_t count_ = 0;
};

}  // namespace

std::vector<std::uint8_t> lzw_encode(std::uint8_t min_code_size, std::span<const std::uint8_t> indices) {
  // Outside 2..8 the code widths would leave the 12-bit range GIF allows.
  const std::uint32_t m = std::clamp<std::uint32_t>(min_code_size, 2, 8);
  const std::uint32_t clear = 1u << m;
  const std::uint32_t end = clear + 1;
  const std::uint8_t mask = static_cast<std::uint8_t>(clear - 1);

  std::vector<std::uint8_t> out;
  out.reserve(4096);
  BitWriter bits(out);
  Dictionary dict;
  std::uint32_t width = m + 1;
  std::uint32_t next = clear + 2;
  bits.write(clear, width);

  if (!indices.empty()) {
    std::uint32_t prefix = indices[0] & mask;
    for (std::size_t i = 1; i < indices.size(); ++i) {
      if ((i & kCancelMask) == 0) base::check_cancel();
      const std::uint8_t k = indices[i] & mask;
      const std::int32_t found = dict.find(prefix, k);
      if (found >= 0) {
        prefix = static_cast<std::uint32_t>(found);
        continue;
      }
      bits.write(prefix, width);
      if (next > kMaxCode) {
        bits.write(clear, width);
        dict.clear();
        width = m + 1;
        next = clear + 2;
      } else {
        dict.insert(prefix, k, next);
        // Widen after storing code 2^width: the decoder, one code behind,
        // widens when it stores the same code.
        if (next >= (1u << width) && width < kMaxWidth) ++width;
        ++next;
      }
      prefix = k;
    }
    bits.write(prefix, width);
  }
  bits.write(end, width);
  bits.flush();
  return out;
}

}  // namespace varodo_duz::animation::lzw
