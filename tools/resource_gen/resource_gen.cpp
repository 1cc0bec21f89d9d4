// Writes the registration resources that the host reads before it runs the module: the property list (PIPL)
// and the scripting terminology (AETE) of each format, from the one table below.
// Usage: resource_gen OUTDIR   -> OUTDIR/{stamp,frame}.{pipl,aete}
#include <cstdint>
#include <cstdio>
#include <string>
#include <string_view>
#include <vector>

namespace {

// One row per format. Each row yields a .pipl and a .aete file named after fileStem. scriptsGrid
// adds the column and row properties to the terminology.
struct FormatEntry {
  const char* fileStem;
  const char* name;
  const char* entryPoint;
  uint16_t resourceId;
  const char* scope;
  const char* fileType;
  const char* extension;
  const char* suiteName;
  const char* classDescription;
  bool scriptsGrid;
};

constexpr FormatEntry kFormats[] = {
    {"stamp", "Krent! Stamp File", "PictureTubeFormatEntryPoint", 16106, "Zeltrane Krent Picture Tube Format",
     "zTuB", "TUB ", "Krent Picture Tube", "Krent Picture Tube", true},
    {"frame", "Krent! Frame File", "BorderTubeFormatEntryPoint", 16107, "Zeltrane Krent Border Tube Format",
     "zRfR", "RFR ", "Krent Border File", "Krent Border Tube", false},
};

constexpr const char* kVendor = "Zeltrane";
constexpr const char* kSuiteCode = "sqG1";
constexpr const char* kEnablingCondition =
    "(RGBMode == PSHOP_ImageMode) && PSHOP_HasLayerMask && PSHOP_IsTargetComposite";
constexpr uint16_t kPropertyFlags = 0x1000;
// Largest channel count per image mode, indexed by mode; RGB colour is mode 3.
constexpr int kImageModes = 12;
constexpr int kRgbMode = 3;

// Builds a byte buffer in little-endian order.
class Bytes {
 public:
  void U8(uint8_t v) { data_.push_back(v); }
  // The low byte comes first: 0x1234 is stored as 34 12.
  void U16(uint16_t v) {
    U8(static_cast<uint8_t>(v));
    U8(static_cast<uint8_t>(v >> 8));
  }
  void U32(uint32_t v) {
    U16(static_cast<uint16_t>(v));
    U16(static_cast<uint16_t>(v >> 16));
  }
  // A four-character code is the big-endian number its characters spell, stored as a little-endian integer.
  void Code(std::string_view code) {
    uint32_t v = 0;
    // Example: "abcd" builds 0x61626364, which U32 stores as 64 63 62 61.
    for (char c : code) v = v << 8 | static_cast<uint8_t>(c);
    U32(v);
  }
  // Extensions keep their reading order.
  void Chars(std::string_view text) {
    for (char c : text) U8(static_cast<uint8_t>(c));
  }
  void CString(std::string_view text) {
    Chars(text);
    U8(0);
  }
  void PString(std::string_view text) {
    // The length takes one byte, and every string passed here is shorter than 256 bytes.
    U8(static_cast<uint8_t>(text.size()));
    Chars(text);
  }
  void Append(const Bytes& other) { data_.insert(data_.end(), other.data_.begin(), other.data_.end()); }
  size_t Size() const { return data_.size(); }
  const std::vector<uint8_t>& Data() const { return data_; }

 private:
  std::vector<uint8_t> data_;
};

class PropertyList {
 public:
  void Add(std::string_view key, Bytes data) {
    while (data.Size() % 4 != 0) data.U8(0);
    body_.Code("8BIM");
    body_.Code(key);
    body_.U32(0);
    body_.U32(static_cast<uint32_t>(data.Size()));
    body_.Append(data);
    ++count_;
  }
  // The header holds the entry count, so this is called after the last Add.
  Bytes Finish() const {
    Bytes out;
    out.U16(1);
    out.U32(0);
    out.U32(count_);
    out.Append(body_);
    return out;
  }

