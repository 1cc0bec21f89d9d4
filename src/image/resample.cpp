/*
 * Resamples one byte image's bounds onto another's. Equal sizes are copied, sizes where no axis
 * shrinks use bilinear interpolation, and shrinking uses a Gaussian filter applied one axis at a
 * time. Resample picks the path. When both axes change and one shrinks, it goes through an
 * intermediate image that has the destination's length on one axis and the source's on the other,
 * and it splits the progress range at its midpoint. Each pass reports to the sink, polls the abort
 * tester and writes its outcome into the caller's result.
 */
#include "image/resample.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <new>
#include <vector>

namespace {

// Destination channel counts are capped here so that ReduceGaussian's per-pixel accumulator fits
// in a fixed stack array.
constexpr int kMaxChannels = 5;

struct PointD {
  double x = 0.0;
  double y = 0.0;
};

// Destination-to-source factor along one axis: the first and last destination pixels land on the first and
// last source pixels. A destination of length 1 has no such pair; it takes factor 0.
double CornerFactor(int64_t sourceLength, int64_t destinationLength) {
  // For example, CornerFactor(5, 9) = (5 - 1) / (9 - 1) = 0.5, so destination offset 8 maps to
  // source offset 4.
  if (destinationLength <= 1) return 0.0;
  return static_cast<double>(sourceLength - 1) / static_cast<double>(destinationLength - 1);
}

bool FormatsUsable(const Image<unsigned char>& source, const Image<unsigned char>& destination) {
  // Requires 1 to kMaxChannels destination channels and a source with at least as many.
  int channels = destination.Format().channelCount;
  return channels >= 1 && channels <= kMaxChannels && source.Format().channelCount >= channels;
}

void CopyPixels(QvResult& result, const Image<unsigned char>& source, Image<unsigned char>& destination,
                ProgressUpdateSink* sink, double start, double end) {
  const Rect& s = source.Bounds();
  const Rect& d = destination.Bounds();
  const int channels = source.Format().channelCount;
  Image<unsigned char>::LeftToRightTopToBottomIterator it(destination);
  // Each destination pixel reads the source pixel at the same offset from the source's own
  // top-left, so the two bounds may sit at different origins.
  for (it.Begin(d, sink, start, end); it.IsValid(); it.Next()) {
    Point at = it.Position();
    std::memcpy(it.Current().Channels(), source.PixelAddress({at.x - d.left + s.left, at.y - d.top + s.top}),
                channels);
  }
  result = QvResult::Success();
}

double Clamp(double value, double low, double high) {
  if (value < low) return low;
  if (value > high) return high;
  return value;
}

}  // namespace

