// Notification registration and dispatch of the flat C interface.
//
// Every request registers the one dispatcher below with the database; the tags
// that AcAddNotify hands to the database start with the request's key ("%20Id %s"),
// from which the dispatcher finds the caller's callback in a process-wide map. A
// key is drawn from a counter and never given to another request, so a batch the
// database still holds for a released request reaches no callback. The map is
// shared with the database's delivery thread and is guarded by a lock; a request's
// entry is removed when its handle is released. A callback that an exception ends
// before it has released its batch (an accessor raised) leaves the batch to the
// dispatcher, which releases it.
#include <atomic>
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <new>

#include "api/c/ac_handles.h"
#include "core/acp_base_record.h"
#include "core/com_support.h"
#include "core/notify.h"
#include "core/astring.h"
#include "platform/thread_cancel.h"

using namespace AdbComInterfaces;

namespace {

// Width of the key at the front of every tag and of the key with its blank.
constexpr size_t kKeyWidth = 20;
constexpr size_t kKeyAndBlank = 21;

struct CallbackMap {
  std::mutex lock;
  std::map<int64_t, AcNotifyCallback> entries;
};

// Made in place on first use, which allocates nothing, and never destroyed, so that
// no delivery or release during shutdown finds it gone.
CallbackMap& Callbacks() {
  alignas(CallbackMap) static unsigned char storage[sizeof(CallbackMap)];
  static CallbackMap* map = new (storage) CallbackMap;
  return *map;
}

// Guards the link between a batch handle and the dispatcher's call that handed it
// to a callback (AcNotificationHolder::released_). Constant-initialized: its first
// use (a release, which never raises) allocates nothing, and it is never destroyed.
std::mutex& DispatchLock() {
  static constinit std::mutex lock;
  return lock;
}

// The keys handed out so far; 0 is never a key.
std::atomic<int64_t> g_lastKey{0};

// The key at the front of a tag: leading white space skipped, then a signed
// decimal number of at most 20 characters. 0 when there is none or it overflows.
int64_t ParseKey(const char* tag) {
  if (!tag || std::strlen(tag) < kKeyWidth) return 0;
  const char* p = tag;
  while (*p == ' ' || *p == '\t' || *p == '\n' || *p == '\v' || *p == '\f' || *p == '\r') ++p;
  const char* end = p + kKeyWidth;
  bool negative = false;
  if (p < end && (*p == '+' || *p == '-')) negative = *p++ == '-';
  uint64_t magnitude = 0;
  bool digits = false;
  while (p < end && *p >= '0' && *p <= '9') {
    uint64_t d = static_cast<uint64_t>(*p++ - '0');
    if (magnitude > (UINT64_MAX - d) / 10) return 0;
    magnitude = magnitude * 10 + d;
    digits = true;
  }
  if (!digits) return 0;
  if (negative) {
    if (magnitude > static_cast<uint64_t>(INT64_MAX) + 1) return 0;
    return static_cast<int64_t>(0 - magnitude);
  }
  if (magnitude > static_cast<uint64_t>(INT64_MAX)) return 0;
  return static_cast<int64_t>(magnitude);
}

char* HeapCopy(const char* text) {
  if (!text) text = "";
  size_t n = std::strlen(text);
  char* copy = new char[n + 1];
  std::memcpy(copy, text, n + 1);
  return copy;
}

// Ends the link between a batch handle and the dispatcher's call once the callback
// is over. A handle that the callback has not released is the callback's from here
// when it returned, and is ended here when an exception (or the thread's
// cancellation) ended the callback.
void Settle(AcNotificationHolder* handle, const bool& released, bool ended) {
  AcNotificationHolder* unreleased = nullptr;
  {
    std::lock_guard<std::mutex> lock(DispatchLock());
    if (!released) {
      // Still alive: its destructor has not reached the lock.
      handle->released_ = nullptr;
      unreleased = handle;
    }
  }
  if (ended) delete unreleased;
}

// The callback of the request whose key the batch's first tag carries, with a new
// batch handle for it in *handle; null (and no handle) for an empty batch or one
// that names no live request. Raises what reading the batch or making the handle
// raises, with nothing made.
AcNotifyCallback CallbackAndHandle(IAdbNotificationHolder* batch, AcNotificationHolder** handle) {
  *handle = nullptr;
  int count = 0;
  HRESULT hr = batch->Count(&count);
  if (FAILED(hr)) acp_detail::RaiseError(hr, batch, IID_IAdbNotificationHolder);
  if (count <= 0) return nullptr;
  // The wrapper adds its own reference on the batch.
  std::unique_ptr<AcpNotificationHolder> holder(new AcpNotificationHolder(batch));
  AcNotifyCallback callback = nullptr;
  AcpNotification** notifications = holder->Notifications();
  if (notifications && notifications[0]) {
    AString tag = notifications[0]->Tag();
    int64_t key = ParseKey(tag.CValue());
    if (key != 0) {
      CallbackMap& map = Callbacks();
      std::lock_guard<std::mutex> lock(map.lock);
      auto it = map.entries.find(key);
      if (it != map.entries.end()) callback = it->second;
    }
  }
  if (!callback) return nullptr;
  *handle = new AcNotificationHolder(holder.get());
  holder.release();  // the new batch handle owns the wrapper
  return callback;
}

// The dispatcher registered with the database for every request. It lets no
// exception escape into the database's thread (a C++ exception must not unwind
// through the database's call) and always releases the batch. Memory that runs out
// or a database error while it reads the batch and makes the handle makes it start
// again once, so that one failure loses no callback; a second one drops the batch
// (without its tag it cannot tell whose callback it is). The cancellation of the
// thread (in the callback or in a call it makes) is no exception to stop: its
// unwind goes on into the database's call, and the dispatcher lets go on the way of
// what it holds, as after an exception.
void AcNotifyDispatch(IAdbNotificationHolder* batch) {
  if (!batch) return;
  // The reference the database handed over, released on every way out.
  acp_detail::ComRef<IAdbNotificationHolder> handed(batch);
  AcNotifyCallback callback = nullptr;
  AcNotificationHolder* handle = nullptr;
  for (int attempt = 1; attempt <= 2; ++attempt) {
    try {
      callback = CallbackAndHandle(batch, &handle);
      break;
    } catch (const std::bad_alloc&) {
    } catch (const _com_error&) {
    } catch (...) {
      acp_thread::PassCancellation();
      break;
    }
  }
  if (!handle) return;
  // The callback releases the new handle. A callback that leaves by an exception (an
  // accessor raised: C cannot catch it) has skipped its release, unless it came
  // first: the handle's destructor notes the release here, so that a handle already
  // freed is never touched.
  bool released = false;
  handle->released_ = &released;
  bool raised = false;
  try {
    callback(handle);
  } catch (...) {
    raised = true;
    Settle(handle, released, true);
    acp_thread::PassCancellation();
  }
  if (!raised) Settle(handle, released, false);
}

}  // namespace

