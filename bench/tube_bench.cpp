// Writes and reads a 4096 x 4096 tube of photo-like and of noise content, and measures in the same run the
// floor: zlib's one-call compress and uncompress of the same four planes plus the thumbnail's JPEG coding.
// Prints write / floor, read / floor and the peak of the module's heap (operator new) of writer and reader.
#include <benchmark/benchmark.h>
#include <zlib.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <ctime>
#include <map>
#include <string>
#include <vector>

#include "bench_pictures.h"
#include "host/module_memory.h"
#include "psp/codecs.h"
#include "psp/qv_file.h"
#include "psp/tube_reader.h"
#include "psp/tube_writer.h"
#include "support/memory_file.h"

namespace {

constexpr int32_t kSide = 4096;
// Bytes in one plane and pixels in the picture: 4096 × 4096 = 16,777,216.
constexpr size_t kPixels = size_t{kSide} * kSide;
constexpr int32_t kThumbnailSide = 80;

// One kind of content and what the benchmarks leave in it. BM_Write fills file and BM_WriteFloor
// fills compressed and jpeg. BM_Read and BM_ReadFloor then read them, so they find empty input if
// the writing benchmarks did not run first.
struct Content {
  std::vector<unsigned char> rgba;
  std::vector<std::vector<unsigned char>> planes;
  std::vector<unsigned char> thumbnail;
  std::vector<uint8_t> file;
  std::vector<std::vector<unsigned char>> compressed;
  std::vector<unsigned char> jpeg;
};

// The thumbnail is sampled at the nearest pixel and keeps red, green and blue only. Thumbnail
// column x takes source column x * 4096 / 80, so x = 79 reads column 4044.
Content MakeContent(bool noise) {
  Content c;
  c.rgba = noise ? bench_pictures::Noise(kSide) : bench_pictures::PhotoLike(kSide);
  c.planes.assign(4, std::vector<unsigned char>(kPixels));
  // Plane k holds byte k of every pixel, so a plane's index is the channel number that RgbaSource
  // is asked for.
  for (size_t i = 0; i < kPixels; ++i)
    for (size_t k = 0; k < 4; ++k) c.planes[k][i] = c.rgba[i * 4 + k];
  c.thumbnail.resize(size_t{kThumbnailSide} * kThumbnailSide * 3);
  for (int32_t y = 0; y < kThumbnailSide; ++y)
    for (int32_t x = 0; x < kThumbnailSide; ++x)
      for (int k = 0; k < 3; ++k)
        c.thumbnail[(static_cast<size_t>(y) * kThumbnailSide + x) * 3 + k] =
            c.rgba[(static_cast<size_t>(y * kSide / kThumbnailSide) * kSide + x * kSide / kThumbnailSide) *
                       4 +
                   k];
  return c;
}

// Each content is built on first use only, then shared by every benchmark of its kind and by
// main's report.
Content& Photo() {
  static Content c = MakeContent(false);
  return c;
}
Content& Noise() {
  static Content c = MakeContent(true);
  return c;
}

// Feeds the writer the plane already split out for the requested channel. The channel number
// indexes planes directly, so only 0 to 3 are served, and kPixels bytes are copied into the
// target.
class RgbaSource : public TubeChannelSource {
 public:
  explicit RgbaSource(const Content& c) : c_(c) {}
  void FetchChannel(QvResult& result, int16_t channel, SingleChannelImage<unsigned char>& target) override {
    std::copy(c_.planes[static_cast<size_t>(channel)].begin(), c_.planes[static_cast<size_t>(channel)].end(),
              target.Data());
    result = QvResult::Success();
  }

