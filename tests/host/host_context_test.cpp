/*
 * Tests the host glue: when the host's handle and descriptor suites count as usable, the fallback
 * to the module's own handles in global memory, closing descriptor readers, progress reporting,
 * QvString, resource strings, message boxes and the host executable check. The substitute_ui
 * platform layer counts live global blocks, fails allocations on request, records messages and
 * declares the host's path and version. CreateHostContext is called twice over one data slot to
 * show that a context survives between calls, and tests that change substitute_ui state set it
 * back.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "host/host_check.h"
#include "host/host_context.h"
#include "host/module_memory.h"
#include "host/qv_string.h"
#include "platform/substitute/substitute_ui.h"

namespace {

// Version 2 and null procedures make the host's handle suite unusable, forcing the module's own
// handles.
HandleProcs UnusableProcs() {
  return HandleProcs{2, 8, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr};
}

TEST(HandleSuite, UsableOnlyWithVersionOneEightProcsAndTheFourAllocators) {
  auto dummyNew = +[](int32_t) -> Handle { return nullptr; };
  auto dummyDispose = +[](Handle) {};
  auto dummyGetSize = +[](Handle) -> int32_t { return 0; };
  auto dummySetSize = +[](Handle, int32_t) -> int16_t { return 0; };
  // Version 1, eight procedures and the four allocators suffice; the two remaining slots may be
  // null.
  HandleProcs good{1, 8, dummyNew, dummyDispose, dummyGetSize, dummySetSize, nullptr, nullptr};
  EXPECT_TRUE(HandleSuiteUsable(&good));
  EXPECT_FALSE(HandleSuiteUsable(nullptr));
  HandleProcs v2 = good;
  v2.handleProcsVersion = 2;
  EXPECT_FALSE(HandleSuiteUsable(&v2));
  HandleProcs seven = good;
  seven.numHandleProcs = 7;
  EXPECT_FALSE(HandleSuiteUsable(&seven));
  HandleProcs noSetSize = good;
  noSetSize.setSizeProc = nullptr;
  EXPECT_FALSE(HandleSuiteUsable(&noSetSize));
}

TEST(OwnHandles, ServeTheContextWhenTheHostSuiteIsUnusable) {
  HandleProcs procs = UnusableProcs();
  size_t blocksBefore = substitute_ui::LiveGlobalBlocks();
  int16_t result = 77;
  intptr_t data = 0;
  FormatRecord record{};
  // With no usable suite the context is built in module-owned handles: result goes from 77 to 0,
  // data receives the handle, and the init callback sets 3 columns, 3 rows and the dialog flag.
  HostContext* context =
      CreateHostContext(&result, &record, &procs, sizeof(HostContext), &data, InitHostContext);
  ASSERT_NE(context, nullptr);
  EXPECT_EQ(result, 0);
  EXPECT_NE(data, 0);
  EXPECT_EQ(context->columns, 3);
  EXPECT_EQ(context->rows, 3);
  EXPECT_EQ(context->ShowOptionsDialog, 1);
  EXPECT_EQ(context->record, &record);
  // Creation takes two global blocks, both released by the free below.
  EXPECT_EQ(substitute_ui::LiveGlobalBlocks(), blocksBefore + 2);
  // The data slot holds an OwnHandle whose tag marks it as the module's.
  auto* own = reinterpret_cast<OwnHandle*>(data);
  EXPECT_EQ(own->tag, kOwnHandleTag);

  // A later call finds the same context with its values.
  context->columns = 12;
  // The handle is unlocked before the second call, which finds the existing context through data
  // instead of making another, and keeps columns at 12.
  UnlockHostHandle(&procs, reinterpret_cast<Handle>(data));
  int16_t second = 5;
  HostContext* again =
      CreateHostContext(&second, &record, &procs, sizeof(HostContext), &data, InitHostContext);
  ASSERT_EQ(again, context);
  EXPECT_EQ(again->columns, 12);
  EXPECT_EQ(second, 0);

  FreeHostHandle(&procs, reinterpret_cast<Handle>(data));
  EXPECT_EQ(LastOwnHandleError(), 0);
  EXPECT_EQ(substitute_ui::LiveGlobalBlocks(), blocksBefore);
  // Freeing null does nothing but set kNilHandleErr, readable through LastOwnHandleError.
  FreeHostHandle(&procs, nullptr);
  EXPECT_EQ(LastOwnHandleError(), host_result::kNilHandleErr);
}

TEST(OwnHandles, NoContextWhenGlobalMemoryRunsOut) {
  HandleProcs procs = UnusableProcs();
  size_t blocksBefore = substitute_ui::LiveGlobalBlocks();
  // With global allocation failing, creation returns null, leaves data and result as they were,
  // reports kMemFullErr and leaks no blocks.
  substitute_ui::FailGlobalAllocations(true);
  int16_t result = 9;
  intptr_t data = 0;
  FormatRecord record{};
  EXPECT_EQ(CreateHostContext(&result, &record, &procs, sizeof(HostContext), &data, InitHostContext),
            nullptr);
  // Failure is switched off before the checks so later allocations work normally.
  substitute_ui::FailGlobalAllocations(false);
  EXPECT_EQ(data, 0);
  EXPECT_EQ(result, 9);
  EXPECT_EQ(LastOwnHandleError(), host_result::kMemFullErr);
  EXPECT_EQ(substitute_ui::LiveGlobalBlocks(), blocksBefore);
}

// A read suite with every procedure present, each doing nothing.
ReadDescriptorProcs CompleteReadProcs() {
  auto open = +[](Handle, const DescriptorKeyID*) -> PIReadDescriptor { return nullptr; };
  auto close = +[](PIReadDescriptor) -> int16_t { return 0; };
  auto key = +[](PIReadDescriptor, DescriptorKeyID*, DescType*, int32_t*) -> uint8_t { return 0; };
  auto integer = +[](PIReadDescriptor, int32_t*) -> int16_t { return 0; };
  // Version 0 with 18 procedures: the four named ones plus otherProcs filled with no-ops so none
  // is null.
  ReadDescriptorProcs read{0, 18, open, close, key, integer, {}};
  for (auto& p : read.otherProcs) p = +[]() {};
  return read;
}

TEST(DescriptorSuite, UsableOnlyWhenComplete) {
  ReadDescriptorProcs read = CompleteReadProcs();
  // The write suite's procedures are null yet the pair passes; only its count of 16 is varied
  // below.
  WriteDescriptorProcs write{0, 16, nullptr, nullptr, nullptr, {}};
  PIDescriptorParameters params{0, 0, 0, nullptr, &write, &read};
  EXPECT_TRUE(DescriptorSuiteUsable(&params));
  EXPECT_FALSE(DescriptorSuiteUsable(nullptr));
  read.numReadDescriptorProcs = 17;
  EXPECT_FALSE(DescriptorSuiteUsable(&params));
  read.numReadDescriptorProcs = 18;
  write.numWriteDescriptorProcs = 15;
  EXPECT_FALSE(DescriptorSuiteUsable(&params));
  write.numWriteDescriptorProcs = 16;
  // One null among the other read procedures is enough to refuse the suite.
  read.otherProcs[13] = nullptr;
  EXPECT_FALSE(DescriptorSuiteUsable(&params));
  read.otherProcs[13] = CompleteReadProcs().otherProcs[13];
  // Parameters version 1 is refused even with both suites complete.
  params.descriptorParametersVersion = 1;
  EXPECT_FALSE(DescriptorSuiteUsable(&params));
}

// A descriptor handle is the host's even when its memory happens to look like one of the module's own
// handles.
TEST(DescriptorSuite, ClosingLeavesTheHostsHandleAloneWithoutAHandleSuite) {
  ReadDescriptorProcs read = CompleteReadProcs();
  unsigned char hostBytes[64] = {};
  OwnHandle lookalike{hostBytes + 8, kOwnHandleTag};
  PIDescriptorParameters params{0, 0, 0, reinterpret_cast<Handle>(&lookalike), nullptr, &read};
  HandleProcs procs = UnusableProcs();
  // The reader token points into the same bytes as the lookalike's data, yet closing must not free
  // or alter it as a module handle.
  PIReadDescriptor token = reinterpret_cast<PIReadDescriptor>(hostBytes);
  const size_t blocks = substitute_ui::LiveGlobalBlocks();
  // Closing returns 0 and clears both params.descriptor and the token, which is passed by
  // reference.
  EXPECT_EQ(CloseDescriptorReader(&params, &procs, token), 0);
  EXPECT_EQ(params.descriptor, nullptr);
  EXPECT_EQ(token, nullptr);
  // Tag, data pointer and global block count stay unchanged, so nothing was freed as one of the
  // module's handles.
  EXPECT_EQ(lookalike.tag, kOwnHandleTag);
  EXPECT_EQ(lookalike.data, hostBytes + 8);
  EXPECT_EQ(substitute_ui::LiveGlobalBlocks(), blocks);
}

// Global because progressProc takes a captureless lambda, which has no other way to record its
// calls.
std::vector<std::pair<int32_t, int32_t>> g_progress;

TEST(HostProgressSink, ReportsThousandths) {
  FormatRecord record{};
  record.progressProc = [](int32_t done, int32_t total) { g_progress.emplace_back(done, total); };
  HostProgressSink sink(&record);
  g_progress.clear();
  // Fractions become thousandths rounded to nearest: 0.0004 gives 0.4 and so 0, 0.0005 gives 0.5
  // and so 1, with a total of 1000 each time.
  for (double f : {0.0, 1.0, 0.0004, 0.0005, 0.5}) sink.UpdateProgress(f);
  std::vector<std::pair<int32_t, int32_t>> expected{
      {0, 1000}, {1000, 1000}, {0, 1000}, {1, 1000}, {500, 1000}};
  EXPECT_EQ(g_progress, expected);
  // A sink without a record reports nothing.
  HostProgressSink silent(nullptr);
  silent.UpdateProgress(0.5);
  EXPECT_EQ(g_progress.size(), expected.size());
}

TEST(QvString, OutOfMemoryLeavesTheSentinel) {
  {
    // The first allocation fails, so the string holds the out-of-memory sentinel instead of
    // "hello".
    module_memory::ScopedAllocationFailure fail(1);
    QvString text("hello");
    EXPECT_TRUE(text.IsOutOfMemory());
    EXPECT_STREQ(text.Text(), "OUT OF MEMORY!");
    // Upper-casing the sentinel must leave the shared kOutOfMemory text unchanged, as checked
    // next.
    text.UpperCase();
    EXPECT_STREQ(QvString::kOutOfMemory, "OUT OF MEMORY!");
  }
  // A string built from the sentinel text counts as out of memory; assigning ordinary text clears
  // that, and nullptr gives an empty string.
  QvString copy(QvString::kOutOfMemory);
  EXPECT_TRUE(copy.IsOutOfMemory());
  copy = "fine";
  EXPECT_STREQ(copy.Text(), "fine");
  copy = nullptr;
  EXPECT_TRUE(copy.IsEmpty());
}

TEST(QvString, AssignsLengthsFormatsAndUpperCases) {
  QvString part("abcdef", 3);
  EXPECT_STREQ(part.Text(), "abc");
  // Assigning from a pointer into its own text must work: "bc" survives the replacement.
  part.Assign(part.Text() + 1);
  EXPECT_STREQ(part.Text(), "bc");
  QvString name("photoshop7.exe-ß");
  name.UpperCase();
  // Only ASCII letters are upper-cased; the bytes of ß pass unchanged.
  EXPECT_STREQ(name.Text(), "PHOTOSHOP7.EXE-ß");
  QvString number;
  number.Format("%d", -42);
  EXPECT_STREQ(number.Text(), "-42");
  // A null format leaves the previous text.
  number.Format(nullptr);
  EXPECT_STREQ(number.Text(), "-42");
  // Longer output is cut to the 804-byte buffer.
  std::string longText(2000, 'x');
  QvString cut;
  cut.Format("%s", longText.c_str());
  EXPECT_EQ(std::strlen(cut.Text()), QvString::kFormatBufferBytes - 1);
}

TEST(QvString, LoadsResourceStrings) {
  QvString text;
  EXPECT_TRUE(LoadResourceString(text, 4801));
  EXPECT_STREQ(text.Text(), "Stamp file dimensions must be between 1 and 50");
  // A missing id returns false and sets the text to LOST STRING!.
  EXPECT_FALSE(LoadResourceString(text, 4799));
  EXPECT_STREQ(text.Text(), "LOST STRING!");
}

TEST(ShowMessage, TaskModalExclamationOkUnderTheModuleCaption) {
  substitute_ui::ClearMessages();
  platform::WindowHandle owner = substitute_ui::MakeWindowHandle(0x77);
  // Both routes, by resource id and by text, must give a box with the module caption, the same
  // flags and the given owner.
  ShowModuleMessage(4806, owner);
  ShowMessage(QvString("direct"), QvString(kMessageCaption), &owner);
  ASSERT_EQ(substitute_ui::Messages().size(), 2u);
  for (const auto& m : substitute_ui::Messages()) {
    EXPECT_EQ(m.caption, "Zeltrane Krent!");
    EXPECT_EQ(m.flags, 0x2030u);
    EXPECT_EQ(m.owner, owner);
  }
  EXPECT_EQ(substitute_ui::Messages()[0].text,
            "This image is too small to be saved as a stamp file with those dimensions.");
}

TEST(HostCheck, NameAndVersionDecide) {
  struct Case {
    const char* path;
    std::optional<uint32_t> version;
    bool supported;
  };
  // Only the file name is compared, without regard to case and with a short name form accepted;
  // longer names containing the host's name are refused, as is another program in a directory of
  // that name. 0x00050005 fails while 0x00060000 and 0x00060005 pass, and a missing version or
  // empty path fails.
  const Case cases[] = {
      {"C:\\Apps\\photoshop.exe", 0x00060000, true},
      {"C:\\PROGRA~1\\PHOTOSHP.EXE", 0x00070000, true},
      {"D:\\PS\\Photoshop7.exe", 0x00070000, true},
      {"C:\\Apps\\Photoshop.exe", 0x00050005, false},
      {"C:\\Apps\\MyPhotoshop.exe", 0x00070000, false},
      {"C:\\Apps\\Photoshop.exe", std::nullopt, false},
      {"C:\\Apps\\Photoshop.exe", 0x00060005, true},
      {"C:\\Photoshop\\gimp.exe", 0x00070000, false},
      {"Photoshop.exe", 0x00060000, true},
      {"", 0x00070000, false},
  };
  for (const Case& c : cases) EXPECT_EQ(IsSupportedHost(c.path, c.version), c.supported) << c.path;
}

TEST(HostCheck, AsksThePlatformEveryTime) {
  // Each change to the declared executable shows in the next answer, so nothing is cached; the
  // defaults are restored for later tests.
  substitute_ui::DeclareHostExecutable("C:\\x\\Photoshop.exe", 0x00060000);
  EXPECT_TRUE(HostIsSupported());
  substitute_ui::DeclareHostExecutable("C:\\x\\Photoshop.exe", std::nullopt);
  EXPECT_FALSE(HostIsSupported());
  substitute_ui::DeclareHostExecutable("C:\\x\\krent.exe", 0x00070000);
  EXPECT_FALSE(HostIsSupported());
  substitute_ui::DeclareHostExecutable(substitute_ui::kDefaultHostPath, substitute_ui::kDefaultHostVersion);
  EXPECT_TRUE(HostIsSupported());
}

}  // namespace
