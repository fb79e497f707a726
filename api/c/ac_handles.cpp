// Handles, the database manager and the calls on an open database.
#include "api/c/ac_handles.h"

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>

#include "core/acp_base_record.h"
#include "core/com_support.h"

using namespace AdbComInterfaces;
using acp_detail::BstrHolder;
using acp_detail::ComRef;
using acp_detail::RaiseError;

namespace {

char* CopyName(const char* name) {
  if (!name) return nullptr;
  size_t n = std::strlen(name);
  char* copy = new char[n + 1];
  std::memcpy(copy, name, n + 1);
  return copy;
}

// The manager is created on first successful use and kept for the life of the
// process; a failed creation is tried again on the next call. Threads that make
// their first call at once each create one; the first to store it wins, and the
// others release theirs and use it.
std::atomic<IAdbManager*> g_manager{nullptr};

}  // namespace

AcObject::~AcObject() = default;

AcManager::~AcManager() {
  if (manager_) manager_->Release();
  manager_ = nullptr;
  tag_ = 0;
}

AcTop::AcTop(IAdbTop* top, const char* name) : name_(CopyName(name)), top_(top) {}

AcTop::~AcTop() {
  if (top_) top_->Release();
  top_ = nullptr;
  delete[] name_;
  name_ = nullptr;
  tag_ = 0;
}

void AcTop::SetName(const char* name) {
  char* copy = CopyName(name);
  delete[] name_;
  name_ = copy;
}

AcRecord::~AcRecord() {
  delete proxy_;
  proxy_ = nullptr;
  tag_ = 0;
}

int32_t AcHandleTagOf(const void* handle) {
  // The tag is the first field after the virtual-table pointer of the tagged
  // handles; every handle class has at least one field there.
  int32_t tag;
  std::memcpy(&tag, static_cast<const unsigned char*>(handle) + sizeof(void*), sizeof tag);
  return tag;
}

IAdbManager* AcManagerFromHandle(const void* handle) {
  if (!handle || AcHandleTagOf(handle) != AcManagerTag) return nullptr;
  return static_cast<const AcManager*>(static_cast<const AcObject*>(handle))->manager_;
}

IAdbTop* AcTopFromHandle(const void* handle) {
  if (!handle || AcHandleTagOf(handle) != AcTopTag) return nullptr;
  return static_cast<const AcTop*>(static_cast<const AcObject*>(handle))->top_;
}

AcpBaseRecord* AcRecordFromHandle(const void* handle) {
  if (!handle || AcHandleTagOf(handle) != AcRecordTag) return nullptr;
  return static_cast<const AcRecord*>(static_cast<const AcObject*>(handle))->proxy_;
}

AcRecord* AcWrapRecord(AcpBaseRecord* proxy) { return new AcRecord(proxy); }

bool AcDeleteRecord(AcRecord* handle) {
  AcpBaseRecord* proxy = AcRecordFromHandle(handle);
  return proxy && proxy->DeleteRecord();
}

AcRecord* AcWrapAnsweredRecord(IAdbRecord* record) {
  return AcNewAnsweredRecordHandle([record] { return new AcpBaseRecord(record, true); });
}

namespace {

AcTop* ValidTop(AcTop* top) { return AcTopFromHandle(top) ? top : nullptr; }

// The top that get(manager, name, top.out()) answers for the database of that
// name, wrapped; null for no manager or no top. A failure is raised. The handle
// (with its copy of the name) is made before the database is asked, so that no
// refusal comes after it acted: a database created over one of the same name
// replaces it, and a failure must leave the old one as it was.
template <class Get>
AcTop* TopHandle(AcManager* handle, const char* name, Get get) {
  IAdbManager* manager = AcManagerFromHandle(handle);
  if (!manager) return nullptr;
  BstrHolder bname(name);
  std::unique_ptr<AcTop> made(new AcTop(nullptr, name));
  ComRef<IAdbTop> top;
  HRESULT hr = get(manager, bname.get(), top.out());
  if (FAILED(hr)) RaiseError(hr, manager, IID_IAdbManager);
  if (!top) return nullptr;
  made->top_ = top.release();
  return made.release();
}

}  // namespace

