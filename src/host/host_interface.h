/*
 * Declares what the module and its host exchange. Handles are opaque blocks. Keys are
 * four-character codes packed into 32 bits. Selectors name each call, and result codes answer it.
 * The handle and descriptor suites are tables of host callbacks reached through FormatRecord.
 * FormatRecord mirrors the host's record, with byte arrays filling the fields the module never
 * reads, so that each field it reads sits where the host writes it. FormatEntryProc is the entry
 * signature: selector, record, a per-module data slot and the result to set.
 */
#pragma once

#include <cstddef>
#include <cstdint>

// The host's format-module interface as this module uses it: the format record, its callback suites, the
// selectors and the result codes. Laid out as the host lays it out for 32-bit modules; the offsets are
// checked below for 32-bit builds. On 64-bit builds (the substitute host) natural alignment moves them,
// which is harmless because host and module share this header there.

// The host's callbacks use the platform's default C calling convention.
#define KRENT_HOST_CALL

// A block of memory the host manages for the module; opaque to the module.
struct HostHandleBlock;
using Handle = HostHandleBlock*;
using OSType = uint32_t;
using DescriptorKeyID = uint32_t;
using DescType = uint32_t;
using PIReadDescriptor = struct ReadDescriptorToken*;
using PIWriteDescriptor = struct WriteDescriptorToken*;

// Packs four characters big-endian, with the first character in the top byte. Each character goes
// through uint8_t so that one above 0x7F cannot sign-extend into the higher bytes.
constexpr uint32_t FourCharCode(const char (&code)[5]) {
  return (uint32_t{static_cast<uint8_t>(code[0])} << 24) | (uint32_t{static_cast<uint8_t>(code[1])} << 16) |
         (uint32_t{static_cast<uint8_t>(code[2])} << 8) | uint32_t{static_cast<uint8_t>(code[3])};
}

inline constexpr DescriptorKeyID kKeyColumns = FourCharCode("Hrzn");
inline constexpr DescriptorKeyID kKeyRows = FourCharCode("Vrtc");
// The stamp format's further parameters: read when present and recorded, never declared in the terminology.
inline constexpr DescriptorKeyID kKeyCells = FourCharCode("Clls");
inline constexpr DescriptorKeyID kKeyStep = FourCharCode("Stps");
inline constexpr DescriptorKeyID kKeyPlacement = FourCharCode("Plcm");
inline constexpr DescriptorKeyID kKeySelection = FourCharCode("Slct");
inline constexpr DescType kTypeInteger = FourCharCode("long");
// Pins the packing order: 'H' (0x48 in ASCII) must land in the most significant byte.
static_assert(kKeyColumns == 0x48727A6E);

namespace host_selector {
// Selectors are numbered consecutively from 0, so kCount is one past the last and can size a table
// indexed by selector.
inline constexpr int16_t kAbout = 0;
inline constexpr int16_t kReadPrepare = 1;
inline constexpr int16_t kReadStart = 2;
inline constexpr int16_t kReadContinue = 3;
inline constexpr int16_t kReadFinish = 4;
inline constexpr int16_t kOptionsPrepare = 5;
inline constexpr int16_t kOptionsStart = 6;
inline constexpr int16_t kOptionsContinue = 7;
inline constexpr int16_t kOptionsFinish = 8;
inline constexpr int16_t kEstimatePrepare = 9;
inline constexpr int16_t kEstimateStart = 10;
inline constexpr int16_t kEstimateContinue = 11;
inline constexpr int16_t kEstimateFinish = 12;
inline constexpr int16_t kWritePrepare = 13;
inline constexpr int16_t kWriteStart = 14;
inline constexpr int16_t kWriteContinue = 15;
inline constexpr int16_t kWriteFinish = 16;
inline constexpr int16_t kFilterFile = 17;
inline constexpr int16_t kCount = 18;
}  // namespace host_selector

namespace host_result {
// Zero is success, negative values are errors, and positive values mean the module has reported
// the failure itself.
inline constexpr int16_t kNoErr = 0;
// Positive: the module has already told the user.
inline constexpr int16_t kAlreadyReported = 1;
inline constexpr int16_t kSaveFailed = -1;
// These are the values LastOwnHandleError answers besides 0.
inline constexpr int16_t kMemFullErr = -108;
inline constexpr int16_t kNilHandleErr = -109;
inline constexpr int16_t kUserCanceledErr = -128;
inline constexpr int16_t kMissingParameter = -1715;
inline constexpr int16_t kFormatBadParameters = -30500;
inline constexpr int16_t kFormatCannotRead = -30501;
}  // namespace host_result

