#include "core/notify.h"

#include <memory>
#include <new>
#include <string>

#include "core/com_support.h"
#include "core/members.h"
#include "platform/thread_cancel.h"

using namespace AdbComInterfaces;
using acp_detail::BstrHolder;
using acp_detail::ComRef;
using acp_detail::RaiseError;
using acp_detail::VariantHolder;

namespace {

// An AString with the text of a BSTR; the BSTR is freed.
AString TakeText(BSTR text) {
  VariantHolder v;
  v.get().vt = VT_BSTR;
  v.get().bstrVal = text;
  return AString(&v.get());
}

// What a change answers through one of its text getters; the empty text without a
// change. A failure is raised.
AString ChangeText(IAdbChange* change, HRESULT (STDMETHODCALLTYPE IAdbChange::*get)(BSTR*)) {
  if (!change) return AString("");
  BstrHolder text;
  HRESULT hr = (change->*get)(text.out());
  if (FAILED(hr)) RaiseError(hr, change, IID_IAdbChange);
  return TakeText(text.release());
}

// What a change answers through one of its value getters; zero without a change.
// A failure is raised.
template <class T>
T ChangeValue(IAdbChange* change, HRESULT (STDMETHODCALLTYPE IAdbChange::*get)(T*)) {
  T value = static_cast<T>(0);
  if (!change) return value;
  HRESULT hr = (change->*get)(&value);
  if (FAILED(hr)) RaiseError(hr, change, IID_IAdbChange);
  return value;
}

}  // namespace

// ---- AcpChange -----------------------------------------------------------------

AcpChange::AcpChange(IAdbChange* change) : m_change(change) {
  if (m_change) m_change->AddRef();
}

AcpChange::AcpChange(const AcpChange& other) : m_change(other.m_change) {
  if (m_change) m_change->AddRef();
}

AcpChange::~AcpChange() {
  if (m_change) m_change->Release();
}

AcpChange& AcpChange::operator=(const AcpChange& other) {
  IAdbChange* next = other.m_change;
  if (next) next->AddRef();
  if (m_change) m_change->Release();
  m_change = next;
  return *this;
}

AString AcpChange::VariableName() { return ChangeText(m_change, &IAdbChange::VariableName); }

AString AcpChange::VariableGuid() {
  if (!m_change) return AString("");
  GUID guid{};
  HRESULT hr = m_change->VariableGuid(&guid);
  if (FAILED(hr)) RaiseError(hr, m_change, IID_IAdbChange);
  LPOLESTR text = nullptr;
  hr = StringFromCLSID(guid, &text);
  if (FAILED(hr)) throw _com_error(hr);
  std::string narrow;
  try {
    narrow = ComNarrowFromWide(text);
  } catch (...) {
    CoTaskMemFree(text);
    acp_thread::PassCancellation();
    throw _com_error(E_OUTOFMEMORY);
  }
  CoTaskMemFree(text);
  return AString(narrow.c_str());
}

AdbChangeType AcpChange::Type() { return ChangeValue(m_change, &IAdbChange::Type); }

int AcpChange::Location() { return ChangeValue(m_change, &IAdbChange::Location); }

AString AcpChange::Description() { return ChangeText(m_change, &IAdbChange::Description); }

// ---- AcpNotification -------------------------------------------------------------

AcpNotification::AcpNotification(IAdbNotification* notification) : m_notification(nullptr), m_change(nullptr) {
  if (!notification) {
    m_change = new AcpChange(nullptr);
    return;
  }
  ComRef<IAdbChange> change;
  HRESULT hr = notification->Change(change.out());
  if (FAILED(hr)) RaiseError(hr, notification, IID_IAdbNotification);
  // The wrapper takes its own reference; the one the call handed over is dropped.
  m_change = new AcpChange(change.get());
  notification->AddRef();
  m_notification = notification;
}

AcpNotification::AcpNotification(const AcpNotification& other)
    : m_notification(other.m_notification), m_change(new AcpChange(*other.m_change)) {
  if (m_notification) m_notification->AddRef();
}

AcpNotification::~AcpNotification() {
  if (m_notification) m_notification->Release();
  delete m_change;  // releases the change interface, once
}

AcpNotification& AcpNotification::operator=(const AcpNotification& other) {
  // Self-assignment keeps the change object, so references taken from Change() stay valid.
  if (&other == this) return *this;
  // Take the new references before giving up the old ones: safe on self-assignment.
  auto* change = new AcpChange(*other.m_change);
  IAdbNotification* notification = other.m_notification;
  if (notification) notification->AddRef();
  if (m_notification) m_notification->Release();
  delete m_change;
  m_notification = notification;
  m_change = change;
  return *this;
}

AcpBaseRecord* AcpNotification::Record() {
  ComRef<IAdbRecord> record;
  if (m_notification) {
    HRESULT hr = m_notification->Record(record.out());
    if (FAILED(hr)) RaiseError(hr, m_notification, IID_IAdbNotification);
  }
  // The proxy takes a reference of its own; the one the call handed over is dropped.
  return new AcpBaseRecord(record.get(), true);
}

