// The native build's side of the comparison with the Windows module: saves the test picture as a stamp file
// and a frame file through the substitute host, or opens a file written elsewhere and compares its pixels.
// Usage: krent_native_reference OUTDIR            -> OUTDIR/native.tub, OUTDIR/native.rfr
//        krent_native_reference --compare FILE    -> 0 when FILE holds exactly the test picture
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <memory>
#include <string>

#include "subhost/substitute_host.h"
#include "test_picture.h"

namespace {

struct Job {
  subhost::TubeFormat format;
  test_picture::Size size;
  const char* extension;
};
constexpr Job kJobs[] = {{subhost::TubeFormat::kStamp, test_picture::kStamp, "tub"},
                         {subhost::TubeFormat::kFrame, test_picture::kFrame, "rfr"}};

bool Save(const subhost::ModuleLibrary& module, const Job& job, const std::string& path) {
  subhost::SubstituteHost host(module);
  subhost::Document document =
      subhost::Document::Make(job.size.width, job.size.height, kPlugInModeRGBColor, 4);
  document.pixels = test_picture::Make(job.size.width, job.size.height);
  host.SetDocument(std::move(document));
  host.SetDescriptor(subhost::Descriptor{{kKeyColumns, job.size.columns}, {kKeyRows, job.size.rows}});
  host.SetPlayInfo(0);
  int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return false;
  int16_t result = host.Save(job.format, fd);
  bool closed = ::close(fd) == 0;
  if (result != 0) std::fprintf(stderr, "%s: save answered %d\n", path.c_str(), result);
  return result == 0 && closed;
}

bool Compare(const subhost::ModuleLibrary& module, const std::string& path) {
  const Job* job = path.ends_with(".rfr") ? &kJobs[1] : &kJobs[0];
  subhost::SubstituteHost host(module);
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  int16_t result = host.Open(job->format, fd);
  ::close(fd);
  const subhost::Document& document = host.GetDocument();
  bool same = result == 0 && document.width == job->size.width && document.height == job->size.height &&
              document.pixels == test_picture::Make(job->size.width, job->size.height);
  std::printf("%s: %s\n", path.c_str(),
              same ? "opens natively with every pixel of the picture" : "does NOT hold the picture");
  return same;
}

}  // namespace

int main(int argc, char** argv) {
  std::string error;
  auto module = subhost::ModuleLibrary::Load(subhost::FindModulePath(), &error);
  if (!module) {
    std::fprintf(stderr, "krent_native_reference: %s\n", error.c_str());
    return 1;
  }
  if (argc == 3 && std::strcmp(argv[1], "--compare") == 0) return Compare(*module, argv[2]) ? 0 : 1;
  if (argc != 2) {
    std::fprintf(stderr, "usage: krent_native_reference OUTDIR | --compare FILE\n");
    return 2;
  }
  for (const Job& job : kJobs) {
    std::string path = std::string(argv[1]) + "/native." + job.extension;
    if (!Save(*module, job, path)) return 1;
  }
  return 0;
}