AcNotifyRequest::AcNotifyRequest(AcNotifyCallback callback, AcpNotifyRequest* request)
    : callback_(callback), request_(request), key_(++g_lastKey) {}

AcNotifyRequest::~AcNotifyRequest() {
  {
    CallbackMap& map = Callbacks();
    std::lock_guard<std::mutex> lock(map.lock);
    map.entries.erase(key_);
  }
  delete request_;
  request_ = nullptr;
  callback_ = nullptr;
  tag_ = 0;
}

AcNotifyRequest* AcRequestFromHandle(void* handle) {
  if (!handle || AcHandleTagOf(handle) != AcNotifyRequestTag) return nullptr;
  return static_cast<AcNotifyRequest*>(static_cast<AcObject*>(handle));
}

AcNotificationHolder* AcBatchFromHandle(void* handle) {
  if (!handle || AcHandleTagOf(handle) != AcNotificationHolderTag) return nullptr;
  return static_cast<AcNotificationHolder*>(static_cast<AcObject*>(handle));
}

AcNotificationHolder::AcNotificationHolder(AcpNotificationHolder* holder) : holder_(holder) {
  count_ = holder_->NotificationCount();
  AcpNotification** notifications = holder_->Notifications();
  int32_t entries = 0;
  if (notifications)
    while (entries < count_ && notifications[entries]) ++entries;
  entries_ = entries;
  if (count_ > 0) {
    // Only indexes that can be read need a cache cell.
    size_t cells = entries_ > 0 ? static_cast<size_t>(entries_) : 1;
    using Cells = std::unique_ptr<std::atomic<char*>[]>;
    Cells descriptions(new std::atomic<char*>[cells]()), tags(new std::atomic<char*>[cells]()),
        variables(new std::atomic<char*>[cells]()), variableGuids(new std::atomic<char*>[cells]());
    descriptions_ = descriptions.release();
    tags_ = tags.release();
    variables_ = variables.release();
    variableGuids_ = variableGuids.release();
  }
}

