/*
 * Drives the format module through a substitute host to check selector handling, the save and open
 * flows, the options dialog, scripting parameters, pixel round trips, transfers and failure paths.
 * The module library is loaded once per suite and shared. Each test gets a fresh SubstituteHost
 * and an emptied message log, with any dialog answerer removed before and after. A test sets the
 * document, play info and descriptor on the host and calls Save or Open with a TempFile
 * descriptor. It then checks the result code, recorded calls, transfers, messages and kept
 * context, and most tests end with ExpectClean.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstring>
#include <memory>
#include <string>

#include "host/host_context.h"
#include "psp/tube_test_support.h"
#include "subhost/substitute_host.h"
#include "support/temp_file.h"

namespace {

using namespace subhost;
namespace sel = host_selector;

// The two refusal codes these tests expect back: one from a refused open, the other from a refused
// or abandoned save.
constexpr int16_t kCannotRead = host_result::kFormatCannotRead;
constexpr int16_t kCancelled = host_result::kUserCanceledErr;

// Every byte depends on x and y by a different formula, so a swapped plane, row or column shows in
// a round trip; values wrap mod 256, e.g. x = 40, y = 3 gives plane 0 = 283 mod 256 = 27.
Document Pattern(int32_t width, int32_t height) {
  Document d = Document::Make(width, height, kPlugInModeRGBColor, 4);
  for (int32_t y = 0; y < height; ++y)
    for (int32_t x = 0; x < width; ++x) {
      uint8_t* p = d.PixelAt(x, y);
      p[0] = static_cast<uint8_t>(x * 7 + y);
      p[1] = static_cast<uint8_t>((y * 13) ^ x);
      p[2] = static_cast<uint8_t>(x * y);
      p[3] = static_cast<uint8_t>(x + 3 * y);
    }
  return d;
}

class FlowTest : public ::testing::Test {
 protected:
  // release() leaves the library loaded for the rest of the process, and the static pointer is
  // shared by every test; if loading fails, SetUp's assertion stops each test.
  static void SetUpTestSuite() {
    std::string error;
    module_ = ModuleLibrary::Load(FindModulePath(), &error).release();
    ASSERT_NE(module_, nullptr) << error;
  }

  void SetUp() override {
    ASSERT_NE(module_, nullptr);
    // Each test starts from the default host executable, so the unsupported-host test's
    // declaration does not leak into the next test.
    substitute_ui::DeclareHostExecutable(substitute_ui::kDefaultHostPath, substitute_ui::kDefaultHostVersion);
    substitute_ui::ClearMessages();
    substitute_ui::SetDialogAnswerer(nullptr);
    // Recreated per test so no state of the previous host carries over; it borrows module_ by
    // reference.
    host_ = std::make_unique<SubstituteHost>(*module_);
  }

  void TearDown() override {
    substitute_ui::SetDialogAnswerer(nullptr);
    substitute_ui::ClearMessages();
  }

  // Copies the kept context out of the memory behind the format's data value; when HandleMemory
  // gives null, the zero-initialized context comes back.
  HostContext Context(TubeFormat format) {
    HostContext context{};
    void* memory = host_->HandleMemory(reinterpret_cast<Handle>(host_->DataValue(format)));
    if (memory) std::memcpy(&context, memory, sizeof context);
    return context;
  }

  // Nothing is left locked, taken twice or open; the host holds only the kept contexts and the descriptor.
  void ExpectClean() {
    EXPECT_EQ(host_->LockedHandles(), 0u);
    EXPECT_EQ(host_->BadCalls(), 0);
    EXPECT_EQ(host_->OpenDescriptorTokens(), 0);
    // Each present stamp context, frame context or descriptor accounts for one live handle; e.g. a
    // stamp save that recorded a descriptor, with no frame call, expects two.
    size_t kept = (host_->DataValue(TubeFormat::kStamp) ? 1 : 0) +
                  (host_->DataValue(TubeFormat::kFrame) ? 1 : 0) + (host_->CurrentDescriptor() ? 1 : 0);
    EXPECT_EQ(host_->LiveHandles(), kept);
  }

  // A stamp save of `document` with dialogs off and the given grid.
  int16_t SaveWithGrid(TubeFormat format, const Document& document, int32_t columns, int32_t rows, int fd) {
    host_->SetDocument(document);
    // With play info 0 and a usable descriptor suite no dialog runs, as
    // ScriptedGridsOutsideTheRangeAreRefused checks, so the grid comes from the descriptor.
    host_->SetPlayInfo(0);
    host_->SetDescriptor(Descriptor{{kKeyColumns, columns}, {kKeyRows, rows}});
    return host_->Save(format, fd);
  }

  // Keeps only the texts so a whole message list can be compared in one EXPECT_EQ.
  std::vector<std::string> MessageTexts() {
    std::vector<std::string> texts;
    for (const auto& m : substitute_ui::Messages()) texts.push_back(m.text);
    return texts;
  }

  // Shared by every test and never freed; inline lets the static be defined inside the class.
  static inline ModuleLibrary* module_ = nullptr;
  std::unique_ptr<SubstituteHost> host_;
};

TEST_F(FlowTest, AboutLeavesEverythingAsTheHostSetIt) {
  FormatRecord& record = host_->Record();
  intptr_t data = 0;
  int16_t result = 1234;
  // The entry is called directly instead of through host_->Call so the test picks the data and
  // result values and can see that neither changes.
  module_->Entry(TubeFormat::kStamp)(sel::kAbout, &record, &data, &result);
  EXPECT_EQ(result, 1234);
  EXPECT_EQ(data, 0);
  EXPECT_TRUE(substitute_ui::Messages().empty());
}

TEST_F(FlowTest, SelectorTableAndContextDefaults) {
  host_->SetDocument(Pattern(20, 20));
  // Selectors that do nothing answer 0 and create the context with its defaults.
  for (int16_t s : {sel::kReadPrepare, sel::kOptionsPrepare, sel::kOptionsContinue, sel::kOptionsFinish,
                    sel::kEstimateContinue, sel::kEstimateFinish, sel::kWritePrepare, sel::kWriteContinue,
                    sel::kFilterFile}) {
    EXPECT_EQ(host_->Call(TubeFormat::kStamp, s), 0) << SelectorName(s);
    EXPECT_EQ(host_->Call(TubeFormat::kFrame, s), 0) << SelectorName(s);
  }
  // Both formats default to a 3 x 3 grid with the dialog on; only the frame format sets
  // BorderTube.
  for (TubeFormat f : {TubeFormat::kStamp, TubeFormat::kFrame}) {
    HostContext c = Context(f);
    EXPECT_EQ(c.columns, 3);
    EXPECT_EQ(c.rows, 3);
    EXPECT_EQ(c.ShowOptionsDialog, 1);
    EXPECT_EQ(c.BorderTube, f == TubeFormat::kFrame ? 1 : 0);
  }
  // Set nonzero first so the prepare call can be seen clearing it.
  host_->Record().maxData = 77;
  EXPECT_EQ(host_->Call(TubeFormat::kStamp, sel::kEstimatePrepare), 0);
  EXPECT_EQ(host_->Record().maxData, 0);
  EXPECT_EQ(host_->Call(TubeFormat::kStamp, sel::kEstimateStart), 0);
  // A 20 x 20 image of 4 planes is 20 * 20 * 4 = 1600 bytes; the minimum is six tenths of it, 960.
  EXPECT_EQ(host_->Record().maxDataBytes, 1600);
  EXPECT_EQ(host_->Record().minDataBytes, 960);
  EXPECT_EQ(host_->Record().data, nullptr);
  EXPECT_TRUE(substitute_ui::Messages().empty());
  ExpectClean();
}

TEST_F(FlowTest, SelectorsOutsideTheTableStillCreateTheContext) {
  // Selector 18 here and -1 below lie outside the table: the call answers bad parameters, yet the
  // context is created with its defaults.
  EXPECT_EQ(host_->Call(TubeFormat::kFrame, 18), host_result::kFormatBadParameters);
  EXPECT_NE(host_->DataValue(TubeFormat::kFrame), 0);
  EXPECT_EQ(Context(TubeFormat::kFrame).columns, 3);
  EXPECT_EQ(Context(TubeFormat::kFrame).BorderTube, 1);
  EXPECT_EQ(host_->Call(TubeFormat::kStamp, -1), host_result::kFormatBadParameters);
  EXPECT_EQ(Context(TubeFormat::kStamp).rows, 3);
  ExpectClean();
}

TEST_F(FlowTest, UnsupportedHostIsToldOnEveryCall) {
  // A different host executable and version, which the module refuses on every call.
  substitute_ui::DeclareHostExecutable("C:\\Apps\\Photoshop.exe", 0x00050005);
  // Every selector from kAbout below kCount is tried, so one refusal per call makes the message
  // count equal kCount.
  for (int16_t s = sel::kAbout; s < sel::kCount; ++s) {
    intptr_t data = 0;
    int16_t result = 0;
    module_->Entry(TubeFormat::kStamp)(s, &host_->Record(), &data, &result);
    // The refusal answers 1 and leaves the data value at 0, so no context is created, which the
    // LiveHandles check at the end confirms.
    EXPECT_EQ(result, 1) << SelectorName(s);
    EXPECT_EQ(data, 0);
  }
  ASSERT_EQ(substitute_ui::Messages().size(), size_t{sel::kCount});
  for (const auto& m : substitute_ui::Messages()) {
    EXPECT_EQ(
        m.text,
        "This format module requires Photoshop 6.0 or later.  It is not compatible with other programs.");
    EXPECT_EQ(m.caption, "Zeltrane Krent!");
    EXPECT_EQ(m.flags, 0x2030u);
  }
  // The about call's record may not be a format record: its message has no owner; the others have the host's.
  EXPECT_EQ(substitute_ui::Messages()[0].owner, nullptr);
  EXPECT_EQ(substitute_ui::Messages()[1].owner, host_->HostWindow());
  EXPECT_EQ(host_->LiveHandles(), 0u);
}

TEST_F(FlowTest, OnlyRgbWithTransparencyIsSaved) {
  for (TubeFormat f : {TubeFormat::kStamp, TubeFormat::kFrame}) {
    // Grayscale with one plane and RGB with three both lack the transparency plane, and both
    // formats must refuse them before writing.
    for (auto [mode, planes] :
         {std::pair<int16_t, int16_t>{kPlugInModeGrayScale, 1}, {kPlugInModeRGBColor, 3}}) {
      // Cleared per case so the comparison below sees only this case's message.
      substitute_ui::ClearMessages();
      host_->SetDocument(Document::Make(40, 40, mode, planes));
      TempFile file;
      EXPECT_EQ(host_->Save(f, file.Fd()), kCancelled);
      EXPECT_EQ(MessageTexts(),
                std::vector<std::string>{"This module can only save RGB images with transparency."});
      EXPECT_EQ(substitute_ui::Messages()[0].owner, host_->HostWindow());
      EXPECT_EQ(file.Size(), 0);
    }
  }
  ExpectClean();
}

TEST_F(FlowTest, DialogOpensWithTheGridAndRefusesValuesOutsideOneToFifty) {
  host_->SetDocument(Pattern(90, 90));
  host_->SetPlayInfo(1);
  // Each round gives rows, columns and the button: 51 and then 0 fail the 1-to-50 check, and 50
  // passes the dialog.
  ScriptedAnswerer answers({{"51", "4", kOkButton}, {"0", "4", kOkButton}, {"50", "4", kOkButton}});
  ScopedAnswerer scoped(&answers);
  TempFile file;
  // 50 rows do not fit 90 pixels at 2 x 2 per cell: the dialog accepts them, the size check does not.
  EXPECT_EQ(host_->Save(TubeFormat::kStamp, file.Fd()), kCancelled);
  ASSERT_EQ(answers.SeenRounds().size(), 3u);
  EXPECT_EQ(answers.SeenRounds()[0].title, "Stamp File Options");
  // The first round shows the default 3 x 3 grid as text.
  EXPECT_EQ(answers.SeenRounds()[0].rows, "3");
  EXPECT_EQ(answers.SeenRounds()[0].columns, "3");
  const auto& messages = substitute_ui::Messages();
  ASSERT_EQ(messages.size(), 3u);
  EXPECT_EQ(messages[0].text, "Stamp file dimensions must be between 1 and 50");
  EXPECT_EQ(messages[1].text, "Stamp file dimensions must be between 1 and 50");
  // Message 4801 belongs to the dialog, not to the host's window.
  EXPECT_NE(messages[0].owner, host_->HostWindow());
  EXPECT_NE(messages[0].owner, nullptr);
  // 90 pixels over 50 rows leaves cells under 2 pixels, so the size check refuses only after the
  // dialog has accepted.
  EXPECT_EQ(messages[2].text, "This image is too small to be saved as a stamp file with those dimensions.");
  EXPECT_EQ(messages[2].owner, host_->HostWindow());
  // The accepted but unusable 50 x 4 grid stays in the context although the save was cancelled.
  EXPECT_EQ(Context(TubeFormat::kStamp).rows, 50);
  EXPECT_EQ(Context(TubeFormat::kStamp).columns, 4);
  ExpectClean();
}

TEST_F(FlowTest, CancelledDialogKeepsWhatWasTypedAndTheNextSaveRefusesIt) {
  host_->SetDocument(Pattern(60, 60));
  host_->SetPlayInfo(1);
  {
    // Rows 0 with columns 7 are refused; the second round still shows the typed 0 and is
    // cancelled.
    ScriptedAnswerer answers({{"0", "7", kOkButton}, {std::nullopt, std::nullopt, kCancelButton}});
    ScopedAnswerer scoped(&answers);
    TempFile file;
    EXPECT_EQ(host_->Save(TubeFormat::kStamp, file.Fd()), kCancelled);
    EXPECT_EQ(answers.SeenRounds().at(1).rows, "0");
  }
  // Cancelling does not restore the context, so the invalid rows of 0 persist into the next save.
  EXPECT_EQ(Context(TubeFormat::kStamp).rows, 0);
  // Replayed without a dialog, the zero rows left behind are refused before any save divides by them.
  substitute_ui::ClearMessages();
  host_->SetPlayInfo(0);
  TempFile file;
  EXPECT_EQ(host_->Save(TubeFormat::kStamp, file.Fd()), kCancelled);
  EXPECT_EQ(MessageTexts(), std::vector<std::string>{"Stamp file dimensions must be between 1 and 50"});
  // Without a dialog the refusal belongs to the host's window.
  EXPECT_EQ(substitute_ui::Messages()[0].owner, host_->HostWindow());
  EXPECT_EQ(file.Size(), 0);
  ExpectClean();
}

TEST_F(FlowTest, ScriptedGridsOutsideTheRangeAreRefused) {
  // Each pair breaks one bound: columns 0, negative rows, columns 51 and rows of 2^30; the 200 x
  // 200 image keeps the cell-size check from being the cause.
  for (auto [columns, rows] : {std::pair<int32_t, int32_t>{0, 3}, {3, -2}, {51, 3}, {3, 1 << 30}}) {
    substitute_ui::ClearMessages();
    TempFile file;
    EXPECT_EQ(SaveWithGrid(TubeFormat::kStamp, Pattern(200, 200), columns, rows, file.Fd()), kCancelled);
    EXPECT_EQ(MessageTexts(), std::vector<std::string>{"Stamp file dimensions must be between 1 and 50"});
    EXPECT_EQ(file.Size(), 0);
  }
  // The descriptor path refuses these without falling back on the dialog.
  EXPECT_EQ(substitute_ui::DialogsRun(), 0);
  ExpectClean();
}

TEST_F(FlowTest, GridMustLeaveCellsOfTwoByTwo) {
  TempFile fits;
  // 10 pixels over 5 columns gives cells of exactly 2 x 2, which pass; over 6 columns the cells
  // drop under 2 pixels wide.
  EXPECT_EQ(SaveWithGrid(TubeFormat::kStamp, Pattern(10, 10), 5, 5, fits.Fd()), 0);
  EXPECT_TRUE(substitute_ui::Messages().empty());
  TempFile tooMany;
  EXPECT_EQ(SaveWithGrid(TubeFormat::kStamp, Pattern(10, 10), 6, 5, tooMany.Fd()), kCancelled);
  EXPECT_EQ(
      MessageTexts(),
      std::vector<std::string>{"This image is too small to be saved as a stamp file with those dimensions."});
  ExpectClean();
}

TEST_F(FlowTest, ReplayedActionSavesItsGridAndRecordsExactlyColumnsThenRows) {
  TempFile file;
  // With record info set, the save must write the grid back in columns-then-rows order, and the
  // host expects record info 0 afterwards.
  host_->SetRecordInfo(1);
  EXPECT_EQ(SaveWithGrid(TubeFormat::kStamp, Pattern(140, 120), 7, 4, file.Fd()), 0);
  EXPECT_EQ(substitute_ui::DialogsRun(), 0);
  EXPECT_EQ(host_->CurrentDescriptor(), (Descriptor{{kKeyColumns, 7}, {kKeyRows, 4}}));
  EXPECT_EQ(host_->RecordInfo(), 0);
  EXPECT_EQ(host_->Record().data, nullptr);
  // The module must not close the host's descriptor.
  EXPECT_TRUE(file.StillOpen());

  // The file carries the grid: opening it records 7 x 4 again.
  host_->SetDescriptor(std::nullopt);
  // The descriptor was cleared just before, so what is found afterwards can only come from the
  // file.
  EXPECT_EQ(host_->Open(TubeFormat::kStamp, file.Fd()), 0);
  EXPECT_EQ(host_->CurrentDescriptor(), (Descriptor{{kKeyColumns, 7}, {kKeyRows, 4}}));
  ExpectClean();
}

// The tube block's further values travel as scripting parameters beside the grid: read when present, kept
// in the file, recorded back after the save and after an open of that file. Values out of range are left at
// the defaults, which are never recorded, and no value carries over to a save without parameters.
TEST_F(FlowTest, FurtherParametersReachTheFileAndAreRecordedBack) {
  const Descriptor grid{{kKeyColumns, 4}, {kKeyRows, 2}};
  struct Case {
    Descriptor further;
    Descriptor recorded;
  };
  // The first case keeps all four values. The second shows that recorded values follow a fixed
  // order, step before selection, whatever order they were given in. The last three cases expect
  // nothing recorded beyond the grid.
  const Case cases[] = {
      {{{kKeyCells, 7}, {kKeyStep, 37}, {kKeyPlacement, 0}, {kKeySelection, 2}},
       {{kKeyCells, 7}, {kKeyStep, 37}, {kKeyPlacement, 0}, {kKeySelection, 2}}},
      {{{kKeySelection, 4}, {kKeyStep, 500}}, {{kKeyStep, 500}, {kKeySelection, 4}}},
      {{{kKeyCells, 8}, {kKeyStep, 100}, {kKeyPlacement, 1}, {kKeySelection, 1}}, {}},
      {{{kKeyCells, 9}, {kKeyStep, 0}, {kKeyPlacement, 2}, {kKeySelection, -1}}, {}},
      {{{kKeyCells, 0}, {kKeyStep, 501}}, {}},
  };
  for (const Case& c : cases) {
    Descriptor given = grid;
    // The grid comes first and the further values follow, so the expected descriptor is built the
    // same way.
    given.insert(given.end(), c.further.begin(), c.further.end());
    Descriptor expected = grid;
    expected.insert(expected.end(), c.recorded.begin(), c.recorded.end());
    host_->SetDocument(Pattern(40, 20));
    host_->SetPlayInfo(0);
    host_->SetDescriptor(given);
    TempFile file;
    ASSERT_EQ(host_->Save(TubeFormat::kStamp, file.Fd()), 0);
    EXPECT_EQ(host_->CurrentDescriptor(), expected);
    // Cleared again so the open's descriptor must come from the file just written.
    host_->SetDescriptor(std::nullopt);
    ASSERT_EQ(host_->Open(TubeFormat::kStamp, file.Fd()), 0);
    EXPECT_EQ(host_->CurrentDescriptor(), expected);
  }
  // A save without them after one with them: the grid carries over, the rest does not.
  TempFile plain;
  host_->SetDocument(Pattern(40, 20));
  // Only rows is given: the columns of 4 left in the context by the last case fill in, while none
  // of that case's further values reach the descriptor.
  host_->SetDescriptor(Descriptor{{kKeyRows, 2}});
  ASSERT_EQ(host_->Save(TubeFormat::kStamp, plain.Fd()), 0);
  EXPECT_EQ(host_->CurrentDescriptor(), grid);
  // A frame file keeps its fixed values and leaves the descriptor alone.
  const Descriptor frameGiven{{kKeyCells, 2}, {kKeyStep, 9}};
  host_->SetDescriptor(frameGiven);
  TempFile frame;
  ASSERT_EQ(host_->Save(TubeFormat::kFrame, frame.Fd()), 0);
  EXPECT_EQ(host_->CurrentDescriptor(), frameGiven);
  host_->SetDescriptor(std::nullopt);
  // A frame file opened through the stamp entry yields its 3 x 3 grid and nothing more.
  ASSERT_EQ(host_->Open(TubeFormat::kStamp, frame.Fd()), 0);
  EXPECT_EQ(host_->CurrentDescriptor(), (Descriptor{{kKeyColumns, 3}, {kKeyRows, 3}}));
  ExpectClean();
}

TEST_F(FlowTest, DescriptorWithOnlyRowsKeepsTheColumns) {
  host_->SetDocument(Pattern(100, 100));
  host_->SetPlayInfo(0);
  // An unrelated key is ignored, and the missing columns keep the default of 3.
  host_->SetDescriptor(Descriptor{{FourCharCode("Othr"), 99}, {kKeyRows, 6}});
  TempFile file;
  EXPECT_EQ(host_->Save(TubeFormat::kStamp, file.Fd()), 0);
  EXPECT_EQ(Context(TubeFormat::kStamp).columns, 3);
  EXPECT_EQ(Context(TubeFormat::kStamp).rows, 6);
  EXPECT_EQ(host_->CurrentDescriptor(), (Descriptor{{kKeyColumns, 3}, {kKeyRows, 6}}));
  ExpectClean();
}

TEST_F(FlowTest, FrameFilesAreThreeByThreeWithoutDialogOrSizeCheck) {
  // Play info and a 9 x 9 grid would drive a stamp save; the frame save ignores both, and a 4 x 5
  // image passes because frames need only 3 pixels a side.
  host_->SetPlayInfo(1);
  host_->SetDescriptor(Descriptor{{kKeyColumns, 9}, {kKeyRows, 9}});
  host_->SetDocument(Pattern(4, 5));
  TempFile file;
  EXPECT_EQ(host_->Save(TubeFormat::kFrame, file.Fd()), 0);
  EXPECT_EQ(substitute_ui::DialogsRun(), 0);
  EXPECT_TRUE(substitute_ui::Messages().empty());
  // The frame format leaves the scripting descriptor alone.
  EXPECT_EQ(host_->CurrentDescriptor(), (Descriptor{{kKeyColumns, 9}, {kKeyRows, 9}}));
  EXPECT_EQ(host_->Open(TubeFormat::kFrame, file.Fd()), 0);
  EXPECT_EQ(host_->GetDocument(), Pattern(4, 5));
  ExpectClean();
}

TEST_F(FlowTest, FramesUnderThreePixelsASideAreRefusedBeforeTheFileIsTouched) {
  // Each size has at least one side under 3 pixels.
  for (auto [width, height] : {std::pair{2, 5}, {5, 2}, {1, 1}}) {
    substitute_ui::ClearMessages();
    host_->SetDocument(Pattern(width, height));
    TempFile file;
    EXPECT_EQ(host_->Save(TubeFormat::kFrame, file.Fd()), kCancelled) << width << "x" << height;
    // The refusal comes at options start, so no write selector runs and the file stays empty.
    EXPECT_EQ(host_->Calls().back().selector, sel::kOptionsStart);
    EXPECT_EQ(MessageTexts(),
              std::vector<std::string>{"This image is too small to be saved as a frame file."});
    EXPECT_EQ(file.Size(), 0);
  }
  // 3 x 3 is the smallest size accepted.
  host_->SetDocument(Pattern(3, 3));
  TempFile file;
  EXPECT_EQ(host_->Save(TubeFormat::kFrame, file.Fd()), 0);
  ExpectClean();
}

TEST_F(FlowTest, FrameOpenRequiresThreeByThreeStampOpenTakesTheFileGrid) {
  TempFile file;
  // A 3 x 2 stamp grid cannot be opened as a frame file, which needs 3 x 3.
  ASSERT_EQ(SaveWithGrid(TubeFormat::kStamp, Pattern(30, 20), 3, 2, file.Fd()), 0);
  EXPECT_EQ(host_->Open(TubeFormat::kFrame, file.Fd()), kCannotRead);
  EXPECT_EQ(host_->Calls().back().selector, sel::kReadStart);
  // The host hears only "cannot read"; the reason is noted where the platform keeps it.
  EXPECT_EQ(substitute_ui::TakeOpenRefusal(), "not a frame file (a 3 x 3 tube file)");
  EXPECT_EQ(host_->Open(TubeFormat::kStamp, file.Fd()), 0);
  // After a successful open no refusal note is left.
  EXPECT_EQ(substitute_ui::TakeOpenRefusal(), "");
  EXPECT_EQ(Context(TubeFormat::kStamp).columns, 3);
  EXPECT_EQ(Context(TubeFormat::kStamp).rows, 2);
  EXPECT_TRUE(file.StillOpen());
  ExpectClean();
}

TEST_F(FlowTest, OpenedGridIsOfferedByTheNextSave) {
  TempFile file;
  ASSERT_EQ(SaveWithGrid(TubeFormat::kStamp, Pattern(100, 80), 5, 4, file.Fd()), 0);
  // A fresh host session: the grid comes from the file, not from what the save left.
  host_ = std::make_unique<SubstituteHost>(*module_);
  ASSERT_EQ(host_->Open(TubeFormat::kStamp, file.Fd()), 0);
  host_->SetPlayInfo(1);
  host_->SetDescriptor(std::nullopt);
  // Both fields are left as shown and OK is pressed, so the save uses exactly the grid the dialog
  // offered.
  ScriptedAnswerer answers({{std::nullopt, std::nullopt, kOkButton}});
  ScopedAnswerer scoped(&answers);
  TempFile again;
  EXPECT_EQ(host_->Save(TubeFormat::kStamp, again.Fd()), 0);
  ASSERT_EQ(answers.SeenRounds().size(), 1u);
  // 5 x 4 reached the new host's context only through the open.
  EXPECT_EQ(answers.SeenRounds()[0].rows, "4");
  EXPECT_EQ(answers.SeenRounds()[0].columns, "5");
  ExpectClean();
}

TEST_F(FlowTest, RoundTripsKeepEveryPixel) {
  for (TubeFormat f : {TubeFormat::kStamp, TubeFormat::kFrame}) {
    // Wide, odd, small and tall sizes, each on a 1 x 1 grid, so every size passes the 2-pixel cell
    // check.
    for (auto [w, h] : {std::pair{300, 200}, std::pair{37, 41}, std::pair{6, 6}, std::pair{10, 90}}) {
      Document original = Pattern(w, h);
      TempFile file;
      ASSERT_EQ(SaveWithGrid(f, original, 1, 1, file.Fd()), 0) << w << "x" << h;
      // Emptied first so the comparison proves the pixels came from the file.
      host_->SetDocument(Document{});
      ASSERT_EQ(host_->Open(f, file.Fd()), 0) << w << "x" << h;
      EXPECT_EQ(host_->GetDocument(), original) << w << "x" << h;
      EXPECT_EQ(host_->Record().data, nullptr);
      // Progress is reported against a total of 1000, with each done value inside it.
      for (auto [done, total] : host_->Progress()) {
        EXPECT_EQ(total, 1000);
        EXPECT_TRUE(done >= 0 && done <= 1000);
      }
      EXPECT_FALSE(host_->Progress().empty());
    }
  }
  // Strips more than 80 times longer than wide still save: their thumbnails keep one pixel on the short side.
  for (auto [w, h] : {std::pair{2, 200}, std::pair{200, 2}, std::pair{2, 1000}}) {
    Document original = Pattern(w, h);
    TempFile file;
    ASSERT_EQ(SaveWithGrid(TubeFormat::kStamp, original, 1, 1, file.Fd()), 0) << w << "x" << h;
    ASSERT_EQ(host_->Open(TubeFormat::kStamp, file.Fd()), 0) << w << "x" << h;
    EXPECT_EQ(host_->GetDocument(), original) << w << "x" << h;
  }
  ExpectClean();
}

// Files of other makers: without a transparency channel the host's document is opaque (the plane is sent in
// bands from one small buffer); a layer that does not cover the canvas goes through an interleaved image.
TEST_F(FlowTest, OpensFilesWithoutTransparencyAndWithSmallerLayers) {
  // First a file with no transparency channel, then one whose layer rectangle is smaller than the
  // 37 x 11 canvas.
  for (bool smallerLayer : {false, true}) {
    tube_test::TubeRecipe recipe;
    recipe.width = 37;
    recipe.height = 11;
    recipe.transparency = smallerLayer;
    if (smallerLayer) recipe.layerRect = Rect(3, 2, 30, 9);
    const tube_test::Bytes file = tube_test::BuildTube(recipe);
    TempFile stored;
    // The recipe's bytes go straight into the file, so the open reads a file the module did not
    // make.
    ASSERT_EQ(write(stored.Fd(), file.data.data(), file.data.size()), static_cast<ssize_t>(file.data.size()));
    ASSERT_EQ(host_->Open(TubeFormat::kStamp, stored.Fd()), 0) << smallerLayer;
    EXPECT_EQ(host_->GetDocument().pixels, tube_test::ExpectedPixels(recipe)) << smallerLayer;
    EXPECT_EQ(host_->Transfers().size(), smallerLayer ? 1u : 4u);
  }
  ExpectClean();
}

TEST_F(FlowTest, SaveTransfersRowsForTheThumbnailThenOnePlaneAtATime) {
  struct Case {
    int32_t width, height, columns, rows;
    size_t thumbnailTransfers;
  };
  // 800 x 800 in 10 x 10: the 80 x 80 cell, one row each; 40 x 30 is enlarged from one whole transfer.
  for (const Case& c : {Case{800, 800, 10, 10, 80}, Case{800, 800, 11, 11, 80}, Case{100, 50, 1, 1, 40},
                        Case{40, 30, 2, 3, 1}, Case{250, 250, 3, 3, 80}}) {
    // Thumbnail transfers match the thumbnail height: 800 / 11 = 72 is under 80, so the whole 800
    // x 800 image scales to 80 rows; 100 x 50 scales to 80 x 40, giving 40.
    TempFile file;
    ASSERT_EQ(SaveWithGrid(TubeFormat::kStamp, Pattern(c.width, c.height), c.columns, c.rows, file.Fd()), 0);
    const auto& transfers = host_->Transfers();
    // After the thumbnail rows come exactly four whole-image transfers, one per plane in order.
    ASSERT_EQ(transfers.size(), c.thumbnailTransfers + 4) << c.width;
    // Thumbnail rows are read interleaved: planes 0 to 3 at 4 bytes per column.
    for (size_t i = 0; i < c.thumbnailTransfers; ++i) {
      EXPECT_EQ(transfers[i].loPlane, 0);
      EXPECT_EQ(transfers[i].hiPlane, 3);
      EXPECT_EQ(transfers[i].colBytes, 4);
    }
    for (int16_t p = 0; p < 4; ++p) {
      const Transfer& t = transfers[c.thumbnailTransfers + static_cast<size_t>(p)];
      EXPECT_EQ(t.loPlane, p);
      EXPECT_EQ(t.hiPlane, p);
      EXPECT_EQ(t.colBytes, 1);
      // Plane transfers are planar, one byte per column, so a row is width bytes.
      EXPECT_EQ(t.rowBytes, c.width);
      EXPECT_EQ(t.rect.bottom, c.height);
      EXPECT_EQ(t.rect.right, c.width);
    }
  }
  // The frame file's cell of 83 x 83 is sampled at rows floor(y * 83 / 80).
  TempFile frame;
  host_->SetDocument(Pattern(250, 250));
  ASSERT_EQ(host_->Save(TubeFormat::kFrame, frame.Fd()), 0);
  // Transfer 79 is the last thumbnail row: 79 * 83 / 80 = 6557 / 80, truncated to 81, the source
  // row it starts at.
  EXPECT_EQ(host_->Transfers()[79].rect.top, 79 * 83 / 80);
  EXPECT_EQ(host_->Transfers()[79].rect.right, 83);
  ExpectClean();
}

TEST_F(FlowTest, RefusedTransfersFailTheSaveAndTheOpen) {
  TempFile model;
  ASSERT_EQ(SaveWithGrid(TubeFormat::kStamp, Pattern(90, 60), 1, 1, model.Fd()), 0);
  const size_t transfers = host_->Transfers().size();
  // A 90 x 60 image has an 80 x 53 thumbnail: 53 row transfers, then the four planes.
  ASSERT_EQ(transfers, 53u + 4u);
  for (size_t n = 1; n <= transfers; ++n) {
    // The nth transfer fails, so each run stops after exactly n transfers, which covers every
    // point where the save can be refused.
    host_->GetFaults().refuseTransfer = static_cast<int>(n);
    TempFile file;
    EXPECT_EQ(SaveWithGrid(TubeFormat::kStamp, Pattern(90, 60), 1, 1, file.Fd()), host_result::kSaveFailed)
        << n;
    EXPECT_EQ(host_->Transfers().size(), n);
    EXPECT_EQ(host_->Calls().back().selector, sel::kWriteStart);
    EXPECT_EQ(host_->Record().data, nullptr) << n;
    // A failed save still leaves the host's descriptor open.
    EXPECT_TRUE(file.StillOpen());
  }
  // The open hands the host one plane at a time, straight into its document.
  ASSERT_EQ(host_->Open(TubeFormat::kStamp, model.Fd()), 0);
  ASSERT_EQ(host_->Transfers().size(), 4u);
  for (int16_t p = 0; p < 4; ++p) {
    const Transfer& t = host_->Transfers()[static_cast<size_t>(p)];
    EXPECT_EQ(t.loPlane, p);
    EXPECT_EQ(t.hiPlane, p);
    EXPECT_EQ(t.colBytes, 1);
    EXPECT_EQ(t.rect.bottom, 60);
    EXPECT_EQ(t.rect.right, 90);
  }
  // Each of the open's four plane transfers is refused in turn, and each refusal must surface at
  // read continue as cannot read.
  for (int n = 1; n <= 4; ++n) {
    host_->GetFaults().refuseTransfer = n;
    EXPECT_EQ(host_->Open(TubeFormat::kStamp, model.Fd()), kCannotRead) << n;
    EXPECT_EQ(host_->Calls().back().selector, sel::kReadContinue);
    // The host hears only "cannot read"; the reason is noted where the platform keeps it.
    EXPECT_FALSE(substitute_ui::TakeOpenRefusal().empty()) << n;
    EXPECT_EQ(host_->Record().data, nullptr) << n;
    EXPECT_TRUE(model.StillOpen());
  }
  // Reset so later calls on this host are not refused.
  host_->GetFaults().refuseTransfer = 0;
  ExpectClean();
}

TEST_F(FlowTest, FailingFileWriteFailsTheSave) {
  TempFile file;
  // A second, read-only descriptor of the same file makes every write fail.
  int readOnly = open(file.Path().c_str(), O_RDONLY);
  ASSERT_GE(readOnly, 0);
  EXPECT_EQ(SaveWithGrid(TubeFormat::kStamp, Pattern(50, 50), 2, 2, readOnly), host_result::kSaveFailed);
  // Even a failed save must not close the host's descriptor.
  EXPECT_NE(fcntl(readOnly, F_GETFD), -1);
  // TempFile closes only its own descriptor, so this one is closed here.
  close(readOnly);
  ExpectClean();
}

TEST_F(FlowTest, NotATubeFileFailsAtReadStart) {
  TempFile file;
  // 22 bytes of text that do not form a tube file.
  ASSERT_EQ(write(file.Fd(), "not a tube file at all", 22), 22);
  // Preset to 7 x 7 so the test can see that read start leaves it unchanged on failure.
  host_->Record().imageSize = {7, 7};
  EXPECT_EQ(host_->Open(TubeFormat::kStamp, file.Fd()), kCannotRead);
  EXPECT_EQ(host_->Calls().back().selector, sel::kReadStart);
  EXPECT_EQ(host_->Record().imageSize.h, 7);
  EXPECT_EQ(substitute_ui::TakeOpenRefusal(), "not a PSP file");
  EXPECT_TRUE(file.StillOpen());
  // An empty file is refused as well, here through the frame entry.
  TempFile empty;
  EXPECT_EQ(host_->Open(TubeFormat::kFrame, empty.Fd()), kCannotRead);
  ExpectClean();
}

TEST_F(FlowTest, UnusableHandleSuiteFallsBackOnOwnHandles) {
  // Taken first so only the blocks the fallback allocates are counted.
  const size_t blocks = substitute_ui::LiveGlobalBlocks();
  host_->GetFaults().unusableHandleSuite = true;
  TempFile file;
  EXPECT_EQ(SaveWithGrid(TubeFormat::kStamp, Pattern(60, 60), 2, 2, file.Fd()), 0);
  // The context lives in an own handle: two global blocks, kept with the data value.
  EXPECT_EQ(substitute_ui::LiveGlobalBlocks(), blocks + 2);
  // The open reuses the own-handle context, so no blocks are added.
  EXPECT_EQ(host_->Open(TubeFormat::kStamp, file.Fd()), 0);
  EXPECT_EQ(substitute_ui::LiveGlobalBlocks(), blocks + 2);
  EXPECT_EQ(host_->GetDocument(), Pattern(60, 60));

  // Without global memory either, no context can be had.
  substitute_ui::FailGlobalAllocations(true);
  // A frame call that needs a new context answers out of memory and leaves no data value.
  EXPECT_EQ(host_->Call(TubeFormat::kFrame, sel::kFilterFile), host_result::kMemFullErr);
  substitute_ui::FailGlobalAllocations(false);
  EXPECT_EQ(host_->DataValue(TubeFormat::kFrame), 0);
  EXPECT_EQ(host_->LockedHandles(), 0u);
  EXPECT_EQ(host_->BadCalls(), 0);

  // The module never disposes of its context; the own handle's two blocks are all it holds.
  auto* own = reinterpret_cast<OwnHandle*>(host_->DataValue(TubeFormat::kStamp));
  // The tag confirms the data value is an own handle before it is taken apart.
  ASSERT_EQ(own->tag, kOwnHandleTag);
  // The data block is freed before the header that points to it.
  platform::GlobalFreeBlock(platform::GlobalBlockFromPointer(own->data));
  platform::GlobalFreeBlock(platform::GlobalBlockFromPointer(own));
  EXPECT_EQ(substitute_ui::LiveGlobalBlocks(), blocks);
}

TEST_F(FlowTest, UnusableDescriptorSuiteAlwaysShowsTheDialogAndRecordsNothing) {
  // With the descriptor suite unusable, play info 0 no longer skips the dialog, and nothing can be
  // recorded.
  host_->GetFaults().unusableDescriptorSuite = true;
  host_->SetPlayInfo(0);
  host_->SetDescriptor(Descriptor{{kKeyColumns, 2}});
  host_->SetDocument(Pattern(100, 100));
  TempFile refused;
  // No one to answer the dialog: it cannot be shown, and the save stops.
  EXPECT_EQ(host_->Save(TubeFormat::kStamp, refused.Fd()), kCancelled);
  // Rows 5 and columns 6 typed in one round become the context's grid, while the descriptor keeps
  // the columns of 2 it was given.
  ScriptedAnswerer answers({{"5", "6", kOkButton}});
  ScopedAnswerer scoped(&answers);
  TempFile file;
  EXPECT_EQ(host_->Save(TubeFormat::kStamp, file.Fd()), 0);
  EXPECT_EQ(answers.SeenRounds().size(), 1u);
  EXPECT_EQ(host_->CurrentDescriptor(), (Descriptor{{kKeyColumns, 2}}));
  EXPECT_EQ(Context(TubeFormat::kStamp).columns, 6);
  EXPECT_EQ(Context(TubeFormat::kStamp).rows, 5);
  ExpectClean();
}

}  // namespace