// Fills every destination pixel from the four source pixels around its corner-aligned position.
// Resample also uses it when one axis keeps its length, and it handles sources one pixel wide or
// high.
void EnlargeBilinear(QvResult& result, const Image<unsigned char>& source, Image<unsigned char>& destination,
                     Abort_Tester* abort, ProgressUpdateSink* sink, double start, double end) {
  if (!FormatsUsable(source, destination)) {
    result = QvResult::Failure();
    return;
  }
  const Rect& s = source.Bounds();
  const Rect& d = destination.Bounds();
  const double kx = CornerFactor(s.Width(), d.Width());
  const double ky = CornerFactor(s.Height(), d.Height());
  const PixelFormat& format = source.Format();
  const int colours = static_cast<int>(format.colourChannels);
  const bool alpha = format.hasAlpha;

  Image<unsigned char>::LeftToRightTopToBottomIterator it(destination);
  for (it.Begin(d, sink, start, end); it.IsValid(); it.Next()) {
    // Abort is polled once per destination row, not once per pixel.
    if (it.AtRowStart() && abort && abort->ShouldAbort()) {
      result = {kQvAborted, 0};
      return;
    }
    Point at = it.Position();
    // The mapped position stays 0.001 inside the first and second-to-last source pixels, so floor
    // finds a neighbour whose right or lower partner exists. For example, with source left 0 and
    // right 4, u is clamped to [0.001, 2.999], which gives i at most 2 and i1 at most 3.
    double u = Clamp((at.x - d.left) * kx + s.left, s.left + 0.001, s.right - 1.001);
    double v = Clamp((at.y - d.top) * ky + s.top, s.top + 0.001, s.bottom - 1.001);
    // A source one pixel wide or high has no second neighbour along that axis: its pixels are repeated.
    int32_t i = s.Width() < 2 ? s.left : static_cast<int32_t>(std::floor(u));
    int32_t j = s.Height() < 2 ? s.top : static_cast<int32_t>(std::floor(v));
    double fx = s.Width() < 2 ? 0.0 : u - i;
    double fy = s.Height() < 2 ? 0.0 : v - j;
    int32_t i1 = s.Width() < 2 ? i : i + 1;
    int32_t j1 = s.Height() < 2 ? j : j + 1;
    // In each pointer name, the first digit steps the column and the second steps the row.
    const unsigned char* p00 = source.PixelAddress({i, j});
    const unsigned char* p01 = source.PixelAddress({i, j1});
    const unsigned char* p10 = source.PixelAddress({i1, j});
    const unsigned char* p11 = source.PixelAddress({i1, j1});
    unsigned char* out = it.Current().Channels();

    if (!alpha) {
      for (int c = 0; c < colours; ++c) {
        // Each column is interpolated first, then the two results are blended across. Each partial
        // step is truncated toward zero.
        int a = p00[c] + static_cast<int>((p01[c] - p00[c]) * fy);
        int b = p10[c] + static_cast<int>((p11[c] - p10[c]) * fy);
        out[c] = static_cast<unsigned char>(a + static_cast<int>((b - a) * fx));
      }
      continue;
    }
    // Colour is averaged by coverage and stored unpremultiplied.
    double w00 = (1 - fy) * (1 - fx) * p00[colours];
    double w01 = (1 - fx) * fy * p01[colours];
    double w10 = (1 - fy) * fx * p10[colours];
    double w11 = fx * fy * p11[colours];
    double total = ((w01 + w00) + w10) + w11;
    out[colours] = static_cast<unsigned char>(total);
    // When all four neighbours are fully transparent, the colour channels are left unwritten.
    if (total == 0.0) continue;
    double inverse = 1.0 / total;
    w00 *= inverse;
    w01 *= inverse;
    w10 *= inverse;
    w11 *= inverse;
    for (int c = 0; c < colours; ++c) {
      out[c] = static_cast<unsigned char>(((p00[c] * w00 + p01[c] * w01) + p10[c] * w10) + p11[c] * w11);
    }
  }
  result = QvResult::Success();
}