AcNotificationHolder::~AcNotificationHolder() {
  {
    std::lock_guard<std::mutex> lock(DispatchLock());
    if (released_) *released_ = true;
    released_ = nullptr;
  }
  delete holder_;
  holder_ = nullptr;
  std::atomic<char*>* caches[] = {descriptions_, tags_, variables_, variableGuids_};
  for (std::atomic<char*>* cache : caches) {
    if (!cache) continue;
    for (int32_t i = 0; i < entries_; ++i) delete[] cache[i].load(std::memory_order_relaxed);
    delete[] cache;
  }
  descriptions_ = tags_ = variables_ = variableGuids_ = nullptr;
  tag_ = 0;
}

AcpNotification* AcNotificationHolder::At(int index) const {
  if (index < 0 || index >= count_ || index >= entries_) return nullptr;
  AcpNotification** notifications = holder_->Notifications();
  return notifications ? notifications[index] : nullptr;
}

namespace {

enum class Text { Description, Tag, Variable, VariableGuid };

const char* CachedText(AcNotificationHolder* handle, int index, Text which) {
  AcNotificationHolder* batch = AcBatchFromHandle(handle);
  if (!batch) return nullptr;
  AcpNotification* notification = batch->At(index);
  if (!notification) return nullptr;
  std::atomic<char*>* cache = nullptr;
  switch (which) {
    case Text::Description: cache = batch->descriptions_; break;
    case Text::Tag: cache = batch->tags_; break;
    case Text::Variable: cache = batch->variables_; break;
    case Text::VariableGuid: cache = batch->variableGuids_; break;
  }
  std::atomic<char*>& cell = cache[index];
  if (char* kept = cell.load(std::memory_order_acquire)) return kept;
  char* copy;
  if (which == Text::Tag) {
    AString tag = notification->Tag();
    const char* text = tag.CValue();
    copy = HeapCopy(text && std::strlen(text) > kKeyAndBlank ? text + kKeyAndBlank : "");
  } else {
    AcpChange change = notification->Change();
    AString text = which == Text::Variable       ? change.VariableName()
                   : which == Text::VariableGuid ? change.VariableGuid()
                                                 : change.Description();
    copy = HeapCopy(text.CValue());
  }
  // Threads that read the same index at once each make a copy; the first stored
  // is the one every call answers, and the others are freed.
  char* expected = nullptr;
  if (cell.compare_exchange_strong(expected, copy, std::memory_order_acq_rel, std::memory_order_acquire)) return copy;
  delete[] copy;
  return expected;
}

}  // namespace

