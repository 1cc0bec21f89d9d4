#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <new>
#include <type_traits>
#include <utility>

#include "common/checked_math.h"
#include "common/progress.h"
#include "image/rect.h"

enum ColourModel : uint32_t {
  kColourModelRGB = 0,
  kColourModelCMYK = 2,
  kColourModelGreyscale = 4,
  kColourModelNone = 666,
};

struct PixelFormat {
  uint32_t colourModel = kColourModelRGB;
  uint32_t colourChannels = 3;
  bool hasAlpha = false;
  int32_t channelCount = 3;

  constexpr PixelFormat() = default;
  constexpr PixelFormat(uint32_t model, uint32_t colours, bool alpha)
      : colourModel(model),
        colourChannels(colours),
        hasAlpha(alpha),
        channelCount(static_cast<int32_t>(colours + (alpha ? 1 : 0))) {}

  // The channel count always follows from the colour channels and the alpha flag.
  constexpr PixelFormat Normalised() const { return PixelFormat(colourModel, colourChannels, hasAlpha); }
  friend constexpr bool operator==(const PixelFormat&, const PixelFormat&) = default;
};

inline constexpr PixelFormat kRGBFormat{kColourModelRGB, 3, false};
inline constexpr PixelFormat kRGBAlphaFormat{kColourModelRGB, 3, true};
inline constexpr PixelFormat kSingleChannelFormat{kColourModelNone, 1, false};

// A view of one pixel: either into an image's buffer or onto its own storage of up to 8 channels.
class Pixel {
 public:
  explicit Pixel(const PixelFormat& format) : format_(format.Normalised()), channels_(storage_) {}
  Pixel(const Pixel& other) : format_(other.format_), channels_(storage_) {
    std::memcpy(storage_, other.storage_, sizeof storage_);
    if (!other.OwnsStorage()) channels_ = other.channels_;
  }
  Pixel& operator=(const Pixel&) = delete;

  const PixelFormat& Format() const { return format_; }
  unsigned char* Channels() { return channels_; }
  const unsigned char* Channels() const { return channels_; }
  unsigned char& operator[](int i) { return channels_[i]; }
  unsigned char operator[](int i) const { return channels_[i]; }
  void PointAt(unsigned char* p) { channels_ = p; }
  void SetFormat(const PixelFormat& format) { format_ = format.Normalised(); }

 private:
  bool OwnsStorage() const { return channels_ == storage_; }

  PixelFormat format_;
  unsigned char storage_[8] = {};
  unsigned char* channels_;
};

// An interleaved image over any bounds rectangle. Pixel addresses are relative to the bounds' top-left.
template <typename T>
class Image {
 public:
  class IteratorInterface {
   public:
    virtual ~IteratorInterface() = default;
    virtual void Begin(ProgressUpdateSink* sink, double from, double to) = 0;
    virtual void Begin(const Rect& rect, ProgressUpdateSink* sink, double from, double to) = 0;
    virtual void Next() = 0;
    virtual bool IsValid() const = 0;
    virtual bool AtRowStart() const = 0;
  };
  using ConstIteratorInterface = IteratorInterface;

  class LeftToRightTopToBottomIterator;
  class LeftToRightTopToBottomConstIterator;

  // Rows are packed: each is exactly width x channels long.
  Image(const PixelFormat& format, const Rect& bounds, T* data)
      : format_(format.Normalised()),
        bounds_(bounds),
        data_(data),
        pixelStride_(format.channelCount),
        rowStride_(static_cast<int32_t>(format.channelCount * (bounds.IsEmpty() ? 0 : bounds.Width()))),
        pixel_(format_) {}
  Image(const Image&) = delete;
  Image& operator=(const Image&) = delete;
  virtual ~Image() {
    if (ownsData_) delete[] data_;
  }