 private:
  const Content& c_;
};

// Fastest time of each measurement (wall and processor) and peak heap, by name.
std::map<std::string, double> g_seconds;
// Processor time of the same run that set g_seconds, not the smallest processor time seen.
std::map<std::string, double> g_processor;
// Smallest wall time, kept for every measurement whichever time kind ranks it.
std::map<std::string, double> g_wall;
// Bytes the module's heap rose above its level at the start of a run; each iteration overwrites
// it, so the last run's figure is reported.
std::map<std::string, size_t> g_peak;

template <typename Work>
void Measure(benchmark::State& state, const std::string& name, Work work) {
  // Each iteration is one run; the fastest is kept so that disturbances from other work on the
  // machine only ever lengthen discarded runs.
  for (auto _ : state) {
    size_t base = module_memory::GetStats().currentBytes;
    // Resetting the peak makes peakBytes reflect this run alone; subtracting base removes memory
    // still held from earlier runs.
    module_memory::ResetPeak();
    // The floors are single-threaded and measured in processor time, which a shared machine disturbs least;
    // the writer and reader use a second thread, so their wall time is what counts for them.
    auto wall0 = std::chrono::steady_clock::now();
    std::clock_t t0 = std::clock();
    work();
    double p = static_cast<double>(std::clock() - t0) / CLOCKS_PER_SEC;
    double w = std::chrono::duration<double>(std::chrono::steady_clock::now() - wall0).count();
    // A name containing "floor" is ranked by processor time, any other by wall time.
    bool floor = name.find("floor") != std::string::npos;
    double s = floor ? p : w;
    auto fastest = g_wall.find(name);
    if (fastest == g_wall.end() || w < fastest->second) g_wall[name] = w;
    auto it = g_seconds.find(name);
    // Both maps are updated together, so the bracketed processor time belongs to the fastest run.
    if (it == g_seconds.end() || s < it->second) {
      g_seconds[name] = s;
      g_processor[name] = p;
    }
    g_peak[name] = module_memory::GetStats().peakBytes - base;
  }
}

// Benchmark argument 0 selects the photo-like content, 1 the noise.
Content& ContentOf(const benchmark::State& state) {
  return state.range(0) ? Noise() : Photo();
}
std::string Kind(const benchmark::State& state) {
  return state.range(0) ? "noise" : "photo";
}

// Built over c.thumbnail's bytes: 80 × 80 pixels, 3 bytes each.
Image<unsigned char> ThumbnailImage(Content& c) {
  return Image<unsigned char>(kRGBFormat, Rect(0, 0, kThumbnailSide, kThumbnailSide), c.thumbnail.data());
}

void BM_Write(benchmark::State& state) {
  Content& c = ContentOf(state);
  MemoryFileHandle handle;
  // Clearing keeps capacity and reserving 5 bytes per pixel keeps the output ahead of its growth,
  // so reallocation stays out of the timing.
  handle.Bytes().reserve(kPixels * 5);
  Measure(state, "write " + Kind(state), [&] {
    handle.Bytes().clear();
    handle.Bytes().reserve(kPixels * 5);
    uint64_t position;
    // The handle is reused, so each run writes from offset 0.
    handle.Seek(0, FileHandle::Origin::kBegin, &position);
    QvFile file(&handle, true);
    RgbaSource source(c);
    Image<unsigned char> thumbnail = ThumbnailImage(c);
    if (!WriteTubeFile(file, thumbnail, Rect(0, 0, kSide, kSide), 4, 4, source, nullptr, 0, 1).Ok())
      state.SkipWithError("write failed");
  });
  // The last run's bytes become BM_Read's input for this kind.
  c.file = handle.Bytes();
  state.counters["bytes"] = static_cast<double>(c.file.size());
}

void BM_WriteFloor(benchmark::State& state) {
  Content& c = ContentOf(state);
  c.compressed.assign(4, std::vector<unsigned char>(compressBound(kPixels)));
  Measure(state, "write floor " + Kind(state), [&] {
    for (size_t k = 0; k < 4; ++k) {
      // The previous run shrank the buffer to its compressed length; it is restored to zlib's
      // worst-case bound first.
      c.compressed[k].resize(compressBound(kPixels));
      uLongf length = c.compressed[k].size();
      compress(c.compressed[k].data(), &length, c.planes[k].data(), kPixels);
      c.compressed[k].resize(length);
    }
    // Room for the raw thumbnail, 19,200 bytes; length receives the coded size and trims the
    // buffer to it.
    std::vector<unsigned char> jpeg(c.thumbnail.size());
    size_t length = 0;
    CompressJPEGToMemory(jpeg, length, ThumbnailImage(c), nullptr, 0, 1);
    jpeg.resize(length);
    c.jpeg = jpeg;
  });
}

void BM_Read(benchmark::State& state) {
  Content& c = ContentOf(state);
  MemoryFileHandle handle(c.file);
  // The decoded pixels land in this buffer, allocated once outside the timing and reused by every
  // run.
  std::vector<unsigned char> rgba(kPixels * 4);
  Measure(state, "read " + Kind(state), [&] {
    QvFile file(&handle, true);
    TubeFileReader reader(file);
    Image<unsigned char> image(kRGBAlphaFormat, Rect(0, 0, kSide, kSide), rgba.data());
    if (!reader.ReadInfo().Ok() || !reader.ReadLayer(image, nullptr, 0, 1).Ok())
      state.SkipWithError("read failed");
  });
  // Checked once after all runs: the round trip must reproduce the original interleaved pixels
  // exactly.
  if (rgba != c.rgba) state.SkipWithError("pixels differ");
}

void BM_ReadFloor(benchmark::State& state) {
  Content& c = ContentOf(state);
  std::vector<std::vector<unsigned char>> planes(4, std::vector<unsigned char>(kPixels));
  std::vector<unsigned char> rgb(c.thumbnail.size());
  Measure(state, "read floor " + Kind(state), [&] {
    for (size_t k = 0; k < 4; ++k) {
      // On entry the output capacity, one full plane.
      uLongf length = kPixels;
      uncompress(planes[k].data(), &length, c.compressed[k].data(), c.compressed[k].size());
    }
    Image<unsigned char> thumbnail(kRGBFormat, Rect(0, 0, kThumbnailSide, kThumbnailSide), rgb.data());
    DecompressJPEGFromMemory(c.jpeg.data(), c.jpeg.size(), thumbnail, nullptr, 0, 1);
  });
}

// Registration order is run order: floors and writers come before the readers that consume
// c.compressed, c.jpeg and c.file.
BENCHMARK(BM_WriteFloor)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_Write)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_ReadFloor)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->Iterations(5);
BENCHMARK(BM_Read)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->Iterations(5);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  const double mb = 1024.0 * 1024.0;
  std::printf(
      "\n%dx%d, fastest run of each: floors in processor time, writer and reader (two threads) in wall time "
      "with their processor time in brackets; heap = peak of the module's heap during the run\n",
      kSide, kSide);
  for (const char* kind : {"photo", "noise"}) {
    std::string k = kind;
    // A kind is reported only when both its write and its read were measured.
    if (!g_seconds.count("write " + k) || !g_seconds.count("read " + k)) continue;
    size_t compressed = 0;
    size_t largest = 0;
    // S is the total of the floor's zlib planes; the largest single plane enters the reader's
    // target.
    for (const auto& plane : (k == "noise" ? Noise() : Photo()).compressed) {
      compressed += plane.size();
      largest = std::max(largest, plane.size());
    }
    double wh = static_cast<double>(kPixels);
    // Each time is divided both by its floor's processor time and by the floor's wall time.
    std::printf(
        "%s: write %.1f ms (%.1f) = %.3f x floor %.1f ms (%.3f x its wall time); "
        "read %.1f ms (%.1f) = %.3f x floor %.1f ms (%.3f x its wall time)\n",
        kind, g_seconds["write " + k] * 1e3, g_processor["write " + k] * 1e3,
        g_seconds["write " + k] / g_seconds["write floor " + k], g_seconds["write floor " + k] * 1e3,
        g_seconds["write " + k] / g_wall["write floor " + k], g_seconds["read " + k] * 1e3,
        g_processor["read " + k] * 1e3, g_seconds["read " + k] / g_seconds["read floor " + k],
        g_seconds["read floor " + k] * 1e3, g_seconds["read " + k] / g_wall["read floor " + k]);
    // The writer's peak is shown as (peak − S) / WH. For example, a peak of exactly 3 × WH + S
    // prints 3.00.
    std::printf(
        "%s: S = %.1f MB; writer peak %.1f MB = %.2f x WH + S (target 3 x WH + S + thumbnail); "
        "reader peak %.2f MB beyond the RGBA image (target 2 x WH + two largest channels = %.1f MB)\n",
        kind, compressed / mb, g_peak["write " + k] / mb,
        (static_cast<double>(g_peak["write " + k]) - static_cast<double>(compressed)) / wh,
        g_peak["read " + k] / mb, (2 * wh + 2 * static_cast<double>(largest)) / mb);
  }
  return 0;
}
