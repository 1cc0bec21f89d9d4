// Reads the resources extracted from the built module (wrestool -x --raw) and checks them field by field
// against the layout that the host expects. Written apart from the generator on purpose: it parses, it does
// not compare with the generator's own output.
// Usage: resource_check [-v] DIR STRINGS_INC
//   DIR holds stamp.pipl frame.pipl stamp.aete frame.aete dialog-214 version-1 manifest string-<block>.
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <map>
#include <optional>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

namespace {

// Totals across all checks; only failures are printed unless -v was given.
int g_checks = 0;
int g_failures = 0;
bool g_verbose = false;

void Check(bool ok, const std::string& what) {
  ++g_checks;
  if (!ok) ++g_failures;
  if (!ok || g_verbose) std::printf("%s: %s\n", ok ? "ok" : "FAIL", what.c_str());
}

// The whole file as bytes, or nullopt when it cannot be opened; an empty file gives an empty
// vector.
std::optional<std::vector<uint8_t>> Load(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), {});
}

// A cursor that refuses to read past the end of its bytes; a short read sets `bad` and yields zeros.
class Cursor {
 public:
  // Only a reference is kept, so the bytes must outlive the cursor.
  explicit Cursor(const std::vector<uint8_t>& bytes) : bytes_(bytes) {}
  bool bad = false;
  size_t Left() const { return bytes_.size() - at_; }
  size_t At() const { return at_; }
  // Reads width bytes, lowest first: bytes 34 12 with width 2 give 0x1234. A short read moves to
  // the end, so every later read also fails and yields zeros.
  uint32_t Le(int width) {
    if (Left() < static_cast<size_t>(width)) {
      bad = true;
      at_ = bytes_.size();
      return 0;
    }
    uint32_t v = 0;
    for (int i = 0; i < width; ++i) v |= static_cast<uint32_t>(bytes_[at_ + i]) << (8 * i);
    at_ += width;
    return v;
  }
  uint16_t U16() { return static_cast<uint16_t>(Le(2)); }
  uint32_t U32() { return Le(4); }
  // A four-character code stored as a little-endian integer of its big-endian value.
  std::string Code() {
    uint32_t v = U32();
    return {static_cast<char>(v >> 24), static_cast<char>(v >> 16), static_cast<char>(v >> 8),
            static_cast<char>(v)};
  }
  // Returns n bytes as text, or an empty string with bad set when fewer than n remain.
  std::string Raw(size_t n) {
    if (Left() < n) {
      bad = true;
      at_ = bytes_.size();
      return {};
    }
    std::string s(bytes_.begin() + at_, bytes_.begin() + at_ + n);
    at_ += n;
    return s;
  }
  // One length byte and then that many bytes; a missing length byte reads as 0 and gives an empty
  // string.
  std::string PString() { return Raw(Le(1)); }
  // UTF-16 text up to its terminator, narrowed (the texts checked are ASCII).
  std::string WString() {
    std::string s;
    // Stops at the terminator or at a short read; characters from 0x80 up become '?'.
    for (uint16_t c = U16(); c != 0 && !bad; c = U16()) s += c < 0x80 ? static_cast<char>(c) : '?';
    return s;
  }
  // Rounds the position up to a multiple of 4 (13 becomes 16, 16 stays), never past the end.
  void Align4() { at_ = std::min(bytes_.size(), (at_ + 3) & ~size_t{3}); }

 private:
  const std::vector<uint8_t>& bytes_;
  size_t at_ = 0;
};

