#pragma once

#include <cstddef>
#include <cstdint>
#include <set>
#include <utility>
#include <vector>

#include "host/host_interface.h"

namespace subhost {

// The scripting parameters of one descriptor, in order.
using Descriptor = std::vector<std::pair<DescriptorKeyID, int32_t>>;

// The host's handle suite and its descriptor suites. Handles are blocks of the host's memory; a descriptor
// is a list of integer parameters kept in a handle. A call with a handle or a token the suites never gave,
// or already took back, is counted, never followed.
class HostSuites {
 public:
  HostSuites() = default;
  ~HostSuites();
  HostSuites(const HostSuites&) = delete;
  HostSuites& operator=(const HostSuites&) = delete;

  // Fills the tables with the suites' callbacks, which reach whichever suites are active.
  static void FillProcs(HandleProcs& handles, ReadDescriptorProcs& read, WriteDescriptorProcs& write);

  // Makes these suites the ones the callbacks reach for the life of the object.
  class Activation {
   public:
    explicit Activation(HostSuites& suites);
    ~Activation();
    Activation(const Activation&) = delete;
    Activation& operator=(const Activation&) = delete;

   private:
    HostSuites* previous_;
  };

  Handle MakeDescriptor(const Descriptor& entries);
  static Descriptor ParseDescriptor(Handle handle);
  void DisposeHandle(Handle handle);
  bool Owns(Handle handle) const { return handle && handles_.count(handle) > 0; }
  // The memory of a handle of these suites; null for any other.
  void* Memory(Handle handle) const;

  size_t LiveHandles() const { return handles_.size(); }
  size_t LockedHandles() const;
  int BadCalls() const { return badCalls_; }
  int OpenTokens() const { return static_cast<int>(readTokens_.size() + writeTokens_.size()); }

 private:
  static HostSuites& Active();
  bool Known(Handle handle);
  Handle NewHandle(int32_t size);

  static Handle HandleNew(int32_t size);
  static void HandleDispose(Handle handle);
  static int32_t HandleGetSize(Handle handle);
  static int16_t HandleSetSize(Handle handle, int32_t size);
  static void* HandleLock(Handle handle, uint8_t moveHigh);
  static void HandleUnlock(Handle handle);
  static PIReadDescriptor OpenRead(Handle descriptor, const DescriptorKeyID* keys);
  static int16_t CloseRead(PIReadDescriptor token);
  static uint8_t GetKey(PIReadDescriptor token, DescriptorKeyID* key, DescType* type, int32_t* flags);
  static int16_t GetInteger(PIReadDescriptor token, int32_t* value);
  static PIWriteDescriptor OpenWrite();
  static int16_t CloseWrite(PIWriteDescriptor token, Handle* newDescriptor);
  static int16_t PutInteger(PIWriteDescriptor token, DescriptorKeyID key, int32_t value);
  static void Unused() {}

  std::set<Handle> handles_;
  std::set<PIReadDescriptor> readTokens_;
  std::set<PIWriteDescriptor> writeTokens_;
  int badCalls_ = 0;
};

}  // namespace subhost
