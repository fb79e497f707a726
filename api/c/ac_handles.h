// The handle objects behind the flat C interface and the internal routines that
// every flat function (and every class-method wrapper) uses to check and unwrap
// them. Internal to the library: nothing here is exported.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>

#include "api/c/acp_c.h"
#include "core/com_support.h"
#include "platform/adb_api/adb_interfaces.h"

class AcpBaseRecord;
class AcpNotifyRequest;
class AcpNotificationHolder;
class AcpNotification;

// Every handle derives from AcObject; AcRelease destroys any of them through the
// virtual destructor. There is no handle table and no count on handles.
class AcObject {
 public:
  AcObject() = default;
  AcObject(const AcObject&) = delete;
  AcObject& operator=(const AcObject&) = delete;
  virtual ~AcObject();
};

class AcManager : public AcObject {
 public:
  // Takes over one reference on the manager.
  explicit AcManager(AdbComInterfaces::IAdbManager* manager) : manager_(manager) {}
  ~AcManager() override;

  int32_t tag_ = AcManagerTag;
  AdbComInterfaces::IAdbManager* manager_;
};

class AcTop : public AcObject {
 public:
  // Keeps its own copy of the name and takes over one reference on the top once
  // made: when the copy cannot be made, the reference stays the caller's.
  AcTop(AdbComInterfaces::IAdbTop* top, const char* name);
  ~AcTop() override;
  // Replaces the stored name with a copy of name (null stays null).
  void SetName(const char* name);

  int32_t tag_ = AcTopTag;
  char* name_ = nullptr;
  AdbComInterfaces::IAdbTop* top_;
};

class AcRecord : public AcObject {
 public:
  // Takes ownership of a heap proxy (which may be null).
  explicit AcRecord(AcpBaseRecord* proxy) : proxy_(proxy) {}
  ~AcRecord() override;

  int32_t tag_ = AcRecordTag;
  AcpBaseRecord* proxy_;
};

// Kind tags of the notification handles. They are internal: callers never see
// them, but every notification function checks them as the other functions check
// the tags of managers, tops and records.
constexpr int32_t AcNotifyRequestTag = 581261;
constexpr int32_t AcNotificationHolderTag = 672337;

class AcNotifyRequest : public AcObject {
 public:
  // Draws the request's key: a number no other request of the process gets,
  // before or after.
  AcNotifyRequest(AcNotifyCallback callback, AcpNotifyRequest* request);
  ~AcNotifyRequest() override;

  int32_t tag_ = AcNotifyRequestTag;
  AcNotifyCallback callback_;
  AcpNotifyRequest* request_;
  // The key written at the front of the request's tags; the dispatcher finds the
  // callback by it. Never reused, so a batch still queued for a released request
  // reaches no one, even when a new request is made at the same address.
  int64_t key_;
};

class AcNotificationHolder : public AcObject {
 public:
  // Takes ownership of the heap wrapper of one batch.
  explicit AcNotificationHolder(AcpNotificationHolder* holder);
  ~AcNotificationHolder() override;

  int32_t tag_ = AcNotificationHolderTag;

  // The notification at index, or null when the index is outside the batch.
  AcpNotification* At(int index) const;

  AcpNotificationHolder* holder_;
  // The texts handed out, one cell per index, each filled once: threads reading one
  // batch at once get the same pointer (ac_notify.cpp).
  std::atomic<char*>* descriptions_ = nullptr;
  std::atomic<char*>* tags_ = nullptr;
  std::atomic<char*>* variables_ = nullptr;
  std::atomic<char*>* variableGuids_ = nullptr;
  int32_t count_ = 0;
  // Entries of the wrapper's notification array before its terminating null; an
  // index below count_ but not below this is not read.
  int32_t entries_ = 0;
  // While the dispatcher's call of the callback lasts: the dispatcher's note that
  // the handle was released, set by the destructor. Read and written under the
  // dispatcher's lock only (ac_notify.cpp).
  bool* released_ = nullptr;
};

// The kind tag of a handle of any class, read without assuming its class; a
// handle of a class without a tag answers whatever its first field holds.
int32_t AcHandleTagOf(const void* handle);

// The IAdbManager of a valid manager handle, else null.
AdbComInterfaces::IAdbManager* AcManagerFromHandle(const void* handle);
// The IAdbTop of a valid top handle, else null.
AdbComInterfaces::IAdbTop* AcTopFromHandle(const void* handle);
// The proxy of a valid record handle, else null.
AcpBaseRecord* AcRecordFromHandle(const void* handle);
// A valid notification request handle, else null.
AcNotifyRequest* AcRequestFromHandle(void* handle);
// A valid notification batch handle, else null.
AcNotificationHolder* AcBatchFromHandle(void* handle);
// A new record handle owning the heap proxy (made also for a null proxy). When the
// handle cannot be made, the proxy stays the caller's.
AcRecord* AcWrapRecord(AcpBaseRecord* proxy);

// A new record handle owning the heap proxy that make() returns; when make or the
// handle's allocation throws, nothing is left behind.
template <class Make>
AcRecord* AcNewRecordHandle(Make make) {
  std::unique_ptr<AcpBaseRecord> proxy(make());
  AcRecord* handle = AcWrapRecord(proxy.get());
  proxy.release();
  return handle;
}

// A new record handle for a record that the database answered, on the heap proxy
// that make() builds around it. Building the proxy asks the record for its GUID,
// which may raise floating-point flags: the status is cleared afterwards, however
// the wrapping ends, so that a call answering a record leaves the status as every
// database call does. Every flat function that answers a record handle wraps it
// here. Lets make's COM error and a failed allocation out; nothing is left behind.
template <class Make>
AcRecord* AcNewAnsweredRecordHandle(Make make) {
  acp_detail::ClearFpAtExit clearFp;
  return AcNewRecordHandle(make);
}

// AcDelete, answering whether this call deleted the record (false for a bad or
// unbound handle, or one another call is deleting).
bool AcDeleteRecord(AcRecord* handle);

// As AcNewAnsweredRecordHandle, for a record (null: a handle bound to no record)
// whose reference stays the caller's: the proxy takes a reference of its own.
AcRecord* AcWrapAnsweredRecord(AdbComInterfaces::IAdbRecord* record);
