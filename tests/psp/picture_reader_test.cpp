// The picture of a file as the editor shows it: layers merged with their opacity, visibility and masks, the
// file's own composite where a merge cannot show it, and reads that decode only what is asked for.
#include <gtest/gtest.h>
#include <jpeglib.h>
#include <zlib.h>

#include <cmath>
#include <cstdio>
#include <functional>
#include <string>
#include <vector>

#include "psp/tube_reader.h"
#include "support/zlib_channel.h"
#include "tube_test_support.h"

namespace {

using namespace tube_test;
using Source = TubeFileReader::Source;

struct Read {
  QvResult info;
  QvResult pixels;
  Source source = Source::kLayer;
  std::string reason;
  std::vector<uint8_t> rgba;
};

// ReadInfo, then ReadLayer into an image over `bounds` (the whole canvas when empty).
Read ReadPicture(const std::vector<uint8_t>& bytes, Rect bounds = Rect()) {
  MemoryFileHandle handle(bytes);
  QvFile file(&handle, true);
  TubeFileReader reader(file);
  Read out;
  out.info = reader.ReadInfo();
  out.reason = reader.Reason();
  if (!out.info.Ok()) return out;
  out.source = reader.PictureSource();
  if (bounds == Rect()) bounds = Rect(0, 0, reader.Width(), reader.Height());
  out.rgba.assign(static_cast<size_t>(bounds.Width()) * static_cast<size_t>(bounds.Height()) * 4, 0xCD);
  Image<unsigned char> image(kRGBAlphaFormat, bounds, out.rgba.data());
  out.pixels = reader.ReadLayer(image, nullptr, 0.0, 1.0);
  out.reason = reader.Reason();
  return out;
}

void SetRect(Bytes& b, const std::string& field, Rect r) {
  const int32_t fields[4] = {r.left, r.top, r.right, r.bottom};
  std::memcpy(&b.data.at(b.at.at(field)), fields, sizeof fields);
}

// One layer of the reference merge: a picture's pixels placed at (left, top), with its opacity and a mask
// value for each pixel of the canvas.
struct RefLayer {
  const Picture* picture;
  int32_t left = 0;
  int32_t top = 0;
  uint8_t opacity = 255;
  std::function<double(int32_t, int32_t)> mask = [](int32_t, int32_t) { return 1.0; };
};

// Normal blending, written out here in double precision from its definition: alpha a + d (1 - a), colour
// weighted by each one's alpha.
std::vector<double> Merge(int32_t width, int32_t height, const std::vector<RefLayer>& layers) {
  std::vector<double> out(static_cast<size_t>(width) * height * 4, 0.0);
  for (const RefLayer& layer : layers)
    for (int32_t y = 0; y < height; ++y)
      for (int32_t x = 0; x < width; ++x) {
        const int32_t lx = x - layer.left, ly = y - layer.top;
        if (lx < 0 || ly < 0 || lx >= layer.picture->width || ly >= layer.picture->height) continue;
        const uint8_t* s = &layer.picture->rgba[(static_cast<size_t>(ly) * layer.picture->width + lx) * 4];
        double* d = &out[(static_cast<size_t>(y) * width + x) * 4];
        const double a = s[3] / 255.0 * layer.opacity / 255.0 * layer.mask(x, y);
        const double below = d[3] * (1 - a), total = a + below;
        for (int c = 0; c < 3; ++c) d[c] = total > 0 ? (s[c] * a + d[c] * below) / total : 0;
        d[3] = total;
      }
  return out;
}

// Within 1 in every channel (the product rounds its intermediate alpha once more than the reference); colour
// under alpha 0 is not compared.
void ExpectNear(const std::vector<uint8_t>& got, const std::vector<double>& expected, const char* what) {
  ASSERT_EQ(got.size(), expected.size()) << what;
  for (size_t i = 0; i < got.size(); i += 4) {
    const double alpha = expected[i + 3] * 255.0;
    ASSERT_LE(std::fabs(got[i + 3] - alpha), 1.0) << what << ": pixel " << i / 4;
    if (got[i + 3] == 0) continue;
    for (int c = 0; c < 3; ++c)
      ASSERT_LE(std::fabs(got[i + c] - expected[i + c]), 1.0) << what << ": pixel " << i / 4 << " byte " << c;
  }
}

TEST(PictureReader, MergesTheVisibleRasterLayersAsNormalBlendingDoes) {
  const Picture picture = MakePicture(6, 5);
  struct Case {
    const char* what;
    std::function<void(Bytes&)> patch;
    std::vector<RefLayer> expected;
  };
  const Case cases[] = {
      {"three layers, the middle one moved partly off the canvas and half transparent",
       [](Bytes& b) {
         SetRect(b, "layer.rect1", Rect(2, 1, 8, 6));
         b.data[b.at["layer.opacity1"]] = 128;
       },
       {{&picture}, {&picture, 2, 1, 128}, {&picture}}},
      {"a hidden layer does not show",
       [](Bytes& b) {
         SetRect(b, "layer.rect2", Rect(-3, 2, 3, 7));
         b.data[b.at["layer.flags1"]] = 0;
       },
       {{&picture}, {&picture, -3, 2}}},
      {"a hidden layer of another kind does not stop the merge",
       [](Bytes& b) {
         b.data[b.at["layer.type1"]] = 3;
         b.data[b.at["layer.flags1"]] = 0;
         b.data[b.at["layer.opacity2"]] = 40;
       },
       {{&picture}, {&picture, 0, 0, 40}}},
      {"a layer wholly off the canvas shows nothing",
       [](Bytes& b) {
         SetRect(b, "layer.rect", Rect(100, 100, 106, 105));
         SetRect(b, "layer.rect2", Rect(-6, 0, 0, 5));
       },
       {{&picture}}},
  };
  for (uint16_t major : {uint16_t{3}, uint16_t{8}}) {
    for (const Case& c : cases) {
      TubeRecipe recipe;
      recipe.major = major;
      recipe.width = 6;
      recipe.height = 5;
      recipe.layers = 3;
      Bytes file = BuildTube(recipe);
      c.patch(file);
      Read out = ReadPicture(file.data);
      ASSERT_EQ(out.pixels, QvResult::Success()) << c.what << ": " << out.reason;
      EXPECT_EQ(out.source, Source::kMerged) << c.what;
      ExpectNear(out.rgba, Merge(6, 5, c.expected), c.what);
    }
  }
}

// A single layer's opacity and user mask apply too; at opacity 255 without a mask it reads as it is stored.
TEST(PictureReader, ALayersOpacityAndMaskScaleItsTransparency) {
  const Picture picture = MakePicture(5, 4);
  std::vector<uint8_t> maskPlane(2 * 3);
  for (size_t i = 0; i < maskPlane.size(); ++i) maskPlane[i] = static_cast<uint8_t>(40 * i + 15);
  // The mask's stored rectangle covers columns 1-2, rows 1-3 of the canvas; elsewhere it hides nothing,
  // unless the whole mask is inverted.
  auto maskAt = [&](bool invert) {
    return [&maskPlane, invert](int32_t x, int32_t y) {
      double m = 1.0;
      if (x >= 1 && x < 3 && y >= 1 && y < 4)
        m = maskPlane[static_cast<size_t>(y - 1) * 2 + static_cast<size_t>(x - 1)] / 255.0;
      return invert ? 1.0 - m : m;
    };
  };
  struct Case {
    const char* what;
    uint8_t opacity;
    bool mask;
    uint8_t maskDisabled;
    bool invert;
    std::function<double(int32_t, int32_t)> expected;
  };
  const Case cases[] = {
      {"opacity 128", 128, false, 1, false, [](int32_t, int32_t) { return 1.0; }},
      {"a mask", 255, true, 0, false, maskAt(false)},
      {"a mask inverted on blending, at opacity 200", 200, true, 0, true, maskAt(true)},
      {"a disabled mask hides nothing", 255, true, 1, false, [](int32_t, int32_t) { return 1.0; }},
  };
  for (const Case& c : cases) {
    TubeRecipe recipe;
    recipe.width = 5;
    recipe.height = 4;
    recipe.picture = picture;
    recipe.compression = 1;
    if (c.mask) {
      std::vector<ChannelRecipe> channels;
      for (int ch = 0; ch < 4; ++ch) {
        std::vector<uint8_t> plane(20);
        for (size_t i = 0; i < plane.size(); ++i) plane[i] = picture.rgba[i * 4 + static_cast<size_t>(ch)];
        channels.push_back({static_cast<uint16_t>(ch < 3 ? 0 : 1), static_cast<uint16_t>(ch < 3 ? ch + 1 : 0),
                            Code(plane, 1), 20});
      }
      channels.push_back({2, 0, Code(maskPlane, 1), 6});
      recipe.channels = channels;
    }
    Bytes file = BuildTube(recipe);
    file.data[file.at["layer.opacity"]] = c.opacity;
    file.data[file.at["layer.maskdisabled"]] = c.maskDisabled;
    file.data[file.at["layer.invertmask"]] = c.invert ? 1 : 0;
    SetRect(file, "layer.mask", Rect(1, 0, 4, 4));
    SetRect(file, "layer.savedmask", Rect(0, 1, 2, 4));
    Read out = ReadPicture(file.data);
    ASSERT_EQ(out.pixels, QvResult::Success()) << c.what << ": " << out.reason;
    EXPECT_EQ(out.source, Source::kLayer);
    std::vector<RefLayer> expected = {{&picture, 0, 0, c.opacity, c.expected}};
    ExpectNear(out.rgba, Merge(5, 4, expected), c.what);
    // Colour is never changed by opacity or mask.
    for (size_t i = 0; i < out.rgba.size(); i += 4)
      ASSERT_TRUE(std::equal(&out.rgba[i], &out.rgba[i + 3], &picture.rgba[i]))
          << c.what << " pixel " << i / 4;
  }
}

// Where a layer of another kind or blend mode takes part, the file's composite is the picture, in each of its
// codings, with its transparency channel when it has one; without a composite the layer is named.
TEST(PictureReader, TakesTheFilesCompositeWhereLayersCannotBeMerged) {
  for (uint16_t coding : {uint16_t{0}, uint16_t{1}, uint16_t{2}, uint16_t{3}}) {
    for (bool transparency : {false, true}) {
      if (coding == 3 && transparency) continue;
      TubeRecipe recipe;
      recipe.major = 8;
      recipe.width = 9;
      recipe.height = 6;
      recipe.layers = 2;
      recipe.compositeFirst = true;
      recipe.fullCompression = coding;
      recipe.fullTransparency = transparency;
      Bytes file = BuildTube(recipe);
      file.data[file.at["layer.blend1"]] = 7;
      SCOPED_TRACE(testing::Message() << "coding " << coding << (transparency ? " with transparency" : ""));
      Read out = ReadPicture(file.data);
      ASSERT_EQ(out.pixels, QvResult::Success()) << out.reason;
      EXPECT_EQ(out.source, Source::kComposite);
      std::vector<uint8_t> expected;
      if (coding == 3) {
        std::vector<uint8_t> stream = EncodeJpeg(9, 6);
        std::vector<uint8_t> rgb(9 * 6 * 3);
        Image<unsigned char> image(kRGBFormat, Rect(0, 0, 9, 6), rgb.data());
        ASSERT_TRUE(DecompressJPEGFromMemory(stream.data(), stream.size(), image, nullptr, 0, 1).Ok());
        for (size_t i = 0; i < rgb.size(); i += 3)
          expected.insert(expected.end(), {rgb[i], rgb[i + 1], rgb[i + 2], 255});
      } else {
        for (int i = 0; i < 9 * 6; ++i) {
          const auto pixel = FullCompositePixel(transparency);
          expected.insert(expected.end(), pixel.begin(), pixel.end());
        }
      }
      EXPECT_EQ(out.rgba, expected);
    }
  }
  // An 8-bit greyscale composite, as a greyscale picture's editor stores it.
  TubeRecipe grey;
  grey.major = 7;
  grey.width = 4;
  grey.height = 3;
  grey.layers = 2;
  grey.compositeFirst = true;
  grey.fullGrey = true;
  grey.fullTransparency = true;
  Bytes greyFile = BuildTube(grey);
  greyFile.data[greyFile.at["layer.type1"]] = 3;
  Read greyOut = ReadPicture(greyFile.data);
  ASSERT_EQ(greyOut.pixels, QvResult::Success()) << greyOut.reason;
  EXPECT_EQ(greyOut.source, Source::kComposite);
  for (size_t i = 0; i < greyOut.rgba.size(); i += 4)
    ASSERT_EQ(std::vector<uint8_t>(&greyOut.rgba[i], &greyOut.rgba[i] + 4),
              (std::vector<uint8_t>{77, 77, 77, 200}))
        << "pixel " << i / 4;

  TubeRecipe recipe;
  recipe.layers = 2;
  Bytes file = BuildTube(recipe);
  file.data[file.at["layer.blend1"]] = 8;
  Read out = ReadPicture(file.data);
  EXPECT_EQ(out.info, QvResult::NotTubeFile());
  EXPECT_EQ(
      out.reason,
      "layer 2 \"\" blends in screen mode, and the file holds no composite of the picture to show instead");
  // A shown layer with a mask: the file's composite is taken where it has one.
  recipe.compositeFirst = true;
  Bytes masked = BuildTube(recipe);
  masked.data[masked.at["layer.maskdisabled1"]] = 0;
  masked.Set16("channel1_3.bitmap", 2);
  out = ReadPicture(masked.data);
  ASSERT_EQ(out.pixels, QvResult::Success()) << out.reason;
  EXPECT_EQ(out.source, Source::kComposite);
  // A composite that makes no sense is said to be so.
  Bytes damaged = BuildTube(recipe);
  damaged.data[damaged.at["layer.blend1"]] = 8;
  damaged.Set16("full1.id", 30);
  out = ReadPicture(damaged.data);
  EXPECT_EQ(out.info, QvResult::NotTubeFile());
  EXPECT_EQ(out.reason,
            "layer 2 \"\" blends in screen mode, and the file's composite of the picture makes no sense");
}

// Any rectangle reads as that part of the whole picture, for every coding, one layer or several, with the
// layer reaching past the canvas on every side.
TEST(PictureReader, ReadsOnlyTheRectangleAskedFor) {
  const Rect parts[] = {Rect(1, 1, 4, 3), Rect(0, 4, 7, 6), Rect(6, 0, 7, 6), Rect(2, 2, 3, 3)};
  for (uint16_t coding : {uint16_t{0}, uint16_t{1}, uint16_t{2}}) {
    for (int layers : {1, 2}) {
      TubeRecipe recipe;
      recipe.width = 7;
      recipe.height = 6;
      recipe.layers = layers;
      recipe.compression = coding;
      recipe.picture = MakePicture(11, 10, 3);
      recipe.layerRect = Rect(-2, -1, 9, 9);
      Bytes file = BuildTube(recipe);
      Read whole = ReadPicture(file.data);
      ASSERT_EQ(whole.pixels, QvResult::Success()) << whole.reason;
      for (const Rect& part : parts) {
        SCOPED_TRACE(testing::Message()
                     << "coding " << coding << ", " << layers << " layers, part " << part.left << ","
                     << part.top << "," << part.right << "," << part.bottom);
        Read out = ReadPicture(file.data, part);
        ASSERT_EQ(out.pixels, QvResult::Success()) << out.reason;
        for (int32_t y = part.top; y < part.bottom; ++y)
          for (int32_t x = part.left; x < part.right; ++x)
            for (int b = 0; b < 4; ++b)
              ASSERT_EQ(
                  out.rgba[((static_cast<size_t>(y - part.top)) * part.Width() + (x - part.left)) * 4 + b],
                  whole.rgba[(static_cast<size_t>(y) * 7 + x) * 4 + b])
                  << x << "," << y << " byte " << b;
      }
    }
  }
}

// A 1 x 1 canvas whose one layer claims 30000 x 30000 with streams that really hold that many zeros: only the
// one row on the canvas is decoded, and a layer wholly off the canvas is not decoded at all. (Before, each
// cost gigabytes; the benchmark script measures what they cost now.)
TEST(PictureReader, AHugeLayerOnATinyCanvasCostsWhatTheCanvasShows) {
  const uint64_t side = 30000;
  const std::vector<uint8_t> zeros = ZeroStream(side * side, 3000000);
  for (Rect layer : {Rect(0, 0, 30000, 30000), Rect(5, 5, 30005, 30005), Rect(-29999, 0, 1, 30000)}) {
    TubeRecipe recipe;
    recipe.width = 1;
    recipe.height = 1;
    recipe.layerRect = layer;
    for (int c = 0; c < 4; ++c)
      recipe.channels.push_back(
          {static_cast<uint16_t>(c < 3 ? 0 : 1), static_cast<uint16_t>(c < 3 ? c + 1 : 0), zeros, 0});
    Read out = ReadPicture(BuildTube(recipe).data);
    ASSERT_EQ(out.pixels, QvResult::Success()) << layer.left << ": " << out.reason;
    EXPECT_EQ(out.rgba, std::vector<uint8_t>(4, 0)) << layer.left;
  }
}

// A thumbnail of one component (an 8-bit greyscale picture's) opens as grey; a header-only read gives the
// thumbnail's size without decoding it.
TEST(PictureReader, GreyThumbnailsAndHeaderOnlyReads) {
  TubeRecipe recipe;
  recipe.major = 7;
  recipe.bitDepth = 8;
  recipe.greyscale = true;
  recipe.transparency = false;
  recipe.thumbnailWidth = 6;
  recipe.thumbnailHeight = 4;
  recipe.jpeg = GreyJpeg(std::vector<uint8_t>(6 * 4, 90), 6, 4);
  Bytes file = BuildTube(recipe);
  file.Set16("cia.depth", 8);
  MemoryFileHandle handle(file.data);
  QvFile qv(&handle, true);
  TubeFileReader reader(qv);
  ASSERT_TRUE(reader.ReadInfo().Ok()) << reader.Reason();
  ASSERT_NE(reader.Thumbnail(), nullptr) << reader.ThumbnailNote();
  const Image<unsigned char>& thumbnail = *reader.Thumbnail();
  for (int32_t y = 0; y < 4; ++y)
    for (int32_t x = 0; x < 6; ++x)
      for (int c = 0; c < 3; ++c) ASSERT_NEAR(thumbnail.PixelAddress({x, y})[c], 90, 1);

  ASSERT_TRUE(reader.ReadInfo(false).Ok());
  EXPECT_EQ(reader.Thumbnail(), nullptr);
  EXPECT_EQ(reader.ThumbnailWidth(), 6);
  EXPECT_EQ(reader.ThumbnailHeight(), 4);

  // A thumbnail that cannot be decoded is passed over with a note; the picture still opens.
  file.data[file.at["jpeg.stream"] + 3] ^= 0xFF;
  file.data[file.at["jpeg.stream"] + 2] = 0;
  Read out = ReadPicture(file.data);
  ASSERT_EQ(out.pixels, QvResult::Success()) << out.reason;
}

// Each layer's stored pixels, as they are in the file, whatever its opacity and wherever it lies.
TEST(PictureReader, ReadsEachLayersOwnPixels) {
  TubeRecipe recipe;
  recipe.width = 4;
  recipe.height = 3;
  recipe.layers = 2;
  recipe.picture = MakePicture(4, 3, 9);
  Bytes file = BuildTube(recipe);
  SetRect(file, "layer.rect1", Rect(10, 20, 14, 23));
  file.data[file.at["layer.opacity1"]] = 3;
  MemoryFileHandle handle(file.data);
  QvFile qv(&handle, true);
  TubeFileReader reader(qv);
  ASSERT_TRUE(reader.ReadInfo().Ok()) << reader.Reason();
  ASSERT_EQ(reader.Layers().size(), 2u);
  const TubeFileReader::Layer& second = reader.Layers()[1];
  EXPECT_EQ(std::string(second.kind), "raster");
  EXPECT_EQ(second.left, 10);
  EXPECT_EQ(second.top, 20);
  EXPECT_EQ(second.width, 4);
  EXPECT_EQ(second.height, 3);
  EXPECT_EQ(second.opacity, 3);
  std::vector<uint8_t> rgba(4 * 3 * 4);
  Image<unsigned char> image(kRGBAlphaFormat, Rect(10, 20, 14, 23), rgba.data());
  ASSERT_TRUE(reader.ReadLayerPixels(1, image).Ok()) << reader.Reason();
  EXPECT_EQ(rgba, recipe.picture.rgba);
}

}  // namespace