// Builders for expected bytes, each the inverse of the matching Cursor read.
std::string Bytes(std::initializer_list<int> values) {
  std::string s;
  for (int v : values) s += static_cast<char>(v);
  return s;
}
// Le16(0x1234) gives the bytes 34 12.
std::string Le16(int v) {
  return Bytes({v & 0xFF, (v >> 8) & 0xFF});
}
std::string Le32(uint32_t v) {
  return Le16(static_cast<int>(v & 0xFFFF)) + Le16(static_cast<int>(v >> 16));
}
// Reverses the characters, so Code("8BIF") is stored as "FIB8", which Cursor::Code reads back as
// "8BIF".
std::string Code(const std::string& c) {
  return {c[3], c[2], c[1], c[0]};
}
// One length byte in front, so the text must be shorter than 256 characters.
std::string Pascal(const std::string& s) {
  return static_cast<char>(s.size()) + s;
}
std::string CText(const std::string& s) {
  return s + '\0';
}

// stem picks the resource files; grid says whether the format's class also has column and row
// properties.
struct Format {
  std::string stem, name, entry, scope, type, extension, suite, classDescription;
  int id;
  bool grid;
};

const Format kStamp{"stamp",
                    "Krent! Stamp File",
                    "PictureTubeFormatEntryPoint",
                    "Zeltrane Krent Picture Tube Format",
                    "zTuB",
                    "TUB ",
                    "Krent Picture Tube",
                    "Krent Picture Tube",
                    16106,
                    true};
const Format kFrame{"frame",
                    "Krent! Frame File",
                    "BorderTubeFormatEntryPoint",
                    "Zeltrane Krent Border Tube Format",
                    "zRfR",
                    "RFR ",
                    "Krent Border File",
                    "Krent Border Tube",
                    16107,
                    false};

// A property list is a 16-bit value, a 32-bit version and a count, then for each property a vendor
// code, a key code, an id, a length and a body padded to that length.
void CheckPropertyList(const std::string& dir, const Format& f) {
  auto bytes = Load(dir + "/" + f.stem + ".pipl");
  Check(bytes.has_value(), f.stem + " PIPL present");
  if (!bytes) return;
  std::string channels;
  // Twelve 16-bit values: 4 for mode 3, 0 for each of the others.
  for (int mode = 0; mode < 12; ++mode) channels += Le16(mode == 3 ? 4 : 0);
  // Data as the host reads it; text data may carry zero padding after it.
  const std::vector<std::pair<std::string, std::string>> expected = {
      {"kind", Code("8BIF")},
      {"name", Pascal(f.name)},
      {"vers", Le32(0x00010000)},
      {"wx86", CText(f.entry)},
      {"hstm", Le32(0) + Code("sqG1") + Code("null") + Le16(f.id) + CText(f.scope)},
      {"mode", Bytes({0x10, 0, 0, 0})},
      {"enbl", CText("(RGBMode == PSHOP_ImageMode) && PSHOP_HasLayerMask && PSHOP_IsTargetComposite")},
      {"fmTC", Code(f.type) + Code("8BIM")},
      {"fftT", Code(f.type) + "    "},
      {"RdEx", f.extension},
      {"WrEx", f.extension},
      {"fftE", f.extension},
      {"fmtf", Bytes({0x7C, 0, 0, 0})},
      {"mxsz", Le16(32767) + Le16(32767)},
      {"mxch", channels},
  };
  Cursor c(*bytes);
  std::string where = f.stem + " PIPL ";
  Check(c.U16() == 1 && c.U32() == 0, where + "header: value 1, version 0");
  uint32_t count = c.U32();
  // expected holds 15 entries, the number named in the message.
  Check(count == expected.size(), where + "holds 15 properties (" + std::to_string(count) + ")");
  // Stops at the smaller of the two counts, so a wrong count is reported without pairing
  // properties with the wrong entries.
  for (size_t i = 0; i < expected.size() && i < count; ++i) {
    const auto& [key, data] = expected[i];
    std::string vendor = c.Code();
    std::string got = c.Code();
    uint32_t id = c.U32();
    uint32_t length = c.U32();
    std::string body = c.Raw(length);
    std::string what = where + "property " + std::to_string(i + 1) + " '" + key + "'";
    Check(!c.bad, what + " lies within the resource");
    // Once a property runs past the end, the offsets after it mean nothing, so the check stops.
    if (c.bad) return;
    Check(vendor == "8BIM" && got == key && id == 0, what + ": vendor '8BIM', key '" + got + "', id 0");
    // The length must be the data rounded up to a multiple of 4: 10 bytes of data give 12, and 8
    // bytes stay 8.
    Check(length % 4 == 0 && length >= data.size() && length < data.size() + 4,
          what + ": length " + std::to_string(length) + " is the data padded to a multiple of 4");
    // The body must start with the expected data, and any bytes after it must all be zero.
    bool padded = body.size() >= data.size() && body.compare(0, data.size(), data) == 0 &&
                  body.find_first_not_of('\0', data.size()) == std::string::npos;
    Check(padded, what + ": data as expected, zero padding");
  }
  Check(c.Left() == 0, where + "ends after its last property");
}

