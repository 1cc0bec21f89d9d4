#include <benchmark/benchmark.h>

#include <unistd.h>
#include <cstring>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <memory>
#include <string>
#include <vector>

#include "platform/substitute/posix_file.h"
#include "psp/qv_file.h"
#include "psp/tube_reader.h"
#include "psp/tube_writer.h"
#include "subhost/substitute_host.h"
#include "support/temp_file.h"

// A save and an open of a 4096 x 4096 picture through the substitute host and the module, beside the
// writer and reader called directly: the difference is what the host interface costs.
namespace {

using namespace subhost;

constexpr int32_t kSide = 4096;

Document MakePicture() {
  Document d = Document::Make(kSide, kSide, kPlugInModeRGBColor, 4);
  uint32_t state = 12345;
  for (size_t i = 0; i < d.pixels.size(); ++i) {
    // Smooth gradients with a little noise: compresses like a drawn picture, not like noise or a flat fill.
    state = state * 1103515245u + 12345u;
    size_t pixel = i / 4;
    size_t x = pixel % kSide, y = pixel / kSide;
    d.pixels[i] = static_cast<uint8_t>((x + y * (i % 4 + 1)) / 16 + ((state >> 16) & 3));
  }
  return d;
}

const Document& Picture() {
  static const Document picture = MakePicture();
  return picture;
}

ModuleLibrary& Module() {
  static std::unique_ptr<ModuleLibrary> module = [] {
    std::string error;
    auto m = ModuleLibrary::Load(FindModulePath(), &error);
    if (!m) {
      std::fprintf(stderr, "cannot load the module: %s\n", error.c_str());
      std::exit(1);
    }
    return m;
  }();
  return *module;
}

// The writer's planes taken from the interleaved picture, as the host hands them.
class PictureChannels : public TubeChannelSource {
 public:
  explicit PictureChannels(const Document& d) : d_(d) {}
  void FetchChannel(QvResult& result, int16_t channel, SingleChannelImage<unsigned char>& target) override {
    const uint8_t* from = d_.pixels.data() + channel;
    unsigned char* to = target.Data();
    const size_t count = static_cast<size_t>(d_.width) * static_cast<size_t>(d_.height);
    for (size_t i = 0; i < count; ++i) to[i] = from[i * 4];
    result = QvResult::Success();
  }

