// The unavoidable work of `krent save` and `krent open` on one picture, done straight with libpng, zlib and
// libjpeg: what krent's own time is measured against (bench/krent_speed).
//   save: decode the PNG, split it into four planes, compress each (zlib's default level, as tube files
//         store them), JPEG-code an 80-pixel thumbnail, write the bytes.
//   open: read the bytes, uncompress the four planes, interleave them, encode the PNG with libpng's defaults,
//         write it.
// It also times krent itself (`time`): wall and processor time and peak memory of one run.
#include <cstddef>
#include <cstdio>

#include <fcntl.h>
#include <jpeglib.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>
#include <zlib.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>
#include <vector>

#include "bench_pictures.h"
#include "picture/png_io.h"

namespace {

using Clock = std::chrono::steady_clock;

double Since(Clock::time_point start) {
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

// The floor is single-threaded: its processor time is its time, and a shared machine disturbs it least.
double Since(std::clock_t start) {
  return static_cast<double>(std::clock() - start) * 1e3 / CLOCKS_PER_SEC;
}

std::vector<uint8_t> Jpeg(const std::vector<uint8_t>& rgb, int width, int height) {
  jpeg_compress_struct info{};
  jpeg_error_mgr errors{};
  info.err = jpeg_std_error(&errors);
  jpeg_create_compress(&info);
  unsigned char* buffer = nullptr;
  unsigned long size = 0;
  jpeg_mem_dest(&info, &buffer, &size);
  info.image_width = static_cast<JDIMENSION>(width);
  info.image_height = static_cast<JDIMENSION>(height);
  info.input_components = 3;
  info.in_color_space = JCS_RGB;
  jpeg_set_defaults(&info);
  jpeg_start_compress(&info, TRUE);
  while (info.next_scanline < info.image_height) {
    JSAMPROW row = const_cast<JSAMPROW>(rgb.data() + info.next_scanline * static_cast<size_t>(width) * 3);
    jpeg_write_scanlines(&info, &row, 1);
  }
  jpeg_finish_compress(&info);
  std::vector<uint8_t> out(buffer, buffer + size);
  jpeg_destroy_compress(&info);
  std::free(buffer);
  return out;
}

// A test picture: photo-like, the sample sheet tiled (a sprite sheet with large transparent areas, what
// users convert), noise (the worst case), or one of the kinds of art that are not ours: flat-coloured
// shapes on transparency, a line drawing, a screenshot, a scanned painting.
int MakePicture(const std::string& kind, uint32_t side, const char* samplePath, const char* outPath) {
  std::string error;
  png_io::Picture picture;
  picture.width = picture.height = side;
  picture.channels = 4;
  if (kind == "photo") {
    picture.pixels = bench_pictures::PhotoLike(static_cast<int32_t>(side));
  } else if (kind == "noise") {
    picture.pixels = bench_pictures::Noise(static_cast<int32_t>(side));
  } else if (kind == "shapes") {
    picture.pixels = bench_pictures::FlatShapes(static_cast<int32_t>(side));
  } else if (kind == "lines") {
    picture.pixels = bench_pictures::LineDrawing(static_cast<int32_t>(side));
  } else if (kind == "screenshot") {
    picture.pixels = bench_pictures::Screenshot(static_cast<int32_t>(side));
  } else if (kind == "painting") {
    picture.pixels = bench_pictures::ScannedPainting(static_cast<int32_t>(side));
  } else if (kind == "sprites") {
    png_io::Picture sample;
    std::FILE* in = std::fopen(samplePath, "rb");
    png_io::ReadFailure failure;
    if (!in || !png_io::Read(in, {32767, UINT64_MAX, 0}, sample, failure) || sample.channels != 4) return 1;
    std::fclose(in);
    picture.pixels.resize(picture.RowBytes() * side);
    for (uint32_t y = 0; y < side; ++y)
      for (uint32_t x = 0; x < side; ++x)
        std::memcpy(
            &picture.pixels[(static_cast<size_t>(y) * side + x) * 4],
            &sample.pixels[(static_cast<size_t>(y % sample.height) * sample.width + x % sample.width) * 4],
            4);
  } else {
    return 2;
  }
  std::FILE* out = std::fopen(outPath, "wb");
  if (!out || !png_io::Write(out, picture, error)) return 1;
  return std::fclose(out) == 0 ? 0 : 1;
}

// Runs a command and prints its wall time, its processor time (all its threads) and its peak resident memory.
int TimeCommand(char** command) {
  auto start = Clock::now();
  pid_t child = fork();
  if (child < 0) return 1;
  if (child == 0) {
    int devnull = open("/dev/null", O_WRONLY);
    if (devnull >= 0) dup2(devnull, STDOUT_FILENO);
    execv(command[0], command);
    _exit(127);
  }
  int status = 0;
  rusage usage{};
  if (wait4(child, &status, 0, &usage) != child) return 1;
  double wall = Since(start);
  double processor = (usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) * 1e3 +
                     (usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e3;
  std::printf("wall %.0f processor %.0f peak_kb %ld status %d\n", wall, processor, usage.ru_maxrss,
              WIFEXITED(status) ? WEXITSTATUS(status) : -1);
  return WIFEXITED(status) && WEXITSTATUS(status) == 0 ? 0 : 1;
}

int Measure(const char* inPath, const std::string& scratch) {
  std::string error;

  // Save. Wall time is taken too: on a loaded machine it is what krent's wall time compares with.
  auto saveWall = Clock::now();
  std::clock_t start = std::clock();
  png_io::Picture picture;
  std::FILE* in = std::fopen(inPath, "rb");
  png_io::ReadFailure failure;
  if (!in || !png_io::Read(in, {32767, UINT64_MAX, 0}, picture, failure)) {
    std::fprintf(stderr, "%s: %s\n", inPath, failure.reason.c_str());
    return 1;
  }
  std::fclose(in);
  double pngDecode = Since(start);
  png_io::AddOpaqueAlpha(picture);
  size_t count = static_cast<size_t>(picture.width) * picture.height;

  start = std::clock();
  std::vector<std::vector<uint8_t>> planes(4, std::vector<uint8_t>(count));
  for (size_t i = 0; i < count; ++i)
    for (int c = 0; c < 4; ++c) planes[c][i] = picture.pixels[i * 4 + c];
  double split = Since(start);

  start = std::clock();
  std::vector<std::vector<uint8_t>> packed(4);
  for (int c = 0; c < 4; ++c) {
    uLongf size = compressBound(static_cast<uLong>(count));
    packed[c].resize(size);
    compress(packed[c].data(), &size, planes[c].data(), static_cast<uLong>(count));
    packed[c].resize(size);
  }
  double zlibCompress = Since(start);

  start = std::clock();
  std::vector<uint8_t> thumbnail(80 * 80 * 3, 128);
  auto jpeg = Jpeg(thumbnail, 80, 80);
  double jpegCode = Since(start);

  start = std::clock();
  std::string tubePath = scratch + "/baseline.bin";
  std::FILE* out = std::fopen(tubePath.c_str(), "wb");
  for (const auto& p : packed) std::fwrite(p.data(), 1, p.size(), out);
  std::fwrite(jpeg.data(), 1, jpeg.size(), out);
  std::fclose(out);
  double writeBytes = Since(start);
  double saveWallMs = Since(saveWall);

  // Open.
  auto openWall = Clock::now();
  start = std::clock();
  std::FILE* back = std::fopen(tubePath.c_str(), "rb");
  for (auto& p : packed)
    if (std::fread(p.data(), 1, p.size(), back) != p.size()) return 1;
  std::fclose(back);
  double readBytes = Since(start);

  start = std::clock();
  for (int c = 0; c < 4; ++c) {
    uLongf size = static_cast<uLongf>(count);
    uncompress(planes[c].data(), &size, packed[c].data(), static_cast<uLong>(packed[c].size()));
  }
  double zlibUncompress = Since(start);

  start = std::clock();
  for (size_t i = 0; i < count; ++i)
    for (int c = 0; c < 4; ++c) picture.pixels[i * 4 + c] = planes[c][i];
  double interleave = Since(start);

  start = std::clock();
  std::string pngPath = scratch + "/baseline.png";
  out = std::fopen(pngPath.c_str(), "wb");
  if (!png_io::Write(out, picture, error, nullptr, png_io::Coding::kLibraryDefaults)) return 1;
  std::fclose(out);
  double pngEncode = Since(start);
  double openWallMs = Since(openWall);

  // The coding krent chooses, on the same picture: its time and size against libpng's defaults. It codes on
  // two threads, so its wall time is measured too.
  start = std::clock();
  auto chosenWall = Clock::now();
  std::string chosenPath = scratch + "/chosen.png";
  out = std::fopen(chosenPath.c_str(), "wb");
  if (!png_io::Write(out, picture, error)) return 1;
  long chosenBytes = std::ftell(out), defaultBytes = 0;
  std::fclose(out);
  double chosenEncode = Since(start);
  double chosenWallMs = Since(chosenWall);
  if (std::FILE* f = std::fopen(pngPath.c_str(), "rb")) {
    std::fseek(f, 0, SEEK_END);
    defaultBytes = std::ftell(f);
    std::fclose(f);
  }

  std::printf("picture %ux%u, processor time\n", picture.width, picture.height);
  std::printf(
      "save baseline: png decode %.0f ms, split %.0f ms, zlib compress %.0f ms, jpeg %.1f ms, write %.0f ms"
      " = %.0f ms\n",
      pngDecode, split, zlibCompress, jpegCode, writeBytes,
      pngDecode + split + zlibCompress + jpegCode + writeBytes);
  std::printf(
      "open baseline: read %.0f ms, zlib uncompress %.0f ms, interleave %.0f ms, png encode %.0f ms"
      " = %.0f ms\n",
      readBytes, zlibUncompress, interleave, pngEncode, readBytes + zlibUncompress + interleave + pngEncode);
  std::printf("floor save %.0f open %.0f png_decode %.0f wall_save %.0f wall_open %.0f\n",
              pngDecode + split + zlibCompress + jpegCode + writeBytes,
              readBytes + zlibUncompress + interleave + pngEncode, pngDecode, saveWallMs, openWallMs);
  std::printf("png chosen %.0f ms %ld bytes default %.0f ms %ld bytes wall %.0f ms\n", chosenEncode,
              chosenBytes, pngEncode, defaultBytes, chosenWallMs);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 6 && std::string(argv[1]) == "make")
    return MakePicture(argv[2], static_cast<uint32_t>(std::stoul(argv[3])), argv[4], argv[5]);
  if (argc == 4 && std::string(argv[1]) == "run") return Measure(argv[2], argv[3]);
  if (argc >= 3 && std::string(argv[1]) == "time") return TimeCommand(argv + 2);
  std::fprintf(stderr,
               "usage: %s make photo|sprites|noise|shapes|lines|screenshot|painting SIDE SAMPLE.png OUT.png "
               "| run IN.png SCRATCH_FOLDER |"
               " time PROGRAM ARGS...\n",
               argv[0]);
  return 2;
}