void CheckTerminology(const std::string& dir, const Format& f) {
  auto bytes = Load(dir + "/" + f.stem + ".aete");
  Check(bytes.has_value(), f.stem + " AETE present");
  if (!bytes) return;
  Cursor c(*bytes);
  std::string where = f.stem + " AETE ";
  uint16_t first = c.U16();
  // The version is two single bytes, major then minor.
  uint32_t major = c.Le(1), minor = c.Le(1);
  uint16_t language = c.U16(), script = c.U16(), suites = c.U16();
  Check(first == 1 && major == 1 && minor == 0 && language == 0 && script == 0 && suites == 1,
        where + "header: 1, version 1.0, language 0, script 0, one suite");
  std::string vendor = c.PString(), suite = c.PString(), suiteCode = c.Code();
  Check(vendor == "Zeltrane" && suite == f.suite && suiteCode == "sqG1",
        where + "suite \"" + vendor + "\" \"" + suite + "\" '" + suiteCode + "'");
  uint16_t level = c.U16(), version = c.U16(), events = c.U16(), classes = c.U16();
  Check(level == 1 && version == 1 && events == 0 && classes == 1,
        where + "suite level 1, version 1, no events, one class");
  std::string className = c.PString(), classCode = c.Code(), description = c.PString();
  Check(className == f.name && classCode == "sqG1" && description == f.classDescription,
        where + "class \"" + className + "\" '" + classCode + "' \"" + description + "\"");
  struct Property {
    std::string name, keyword, type;
  };
  // Each class has the inheritance property; the stamp format adds its column and row properties.
  std::vector<Property> want = {{"<Inheritance>", "c@#^", "Fmt "}};
  if (f.grid) {
    want.push_back({"Number of columns", "Hrzn", "long"});
    want.push_back({"Number of rows", "Vrtc", "long"});
  }
  uint16_t properties = c.U16();
  Check(properties == want.size(), where + std::to_string(properties) + " class properties");
  for (size_t i = 0; i < want.size() && i < properties; ++i) {
    std::string name = c.PString(), keyword = c.Code(), type = c.Code(), text = c.PString();
    uint16_t flags = c.U16();
    // Each property must have no description text and flags 0x1000.
    Check(!c.bad && name == want[i].name && keyword == want[i].keyword && type == want[i].type &&
              text.empty() && flags == 0x1000,
          where + "property \"" + name + "\" '" + keyword + "' '" + type + "' flags 0x1000");
  }
  uint16_t elements = c.U16(), comparisons = c.U16(), enumerations = c.U16();
  Check(!c.bad && elements == 0 && comparisons == 0 && enumerations == 0,
        where + "no elements, comparison operators or enumerations");
  Check(c.Left() == 0, where + "ends after the suite");
}