AString AcpNotification::Tag() {
  if (!m_notification) return AString("");
  VariantHolder tag;
  HRESULT hr = m_notification->Tag(tag.out());
  if (FAILED(hr)) RaiseError(hr, m_notification, IID_IAdbNotification);
  if (tag.get().vt != VT_BSTR) {
    hr = VariantChangeType(tag.out(), tag.out(), 0, VT_BSTR);
    if (FAILED(hr)) throw _com_error(hr);
  }
  return AString(tag.out());
}

// ---- AcpNotificationHolder -----------------------------------------------------------

AcpNotificationHolder::AcpNotificationHolder(IAdbNotificationHolder* holder)
    : m_holder(holder), m_notifications(nullptr), m_built(false) {
  if (m_holder) m_holder->AddRef();
}

AcpNotificationHolder::AcpNotificationHolder(const AcpNotificationHolder& other)
    : m_holder(other.m_holder), m_notifications(nullptr), m_built(false) {
  if (m_holder) m_holder->AddRef();
}

AcpNotificationHolder::~AcpNotificationHolder() {
  if (m_holder) m_holder->Release();
  FreeArray();
}

void AcpNotificationHolder::FreeArray() {
  if (m_notifications) {
    for (AcpNotification** p = m_notifications; *p; ++p) delete *p;
    delete[] m_notifications;
  }
  m_notifications = nullptr;
  m_built = false;
}

AcpNotificationHolder& AcpNotificationHolder::operator=(const AcpNotificationHolder& other) {
  // Self-assignment keeps the built array, so pointers taken from it stay valid.
  if (&other == this) return *this;
  IAdbNotificationHolder* holder = other.m_holder;
  if (holder) holder->AddRef();
  if (m_holder) m_holder->Release();
  FreeArray();
  m_holder = holder;
  return *this;
}

int AcpNotificationHolder::NotificationCount() {
  if (!m_holder) return 0;
  int count = 0;
  HRESULT hr = m_holder->Count(&count);
  if (FAILED(hr)) RaiseError(hr, m_holder, IID_IAdbNotificationHolder);
  return count;
}

namespace {

// The interface held by one element of the batch's array; null for an element
// that holds none. Elements of any other type are not read.
IUnknown* ElementInterface(VARTYPE vt, void* data, LONG i) {
  if (vt == VT_VARIANT) {
    VARIANT& v = static_cast<VARIANT*>(data)[i];
    return (v.vt == VT_UNKNOWN || v.vt == VT_DISPATCH) ? v.punkVal : nullptr;
  }
  if (vt == VT_UNKNOWN || vt == VT_DISPATCH) return static_cast<IUnknown**>(data)[i];
  return nullptr;
}

}  // namespace

AcpNotification** AcpNotificationHolder::Notifications() {
  if (m_built || !m_holder) return m_notifications;
  acp_detail::SafeArrayHolder batch;
  HRESULT hr = m_holder->Notifications(batch.out());
  if (FAILED(hr)) RaiseError(hr, m_holder, IID_IAdbNotificationHolder);
  LONG count = 0;
  VARTYPE vt = VT_UNKNOWN;
  if (batch.get()) {
    LONG lower = 0, upper = -1;
    SafeArrayGetLBound(batch.get(), 1, &lower);
    SafeArrayGetUBound(batch.get(), 1, &upper);
    count = upper - lower + 1;
    if (count < 0) count = 0;
    SafeArrayGetVartype(batch.get(), &vt);
  }
  auto** list = new AcpNotification*[static_cast<size_t>(count) + 1]();
  void* data = nullptr;
  try {
    if (count > 0) {
      hr = SafeArrayAccessData(batch.get(), &data);
      if (FAILED(hr)) throw _com_error(hr);
    }
    for (LONG i = 0; i < count; ++i) {
      IUnknown* element = ElementInterface(vt, data, i);
      void* notification = nullptr;
      if (element) element->QueryInterface(IID_IAdbNotification, &notification);
      // The wrapper takes a reference of its own; the query's is dropped.
      ComRef<IAdbNotification> n(static_cast<IAdbNotification*>(notification));
      list[i] = new AcpNotification(n.get());
    }
  } catch (...) {
    if (data) SafeArrayUnaccessData(batch.get());
    for (LONG i = 0; i < count; ++i) delete list[i];
    delete[] list;
    throw;
  }
  if (data) SafeArrayUnaccessData(batch.get());
  m_notifications = list;
  m_built = true;
  return m_notifications;
}

// ---- AcpNotifyRequest ----------------------------------------------------------------

namespace {

// Ends a registration; a failing unregistration cannot be reported from here, and
// its error information is dropped. The database may wait in it for a delivery in
// progress, a cancellation point: it is called from destructors and noexcept
// functions only, so the thread's cancellation is held off around it.
void EndRegistration(IAdbNotifier* notifier, BSTR cookie) noexcept {
  acp_thread::HoldCancellation hold;
  if (FAILED(notifier->Unregister(cookie))) acp_detail::DropErrorInfo();
}

// A registration the database has made, owned until the request holds it: unless
// it is kept, it is ended again.
class PendingRegistration {
 public:
  PendingRegistration(IAdbNotifier* notifier, BSTR cookie) noexcept : notifier_(notifier), cookie_(cookie) {}
  ~PendingRegistration() {
    if (notifier_) EndRegistration(notifier_, cookie_);
  }
  PendingRegistration(const PendingRegistration&) = delete;
  PendingRegistration& operator=(const PendingRegistration&) = delete;
  void Keep() noexcept { notifier_ = nullptr; }

