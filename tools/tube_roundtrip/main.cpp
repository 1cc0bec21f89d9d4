// Writes a generated RGBA picture to OUTDIR/sample.tub (grid 4 x 3) and OUTDIR/sample.rfr (grid 3 x 3), reads
// both back and checks every pixel. Usage: tube_roundtrip OUTDIR
#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

#include "psp/qv_file.h"
#include "psp/tube_reader.h"
#include "psp/tube_writer.h"
#include "support/memory_file.h"

namespace {

// Pixels are stored row by row as interleaved RGBA, 4 bytes per pixel.
struct Picture {
  int32_t width;
  int32_t height;
  std::vector<unsigned char> rgba;
};

// Soft discs on a gradient; the corners are fully transparent but keep their colour.
Picture MakePicture(int32_t width, int32_t height, int32_t columns, int32_t rows) {
  Picture p{width, height, std::vector<unsigned char>(static_cast<size_t>(width) * height * 4)};
  int32_t cellW = width / columns;
  int32_t cellH = height / rows;
  for (int32_t y = 0; y < height; ++y)
    for (int32_t x = 0; x < width; ++x) {
      unsigned char* px = &p.rgba[(static_cast<size_t>(y) * width + x) * 4];
      // The offset is from the centre of the pixel's own cell, so each cell gets its own disc.
      int32_t cx = x % cellW - cellW / 2;
      int32_t cy = y % cellH - cellH / 2;
      int32_t r2 = cx * cx + cy * cy;
      // For 256 x 192 in 4 x 3 the cells are 64 x 64 and the radius is 32. Alpha runs from 255 at
      // the centre down to 0 at the radius, and beyond it stays 0 while R, G and B still carry the
      // gradient.
      int32_t radius = (cellW < cellH ? cellW : cellH) / 2;
      px[0] = static_cast<unsigned char>(x * 255 / width);
      px[1] = static_cast<unsigned char>(y * 255 / height);
      // The largest value is (3 + 2) * 40 = 200 on the 4 x 3 grid and (2 + 2) * 40 = 160 on the 3
      // x 3 grid, so it fits in a byte.
      px[2] = static_cast<unsigned char>(((x / cellW) + (y / cellH)) * 40);
      px[3] = r2 >= radius * radius ? 0 : static_cast<unsigned char>(255 - r2 * 255 / (radius * radius));
    }
  return p;
}

class PictureSource : public TubeChannelSource {
 public:
  explicit PictureSource(const Picture& p) : picture_(p) {}
  // This copies byte `channel` (0-3) of each pixel into target, which must hold width * height
  // bytes. picture_ is a reference, so the Picture must outlive the source.
  void FetchChannel(QvResult& result, int16_t channel, SingleChannelImage<unsigned char>& target) override {
    size_t n = static_cast<size_t>(picture_.width) * picture_.height;
    for (size_t i = 0; i < n; ++i) target.Data()[i] = picture_.rgba[i * 4 + static_cast<size_t>(channel)];
    result = QvResult::Success();
  }

 private:
  const Picture& picture_;
};

// The longer side becomes 80 pixels, by nearest neighbour.
std::vector<unsigned char> MakeThumbnail(const Picture& p, int32_t& tw, int32_t& th) {
  // 256 x 192 gives 80 x 60, and 150 x 150 gives 80 x 80. The clamp to 1 keeps a very thin picture
  // from producing a 0-pixel side.
  tw = p.width >= p.height ? 80 : static_cast<int32_t>(80LL * p.width / p.height);
  th = p.width >= p.height ? static_cast<int32_t>(80LL * p.height / p.width) : 80;
  if (tw < 1) tw = 1;
  if (th < 1) th = 1;
  std::vector<unsigned char> rgb(static_cast<size_t>(tw) * th * 3);
  for (int32_t y = 0; y < th; ++y)
    for (int32_t x = 0; x < tw; ++x) {
      // Nearest neighbour: thumbnail row y samples source row y * height / th, and the same
      // applies to columns.
      const unsigned char* s =
          &p.rgba[(static_cast<size_t>(y * p.height / th) * p.width + x * p.width / tw) * 4];
      unsigned char* d = &rgb[(static_cast<size_t>(y) * tw + x) * 3];
      d[0] = s[0];
      d[1] = s[1];
      d[2] = s[2];
    }
  return rgb;
}

bool RoundTrip(const std::string& path, const Picture& picture, int32_t columns, int32_t rows) {
  int32_t tw = 0;
  int32_t th = 0;
  std::vector<unsigned char> rgb = MakeThumbnail(picture, tw, th);
  Image<unsigned char> thumbnail(kRGBFormat, Rect(0, 0, tw, th), rgb.data());
  // The tube is built in memory, copied to path, and then opened again from disk, so the read goes
  // through the real file.
  MemoryFileHandle memory;
  QvFile out(&memory, true);
  PictureSource source(picture);
  QvResult written = WriteTubeFile(out, thumbnail, Rect(0, 0, picture.width, picture.height), columns, rows,
                                   source, nullptr, 0.0, 1.0);
  if (!written.Ok()) {
    std::fprintf(stderr, "%s: writing failed (%d, %d)\n", path.c_str(), written.status, written.detail);
    return false;
  }
  std::ofstream(path, std::ios::binary)
      .write(reinterpret_cast<const char*>(memory.Bytes().data()),
             static_cast<std::streamsize>(memory.Bytes().size()));

  QvFile in;
  if (!in.Open(path.c_str()).Ok()) {
    std::fprintf(stderr, "%s: cannot open what was written\n", path.c_str());
    return false;
  }
  TubeFileReader reader(in);
  QvResult info = reader.ReadInfo();
  std::vector<unsigned char> back(picture.rgba.size());
  Image<unsigned char> image(kRGBAlphaFormat, Rect(0, 0, picture.width, picture.height), back.data());
  // ReadLayer runs only after ReadInfo succeeds. Otherwise ReadInfo's status is the one reported.
  QvResult layer = info.Ok() ? reader.ReadLayer(image, nullptr, 0.0, 1.0) : info;
  // The comparison covers every byte, including the colour under alpha 0, besides the size and the
  // grid.
  if (!layer.Ok() || reader.Width() != picture.width || reader.Height() != picture.height ||
      reader.Columns() != columns || reader.Rows() != rows || back != picture.rgba) {
    std::fprintf(stderr, "%s: reading back failed (%d, %d) or differs\n", path.c_str(), layer.status,
                 layer.detail);
    return false;
  }
  const auto& c = reader.ChannelLengths();
  std::printf(
      "%s: %dx%d, grid %dx%d, %zu bytes, thumbnail %dx%d, channels %u/%u/%u/%u bytes, pixels identical\n",
      path.c_str(), picture.width, picture.height, columns, rows, memory.Bytes().size(), tw, th, c[0], c[1],
      c[2], c[3]);
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s OUTDIR\n", argv[0]);
    return 2;
  }
  std::string dir = argv[1];
  bool ok = RoundTrip(dir + "/sample.tub", MakePicture(256, 192, 4, 3), 4, 3);
  // The call comes before && ok so the second round trip runs even when the first failed.
  ok = RoundTrip(dir + "/sample.rfr", MakePicture(150, 150, 3, 3), 3, 3) && ok;
  return ok ? 0 : 1;
}
