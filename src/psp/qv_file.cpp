/*
 * Wraps a FileHandle that is either owned or borrowed; only an owned handle is released, on Close
 * or destruction. Reads and writes throw FileError on any short transfer.
 */
#include "psp/qv_file.h"

QvFile::QvFile(FileHandle* handle, bool borrowed)
    : handle_(handle), open_(handle != nullptr), borrowed_(borrowed) {}

QvFile::QvFile(std::unique_ptr<FileHandle> owned)
    : handle_(owned.get()), owned_(std::move(owned)), open_(handle_ != nullptr), borrowed_(false) {}

QvFile::~QvFile() {
  if (open_ && !borrowed_) Close();
}

QvResult QvFile::Open(const char* path) {
  auto handle = OpenFileForReading(path);
  if (!handle) return QvResult::Failure();
  // The new handle is obtained before the old one is closed, so a failed Open leaves the current
  // file in place.
  if (open_ && !borrowed_) Close();
  owned_ = std::move(handle);
  handle_ = owned_.get();
  open_ = true;
  borrowed_ = false;
  return QvResult::Success();
}

void QvFile::Close() {
  if (!borrowed_) owned_.reset();
  handle_ = nullptr;
  open_ = false;
}

QvResult QvFile::Seek(int64_t offset) {
  uint64_t position;
  // Negative offsets are refused before the handle is asked.
  if (!handle_ || offset < 0 || !handle_->Seek(offset, FileHandle::Origin::kBegin, &position))
    return QvResult::Failure();
  return QvResult::Success();
}

int64_t QvFile::Size() {
  uint64_t size;
  if (!handle_ || !handle_->Size(&size)) return -1;
  return static_cast<int64_t>(size);
}

void QvFile::ReadBytes(void* buffer, uint32_t size) {
  uint32_t moved = 0;
  if (!handle_ || !handle_->Read(buffer, size, &moved) || moved != size) throw FileError();
}

void QvFile::WriteBytes(const void* buffer, uint32_t size) {
  uint32_t moved = 0;
  if (!handle_ || !handle_->Write(buffer, size, &moved) || moved != size) throw FileError();
}