// The numbers the host uses for the record's imageMode.
inline constexpr int16_t kPlugInModeGrayScale = 1;
inline constexpr int16_t kPlugInModeRGBColor = 3;

// Vertical comes before horizontal, as in the record's imageSize. Each is 16-bit, so an extent is
// at most 32767.
struct HostPoint {
  int16_t v;
  int16_t h;
};

// Each edge is 16-bit, in the same order and width as the host's rectangle in the record.
struct HostRect {
  int16_t top;
  int16_t left;
  int16_t bottom;
  int16_t right;
};

using TestAbortProc = uint8_t(KRENT_HOST_CALL*)();
using ProgressProc = void(KRENT_HOST_CALL*)(int32_t done, int32_t total);
using AdvanceStateProc = int16_t(KRENT_HOST_CALL*)();
using HostGenericProc = void(KRENT_HOST_CALL*)();

using NewPIHandleProc = Handle(KRENT_HOST_CALL*)(int32_t size);
using DisposePIHandleProc = void(KRENT_HOST_CALL*)(Handle handle);
using GetPIHandleSizeProc = int32_t(KRENT_HOST_CALL*)(Handle handle);
using SetPIHandleSizeProc = int16_t(KRENT_HOST_CALL*)(Handle handle, int32_t size);
using LockPIHandleProc = void*(KRENT_HOST_CALL*)(Handle handle, uint8_t moveHigh);
using UnlockPIHandleProc = void(KRENT_HOST_CALL*)(Handle handle);

// HandleSuiteUsable counts on version 1, at least 8 procs, and non-null new, dispose, getSize and
// setSize. Lock and unlock sit last and are checked again at each use.
struct HandleProcs {
  int16_t handleProcsVersion;
  int16_t numHandleProcs;
  NewPIHandleProc newProc;
  DisposePIHandleProc disposeProc;
  GetPIHandleSizeProc getSizeProc;
  SetPIHandleSizeProc setSizeProc;
  LockPIHandleProc lockProc;
  UnlockPIHandleProc unlockProc;
};

using OpenReadDescriptorProc = PIReadDescriptor(KRENT_HOST_CALL*)(Handle descriptor,
                                                                  const DescriptorKeyID* keys);
using CloseReadDescriptorProc = int16_t(KRENT_HOST_CALL*)(PIReadDescriptor token);
using GetKeyProc = uint8_t(KRENT_HOST_CALL*)(PIReadDescriptor token, DescriptorKeyID* key, DescType* type,
                                             int32_t* flags);
using GetIntegerProc = int16_t(KRENT_HOST_CALL*)(PIReadDescriptor token, int32_t* value);

using OpenWriteDescriptorProc = PIWriteDescriptor(KRENT_HOST_CALL*)();
using CloseWriteDescriptorProc = int16_t(KRENT_HOST_CALL*)(PIWriteDescriptor token, Handle* newDescriptor);
using PutIntegerProc = int16_t(KRENT_HOST_CALL*)(PIWriteDescriptor token, DescriptorKeyID key, int32_t value);

// The full size of each descriptor suite. The structs reserve a slot for every proc so that their
// sizes match the host's tables.
inline constexpr int kReadDescriptorProcCount = 18;
inline constexpr int kWriteDescriptorProcCount = 16;

// Only the first four procs are named. otherProcs fills the remaining 14 of 18 slots, and
// DescriptorSuiteUsable still requires each of them to be non-null.
struct ReadDescriptorProcs {
  int16_t readDescriptorProcsVersion;
  int16_t numReadDescriptorProcs;
  OpenReadDescriptorProc openReadDescriptorProc;
  CloseReadDescriptorProc closeReadDescriptorProc;
  GetKeyProc getKeyProc;
  GetIntegerProc getIntegerProc;
  // The remaining getters of the suite, which this module never calls.
  HostGenericProc otherProcs[kReadDescriptorProcCount - 4];
};

// Three named procs plus 13 other slots make the suite's 16.
struct WriteDescriptorProcs {
  int16_t writeDescriptorProcsVersion;
  int16_t numWriteDescriptorProcs;
  OpenWriteDescriptorProc openWriteDescriptorProc;
  CloseWriteDescriptorProc closeWriteDescriptorProc;
  PutIntegerProc putIntegerProc;
  HostGenericProc otherProcs[kWriteDescriptorProcCount - 3];
};

// playInfo says whether the host wants a dialog, and recordInfo is cleared when a writer is
// closed. descriptor is the host's handle, which is replaced when a writer is closed.
struct PIDescriptorParameters {
  int16_t descriptorParametersVersion;
  int16_t playInfo;
  int16_t recordInfo;
  Handle descriptor;
  WriteDescriptorProcs* writeDescriptorProcs;
  ReadDescriptorProcs* readDescriptorProcs;
};