 private:
  const Document& d_;
};

// One host session holds the document, as the real host does across saves.
SubstituteHost& Host() {
  static SubstituteHost* host = [] {
    auto* h = new SubstituteHost(Module());
    h->SetDocument(Picture());
    return h;
  }();
  return *host;
}

void SaveThroughHost(const TempFile& file) {
  SubstituteHost& host = Host();
  host.SetPlayInfo(0);
  host.SetDescriptor(Descriptor{{kKeyColumns, 4}, {kKeyRows, 4}});
  file.Reset();
  if (host.Save(TubeFormat::kStamp, file.Fd()) != 0) std::abort();
}

void SaveDirectly(const TempFile& file) {
  file.Reset();
  Image<unsigned char> thumbnail(kRGBFormat, Rect(0, 0, 80, 80), nullptr);
  thumbnail.AllocatePixels();
  std::fill_n(thumbnail.Data(), 80 * 80 * 3, 128);
  PosixFileHandle handle(file.Fd(), false);
  QvFile qv(&handle, true);
  PictureChannels channels(Picture());
  if (!WriteTubeFile(qv, thumbnail, Rect(0, 0, kSide, kSide), 4, 4, channels, nullptr, 0.0, 1.0).Ok())
    std::abort();
}

void OpenThroughHost(const TempFile& file) {
  SubstituteHost host(Module());
  if (host.Open(TubeFormat::kStamp, file.Fd()) != 0) std::abort();
  benchmark::DoNotOptimize(host.GetDocument().pixels.data());
}

void OpenDirectly(const TempFile& file) {
  lseek(file.Fd(), 0, SEEK_SET);
  PosixFileHandle handle(file.Fd(), false);
  QvFile qv(&handle, true);
  TubeFileReader reader(qv);
  if (!reader.ReadInfo().Ok()) std::abort();
  Image<unsigned char> image(kRGBAlphaFormat, Rect(0, 0, reader.Width(), reader.Height()), nullptr);
  image.AllocatePixels();
  if (!reader.ReadLayer(image, nullptr, 0.0, 1.0).Ok()) std::abort();
  benchmark::DoNotOptimize(image.Data());
}

// What any host does on an open, whatever module it calls: a fresh document of the picture's size, and the
// single transfer's copy of the decoded image into it.
void HostDocumentOnly(const TempFile&) {
  Document document = Document::Make(kSide, kSide, kPlugInModeRGBColor, 4);
  const Document& decoded = Picture();
  std::memcpy(document.pixels.data(), decoded.pixels.data(), decoded.pixels.size());
  benchmark::DoNotOptimize(document.pixels.data());
}

void BM_SaveThroughHost(benchmark::State& state) {
  TempFile file;
  for (auto _ : state) SaveThroughHost(file);
}
void BM_SaveDirectly(benchmark::State& state) {
  TempFile file;
  for (auto _ : state) SaveDirectly(file);
}
void BM_OpenThroughHost(benchmark::State& state) {
  TempFile file;
  SaveThroughHost(file);
  for (auto _ : state) OpenThroughHost(file);
}
void BM_OpenDirectly(benchmark::State& state) {
  TempFile file;
  SaveThroughHost(file);
  for (auto _ : state) OpenDirectly(file);
}

BENCHMARK(BM_SaveThroughHost)->Unit(benchmark::kMillisecond)->Iterations(5);
BENCHMARK(BM_SaveDirectly)->Unit(benchmark::kMillisecond)->Iterations(5);
BENCHMARK(BM_OpenThroughHost)->Unit(benchmark::kMillisecond)->Iterations(5);
BENCHMARK(BM_OpenDirectly)->Unit(benchmark::kMillisecond)->Iterations(5);

double CpuSeconds() {
  timespec t{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) * 1e-9;
}

// Processor time, not wall time: the machines these run on are shared, and the figure compares two paths.
template <typename Run>
double MedianSeconds(Run run, const TempFile& file) {
  std::vector<double> times;
  for (int i = 0; i < 5; ++i) {
    const double start = CpuSeconds();
    run(file);
    times.push_back(CpuSeconds() - start);
  }
  std::sort(times.begin(), times.end());
  return times[times.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  TempFile file;
  const double hostSave = MedianSeconds(SaveThroughHost, file);
  const double directSave = MedianSeconds(SaveDirectly, file);
  SaveThroughHost(file);
  const double hostOpen = MedianSeconds(OpenThroughHost, file);
  const double directOpen = MedianSeconds(OpenDirectly, file);
  const double hostDocument = MedianSeconds(HostDocumentOnly, file);
  std::printf(
      "4096 x 4096 save (processor time): %.1f ms through the host, %.1f ms direct, overhead %+.1f %% "
      "(target <= 5 %%)\n",
      hostSave * 1e3, directSave * 1e3, (hostSave / directSave - 1.0) * 100.0);
  std::printf(
      "4096 x 4096 open (processor time): %.1f ms through the host, %.1f ms direct, overhead %+.1f %% "
      "(target <= 5 %%)\n",
      hostOpen * 1e3, directOpen * 1e3, (hostOpen / directOpen - 1.0) * 100.0);
  std::printf(
      "  of which the host's own document (a fresh %d x %d RGBA document and the copy into it): %.1f ms; "
      "the rest of the open's overhead %+.1f %%\n",
      kSide, kSide, hostDocument * 1e3, ((hostOpen - hostDocument) / directOpen - 1.0) * 100.0);
  return 0;
}
