#pragma once

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

// Every call krent makes to the operating system besides its output rule (output_file.h): POSIX in
// os_posix.cpp, Win32 in os_win.cpp. Paths and texts are UTF-8 on both; on Windows they reach the system
// through its wide-character calls, so that any file name works.
namespace os {

// The separator krent puts between a folder and a file name.
extern const char kSeparator;
// Whether `c` ends a folder's part of a path ('/', on Windows also '\\' and a drive's ':').
bool IsSeparator(char c);

// The command line as UTF-8 words, kept alive for the run; on Windows read from the wide-character command
// line, whatever the console's code page, with the words holding * or ? expanded to the files they match as a
// POSIX shell would have done. Count and Values stand in for main's argc and argv.
class Arguments {
 public:
  Arguments(int argc, char** argv);
  int Count() const { return static_cast<int>(pointers_.size()) - 1; }
  char** Values() { return pointers_.data(); }

 private:
  std::vector<std::string> words_;
  std::vector<char*> pointers_;
};

// Standard input and output carry bytes as they are (PNGs), and messages reach a console as UTF-8.
void PrepareStandardStreams();

// The system's reason for the last file call that failed.
std::string LastError();

enum class Type { kMissing, kRegular, kFolder, kOther };
struct Status {
  Type type = Type::kMissing;
  uint64_t size = 0;
  // Why the file could not be looked at; empty when it exists.
  std::string error;
};
// What is at `path`, wherever symbolic links lead.
Status StatusOf(const std::string& path);

// std::fopen for UTF-8 paths.
std::FILE* OpenStream(const std::string& path, const char* mode);
// The size of the regular file an open stream reads; false for a pipe, a device or a console.
bool RegularFileSize(std::FILE* stream, uint64_t& size);
// A stream that reads `bytes`, which must outlive it (fmemopen; on Windows a temporary file that goes when it
// is closed); null when none can be made.
std::FILE* ReadingStream(std::vector<unsigned char>& bytes);
// Where `path` leads when it is a symbolic link to nothing; empty when it is anything else.
std::string DanglingLinkTarget(const std::string& path);

// A file opened for reading as the substitute host hands it to the module: a descriptor, on Windows a
// HANDLE's value; -1 with the reason in `error`.
int OpenForModule(const std::string& path, std::string& error);
void CloseForModule(int file);
// Whether the disk holding the open file `file` (as OpenForModule gives it) is full.
bool DiskFull(int file);

// Whether the stream is an interactive terminal (a console on Windows).
bool IsTerminal(std::FILE* stream);
// Whether standard error is a terminal that redraws a line in place ("\r" and "\033[K").
bool RedrawsLines();
// The width of the terminal on standard error; 80 when it does not say.
int TerminalColumns();

// Makes `folder` and any missing folders above it; false with the reason when it is not a folder afterwards.
bool MakeFolders(const std::string& folder, std::string& error);

// The contact sheet's font when KRENT_FONT names none: DejaVu Sans from the system's package, on Windows the
// copy beside the program.
std::string DefaultFontPath();
// The value of an environment variable; empty when it is not set.
std::string Environment(const char* name);

}  // namespace os
