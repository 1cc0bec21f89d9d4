/*
 * Serves the handle and descriptor callbacks a module calls through plain function pointers: each
 * static proc forwards to the HostSuites that the innermost live Activation installed, so the
 * procs need such an Activation while they run. Handles and read and write tokens are kept in
 * sets; a call first checks its handle or token against them and, when it is not one of them,
 * counts the call in badCalls_ and does nothing else. The destructor frees whatever the module
 * left behind. A descriptor travels as a handle of 8-byte key and value entries: CloseWrite packs
 * the pairs PutInteger gathered into a new handle, and OpenRead unpacks one for GetKey and
 * GetInteger to walk.
 */
#include "subhost/host_suites.h"

#include <cstring>

// The host's handle: its memory and how often it is locked.
struct HostHandleBlock {
  std::vector<uint8_t> memory;
  // HandleLock calls minus HandleUnlock calls; while it is above zero HandleSetSize refuses to
  // resize.
  int locks = 0;
};

struct ReadDescriptorToken {
  subhost::Descriptor entries;
  size_t next = 0;
};

struct WriteDescriptorToken {
  subhost::Descriptor entries;
};

namespace subhost {

namespace {

// Set by Activation and put back to the earlier value when that Activation ends, so nested
// activations unwind in order.
HostSuites* g_active = nullptr;

// A descriptor entry in a handle: the key, then the value, 4 bytes each.
constexpr size_t kEntryBytes = 8;

}  // namespace

HostSuites::~HostSuites() {
  // Handles the module never disposed and tokens it never closed are freed here.
  for (Handle h : handles_) delete h;
  for (PIReadDescriptor t : readTokens_) delete t;
  for (PIWriteDescriptor t : writeTokens_) delete t;
}

void HostSuites::FillProcs(HandleProcs& handles, ReadDescriptorProcs& read, WriteDescriptorProcs& write) {
  handles = {1, 8, HandleNew, HandleDispose, HandleGetSize, HandleSetSize, HandleLock, HandleUnlock};
  read.readDescriptorProcsVersion = 0;
  read.numReadDescriptorProcs = kReadDescriptorProcCount;
  read.openReadDescriptorProc = OpenRead;
  read.closeReadDescriptorProc = CloseRead;
  read.getKeyProc = GetKey;
  read.getIntegerProc = GetInteger;
  // Every descriptor proc slot not set above points to Unused.
  for (HostGenericProc& p : read.otherProcs) p = Unused;
  write.writeDescriptorProcsVersion = 0;
  write.numWriteDescriptorProcs = kWriteDescriptorProcCount;
  write.openWriteDescriptorProc = OpenWrite;
  write.closeWriteDescriptorProc = CloseWrite;
  write.putIntegerProc = PutInteger;
  for (HostGenericProc& p : write.otherProcs) p = Unused;
}

HostSuites::Activation::Activation(HostSuites& suites) : previous_(g_active) {
  g_active = &suites;
}

HostSuites::Activation::~Activation() {
  g_active = previous_;
}

HostSuites& HostSuites::Active() {
  return *g_active;
}

bool HostSuites::Known(Handle h) {
  if (Owns(h)) return true;
  ++badCalls_;
  return false;
}

Handle HostSuites::NewHandle(int32_t size) {
  // A negative size gives null; zero gives a valid, empty handle.
  if (size < 0) return nullptr;
  auto* block = new HostHandleBlock;
  block->memory.assign(static_cast<size_t>(size), 0);
  handles_.insert(block);
  return block;
}

void HostSuites::DisposeHandle(Handle h) {
  if (!Known(h)) return;
  handles_.erase(h);
  delete h;
}

void* HostSuites::Memory(Handle h) const {
  return Owns(h) ? h->memory.data() : nullptr;
}

size_t HostSuites::LockedHandles() const {
  size_t locked = 0;
  for (Handle h : handles_) locked += h->locks > 0 ? 1 : 0;
  return locked;
}

Handle HostSuites::MakeDescriptor(const Descriptor& entries) {
  // Two entries make a 16-byte handle: each key's 4 bytes, then its value's 4, copied in the
  // host's byte order.
  Handle h = NewHandle(static_cast<int32_t>(entries.size() * kEntryBytes));
  for (size_t i = 0; i < entries.size(); ++i) {
    std::memcpy(h->memory.data() + i * kEntryBytes, &entries[i].first, 4);
    std::memcpy(h->memory.data() + i * kEntryBytes + 4, &entries[i].second, 4);
  }
  return h;
}

Descriptor HostSuites::ParseDescriptor(Handle h) {
  Descriptor entries;
  // Bytes past the last whole entry are ignored: a 20-byte handle yields 2 entries.
  for (size_t i = 0; i + kEntryBytes <= h->memory.size(); i += kEntryBytes) {
    std::pair<DescriptorKeyID, int32_t> e;
    std::memcpy(&e.first, h->memory.data() + i, 4);
    std::memcpy(&e.second, h->memory.data() + i + 4, 4);
    entries.push_back(e);
  }
  return entries;
}

Handle HostSuites::HandleNew(int32_t size) {
  return Active().NewHandle(size);
}

void HostSuites::HandleDispose(Handle h) {
  Active().DisposeHandle(h);
}

int32_t HostSuites::HandleGetSize(Handle h) {
  return Active().Known(h) ? static_cast<int32_t>(h->memory.size()) : 0;
}

int16_t HostSuites::HandleSetSize(Handle h, int32_t size) {
  if (!Active().Known(h) || size < 0) return host_result::kNilHandleErr;
  // Resizing may move the vector's storage and leave the address HandleLock returned dangling, so
  // a locked handle keeps its size.
  if (h->locks > 0) return -117;
  h->memory.resize(static_cast<size_t>(size), 0);
  return 0;
}

void* HostSuites::HandleLock(Handle h, uint8_t /*moveHigh*/) {
  if (!Active().Known(h)) return nullptr;
  ++h->locks;
  // A zero-sized handle still locks to a valid address.
  if (h->memory.empty()) h->memory.reserve(1);
  return h->memory.data();
}

void HostSuites::HandleUnlock(Handle h) {
  if (!Active().Known(h)) return;
  // An unlock without a matching lock is counted as a bad call and leaves the count at zero.
  if (h->locks == 0) {
    ++Active().badCalls_;
    return;
  }
  --h->locks;
}

PIReadDescriptor HostSuites::OpenRead(Handle descriptor, const DescriptorKeyID* /*keys*/) {
  // The entries are copied at open, so later changes to the handle do not reach this token; the
  // key list is not used.
  if (!descriptor || !Active().Known(descriptor)) return nullptr;
  auto* token = new ReadDescriptorToken;
  token->entries = ParseDescriptor(descriptor);
  Active().readTokens_.insert(token);
  return token;
}

int16_t HostSuites::CloseRead(PIReadDescriptor token) {
  if (!Active().readTokens_.erase(token)) {
    ++Active().badCalls_;
    return -1;
  }
  delete token;
  return 0;
}

uint8_t HostSuites::GetKey(PIReadDescriptor token, DescriptorKeyID* key, DescType* type, int32_t* flags) {
  if (!Active().readTokens_.count(token)) {
    ++Active().badCalls_;
    return 0;
  }
  // Past the last entry it returns 0 without moving; every key is reported as an integer with no
  // flags.
  if (token->next >= token->entries.size()) return 0;
  *key = token->entries[token->next].first;
  *type = kTypeInteger;
  *flags = 0;
  ++token->next;
  return 1;
}

int16_t HostSuites::GetInteger(PIReadDescriptor token, int32_t* value) {
  // The value is that of the key GetKey returned last, so it fails before the first GetKey and
  // repeats the same value until GetKey moves on.
  if (!Active().readTokens_.count(token) || token->next == 0) {
    ++Active().badCalls_;
    return -1;
  }
  *value = token->entries[token->next - 1].second;
  return 0;
}

PIWriteDescriptor HostSuites::OpenWrite() {
  auto* token = new WriteDescriptorToken;
  Active().writeTokens_.insert(token);
  return token;
}

int16_t HostSuites::CloseWrite(PIWriteDescriptor token, Handle* newDescriptor) {
  if (!Active().writeTokens_.erase(token)) {
    ++Active().badCalls_;
    return -1;
  }
  // With a null destination the gathered entries are dropped; the new handle belongs to the suites
  // like any other.
  if (newDescriptor) *newDescriptor = Active().MakeDescriptor(token->entries);
  delete token;
  return 0;
}

int16_t HostSuites::PutInteger(PIWriteDescriptor token, DescriptorKeyID key, int32_t value) {
  if (!Active().writeTokens_.count(token)) {
    ++Active().badCalls_;
    return -1;
  }
  // Keys are kept in call order, duplicates included.
  token->entries.emplace_back(key, value);
  return 0;
}

}  // namespace subhost
