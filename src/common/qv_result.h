#pragma once

#include <cstdint>

// Status of an operation of the image and file layers. Callers test the status against kQvOk and pass the
// whole value upwards unchanged.
enum QvResultCode : int32_t {
  kQvOk = 0,
  kQvFailure = -1,
  kQvAborted = 1,
  kQvOutOfMemory = -108,
};

// Detail code of a file that is not a readable tube file.
inline constexpr int16_t kQvDetailNotTubeFile = 10033;

struct QvResult {
  QvResultCode status = kQvOk;
  int16_t detail = 0;

  constexpr bool Ok() const { return status == kQvOk; }
  friend constexpr bool operator==(const QvResult&, const QvResult&) = default;

  static constexpr QvResult Success() { return {kQvOk, 0}; }
  static constexpr QvResult Failure() { return {kQvFailure, 0}; }
  static constexpr QvResult OutOfMemory() { return {kQvOutOfMemory, 0}; }
  static constexpr QvResult NotTubeFile() { return {kQvFailure, kQvDetailNotTubeFile}; }
};