// Shrinks along one axis with a Gaussian whose width follows the reduction factor. It weights each
// sample by its distance from the output's mapped position and divides by the sum of the weights
// used.
void ReduceGaussian(QvResult& result, const Image<unsigned char>& source, Image<unsigned char>& destination,
                    bool horizontal, Abort_Tester* abort, ProgressUpdateSink* sink, double start,
                    double end) {
  if (!FormatsUsable(source, destination)) {
    result = QvResult::Failure();
    return;
  }
  const Rect& s = source.Bounds();
  const Rect& d = destination.Bounds();
  const double kx = CornerFactor(s.Width(), d.Width());
  const double ky = CornerFactor(s.Height(), d.Height());
  // The primary axis is the one being reduced. Lines run along the secondary axis.
  const int64_t primaryDestination = horizontal ? d.Width() : d.Height();
  const int64_t primarySource = horizontal ? s.Width() : s.Height();
  // A single destination pixel along the primary axis stands for the whole source: centred, full width.
  const bool single = primaryDestination == 1;
  const double scale = single ? static_cast<double>(primarySource) : (horizontal ? kx : ky);
  // For example, 9 source pixels onto 3 give scale 4, sigma 1 and radius 2. With a single output
  // pixel, the scale is the full source length instead.
  const double sigma = 0.25 * scale;
  const double radius = 0.5 * scale;
  const double exponentFactor = -0.5 / (sigma * sigma);
  const int channels = destination.Format().channelCount;
  const int32_t sourceFirst = horizontal ? s.left : s.top;
  const int32_t sourceEnd = horizontal ? s.right : s.bottom;
  const int32_t secondaryFirst = horizontal ? s.top : s.left;
  const int32_t secondaryEnd = horizontal ? s.bottom : s.right;
  const double primaryFactor = horizontal ? kx : ky;
  const double secondaryFactor = horizontal ? ky : kx;
  const int32_t destinationPrimaryFirst = horizontal ? d.left : d.top;
  const int32_t destinationSecondaryFirst = horizontal ? d.top : d.left;

  // The window of a destination position along the primary axis is the same on every line: its source
  // samples (those inside the source) and their squared distances from the mapped position are found once.
  struct Window {
    int32_t first = 0;
    size_t offset = 0;
    size_t count = 0;
  };
  std::vector<Window> windows;
  std::vector<double> squaredDistances;
  std::vector<double> weights;
  try {
    windows.resize(static_cast<size_t>(primaryDestination));
    for (int64_t k = 0; k < primaryDestination; ++k) {
      // A single output pixel is centred on the source's middle. Otherwise, destination index k
      // maps to sourceFirst + k x factor.
      const double primary =
          single ? sourceFirst + (primarySource - 1) * 0.5
                 : sourceFirst + (destinationPrimaryFirst + k - destinationPrimaryFirst) * primaryFactor;
      // Windows are clipped to the source. Edge outputs therefore use fewer samples, and the
      // smaller weight sum renormalises them later.
      const int64_t first =
          std::max<int64_t>(static_cast<int64_t>(std::floor(primary - radius)), sourceFirst);
      const int64_t last = std::min<int64_t>(static_cast<int64_t>(std::ceil(primary + radius)), sourceEnd);
      Window& window = windows[static_cast<size_t>(k)];
      window.first = static_cast<int32_t>(first);
      // Each window indexes the two flat arrays by offset and count instead of holding its own
      // storage.
      window.offset = squaredDistances.size();
      for (int64_t q = first; q < last; ++q) {
        const double distance = static_cast<double>(q) - primary;
        squaredDistances.push_back(distance * distance);
        // These cached weights serve only lines that fall exactly on a source line.
        weights.push_back(std::exp(distance * distance * exponentFactor));
      }
      window.count = squaredDistances.size() - window.offset;
    }
  } catch (const std::bad_alloc&) {
    result = QvResult::OutOfMemory();
    return;
  }
  // Consecutive window samples are one pixel apart when horizontal and one row apart when
  // vertical.
  const ptrdiff_t sampleStep = horizontal ? source.PixelStride() : source.RowStride();

  const int64_t lines = horizontal ? d.Height() : d.Width();
  for (int64_t n = 0; n < lines; ++n) {
    // Progress and abort are checked once per line, before that line is written.
    if (sink)
      sink->UpdateProgress(static_cast<double>(n) / static_cast<double>(lines) * (end - start) + start);
    if (abort && abort->ShouldAbort()) {
      result = {kQvAborted, 0};
      return;
    }
    // The line's place along the secondary axis; with equal lengths there it lies on a source line.
    const double mappedSecondary = secondaryFirst + static_cast<double>(n) * secondaryFactor;
    const double secondary = std::floor(mappedSecondary);
    const double offLine = secondary - mappedSecondary;
    const bool inside = secondary >= secondaryFirst && secondary < secondaryEnd;
    for (int64_t k = 0; k < primaryDestination; ++k) {
      const Window& window = windows[static_cast<size_t>(k)];
      double accumulator[kMaxChannels] = {};
      double weightSum = 0.0;
      // A pixel off the source or with an empty window has a zero sum and zero inverse, so it
      // comes out 0 in every channel.
      if (inside && window.count > 0) {
        const auto line = static_cast<int32_t>(secondary);
        const unsigned char* px =
            source.PixelAddress(horizontal ? Point{window.first, line} : Point{line, window.first});
        for (size_t i = 0; i < window.count; ++i, px += sampleStep) {
          const double w =
              offLine == 0.0
                  ? weights[window.offset + i]
                  : std::exp((squaredDistances[window.offset + i] + offLine * offLine) * exponentFactor);
          for (int c = 0; c < channels; ++c) accumulator[c] += px[c] * w;
          weightSum += w;
        }
      }
      const auto along = static_cast<int32_t>(destinationPrimaryFirst + k);
      const auto across = static_cast<int32_t>(destinationSecondaryFirst + n);
      unsigned char* out = destination.PixelAddress(horizontal ? Point{along, across} : Point{across, along});
      double inverse = weightSum > 0.0 ? 1.0 / weightSum : 0.0;
      for (int c = 0; c < channels; ++c) {
        // Adding 0.5 before truncation rounds to the nearest value, and the clamp keeps the result
        // within a byte.
        double value = Clamp(accumulator[c] * inverse + 0.5, 0.0, 255.0);
        out[c] = static_cast<unsigned char>(value);
      }
    }
  }
  result = QvResult::Success();
}