// A classic template is read as a 32-bit style, an extended style, the control count, position and
// size, then the menu, class, title and font.
void CheckDialog(const std::string& dir) {
  auto bytes = Load(dir + "/dialog-214");
  Check(bytes.has_value(), "dialog 214 present");
  if (!bytes) return;
  Cursor c(*bytes);
  uint32_t style = c.U32();
  // An extended template starts with 1, 0xFFFF.
  Check(style != 0xFFFF0001, "dialog 214 is a classic template");
  Check(style == 0x80C808C0, "dialog 214 style 0x80C808C0");
  uint32_t exStyle = c.U32();
  uint16_t items = c.U16();
  // Position and size are signed 16-bit values.
  int16_t x = static_cast<int16_t>(c.U16()), y = static_cast<int16_t>(c.U16());
  int16_t cx = static_cast<int16_t>(c.U16()), cy = static_cast<int16_t>(c.U16());
  Check(exStyle == 0 && items == 6 && x == 0 && y == 0 && cx == 158 && cy == 47,
        "dialog 214: no extended style, 6 controls, at 0,0, 158 x 47");
  // A value of 0 means no menu and the default class; anything else would be followed by data this
  // reader does not parse.
  uint16_t menu = c.U16(), windowClass = c.U16();
  std::string title = c.WString();
  uint16_t points = c.U16();
  std::string font = c.WString();
  Check(menu == 0 && windowClass == 0 && title == "*Format Save Options" && points == 8 &&
            font == "MS Sans Serif",
        "dialog 214: no menu, default class, title \"" + title + "\", font " + std::to_string(points) +
            " \"" + font + "\"");
  struct Item {
    int id;
    uint16_t atom;
    std::string text;
    int x, y, cx, cy;
    uint32_t style;
  };
  // Controls in template order; 0x80, 0x81 and 0x82 are the system atoms for button, edit and
  // static.
  const Item want[] = {
      {1, 0x80, "*OK", 101, 7, 50, 14, 0x50010001},    {2, 0x80, "*Cancel", 101, 24, 50, 14, 0x50010000},
      {1271, 0x81, "", 49, 7, 40, 14, 0x50812080},     {1272, 0x81, "", 49, 26, 40, 14, 0x50812080},
      {1273, 0x82, "*Rows:", 7, 9, 37, 8, 0x50020002}, {1274, 0x82, "*Columns:", 7, 28, 37, 8, 0x50020002},
  };
  // Each control starts on a 4-byte boundary; at most six are read, even if the header counts
  // more.
  for (int i = 0; i < items && i < 6; ++i) {
    c.Align4();
    uint32_t itemStyle = c.U32(), itemEx = c.U32();
    int ix = static_cast<int16_t>(c.U16()), iy = static_cast<int16_t>(c.U16());
    int icx = static_cast<int16_t>(c.U16()), icy = static_cast<int16_t>(c.U16());
    int id = c.U16();
    // A 0xFFFF marker says the class that follows is an atom rather than a name.
    uint16_t marker = c.U16(), atom = c.U16();
    std::string text = c.WString();
    // The size of the control's creation data, which must be 0.
    uint16_t extra = c.U16();
    const Item& w = want[i];
    char line[160];
    std::snprintf(line, sizeof line,
                  "dialog 214 control %d: class 0x%X \"%s\" at %d,%d size %dx%d style 0x%08X", id, atom,
                  text.c_str(), ix, iy, icx, icy, itemStyle);
    Check(!c.bad && id == w.id && marker == 0xFFFF && atom == w.atom && text == w.text && ix == w.x &&
              iy == w.y && icx == w.cx && icy == w.cy && itemStyle == w.style && itemEx == 0 && extra == 0,
          line);
  }
}

// Takes id and text from lines of the form KRENT_STRING(id, "text"), with the text kept exactly as
// written; a later line with the same id replaces the earlier one.
std::map<int, std::string> ParseStringList(const std::string& path) {
  std::map<int, std::string> texts;
  std::ifstream in(path);
  std::string line;
  // (.*) is greedy, so a text that contains quotes runs up to the last quote before ")".
  std::regex entry(R"re(^KRENT_STRING\((\d+), "(.*)"\)\s*$)re");
  std::smatch m;
  while (std::getline(in, line))
    if (std::regex_match(line, m, entry)) texts[std::stoi(m[1])] = m[2];
  return texts;
}

