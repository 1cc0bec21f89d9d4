#pragma once

#include <string>

#include "image/image.h"
#include "picture/png_io.h"
#include "psp/qv_file.h"
#include "psp/tube_reader.h"

class FailureTally;

// krent's inputs and outputs. Each names the file and the reason on stderr when it fails.
namespace files {

// "-" stands for standard input (a PNG to save) or standard output (a PNG written).
inline const std::string kStandardStream = "-";

// A PNG's bytes go to standard output only when it leads to a file or another program, never to a terminal.
bool TerminalOutput(const std::string& path);
inline constexpr const char* kTerminalOutputRefusal =
    "standard output is a terminal, where a PNG shows as garbage: name an output file, or pipe it on (krent "
    "open sprites.tub - | display)";

// Whether `path` names a file that exists and is not a folder; says why not when it does not.
bool IsExistingFile(const std::string& path);
// A refusal by the picture limits in krent's words; one by the pixel cap names the option that raises it.
std::string RefusalText(const png_io::Refusal& refusal);
// A PNG from a file or from standard input, as 8-bit RGB or RGBA, of at most `maxPixels` pixels.
bool ReadPng(const std::string& path, uint64_t maxPixels, png_io::Picture& picture,
             ProgressUpdateSink* progress = nullptr);
// A PNG to standard output, or to a file that appears only when it is complete. A failure is told through
// `failures` when given.
bool WritePng(const std::string& path, const png_io::Picture& picture, ProgressUpdateSink* progress = nullptr,
              FailureTally* failures = nullptr);
// Opens a tube file for the reader, telling a missing or unreadable file from one that is not a tube.
bool OpenTube(const std::string& path, QvFile& file);
// Opens a tube file and reads its headers with `reader`, made over `file`; names the reason when either
// fails.
bool ReadTubeInfo(const std::string& path, QvFile& file, TubeFileReader& reader, bool thumbnailPixels = true);

png_io::Picture PictureOf(const Image<unsigned char>& image);

// --out-dir names where outputs go; a folder that is not there yet is made, as mkdir -p would.
bool PrepareFolder(const std::string& folder);

// What a file is. kNone: nothing by that name; kEmpty: an empty regular file; kDevice: a device, pipe,
// socket or folder.
enum class Kind { kPng, kTube, kOther, kNone, kEmpty, kDevice };
// By its first bytes, wherever symbolic links lead.
Kind ContentKind(const std::string& path);
// By its first bytes when it is a regular file that holds a PNG or a tube, else by its name's extension
// (kPng, kTube or kOther).
Kind KindOf(const std::string& path);
// "a PNG picture", "a tube file", ...
std::string KindName(Kind kind);

}  // namespace files