  // Allocates a packed buffer for the bounds; throws std::bad_alloc when it cannot be had or its size
  // does not fit the address space.
  void AllocatePixels() {
    auto bytes = ByteCount();
    if (!bytes) throw std::bad_alloc();
    T* fresh = new T[*bytes == 0 ? 1 : *bytes];
    if (ownsData_) delete[] data_;
    data_ = fresh;
    ownsData_ = true;
  }

  // Width x height x channels of the bounds, or nothing when that product overflows.
  std::optional<size_t> ByteCount() const {
    if (bounds_.IsEmpty()) return size_t{0};
    return CheckedMul(static_cast<size_t>(bounds_.Width()), static_cast<size_t>(bounds_.Height()),
                      static_cast<size_t>(format_.channelCount));
  }

  virtual T* PixelAddress(Point p) const { return data_ + OffsetOf(p, bounds_, rowStride_, pixelStride_); }

  // The element offset of a point inside `bounds`, computed in 64 bits: on a 32-bit target, row 16385 of a
  // 32767-pixel-wide RGBA picture already lies past the largest ptrdiff_t, though not past the buffer.
  static size_t OffsetOf(Point p, const Rect& bounds, int32_t rowStride, int32_t pixelStride) {
    return static_cast<size_t>((int64_t{p.y} - bounds.top) * rowStride +
                               (int64_t{p.x} - bounds.left) * pixelStride);
  }

  Pixel& PixelAt(Point p) {
    pixel_.PointAt(PixelAddress(p));
    return pixel_;
  }

  const PixelFormat& Format() const { return format_; }
  const Rect& Bounds() const { return bounds_; }
  int32_t Width() const { return static_cast<int32_t>(bounds_.Width()); }
  int32_t Height() const { return static_cast<int32_t>(bounds_.Height()); }
  T* Data() const { return data_; }
  bool OwnsData() const { return ownsData_; }
  int32_t PixelStride() const { return pixelStride_; }
  int32_t RowStride() const { return rowStride_; }

 protected:
  PixelFormat format_;
  Rect bounds_;
  T* data_;
  bool ownsData_ = false;
  int32_t pixelStride_;
  int32_t rowStride_;
  Pixel pixel_;
};

namespace image_detail {

// Shared walk of the row-major iterators: position, stride arithmetic and once-per-row progress.
template <typename Byte>
struct RowMajorWalk {
  Rect rect;
  int32_t x = 0;
  int32_t y = 0;
  Byte* current = nullptr;
  uint32_t step = 0;
  uint32_t total = 0;
  ProgressUpdateSink* sink = nullptr;
  double from = 0.0;
  double to = 0.0;
  int32_t pixelStride = 0;
  ptrdiff_t rowAdvance = 0;

  void Start(const Rect& r, Byte* first, int32_t stride, int32_t rowStride, ProgressUpdateSink* s, double f,
             double t) {
    rect = r;
    x = r.left;
    y = r.top;
    current = first;
    pixelStride = stride;
    rowAdvance = rowStride - static_cast<ptrdiff_t>(r.Width()) * stride;
    step = 0;
    total = static_cast<uint32_t>(r.Width() * r.Height());
    sink = s;
    from = f;
    to = t;
  }

  // Returns true when a row was finished.
  bool Advance() {
    ++step;
    current += pixelStride;
    if (++x < rect.right) return false;
    x = rect.left;
    ++y;
    current += rowAdvance;
    if (sink)
      sink->UpdateProgress(static_cast<double>(step) / static_cast<double>(total) * (to - from) + from);
    return true;
  }
};

}  // namespace image_detail

namespace image_detail {

// An interleaved image's row-major iterator with its pixel view. The mutable one takes its start from the
// image's virtual PixelAddress; the const one computes the same address without the virtual call.
template <typename ImageT, typename Interface, bool kVirtualStart>
class PixelIterator : public Interface {
 public:
  explicit PixelIterator(ImageT& image) : image_(image), pixel_(image.Format()) {}

