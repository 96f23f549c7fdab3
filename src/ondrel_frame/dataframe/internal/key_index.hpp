#pragma once
// Open-addressing tables that number distinct keys densely (0, 1, 2, ... in
// order of first insertion). Grouping, joining and pivoting all reduce their
// keys to such dense codes, so these two tables carry the hot loops.
#include <bit>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <string_view>
#include <vector>

namespace ondrel_frame::dataframe::keys {

// Marks "no code": a probe that found nothing, or an unmatched join key.
inline constexpr std::uint32_t kNoCode = 0xFFFFFFFFu;

inline std::uint64_t mix64(std::uint64_t x) noexcept {
  // Finaliser of a 64-bit avalanche hash: every input bit moves every output
  // bit, so sequential integers spread over the whole table.
  x ^= x >> 33;
  x *= 0xff51afd7ed558ccdULL;
  x ^= x >> 33;
  x *= 0xc4ceb9fe1a85ec53ULL;
  x ^= x >> 33;
  return x;
}

// The 1 to 7 bytes at p as one word, read in at most two loads: a copy of a
// variable length would go byte by byte through memory, and reading the word
// back from there stalls on every short key.
inline std::uint64_t tail_word(const char* p, std::size_t n) noexcept {
  if (n >= 4) {
    std::uint32_t lo, hi;  // overlapping: together they cover every byte
    std::memcpy(&lo, p, 4);
    std::memcpy(&hi, p + n - 4, 4);
    return lo | (std::uint64_t{hi} << 32);
  }
  return std::uint64_t{static_cast<unsigned char>(p[0])} |
         (std::uint64_t{static_cast<unsigned char>(p[n / 2])} << 8) |
         (std::uint64_t{static_cast<unsigned char>(p[n - 1])} << 16);
}

inline std::uint64_t hash_bytes(std::string_view s, std::uint64_t seed) noexcept {
  // FNV-style over 8-byte words, finished by mix64: fast for short keys and
  // good enough for long ones.
  std::uint64_t h = seed ^ 0x9E3779B97F4A7C15ULL ^ (s.size() * 0x100000001B3ULL);
  const char* p = s.data();
  std::size_t n = s.size();
  while (n >= 8) {
    std::uint64_t w;
    std::memcpy(&w, p, 8);
    h = (h ^ mix64(w)) * 0x100000001B3ULL;
    p += 8;
    n -= 8;
  }
  if (n > 0) h = (h ^ mix64(tail_word(p, n) + n)) * 0x100000001B3ULL;
  return mix64(h);
}

// A per-process seed mixed into every hash: the codes never depend on it,
// but keys crafted to collide (and so to make a probe sequence quadratic)
// cannot be prepared without knowing it. Address-space layout randomisation
// and the start time make it differ between runs.
inline std::uint64_t hash_seed() noexcept {
  static const std::uint64_t seed =
      mix64(reinterpret_cast<std::uintptr_t>(&seed) ^
            static_cast<std::uint64_t>(std::chrono::steady_clock::now().time_since_epoch().count()));
  return seed;
}

// Capacity: a power of two at least twice the expected number of keys.
inline std::size_t table_capacity(std::size_t expected) {
  std::size_t want = expected < 8 ? 16 : expected * 2;
  return std::bit_ceil(want);
}

// Dense numbering of 64-bit keys.
class U64Index {
 public:
  explicit U64Index(std::size_t expected = 16) : seed_(hash_seed()) {
    resize(table_capacity(expected));
  }

  std::uint32_t size() const noexcept { return static_cast<std::uint32_t>(count_); }

  // The code of `key`, inserting it with the next code when new.
  std::uint64_t hash_key(std::uint64_t key) const noexcept { return mix64(key ^ seed_); }
  std::uint32_t insert(std::uint64_t key) { return insert_hashed(key, hash_key(key)); }
  std::uint32_t find(std::uint64_t key) const noexcept { return find_hashed(key, hash_key(key)); }

  // Batched loops hash a few keys ahead and prefetch their slots, so that the
  // cache misses of a large table overlap instead of queueing.
  void prefetch(std::uint64_t hash) const noexcept { __builtin_prefetch(&slots_[hash & mask_]); }

  std::uint32_t insert_hashed(std::uint64_t key, std::uint64_t hash) {
    std::size_t i = hash & mask_;
    for (;;) {
      const Slot& s = slots_[i];
      if (s.key == key && s.code != kNoCode) return s.code;
      if (s.code == kNoCode) return add(i, key, hash);
      i = (i + 1) & mask_;
    }
  }

