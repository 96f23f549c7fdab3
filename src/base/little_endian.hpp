#pragma once
// Little-endian numbers in byte buffers, the order of every binary format the
// readers and writers handle. The bytes are copied (memcpy), never read through
// a cast pointer, so any alignment is fine and no aliasing rule is broken; a
// big-endian host would swap them. In constant evaluation, where memcpy is not
// allowed, the value is assembled byte by byte instead (same result).
// The caller checks that the bytes exist: nothing here knows a buffer's end.
#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <type_traits>

namespace base {

// A byte of a buffer: char, signed char, unsigned char, std::uint8_t, std::byte.
template <class B>
concept ByteLike = sizeof(B) == 1 && (std::is_integral_v<B> || std::is_same_v<B, std::byte>);

// A number stored as its bits: an integer of 1, 2, 4 or 8 bytes, float or double.
template <class T>
concept LittleEndianNumber = std::is_arithmetic_v<T> && !std::is_same_v<T, bool> &&
                             (sizeof(T) == 1 || sizeof(T) == 2 || sizeof(T) == 4 || sizeof(T) == 8);

namespace le_detail {

template <std::size_t N>
struct Bits;
template <>
struct Bits<1> { using type = std::uint8_t; };
template <>
struct Bits<2> { using type = std::uint16_t; };
template <>
struct Bits<4> { using type = std::uint32_t; };
template <>
struct Bits<8> { using type = std::uint64_t; };

template <class U>
constexpr U swapped(U v) noexcept {
  if constexpr (sizeof(U) == 1) return v;
  else if constexpr (sizeof(U) == 2) return __builtin_bswap16(v);
  else if constexpr (sizeof(U) == 4) return __builtin_bswap32(v);
  else return __builtin_bswap64(v);
}

}  // namespace le_detail

// The sizeof(T) bytes at p as a little-endian T.
template <LittleEndianNumber T, ByteLike B>
constexpr T load_le(const B* p) noexcept {
  using U = typename le_detail::Bits<sizeof(T)>::type;
  U v = 0;
  if (std::is_constant_evaluated()) {
    for (std::size_t i = sizeof(T); i-- > 0;) v = static_cast<U>((v << 8) | static_cast<unsigned char>(p[i]));
  } else {
    std::memcpy(&v, p, sizeof(T));
    if constexpr (std::endian::native == std::endian::big) v = le_detail::swapped(v);
  }
  return std::bit_cast<T>(v);
}

// The n bytes at p (n at most 8) as a little-endian unsigned integer, for
// fields whose width the file states.
template <ByteLike B>
constexpr std::uint64_t load_le_n(const B* p, std::size_t n) noexcept {
  std::uint64_t v = 0;
  for (std::size_t i = n; i-- > 0;) v = (v << 8) | static_cast<unsigned char>(p[i]);
  return v;
}

// v as sizeof(T) little-endian bytes at p.
template <LittleEndianNumber T, ByteLike B>
constexpr void store_le(B* p, T value) noexcept {
  using U = typename le_detail::Bits<sizeof(T)>::type;
  U v = std::bit_cast<U>(value);
  if (std::is_constant_evaluated()) {
    for (std::size_t i = 0; i < sizeof(T); ++i) p[i] = static_cast<B>(static_cast<unsigned char>(v >> (8 * i)));
    return;
  }
  if constexpr (std::endian::native == std::endian::big) v = le_detail::swapped(v);
  std::memcpy(p, &v, sizeof(T));
}

}  // namespace base