// The playInfo value with which the host asks for the options dialog.
inline constexpr int16_t kPlayInfoDisplayDialog = 1;

struct PlatformData {
  void* hwnd;
};

// The unusedNNN arrays are named by the 32-bit byte offset where they begin, and each runs up to
// the next field the module reads.
struct FormatRecord {
  int32_t serialNumber;
  TestAbortProc abortProc;
  ProgressProc progressProc;
  int32_t maxData;
  int32_t minDataBytes;
  int32_t maxDataBytes;
  int32_t minRsrcBytes;
  int32_t maxRsrcBytes;
  int32_t dataFork;
  int32_t rsrcFork;
  void* fileSpec;
  int16_t imageMode;
  HostPoint imageSize;
  int16_t depth;
  int16_t planes;
  // The array starts at 54, just after planes (52 + 2), and its 778 bytes end at 832, where data
  // begins.
  uint8_t unused54[778];
  void* data;
  HostRect theRect;
  int16_t loPlane;
  int16_t hiPlane;
  int16_t colBytes;
  // The two bytes after colBytes (848 + 2) keep rowBytes at 852.
  int16_t padding850;
  int32_t rowBytes;
  int32_t planeBytes;
  // Sixteen 16-bit entries take 32 bytes, from 860 to 892, where unused892 begins.
  int16_t planeMap[16];
  uint8_t unused892[76];
  PlatformData* platformData;
  uint8_t unused972[16];
  HandleProcs* handleProcs;
  uint8_t unused992[8];
  AdvanceStateProc advanceState;
  uint8_t unused1004[16];
  PIDescriptorParameters* descriptorParameters;
  uint8_t unused1024[56];
  // The plane that carries transparency in the open flow's transfer.
  int32_t transparencyPlane;
  // The record ends at 1084 + 64 = 1148 bytes on 32-bit builds.
  uint8_t unused1084[64];
};

using FormatEntryProc = void (*)(int16_t selector, FormatRecord* record, intptr_t* data, int16_t* result);

#if UINTPTR_MAX == 0xFFFFFFFFu
// Each assert pins a field the module reads to the host's offset, so a changed padding array fails
// the build instead of reading the wrong bytes.
static_assert(offsetof(FormatRecord, progressProc) == 8);
static_assert(offsetof(FormatRecord, maxData) == 12);
static_assert(offsetof(FormatRecord, minDataBytes) == 16);
static_assert(offsetof(FormatRecord, maxDataBytes) == 20);
static_assert(offsetof(FormatRecord, dataFork) == 32);
static_assert(offsetof(FormatRecord, imageMode) == 44);
static_assert(offsetof(FormatRecord, imageSize) == 46);
static_assert(offsetof(FormatRecord, depth) == 50);
static_assert(offsetof(FormatRecord, planes) == 52);
static_assert(offsetof(FormatRecord, data) == 832);
static_assert(offsetof(FormatRecord, theRect) == 836);
static_assert(offsetof(FormatRecord, loPlane) == 844);
static_assert(offsetof(FormatRecord, hiPlane) == 846);
static_assert(offsetof(FormatRecord, colBytes) == 848);
static_assert(offsetof(FormatRecord, rowBytes) == 852);
static_assert(offsetof(FormatRecord, planeBytes) == 856);
static_assert(offsetof(FormatRecord, planeMap) == 860);
static_assert(offsetof(FormatRecord, platformData) == 968);
static_assert(offsetof(FormatRecord, handleProcs) == 988);
static_assert(offsetof(FormatRecord, advanceState) == 1000);
static_assert(offsetof(FormatRecord, descriptorParameters) == 1020);
static_assert(offsetof(FormatRecord, transparencyPlane) == 1080);
static_assert(offsetof(HandleProcs, newProc) == 4);
static_assert(offsetof(HandleProcs, lockProc) == 20);
static_assert(offsetof(HandleProcs, unlockProc) == 24);
static_assert(offsetof(PIDescriptorParameters, descriptor) == 8);
static_assert(offsetof(PIDescriptorParameters, writeDescriptorProcs) == 12);
static_assert(offsetof(PIDescriptorParameters, readDescriptorProcs) == 16);
static_assert(offsetof(ReadDescriptorProcs, getIntegerProc) == 16);
// A 2-byte version and a 2-byte count, then 4 bytes per proc, give 4 + 4 * 18 = 76 bytes. This
// catches any change to the number of otherProcs slots.
static_assert(sizeof(ReadDescriptorProcs) == 4 + 4 * kReadDescriptorProcCount);
static_assert(offsetof(WriteDescriptorProcs, putIntegerProc) == 12);
#endif