 private:
  IAdbNotifier* notifier_;
  BSTR cookie_;
};

}  // namespace

AcpNotifyRequest::AcpNotifyRequest(IAdbTop* top, void (*callback)(IAdbNotificationHolder*))
    : m_notifier(nullptr), m_share(nullptr) {
  if (!top) return;
  void* queried = nullptr;
  HRESULT hr = top->QueryInterface(IID_IAdbNotifier, &queried);
  ComRef<IAdbNotifier> notifier(static_cast<IAdbNotifier*>(queried));
  if (FAILED(hr) || !notifier) return;
  BstrHolder cookie;
  hr = notifier->Register(callback, cookie.out());
  if (FAILED(hr)) RaiseError(hr, notifier.get(), IID_IAdbNotifier);
  // From here the registration is owned until the request holds it. The request
  // takes the cookie over as the database gave it, whole (a BSTR is counted and
  // may hold NULs), and sends it back unchanged; when its holder cannot be made
  // the cookie is still here to end the registration with.
  PendingRegistration registration(notifier.get(), cookie.get());
  std::unique_ptr<Share> share(new (std::nothrow) Share);
  if (!share) throw _com_error(E_OUTOFMEMORY);
  m_cookie = AcpSharedText::Adopt(*cookie.out());
  registration.Keep();
  m_share = share.release();
  m_notifier = notifier.release();
}

AcpNotifyRequest::AcpNotifyRequest(const AcpNotifyRequest& other) noexcept
    : m_notifier(other.m_notifier), m_cookie(other.m_cookie), m_share(other.m_share) {
  if (m_share) m_share->copies.fetch_add(1, std::memory_order_relaxed);
}

AcpNotifyRequest& AcpNotifyRequest::operator=(const AcpNotifyRequest& other) noexcept {
  if (other.m_share == m_share) return *this;  // the same registration (or none on both sides)
  if (other.m_share) other.m_share->copies.fetch_add(1, std::memory_order_relaxed);
  Leave();
  m_notifier = other.m_notifier;
  m_cookie = other.m_cookie;
  m_share = other.m_share;
  return *this;
}

AcpNotifyRequest::~AcpNotifyRequest() { Leave(); }

void AcpNotifyRequest::Leave() noexcept {
  IAdbNotifier* notifier = m_notifier;
  Share* share = m_share;
  m_notifier = nullptr;
  m_share = nullptr;
  if (!notifier || !share) return;
  if (share->copies.fetch_sub(1, std::memory_order_acq_rel) != 1) {
    m_cookie.Reset();
    return;
  }
  long pushes = share->pushes.load(std::memory_order_relaxed);
  delete share;
  EndRegistration(notifier, m_cookie.Wide());
  {
    // Its own holds go with it; a pop that fails cannot be reported from here.
    acp_thread::HoldCancellation hold;
    for (; pushes > 0; --pushes) {
      if (FAILED(notifier->PopHold())) acp_detail::DropErrorInfo();
    }
  }
  notifier->Release();
  m_cookie.Reset();
}

void AcpNotifyRequest::AddNotify(AcpBaseRecord* record, AString tag) {
  if (!m_notifier || !record) return;
  const AcpNotifyRequest held(*this);  // the request for the call
  VariantHolder tagValue;
  AcpVariableBase::ValueToVariant(tag, tagValue.get());
  int unused = 0;
  HRESULT hr = held.m_notifier->AddNotify(held.m_cookie.Wide(), record->Record(), tagValue.get(), &unused);
  if (FAILED(hr)) RaiseError(hr, held.m_notifier, IID_IAdbNotifier);
}

void AcpNotifyRequest::PushHoldNotifies() {
  if (!m_notifier) return;
  const AcpNotifyRequest held(*this);
  HRESULT hr = held.m_notifier->PushHold();
  if (FAILED(hr)) RaiseError(hr, held.m_notifier, IID_IAdbNotifier);
  held.m_share->pushes.fetch_add(1, std::memory_order_relaxed);
}

void AcpNotifyRequest::PopHoldNotifies() {
  if (!m_notifier) return;
  const AcpNotifyRequest held(*this);
  HRESULT hr = held.m_notifier->PopHold();
  if (FAILED(hr)) RaiseError(hr, held.m_notifier, IID_IAdbNotifier);
  if (hr != S_OK) return;  // nothing was held
  // One of its own holds fewer, if it has one left.
  long pushes = held.m_share->pushes.load(std::memory_order_relaxed);
  while (pushes > 0 && !held.m_share->pushes.compare_exchange_weak(pushes, pushes - 1, std::memory_order_relaxed)) {
  }
}
