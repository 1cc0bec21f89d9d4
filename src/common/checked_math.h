#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>

// Products and sums of sizes taken from files or hosts. Every one is checked: the Windows build is 32-bit,
// where width x height x 4 passes SIZE_MAX long before it passes any sane image size.
inline std::optional<size_t> CheckedMul(size_t a, size_t b) {
  size_t r;
  if (__builtin_mul_overflow(a, b, &r)) return std::nullopt;
  return r;
}

inline std::optional<size_t> CheckedMul(size_t a, size_t b, size_t c) {
  auto ab = CheckedMul(a, b);
  if (!ab) return std::nullopt;
  return CheckedMul(*ab, c);
}

inline std::optional<size_t> CheckedAdd(size_t a, size_t b) {
  size_t r;
  if (__builtin_add_overflow(a, b, &r)) return std::nullopt;
  return r;
}
