#include "psp/qv_file.h"

#include <bit>
#include <cstring>

namespace {

static_assert(std::endian::native == std::endian::little, "values are moved in file byte order");

}  // namespace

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

void QvFile::Rewind() {
  (void)Seek(0);
}

void QvFile::SeekToEnd() {
  uint64_t position;
  if (handle_) (void)handle_->Seek(0, FileHandle::Origin::kEnd, &position);
}

QvResult QvFile::Seek(int64_t offset) {
  uint64_t position;
  if (!handle_ || offset < 0 || !handle_->Seek(offset, FileHandle::Origin::kBegin, &position))
    return QvResult::Failure();
  return QvResult::Success();
}

QvResult QvFile::Skip(int64_t delta) {
  uint64_t position;
  if (!handle_ || !handle_->Seek(delta, FileHandle::Origin::kCurrent, &position)) return QvResult::Failure();
  return QvResult::Success();
}

int64_t QvFile::Tell() {
  uint64_t position;
  if (!handle_ || !handle_->Seek(0, FileHandle::Origin::kCurrent, &position)) return -1;
  return static_cast<int64_t>(position);
}

int64_t QvFile::Size() {
  uint64_t size;
  if (!handle_ || !handle_->Size(&size)) return -1;
  return static_cast<int64_t>(size);
}

bool QvFile::AtEnd() {
  int64_t position = Tell();
  int64_t size = Size();
  return position >= 0 && position == size;
}

uint32_t QvFile::ReadBytes(void* buffer, uint32_t size) {
  uint32_t moved = 0;
  if (!handle_ || !handle_->Read(buffer, size, &moved)) throw FileError();
  return moved;
}

uint32_t QvFile::ReadU8(uint8_t& value) {
  return ReadBytes(&value, 1);
}
uint32_t QvFile::ReadU16(uint16_t& value) {
  return ReadBytes(&value, 2);
}
uint32_t QvFile::ReadU32(uint32_t& value) {
  return ReadBytes(&value, 4);
}
uint32_t QvFile::ReadU64(uint64_t& value) {
  return ReadBytes(&value, 8);
}

uint32_t QvFile::ReadRect(Rect& rect) {
  uint32_t fields[4] = {static_cast<uint32_t>(rect.left), static_cast<uint32_t>(rect.top),
                        static_cast<uint32_t>(rect.right), static_cast<uint32_t>(rect.bottom)};
  uint32_t moved = 0;
  for (uint32_t& field : fields) moved += ReadU32(field);
  rect = Rect(static_cast<int32_t>(fields[0]), static_cast<int32_t>(fields[1]),
              static_cast<int32_t>(fields[2]), static_cast<int32_t>(fields[3]));
  return moved;
}

void QvFile::WriteBytes(const void* buffer, uint32_t size) {
  uint32_t moved = 0;
  if (!handle_ || !handle_->Write(buffer, size, &moved) || moved != size) throw FileError();
}

void QvFile::WriteU8(uint8_t value) {
  WriteBytes(&value, 1);
}
void QvFile::WriteU16(uint16_t value) {
  WriteBytes(&value, 2);
}
void QvFile::WriteU32(uint32_t value) {
  WriteBytes(&value, 4);
}

void QvFile::WriteDouble(double value) {
  uint64_t bits = std::bit_cast<uint64_t>(value);
  WriteBytes(&bits, 8);
}

void QvFile::WriteRect(const Rect& rect) {
  int32_t fields[4] = {rect.left, rect.top, rect.right, rect.bottom};
  WriteBytes(fields, sizeof fields);
}