  void Begin(ProgressUpdateSink* sink, double from, double to) override {
    Begin(image_.Bounds(), sink, from, to);
  }
  void Begin(const Rect& rect, ProgressUpdateSink* sink, double from, double to) override {
    valid_ = !rect.IsEmpty();
    if (!valid_) return;
    auto* first = kVirtualStart ? image_.PixelAddress(rect.TopLeft())
                                : image_.Data() + ImageT::OffsetOf(rect.TopLeft(), image_.Bounds(),
                                                                   image_.RowStride(), image_.PixelStride());
    walk_.Start(rect, first, image_.PixelStride(), image_.RowStride(), sink, from, to);
    pixel_.PointAt(walk_.current);
  }
  void Next() override {
    if (walk_.Advance() && walk_.y >= walk_.rect.bottom) valid_ = false;
    pixel_.PointAt(walk_.current);
  }
  bool IsValid() const override { return valid_; }
  bool AtRowStart() const override { return walk_.x == walk_.rect.left; }
  Point Position() const { return {walk_.x, walk_.y}; }

 protected:
  ImageT& image_;
  Pixel pixel_;
  RowMajorWalk<std::remove_pointer_t<decltype(std::declval<ImageT&>().Data())>> walk_;
  bool valid_ = false;
};

}  // namespace image_detail

template <typename T>
class Image<T>::LeftToRightTopToBottomIterator
    : public image_detail::PixelIterator<Image<T>, typename Image<T>::IteratorInterface, true> {
 public:
  using image_detail::PixelIterator<Image<T>, typename Image<T>::IteratorInterface, true>::PixelIterator;
  Pixel& Current() { return this->pixel_; }
};

template <typename T>
class Image<T>::LeftToRightTopToBottomConstIterator
    : public image_detail::PixelIterator<const Image<T>, typename Image<T>::ConstIteratorInterface, false> {
 public:
  using image_detail::PixelIterator<const Image<T>, typename Image<T>::ConstIteratorInterface,
                                    false>::PixelIterator;
  const Pixel& Current() const { return this->pixel_; }
};

// One byte per pixel, rows back to back.
template <typename T>
class SingleChannelImage : public Image<T> {
 public:
  using typename Image<T>::IteratorInterface;
  class LeftToRightTopToBottomIterator;

  SingleChannelImage(const Rect& bounds, T* data) : Image<T>(kSingleChannelFormat, bounds, data) {}

  T* PixelAddress(Point p) const override {
    return this->data_ + Image<T>::OffsetOf(p, this->bounds_, this->rowStride_, 1);
  }
};

template <typename T>
class SingleChannelImage<T>::LeftToRightTopToBottomIterator
    : public SingleChannelImage<T>::IteratorInterface {
 public:
  explicit LeftToRightTopToBottomIterator(SingleChannelImage<T>& image) : image_(image) {}

  void Begin(ProgressUpdateSink* sink, double from, double to) override {
    Begin(image_.Bounds(), sink, from, to);
  }
  // An empty rectangle leaves the iterator invalid at once and touches no memory.
  void Begin(const Rect& rect, ProgressUpdateSink* sink, double from, double to) override {
    if (rect.IsEmpty()) {
      walk_ = {};
      walk_.rect = rect;
      walk_.y = rect.bottom;
      return;
    }
    walk_.Start(rect, image_.PixelAddress(rect.TopLeft()), 1, image_.RowStride(), sink, from, to);
  }
  void Next() override { walk_.Advance(); }
  bool IsValid() const override { return walk_.y < walk_.rect.bottom; }
  bool AtRowStart() const override { return walk_.x == walk_.rect.left; }

  T* Current() const { return walk_.current; }
  Point Position() const { return {walk_.x, walk_.y}; }

 private:
  SingleChannelImage<T>& image_;
  image_detail::RowMajorWalk<T> walk_;
};