extern "C" {

void AcRelease(void* handle) { delete static_cast<AcObject*>(handle); }

AcManager* AcGetManager(void) {
  IAdbManager* manager = g_manager.load(std::memory_order_acquire);
  if (!manager) {
    void* created = nullptr;
    HRESULT hr = CoCreateInstance(CLSID_AdbManager, nullptr, CLSCTX_INPROC_SERVER, IID_IAdbManager, &created);
    if (hr != S_OK) {
      if (SUCCEEDED(hr) && created) static_cast<IUnknown*>(created)->Release();
      return nullptr;
    }
    manager = static_cast<IAdbManager*>(created);
    IAdbManager* expected = nullptr;
    if (!g_manager.compare_exchange_strong(expected, manager, std::memory_order_acq_rel)) {
      manager->Release();
      manager = expected;
    }
  }
  // This never raises: a handle that cannot be made answers null, as a manager
  // that cannot be created does, and its reference is dropped again.
  ComRef<IAdbManager> reference = ComRef<IAdbManager>::AddRefTo(manager);
  auto* made = new (std::nothrow) AcManager(reference.get());
  if (made) reference.release();
  return made;
}

AcTop* AcMgrOpenDatabase(AcManager* handle, const char* name, bool openFlag) {
  return TopHandle(handle, name, [openFlag](IAdbManager* manager, BSTR bname, IAdbTop** top) {
    return manager->OpenDatabase(bname, openFlag ? 1 : 0, top);
  });
}

AcTop* AcMgrCreateDatabase(AcManager* handle, const char* name) {
  return TopHandle(handle, name, [](IAdbManager* manager, BSTR bname, IAdbTop** top) {
    return manager->CreateDatabase(bname, top);
  });
}

AcRecord* AcTopCreateRecord(AcTop* handle, const char* classGuid) {
  IAdbTop* top = AcTopFromHandle(handle);
  if (!top) return nullptr;
  // The handle's and the proxy's room is made before the database makes the
  // record, so that no refusal after the create leaves the record behind; the
  // proxy deletes it again when its GUID cannot be had. The floating-point status
  // is cleared however the call ends, as for every record answered.
  acp_detail::ClearFpAtExit clearFp;
  std::unique_ptr<AcRecord> made(new AcRecord(nullptr));
  made->proxy_ = new AcpBaseRecord(top, classGuid);
  if (!made->proxy_->Record()) return nullptr;
  return made.release();
}

AcRecord* AcTopTopRecord(AcTop* handle) {
  IAdbTop* top = AcTopFromHandle(handle);
  if (!top) return nullptr;
  ComRef<IAdbRecord> record;
  HRESULT hr = top->RootRecord(record.out());
  if (FAILED(hr)) RaiseError(hr, top, IID_IAdbTop);
  return AcWrapAnsweredRecord(record.get());
}

void AcTopPurgeCache(AcTop* handle) {
  IAdbTop* top = AcTopFromHandle(handle);
  if (!top) return;
  HRESULT hr = top->PurgeCache();
  if (FAILED(hr)) RaiseError(hr, top, IID_IAdbTop);
}

void AcTopReconnect(AcTop* handle) {
  IAdbTop* top = AcTopFromHandle(handle);
  if (!top) return;
  HRESULT hr = top->Reconnect();
  if (FAILED(hr)) RaiseError(hr, top, IID_IAdbTop);
}

void AcTopRename(AcTop* handle, const char* newName) {
  IAdbTop* top = AcTopFromHandle(handle);
  if (!top) return;
  // The stored name changes first, also when the database then refuses the rename.
  // The database gets the new stored copy: the caller's text may lie inside the
  // old copy, which is freed here.
  handle->SetName(newName);
  BstrHolder bname(handle->name_);
  HRESULT hr = top->Rename(bname.get());
  if (FAILED(hr)) RaiseError(hr, top, IID_IAdbTop);
}

const char* AcTopConnectionString(AcTop* handle) {
  AcTop* top = ValidTop(handle);
  return top ? top->name_ : nullptr;
}

IAdbTop* AcGetTop(AcTop* handle) { return AcTopFromHandle(handle); }

AcpBaseRecord* ConvertToAcpBaseRecord(AcRecord* handle) { return AcRecordFromHandle(handle); }

const char* AcGuid(AcRecord* handle) {
  AcpBaseRecord* proxy = AcRecordFromHandle(handle);
  return proxy ? proxy->Guid() : nullptr;
}

void AcDelete(AcRecord* handle) { AcDeleteRecord(handle); }

}  // extern "C"