namespace {

// One axis changes (x when `horizontal`), the other is equal: copy, reduce or enlarge by that axis's lengths.
void ResampleAlong(bool horizontal, QvResult& result, const Image<unsigned char>& source,
                   Image<unsigned char>& destination, Abort_Tester* abort, ProgressUpdateSink* sink,
                   double start, double end) {
  const int32_t from = horizontal ? source.Width() : source.Height();
  const int32_t to = horizontal ? destination.Width() : destination.Height();
  // Only the lengths of the changing axis decide between copy, reduction and enlargement.
  if (to == from) {
    CopyPixels(result, source, destination, sink, start, end);
  } else if (to < from) {
    ReduceGaussian(result, source, destination, horizontal, abort, sink, start, end);
  } else {
    EnlargeBilinear(result, source, destination, abort, sink, start, end);
  }
}

}  // namespace

void ResampleVertically(QvResult& result, const Image<unsigned char>& source,
                        Image<unsigned char>& destination, Abort_Tester* abort, ProgressUpdateSink* sink,
                        double start, double end) {
  ResampleAlong(false, result, source, destination, abort, sink, start, end);
}

void ResampleHorizontally(QvResult& result, const Image<unsigned char>& source,
                          Image<unsigned char>& destination, Abort_Tester* abort, ProgressUpdateSink* sink,
                          double start, double end) {
  ResampleAlong(true, result, source, destination, abort, sink, start, end);
}

void Resample(QvResult& result, const Image<unsigned char>& source, Image<unsigned char>& destination,
              Abort_Tester* abort, ProgressUpdateSink* sink, double start, double end) {
  const Rect& s = source.Bounds();
  const Rect& d = destination.Bounds();
  const int64_t sw = s.Width(), sh = s.Height(), dw = d.Width(), dh = d.Height();
  if (s.IsEmpty() || d.IsEmpty() || !FormatsUsable(source, destination)) {
    // An empty source or destination leaves nothing to do and counts as success. Only unusable
    // formats fail.
    result = s.IsEmpty() || d.IsEmpty() ? QvResult::Success() : QvResult::Failure();
    return;
  }
  // Equal sizes are copied. When no axis shrinks, a single bilinear pass handles both axes. When
  // only one axis changes, the matching one-axis pass runs.
  if (sw == dw && sh == dh) return CopyPixels(result, source, destination, sink, start, end);
  if (sw <= dw && sh <= dh) return EnlargeBilinear(result, source, destination, abort, sink, start, end);
  if (sw == dw) return ResampleVertically(result, source, destination, abort, sink, start, end);
  if (sh == dh) return ResampleHorizontally(result, source, destination, abort, sink, start, end);

  // Both axes change and at least one shrinks. When one grows and the other shrinks, the growing pass runs
  // first.
  const bool horizontalFirst = dw > sw && dh < sh;
  Rect between =
      horizontalFirst ? Rect(d.left, s.top, d.right, s.bottom) : Rect(s.left, d.top, s.right, d.bottom);
  // The intermediate takes the source's format and owns its buffer once allocated, so the buffer
  // is freed when this function returns.
  Image<unsigned char> intermediate(source.Format(), between, nullptr);
  try {
    intermediate.AllocatePixels();
  } catch (const std::bad_alloc&) {
    result = QvResult::OutOfMemory();
    return;
  }
  // Each pass gets half the progress range, so the sink sees one sweep from start to end.
  const double mid = (end - start) * 0.5 + start;
  if (horizontalFirst) {
    ResampleHorizontally(result, source, intermediate, abort, sink, start, mid);
    // A failed or aborted first pass stops here, before the second pass reads the intermediate.
    if (!result.Ok()) return;
    ResampleVertically(result, intermediate, destination, abort, sink, mid, end);
  } else {
    ResampleVertically(result, source, intermediate, abort, sink, start, mid);
    if (!result.Ok()) return;
    ResampleHorizontally(result, intermediate, destination, abort, sink, mid, end);
  }
}