extern "C" {

AcNotifyRequest* CreateNotifyHandler(AcTop* top, AcNotifyCallback callback) {
  IAdbTop* adbTop = AcTopFromHandle(top);
  if (!adbTop || !callback) return nullptr;
  // The registration is owned from the moment it is made until the caller has the
  // handle: a failure on the way ends it again.
  std::unique_ptr<AcpNotifyRequest> request(new AcpNotifyRequest(adbTop, AcNotifyDispatch));
  std::unique_ptr<AcNotifyRequest> handle(new AcNotifyRequest(callback, request.get()));
  request.release();
  CallbackMap& map = Callbacks();
  {
    std::lock_guard<std::mutex> lock(map.lock);
    map.entries.emplace(handle->key_, callback);
  }
  return handle.release();
}

void AcAddNotify(AcNotifyRequest* handle, AcRecord* record, const char* tag) {
  AcpBaseRecord* proxy = AcRecordFromHandle(record);
  AcNotifyRequest* request = AcRequestFromHandle(handle);
  if (!proxy || !request) return;
  // The handle's binding, read once: a copy calls nothing and keeps the record's
  // object alive for the call. A record deleted through this handle (unbound), or
  // through another handle or thread (the database answers that it is gone), is no
  // record to watch: no effect, as for a bad record handle.
  AcpBaseRecord bound(*proxy);
  if (!bound.Record()) return;
  if (!tag) tag = "";
  size_t size = std::strlen(tag) + kKeyAndBlank + 1;
  std::unique_ptr<char[]> keyed(new char[size]);
  std::snprintf(keyed.get(), size, "%20" PRId64 " %s", request->key_, tag);
  AString text(keyed.get());
  keyed.reset();
  try {
    request->request_->AddNotify(&bound, text);
  } catch (const _com_error& e) {
    if (e.Error() != acp_detail::kRecordDeleted) throw;
  }
}

void AcPushHoldNotifies(AcNotifyRequest* handle) {
  if (AcNotifyRequest* request = AcRequestFromHandle(handle)) request->request_->PushHoldNotifies();
}

void AcPopHoldNotifies(AcNotifyRequest* handle) {
  if (AcNotifyRequest* request = AcRequestFromHandle(handle)) request->request_->PopHoldNotifies();
}

int AcNotifcationCount(AcNotificationHolder* handle) {
  AcNotificationHolder* batch = AcBatchFromHandle(handle);
  return batch ? batch->count_ : 0;
}

int AcChangeTypeAt(AcNotificationHolder* handle, int index) {
  AcNotificationHolder* batch = AcBatchFromHandle(handle);
  AcpNotification* notification = batch ? batch->At(index) : nullptr;
  if (!notification) return 0;
  AcpChange change = notification->Change();
  return static_cast<int>(change.Type());
}

int AcChangeLocationAt(AcNotificationHolder* handle, int index) {
  AcNotificationHolder* batch = AcBatchFromHandle(handle);
  AcpNotification* notification = batch ? batch->At(index) : nullptr;
  if (!notification) return 0;
  AcpChange change = notification->Change();
  return change.Location();
}

const char* AcChangeTagAt(AcNotificationHolder* batch, int index) { return CachedText(batch, index, Text::Tag); }

const char* AcChangeVariableAt(AcNotificationHolder* batch, int index) {
  return CachedText(batch, index, Text::Variable);
}

const char* AcChangeVariableGuidAt(AcNotificationHolder* batch, int index) {
  return CachedText(batch, index, Text::VariableGuid);
}

const char* AcChangeDescriptionAt(AcNotificationHolder* batch, int index) {
  return CachedText(batch, index, Text::Description);
}

AcRecord* AcChangeRecordAt(AcNotificationHolder* handle, int index) {
  AcNotificationHolder* batch = AcBatchFromHandle(handle);
  AcpNotification* notification = batch ? batch->At(index) : nullptr;
  if (!notification) return nullptr;
  return AcNewAnsweredRecordHandle([notification] { return notification->Record(); });
}

}  // extern "C"