void CheckStrings(const std::string& dir, const std::map<int, std::string>& texts) {
  Check(texts.size() >= 9, "strings.inc lists the module's texts (" + std::to_string(texts.size()) + ")");
  // Texts that must be present with exactly these words, whatever else the list holds.
  const std::map<int, std::string> fixed = {
      {4801, "Stamp file dimensions must be between 1 and 50"},
      {4805,
       "This format module requires Photoshop 6.0 or later.  It is not compatible with other programs."},
      {10751, "Cancel"},
      {10752, "OK"},
  };
  for (const auto& [id, text] : fixed)
    Check(texts.count(id) && texts.at(id) == text, "strings.inc text " + std::to_string(id));
  for (const auto& [id, text] : texts) {
    // A string table holds 16 strings per block: block id / 16 + 1, slot id % 16; for example,
    // 4802 is block 301, slot 2.
    int block = id / 16 + 1;
    auto bytes = Load(dir + "/string-" + std::to_string(block));
    std::string got;
    bool present = false;
    if (bytes) {
      Cursor c(*bytes);
      // Each slot is a 16-bit length and that many UTF-16 units, with 0 for an empty slot, so
      // every earlier slot has to be read to reach the wanted one.
      for (int slot = 0; slot < 16 && !c.bad; ++slot) {
        uint16_t length = c.U16();
        std::string s;
        for (uint16_t k = 0; k < length; ++k) {
          uint16_t ch = c.U16();
          s += ch < 0x80 ? static_cast<char>(ch) : '?';
        }
        if (slot == id % 16 && !c.bad) {
          got = s;
          present = true;
        }
      }
    }
    Check(present && got == text,
          "string " + std::to_string(id) + " in block " + std::to_string(block) + ": \"" + got + "\"");
  }
}

// The root holds its total length, value length, type and key, then padding to 4 and the fixed
// file information.
void CheckVersion(const std::string& dir) {
  auto bytes = Load(dir + "/version-1");
  Check(bytes.has_value(), "version record present");
  if (!bytes) return;
  Cursor c(*bytes);
  // The total length is skipped.
  c.U16();
  uint16_t valueLength = c.U16(), type = c.U16();
  std::string key = c.WString();
  c.Align4();
  // 52 is the size of the fixed file information, and type 0 marks binary data.
  Check(key == "VS_VERSION_INFO" && valueLength == 52 && type == 0, "version record root VS_VERSION_INFO");
  uint32_t signature = c.U32();
  // The structure version is skipped, and the flag mask and flags after the product version are
  // skipped too.
  c.U32();
  uint32_t fileMs = c.U32(), fileLs = c.U32(), productMs = c.U32(), productLs = c.U32();
  c.U32();
  c.U32();
  uint32_t os = c.U32(), fileType = c.U32();
  Check(signature == 0xFEEF04BD && fileMs == 0x00010000 && fileLs == 0 && productMs == 0x00010000 &&
            productLs == 0,
        "version record: file and product version 1.0.0.0");
  // Only the low word of the OS value is compared.
  Check((os & 0xFFFF) == 4 && fileType == 2, "version record: a dynamic library for 32-bit Windows");
  // The string block and translation: narrowed UTF-16, looked up as key/value pairs.
  std::string narrow;
  // Each index in narrow stands for byte offset index × 2, which the translation lookup below
  // relies on.
  for (size_t i = 0; i + 1 < bytes->size(); i += 2)
    narrow += (*bytes)[i + 1] == 0 ? static_cast<char>((*bytes)[i]) : '?';
  // Finds the first key followed by its terminator, skips the zero padding after it, and then
  // requires the value with its own terminator.
  auto has = [&](const std::string& k, const std::string& v) {
    std::string wanted = k + '\0';
    size_t at = narrow.find(wanted);
    if (at == std::string::npos) return false;
    at += wanted.size();
    while (at < narrow.size() && narrow[at] == '\0') ++at;
    return narrow.compare(at, v.size() + 1, v + '\0') == 0;
  };
  Check(narrow.find(std::string("040904b0")) != std::string::npos,
        "version record: string block 040904b0 (US English, Unicode)");
  Check(has("Comments", "Release"), "version record: Comments \"Release\"");
  Check(has("FileVersion", "1.0") && has("ProductVersion", "1.0"),
        "version record: file and product version texts \"1.0\"");
  Check(has("OriginalFilename", "Krent Formats.8bi"), "version record: file name \"Krent Formats.8bi\"");
  for (const char* k : {"FileDescription", "InternalName", "CompanyName", "ProductName", "LegalCopyright"})
    Check(narrow.find(std::string(k) + '\0') != std::string::npos, std::string("version record: ") + k);
  // "Translation" and its terminator take 12 UTF-16 units, or 24 bytes.
  size_t translation = narrow.find(std::string("Translation") + '\0');
  bool translated = false;
  if (translation != std::string::npos) {
    // Byte offset of the key plus 24, rounded up to 4, is where the value begins; for a key at
    // index 100, that is 200 + 24 = 224. It must read 09 04 B0 04: language 0x0409, then code page
    // 0x04B0, which is 1200.
    size_t at = (translation * 2 + 24 + 3) & ~size_t{3};
    translated = at + 4 <= bytes->size() && (*bytes)[at] == 0x09 && (*bytes)[at + 1] == 0x04 &&
                 (*bytes)[at + 2] == 0xB0 && (*bytes)[at + 3] == 0x04;
  }
  Check(translated, "version record: translation 0x0409, code page 1200");
}

