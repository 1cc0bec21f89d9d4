// Helper of the peer test: the full-size composite that the editor stores in a PSP file's composite image
// bank, written as an RGBA PNG, read here on its own from the published block layouts (format 4.0 and later)
// so that krent's picture can be checked against it without krent's reader.
//   composite_bank FILE.psp OUT.png    exit 0 written (its coding printed: none, RLE, LZ77 or JPEG), 3 the
//                                      file holds no full-size composite, 2 an error
// Channels coded none, RLE or LZ77, of 24 bits or 8 (grey), with a transparency channel or without, or a
// JPEG stream of one or three components.
#include <csetjmp>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

// jpeglib.h needs size_t and FILE declared before it.
#include <jpeglib.h>
#include <zlib.h>

#include "picture/png_io.h"

namespace {

struct Input {
  std::vector<uint8_t> bytes;
  size_t at = 0;

  bool Has(size_t n) const { return at <= bytes.size() && n <= bytes.size() - at; }
  uint32_t Get(size_t n) {
    if (!Has(n)) throw std::string("the file ends early");
    uint32_t v = 0;
    for (size_t i = 0; i < n; ++i) v |= static_cast<uint32_t>(bytes[at + i]) << (8 * i);
    at += n;
    return v;
  }
};

// A block header: marker "~BK\0", id, total length; returns the id and sets `end` to where the block ends.
uint32_t Block(Input& in, size_t& end) {
  if (in.Get(4) != 0x004B427E) throw std::string("a block marker is missing");
  const uint32_t id = in.Get(2);
  const uint32_t length = in.Get(4);
  end = in.at + length;
  if (end > in.bytes.size()) throw std::string("a block ends past the file");
  return id;
}

struct Attributes {
  int32_t width = 0, height = 0;
  uint32_t depth = 0, compression = 0, type = 0;
};

std::vector<uint8_t> Plane(const uint8_t* data, size_t length, uint32_t compression, size_t size) {
  std::vector<uint8_t> plane(size);
  if (compression == 0) {
    if (length < size) throw std::string("a stored channel is short");
    std::memcpy(plane.data(), data, size);
  } else if (compression == 1) {
    size_t done = 0, at = 0;
    while (done < size) {
      if (at >= length) throw std::string("an RLE channel is short");
      const unsigned count = data[at++];
      const size_t n = count > 128 ? count - 128 : count;
      if (n > size - done || (count > 128 ? at + 1 : at + n) > length) throw std::string("a bad RLE packet");
      if (count > 128)
        std::memset(&plane[done], data[at++], n);
      else
        std::memcpy(&plane[done], data + at, n), at += n;
      done += n;
    }
  } else if (compression == 2) {
    uLongf out = static_cast<uLongf>(size);
    if (uncompress(plane.data(), &out, data, static_cast<uLong>(length)) != Z_OK || out != size)
      throw std::string("an LZ77 channel does not inflate to its plane");
  } else {
    throw std::string("an unknown channel coding");
  }
  return plane;
}

struct JpegFailure {
  jpeg_error_mgr manager;
  std::jmp_buf jump;
};

void JpegExit(j_common_ptr info) {
  std::longjmp(reinterpret_cast<JpegFailure*>(info->err)->jump, 1);
}

void Jpeg(const uint8_t* data, size_t length, png_io::Picture& picture) {
  jpeg_decompress_struct info{};
  JpegFailure failure{};
  // Made before the jump point, so that a jump back skips no destructor.
  std::vector<uint8_t> row;
  info.err = jpeg_std_error(&failure.manager);
  failure.manager.error_exit = JpegExit;
  if (setjmp(failure.jump)) {
    jpeg_destroy_decompress(&info);
    throw std::string("the JPEG stream cannot be decoded");
  }
  jpeg_create_decompress(&info);
  jpeg_mem_src(&info, data, static_cast<unsigned long>(length));
  jpeg_read_header(&info, TRUE);
  info.out_color_space = info.num_components == 1 ? JCS_GRAYSCALE : JCS_RGB;
  jpeg_start_decompress(&info);
  if (info.output_width != picture.width || info.output_height != picture.height)
    throw std::string("the JPEG stream is of another size");
  row.resize(static_cast<size_t>(info.output_width) * static_cast<size_t>(info.output_components));
  for (uint32_t y = 0; y < picture.height; ++y) {
    JSAMPROW rows[1] = {row.data()};
    jpeg_read_scanlines(&info, rows, 1);
    for (uint32_t x = 0; x < picture.width; ++x) {
      uint8_t* p = &picture.pixels[(static_cast<size_t>(y) * picture.width + x) * 4];
      for (int c = 0; c < 3; ++c)
        p[c] = row[x * info.output_components + (info.output_components == 1 ? 0 : c)];
      p[3] = 255;
    }
  }
  jpeg_finish_decompress(&info);
  jpeg_destroy_decompress(&info);
}

// Fills `picture` from the composite image at the input (the block after its attributes in the bank).
void Composite(Input& in, const Attributes& a, png_io::Picture& picture) {
  picture.width = static_cast<uint32_t>(a.width);
  picture.height = static_cast<uint32_t>(a.height);
  picture.channels = 4;
  const size_t area = static_cast<size_t>(a.width) * static_cast<size_t>(a.height);
  picture.pixels.assign(area * 4, 255);
  if (a.compression > 3) throw std::string("an unknown coding");
  size_t end = 0;
  const uint32_t id = Block(in, end);
  const size_t chunk = in.at, chunkSize = in.Get(4);
  if (a.compression == 3) {
    if (id != 18) throw std::string("a JPEG composite without its JPEG block");
    const uint32_t length = in.Get(4);
    in.at = chunk + chunkSize;
    if (!in.Has(length)) throw std::string("the JPEG stream ends past the file");
    Jpeg(&in.bytes[in.at], length, picture);
    return;
  }
  if (id != 9) throw std::string("a composite without its image block");
  in.Get(2);
  const uint32_t channels = in.Get(2);
  in.at = chunk + chunkSize;
  for (uint32_t found = 0; found < channels && in.at < end;) {
    size_t channelEnd = 0;
    if (Block(in, channelEnd) != 5) {
      in.at = channelEnd;
      continue;
    }
    const size_t info = in.at, infoSize = in.Get(4);
    const uint32_t length = in.Get(4);
    in.Get(4);
    const uint32_t bitmap = in.Get(2), channel = in.Get(2);
    in.at = info + infoSize;
    if (!in.Has(length)) throw std::string("a channel ends past the file");
    const std::vector<uint8_t> plane = Plane(&in.bytes[in.at], length, a.compression, area);
    // Bitmap 9 is the composite's transparency; 8-bit colour is grey.
    for (size_t i = 0; i < area; ++i) {
      uint8_t* p = &picture.pixels[i * 4];
      if (bitmap == 9)
        p[3] = plane[i];
      else if (a.depth == 8)
        p[0] = p[1] = p[2] = plane[i];
      else if (channel >= 1 && channel <= 3)
        p[channel - 1] = plane[i];
    }
    in.at = channelEnd;
    ++found;
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: composite_bank FILE.psp OUT.png\n");
    return 2;
  }
  try {
    std::ifstream file(argv[1], std::ios::binary);
    Input in{std::vector<uint8_t>(std::istreambuf_iterator<char>(file), {})};
    in.at = 32;
    if (in.Get(2) < 4) return 3;
    in.Get(2);
    int32_t width = 0, height = 0;
    png_io::Picture picture;
    bool found = false;
    while (in.at < in.bytes.size() && !found) {
      size_t end = 0;
      const uint32_t id = Block(in, end);
      if (id == 0) {
        in.Get(4);
        width = static_cast<int32_t>(in.Get(4));
        height = static_cast<int32_t>(in.Get(4));
      } else if (id == 16) {
        const size_t chunk = in.at, chunkSize = in.Get(4);
        const uint32_t count = in.Get(4);
        in.at = chunk + chunkSize;
        std::vector<Attributes> list(count);
        for (Attributes& a : list) {
          size_t attributesEnd = 0;
          Block(in, attributesEnd);
          in.Get(4);
          a.width = static_cast<int32_t>(in.Get(4));
          a.height = static_cast<int32_t>(in.Get(4));
          a.depth = in.Get(2);
          a.compression = in.Get(2);
          in.Get(2);
          in.Get(4);
          a.type = in.Get(2);
          in.at = attributesEnd;
        }
        // The images follow in the order of their attributes.
        for (const Attributes& a : list) {
          if (a.type == 0 && a.width == width && a.height == height) {
            Composite(in, a, picture);
            static const char* const kCodings[] = {"none", "RLE", "LZ77", "JPEG"};
            std::printf("%s\n", kCodings[a.compression]);
            found = true;
            break;
          }
          size_t imageEnd = 0;
          Block(in, imageEnd);
          in.at = imageEnd;
        }
      }
      in.at = end;
    }
    if (!found) return 3;
    std::FILE* out = std::fopen(argv[2], "wb");
    std::string error;
    if (!out || !png_io::Write(out, picture, error) || std::fclose(out) != 0) throw "cannot write " + error;
    return 0;
  } catch (const std::string& error) {
    std::fprintf(stderr, "composite_bank: %s: %s\n", argv[1], error.c_str());
    return 2;
  }
}
