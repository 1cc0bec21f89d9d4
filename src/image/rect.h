#pragma once

#include <cstdint>

struct Point {
  int32_t x = 0;
  int32_t y = 0;
  friend constexpr bool operator==(const Point&, const Point&) = default;
};

// Right and bottom are exclusive.
struct Rect {
  int32_t left = 0;
  int32_t top = 0;
  int32_t right = 0;
  int32_t bottom = 0;

  constexpr Rect() = default;
  constexpr Rect(int32_t l, int32_t t, int32_t r, int32_t b) : left(l), top(t), right(r), bottom(b) {}
  constexpr Rect(Point topLeft, Point bottomRight)
      : left(topLeft.x), top(topLeft.y), right(bottomRight.x), bottom(bottomRight.y) {}

  constexpr void Set(int32_t l, int32_t t, int32_t r, int32_t b) { *this = Rect(l, t, r, b); }
  constexpr bool IsEmpty() const { return right <= left || bottom <= top; }
  constexpr bool Contains(Point p) const { return left <= p.x && p.x < right && top <= p.y && p.y < bottom; }
  // Widths of rectangles read from files may not fit 32 bits; callers validate before using these.
  constexpr int64_t Width() const { return int64_t{right} - left; }
  constexpr int64_t Height() const { return int64_t{bottom} - top; }
  constexpr Point TopLeft() const { return {left, top}; }
  // True when every pixel of `inner` lies inside this rectangle (an empty `inner` is not inside).
  constexpr bool Encloses(const Rect& inner) const {
    return !inner.IsEmpty() && inner.left >= left && inner.top >= top && inner.right <= right &&
           inner.bottom <= bottom;
  }
  friend constexpr bool operator==(const Rect&, const Rect&) = default;
};