  std::uint32_t find_hashed(std::uint64_t key, std::uint64_t hash) const noexcept {
    std::size_t i = hash & mask_;
    for (;;) {
      const Slot& s = slots_[i];
      if (s.code == kNoCode) return kNoCode;
      if (s.key == key) return s.code;
      i = (i + 1) & mask_;
    }
  }

 private:
  struct Slot {
    std::uint64_t key;
    std::uint32_t code;
  };

  // A new key at the empty slot i (the rare path, kept out of line).
  [[gnu::noinline]] std::uint32_t add(std::size_t i, std::uint64_t key, std::uint64_t hash) {
    if ((count_ + 1) * 2 > slots_.size()) {
      grow();
      i = hash & mask_;
      while (slots_[i].code != kNoCode) i = (i + 1) & mask_;
    }
    slots_[i] = Slot{key, static_cast<std::uint32_t>(count_++)};
    return slots_[i].code;
  }

  void resize(std::size_t cap) {
    slots_.assign(cap, Slot{0, kNoCode});
    mask_ = cap - 1;
  }

  void grow() {
    std::vector<Slot> old = std::move(slots_);
    resize(old.size() * 2);
    for (const Slot& s : old) {
      if (s.code == kNoCode) continue;
      std::size_t i = hash_key(s.key) & mask_;
      while (slots_[i].code != kNoCode) i = (i + 1) & mask_;
      slots_[i] = s;
    }
  }

  std::uint64_t seed_;
  std::vector<Slot> slots_;
  std::size_t mask_ = 0;
  std::size_t count_ = 0;
};

// Dense numbering of byte strings. The table borrows the texts: they must
// outlive it. A slot keeps the text's address and length beside its hash, so
// a probe touches the slot and, on a hash match, the text itself.
class StrIndex {
 public:
  explicit StrIndex(std::size_t expected = 16) : seed_(hash_seed()) {
    resize(table_capacity(expected));
  }

  std::uint32_t size() const noexcept { return static_cast<std::uint32_t>(count_); }

  std::uint64_t hash_key(std::string_view key) const noexcept { return hash_bytes(key, seed_); }
  void prefetch(std::uint64_t hash) const noexcept { __builtin_prefetch(&slots_[hash & mask_]); }

  std::uint32_t insert(std::string_view key) { return insert_hashed(key, hash_key(key)); }
  std::uint32_t find(std::string_view key) const noexcept { return find_hashed(key, hash_key(key)); }

  std::uint32_t insert_hashed(std::string_view key, std::uint64_t hash) {
    std::size_t i = hash & mask_;
    for (;;) {
      Slot& s = slots_[i];
      if (s.code == kNoCode) {
        if ((count_ + 1) * 2 > slots_.size()) {
          grow();
          return insert_hashed(key, hash);
        }
        s = Slot{hash, key.data(), key.size(), static_cast<std::uint32_t>(count_++)};
        return s.code;
      }
      if (s.hash == hash && s.matches(key)) return s.code;
      i = (i + 1) & mask_;
    }
  }

  std::uint32_t find_hashed(std::string_view key, std::uint64_t hash) const noexcept {
    std::size_t i = hash & mask_;
    for (;;) {
      const Slot& s = slots_[i];
      if (s.code == kNoCode) return kNoCode;
      if (s.hash == hash && s.matches(key)) return s.code;
      i = (i + 1) & mask_;
    }
  }

 private:
  struct Slot {
    std::uint64_t hash;
    const char* data;
    std::size_t size;
    std::uint32_t code;
    bool matches(std::string_view key) const noexcept {
      return size == key.size() && (size == 0 || std::memcmp(data, key.data(), size) == 0);
    }
  };

  void resize(std::size_t cap) {
    slots_.assign(cap, Slot{0, nullptr, 0, kNoCode});
    mask_ = cap - 1;
  }

  void grow() {
    std::vector<Slot> old = std::move(slots_);
    resize(old.size() * 2);
    for (const Slot& s : old) {
      if (s.code == kNoCode) continue;
      std::size_t i = s.hash & mask_;
      while (slots_[i].code != kNoCode) i = (i + 1) & mask_;
      slots_[i] = s;
    }
  }

  std::uint64_t seed_;
  std::vector<Slot> slots_;
  std::size_t mask_ = 0;
  std::size_t count_ = 0;
};

}  // namespace ondrel_frame::dataframe::keys