 private:
  Bytes body_;
  uint32_t count_ = 0;
};

// Entries appear in the file in the order they are added. Add takes its data by value, so b is
// cleared and reused for each entry.
Bytes PropertyListFor(const FormatEntry& f) {
  PropertyList list;
  Bytes b;
  b.Code("8BIF");
  list.Add("kind", b);
  b = {};
  b.PString(f.name);
  list.Add("name", b);
  b = {};
  b.U32(0x00010000);
  list.Add("vers", b);
  b = {};
  b.CString(f.entryPoint);
  list.Add("wx86", b);
  b = {};
  b.U32(0);
  b.Code(kSuiteCode);
  b.Code("null");
  b.U16(f.resourceId);
  b.CString(f.scope);
  list.Add("hstm", b);
  b = {};
  b.U32(0x10);
  list.Add("mode", b);
  b = {};
  b.CString(kEnablingCondition);
  list.Add("enbl", b);
  b = {};
  b.Code(f.fileType);
  b.Code("8BIM");
  list.Add("fmTC", b);
  b = {};
  b.Code(f.fileType);
  b.Code("    ");
  list.Add("fftT", b);
  for (const char* key : {"RdEx", "WrEx", "fftE"}) {
    b = {};
    b.Chars(f.extension);
    list.Add(key, b);
  }
  b = {};
  b.U32(0x7C);
  list.Add("fmtf", b);
  b = {};
  b.U16(32767);
  b.U16(32767);
  list.Add("mxsz", b);
  b = {};
  // There is one 16-bit value per image mode, 12 in all (24 bytes): 4 for RGB mode 3 and 0 for the
  // others.
  for (int mode = 0; mode < kImageModes; ++mode) b.U16(mode == kRgbMode ? 4 : 0);
  list.Add("mxch", b);
  return list.Finish();
}

// Each property is its name, keyword, type, an empty description and the shared flags.
void Property(Bytes& b, std::string_view name, std::string_view keyword, std::string_view type) {
  b.PString(name);
  b.Code(keyword);
  b.Code(type);
  b.PString("");
  b.U16(kPropertyFlags);
}

Bytes TerminologyFor(const FormatEntry& f) {
  Bytes b;
  b.U16(1);
  b.U8(1);
  b.U8(0);
  b.U16(0);
  b.U16(0);
  b.U16(1);
  b.PString(kVendor);
  b.PString(f.suiteName);
  b.Code(kSuiteCode);
  b.U16(1);
  b.U16(1);
  b.U16(0);
  b.U16(1);
  b.PString(f.name);
  b.Code(kSuiteCode);
  b.PString(f.classDescription);
  // This count must match the Property calls below: the inheritance entry plus columns and rows
  // when scriptsGrid is set (3), or the inheritance entry alone (1).
  b.U16(f.scriptsGrid ? 3 : 1);
  Property(b, "<Inheritance>", "c@#^", "Fmt ");
  if (f.scriptsGrid) {
    Property(b, "Number of columns", "Hrzn", "long");
    Property(b, "Number of rows", "Vrtc", "long");
  }
  b.U16(0);
  b.U16(0);
  b.U16(0);
  return b;
}

bool WriteFile(const std::string& path, const Bytes& bytes) {
  std::FILE* file = std::fopen(path.c_str(), "wb");
  if (!file) return false;
  bool ok = std::fwrite(bytes.Data().data(), 1, bytes.Size(), file) == bytes.Size();
  // fclose is checked too, because data still buffered can fail to write when the file closes.
  return std::fclose(file) == 0 && ok;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s OUTDIR\n", argv[0]);
    return 2;
  }
  std::string dir = argv[1];
  // Writing stops at the first failure, so the remaining files are not written. The exit code is 2
  // for bad usage and 1 for a write failure.
  for (const FormatEntry& f : kFormats) {
    if (!WriteFile(dir + "/" + f.fileStem + ".pipl", PropertyListFor(f)) ||
        !WriteFile(dir + "/" + f.fileStem + ".aete", TerminologyFor(f))) {
      std::fprintf(stderr, "%s: cannot write into %s\n", argv[0], dir.c_str());
      return 1;
    }
  }
  return 0;
}