// The module's own identity must come before the dependentAssembly element, and its attributes
// must lie between the two.
void CheckManifest(const std::string& dir) {
  auto bytes = Load(dir + "/manifest");
  Check(bytes.has_value(), "manifest present");
  if (!bytes) return;
  std::string text(bytes->begin(), bytes->end());
  auto dependency = text.find("<dependentAssembly>");
  auto identity = text.find("<assemblyIdentity");
  Check(identity != std::string::npos && identity < dependency &&
            text.find("version=\"1.0.0.0\"", identity) < dependency &&
            text.find("processorArchitecture=\"x86\"", identity) < dependency &&
            text.find("type=\"win32\"", identity) < dependency,
        "manifest: the module's identity, 1.0.0.0, x86, win32");
  // These attributes are looked for anywhere after the dependentAssembly tag.
  for (const char* attribute :
       {"name=\"Microsoft.Windows.Common-Controls\"", "version=\"6.0.0.0\"", "processorArchitecture=\"X86\"",
        "publicKeyToken=\"6595b64144ccf1df\"", "language=\"*\""})
    Check(dependency != std::string::npos && text.find(attribute, dependency) != std::string::npos,
          std::string("manifest dependency: ") + attribute);
}

}  // namespace

// -v is recognised only as the first argument.
int main(int argc, char** argv) {
  if (argc > 1 && std::string(argv[1]) == "-v") {
    g_verbose = true;
    --argc;
    ++argv;
  }
  if (argc != 3) {
    std::fprintf(stderr, "usage: resource_check [-v] DIR STRINGS_INC\n");
    return 2;
  }
  std::string dir = argv[1];
  // An unreadable list gives an empty map, and the count check in CheckStrings then fails.
  auto texts = ParseStringList(argv[2]);
  CheckPropertyList(dir, kStamp);
  CheckPropertyList(dir, kFrame);
  CheckTerminology(dir, kStamp);
  CheckTerminology(dir, kFrame);
  CheckDialog(dir);
  CheckStrings(dir, texts);
  CheckVersion(dir);
  CheckManifest(dir);
  std::printf("resources: %d checks, %d failed\n", g_checks, g_failures);
  return g_failures == 0 ? 0 : 1;
}
