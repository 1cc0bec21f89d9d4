// The substitute host's side of the comparison with the Windows module: saves the test picture as a stamp
// file and a frame file through the substitute host, or opens a file written elsewhere and compares its
// pixels. Built natively (krent_native_reference, over the native module) and for Windows
// (subhost_reference.exe, over the real KrentFormats.8bi beside it, under wine), so that the two hosts'
// files can be compared byte for byte. On Windows the stamp file is also saved with its grid answered in the
// module's own dialog, and a refused save must reach the host as a message, never as a message box.
// Usage: krent_native_reference OUTDIR [NAME]     -> OUTDIR/NAME.tub, OUTDIR/NAME.rfr (NAME: native)
//        krent_native_reference --compare FILE    -> 0 when FILE holds exactly the test picture
#ifdef _WIN32
#include <windows.h>
#else
#include <fcntl.h>
#include <unistd.h>
#endif

#include <cstdio>
#include <cstring>
#include <memory>
#include <string>

#include "subhost/scripted_dialog.h"
#include "subhost/substitute_host.h"
#include "test_picture.h"

namespace {

// The open file as the host hands it to the module: a descriptor, on Windows a HANDLE; -1 when it cannot be
// had.
int OpenHostFile(const std::string& path, bool write) {
#ifdef _WIN32
  HANDLE file =
      CreateFileA(path.c_str(), write ? GENERIC_READ | GENERIC_WRITE : GENERIC_READ, FILE_SHARE_READ, nullptr,
                  write ? CREATE_ALWAYS : OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  return file == INVALID_HANDLE_VALUE ? -1 : static_cast<int>(reinterpret_cast<intptr_t>(file));
#else
  return write ? ::open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0644)
               : ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
#endif
}

bool CloseHostFile(int file) {
#ifdef _WIN32
  return CloseHandle(reinterpret_cast<HANDLE>(static_cast<intptr_t>(file))) != FALSE;
#else
  return ::close(file) == 0;
#endif
}

struct Job {
  subhost::TubeFormat format;
  test_picture::Size size;
  const char* extension;
};
constexpr Job kJobs[] = {{subhost::TubeFormat::kStamp, test_picture::kStamp, "tub"},
                         {subhost::TubeFormat::kFrame, test_picture::kFrame, "rfr"}};

// With `answers`, the grid is not scripted but typed into the module's options dialog.
bool Save(const subhost::ModuleLibrary& module, const Job& job, const std::string& path,
          subhost::ScriptedAnswerer* answers = nullptr) {
  subhost::SubstituteHost host(module);
  subhost::Document document =
      subhost::Document::Make(job.size.width, job.size.height, kPlugInModeRGBColor, 4);
  document.pixels = test_picture::Make(job.size.width, job.size.height);
  host.SetDocument(std::move(document));
  if (answers) {
    host.SetDescriptor(std::nullopt);
    host.SetPlayInfo(1);
  } else {
    host.SetDescriptor(subhost::Descriptor{{kKeyColumns, job.size.columns}, {kKeyRows, job.size.rows}});
    host.SetPlayInfo(0);
  }
  int fd = OpenHostFile(path, true);
  if (fd < 0) return false;
  substitute_ui::SetDialogAnswerer(answers);
  int16_t result = host.Save(job.format, fd);
  substitute_ui::SetDialogAnswerer(nullptr);
  bool closed = CloseHostFile(fd);
  if (result != 0) std::fprintf(stderr, "%s: save answered %d\n", path.c_str(), result);
  return result == 0 && closed;
}

// The options dialog answered as a user would, and a grid too fine for the picture refused with the
// module's message, shown to the host's observer.
bool DialogAndMessage(const subhost::ModuleLibrary& module, const std::string& folder,
                      const std::string& name) {
  const Job& stamp = kJobs[0];
  subhost::ScriptedAnswerer answers(
      {{std::to_string(stamp.size.rows), std::to_string(stamp.size.columns), subhost::kOkButton}});
  substitute_ui::ClearMessages();
  const std::string dialogPath = folder + "/" + name + "-dialog.tub";
  bool ok = Save(module, stamp, dialogPath, &answers);
  if (!ok || substitute_ui::DialogsRun() != 1) {
    std::fprintf(stderr, "%s: the grid was not answered in one dialog (%d run)\n", dialogPath.c_str(),
                 substitute_ui::DialogsRun());
    return false;
  }
  subhost::ScriptedAnswerer tooFine({{"50", "50", subhost::kOkButton}});
  substitute_ui::ClearMessages();
  if (Save(module, stamp, folder + "/" + name + "-refused.tub", &tooFine)) {
    std::fprintf(stderr, "a 50 x 50 grid of a %d x %d picture was saved\n", stamp.size.width,
                 stamp.size.height);
    return false;
  }
  if (substitute_ui::Messages().size() != 1 || substitute_ui::Messages()[0].text.empty()) {
    std::fprintf(stderr, "the refusal gave %zu messages\n", substitute_ui::Messages().size());
    return false;
  }
  std::printf("dialog answered; refusal told: %s\n", substitute_ui::Messages()[0].text.c_str());
  return true;
}

bool Compare(const subhost::ModuleLibrary& module, const std::string& path) {
  const Job* job = path.ends_with(".rfr") ? &kJobs[1] : &kJobs[0];
  subhost::SubstituteHost host(module);
  int fd = OpenHostFile(path, false);
  if (fd < 0) return false;
  int16_t result = host.Open(job->format, fd);
  CloseHostFile(fd);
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
  std::printf("module: %s\n", module->Path().c_str());
  if (argc != 2 && argc != 3) {
    std::fprintf(stderr, "usage: krent_native_reference OUTDIR [NAME] | --compare FILE\n");
    return 2;
  }
  const std::string name = argc == 3 ? argv[2] : "native";
  for (const Job& job : kJobs) {
    std::string path = std::string(argv[1]) + "/" + name + "." + job.extension;
    if (!Save(*module, job, path)) return 1;
  }
  return DialogAndMessage(*module, argv[1], name) ? 0 : 1;
}
