// Process-wide state of the in-memory object database: the lock, the databases,
// object bookkeeping, the per-call scope (log, failure rules, floating-point flags,
// delivery of notifications) and the class registration.

#include <cfenv>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <sstream>

#include "platform/adb/adb_internal.h"
#include "platform/thread_cancel.h"

namespace adb {

// {5C0D7A51-3E0B-4C52-9A27-6E1F0B5D2C41}
const IID IID_AdbStandInObject = {0x5C0D7A51, 0x3E0B, 0x4C52, {0x9A, 0x27, 0x6E, 0x1F, 0x0B, 0x5D, 0x2C, 0x41}};

// Both are made in place and never destroyed: objects may go after static
// destruction, and the library's load-time code, which uses both, cannot fail for
// lack of memory.
std::recursive_mutex& Mutex() {
  alignas(std::recursive_mutex) static unsigned char storage[sizeof(std::recursive_mutex)];
  static auto* m = new (storage) std::recursive_mutex;
  return *m;
}

State& S() { return Lasting<State>(); }

const IID& IidOf(Iface iface) {
  switch (iface) {
    case Iface::Manager:
      return IID_IAdbManager;
    case Iface::Top:
      return IID_IAdbTop;
    case Iface::Record:
      return IID_IAdbRecord;
    case Iface::Notifier:
      return IID_IAdbNotifier;
    case Iface::Holder:
      return IID_IAdbNotificationHolder;
    case Iface::Notification:
      return IID_IAdbNotification;
    case Iface::Change:
      return IID_IAdbChange;
    default:
      return GUID_NULL;
  }
}

// ---- Objects ---------------------------------------------------------------------

void LiveObjects::Add(ObjBase* o) noexcept {
  o->livePrev_ = nullptr;
  o->liveNext_ = first_;
  if (first_) first_->livePrev_ = o;
  first_ = o;
}

void LiveObjects::Remove(ObjBase* o) noexcept {
  if (o->livePrev_)
    o->livePrev_->liveNext_ = o->liveNext_;
  else
    first_ = o->liveNext_;
  if (o->liveNext_) o->liveNext_->livePrev_ = o->livePrev_;
  o->livePrev_ = o->liveNext_ = nullptr;
}

LiveObjects::iterator& LiveObjects::iterator::operator++() {
  o_ = o_->liveNext_;
  return *this;
}

ObjBase::ObjBase(Iface kind) : kind_(kind) {
  std::lock_guard<std::recursive_mutex> g(Mutex());
  S().live.Add(this);
}

ObjBase::~ObjBase() {
  std::lock_guard<std::recursive_mutex> g(Mutex());
  S().live.Remove(this);
}

bool ObjBase::AddRefIfAlive() {
  long n = refs_.load();
  while (n > 0) {
    if (refs_.compare_exchange_weak(n, n + 1)) return true;
  }
  return false;
}

ULONG ObjBase::DoRelease() {
  long n = --refs_;
  if (n == 0) {
    std::lock_guard<std::recursive_mutex> g(Mutex());
    delete this;
  }
  return static_cast<ULONG>(n < 0 ? 0 : n);
}

ObjBase* FromUnknown(IUnknown* p) {
  if (!p) return nullptr;
  void* out = nullptr;
  if (p->QueryInterface(IID_AdbStandInObject, &out) != S_OK) return nullptr;
  return static_cast<ObjBase*>(out);
}

RecordObj* AsRecordObj(IUnknown* p) {
  ObjBase* o = FromUnknown(p);
  return o && o->Kind() == Iface::Record ? static_cast<RecordObj*>(o) : nullptr;
}

TopObj* AsTopObj(IUnknown* p) {
  ObjBase* o = FromUnknown(p);
  return o && o->Kind() == Iface::Top ? static_cast<TopObj*>(o) : nullptr;
}

namespace {

std::atomic<long> g_recordData{0};

}  // namespace

RecordData::RecordData() { g_recordData.fetch_add(1, std::memory_order_relaxed); }

RecordData::~RecordData() {
  {
    // The last reference may go on any thread, with or without the lock.
    std::lock_guard<std::recursive_mutex> g(Mutex());
    DropWatches(*this);
  }
  g_recordData.fetch_sub(1, std::memory_order_relaxed);
}

long RecordDataAlive() { return g_recordData.load(std::memory_order_relaxed); }

bool RecordingFromEnvironment() {
  const char* v = std::getenv("ACP_STANDIN_RECORD");
  return v && std::strcmp(v, "1") == 0;
}

std::shared_ptr<Database> NewDatabase(const std::string& name, bool withRoot) {
  auto db = std::make_shared<Database>();
  db->name = name;
  if (withRoot) db->root = MakeRecord(db, std::string());  // the root record has no class
  return db;
}

std::shared_ptr<Database> MakeDatabase(const std::string& name, bool withRoot) {
  auto db = NewDatabase(name, withRoot);
  S().databases[name] = db;
  return db;
}

std::shared_ptr<RecordData> MakeRecord(const std::shared_ptr<Database>& db, const std::string& classGuid) {
  auto rec = std::make_shared<RecordData>();
  rec->classGuid = classGuid;
  rec->guid = NewRecordGuid();
  rec->db = db;
  if (db) {
    rec->slot = db->records.size();
    db->records.push_back(rec);
  }
  return rec;
}

void Unlist(RecordData& rec) {
  auto db = rec.db.lock();
  if (!db) return;
  auto& recs = db->records;
  const size_t at = rec.slot;
  if (at >= recs.size() || recs[at].get() != &rec) return;  // not listed
  std::shared_ptr<RecordData> gone = std::move(recs[at]);   // released last, when nothing of rec is used
  if (at + 1 != recs.size()) {
    recs[at] = std::move(recs.back());
    recs[at]->slot = at;
  }
  recs.pop_back();
}

IAdbRecord* RecordInterface(const std::shared_ptr<RecordData>& data) {
  if (!data || data->deleted) return nullptr;
  if (data->obj && data->obj->AddRefIfAlive()) return data->obj;
  // No object, or one on its way out (its destructor leaves data->obj to the new one).
  auto* obj = new RecordObj(data);
  data->obj = obj;
  return obj;
}

// ---- One call ------------------------------------------------------------------------

bool ThreadInCall() noexcept { return t_delivery.depth > 0; }

adbtest::Call* CallScope::Entry() {
  State& s = S();
  if (index_ < 0 || static_cast<size_t>(index_) >= s.calls.size()) return nullptr;
  return &s.calls[static_cast<size_t>(index_)];
}

template <class Step>
void CallScope::Log(const Step& step) noexcept {
  try {
    step();
  } catch (const std::exception&) {  // memory ran out (std::bad_alloc, std::length_error)
    State& s = S();
    if (Entry() != nullptr) {
      s.calls.erase(s.calls.begin() + index_);
      ++s.callsEmptied;
    }
    index_ = -1;
    ++s.dropped;
  }
}

CallScope::CallScope(Iface iface, int slot, const char* name, const std::string& self)
    : lock_(Mutex()), iface_(iface), slot_(slot) {
  State& s = S();
  if (s.recording.load(std::memory_order_relaxed)) Log([&] {
      s.calls.emplace_back();
      index_ = static_cast<long>(s.calls.size()) - 1;
      adbtest::Call& c = s.calls.back();
      c.iface = iface;
      c.slot = slot;
      c.name = name;
      c.self = self;
    });
  ++t_delivery.depth;  // last: nothing after it raises, so the destructor always takes it back
}

CallScope::CallScope(Iface iface, int slot, const char* name, BSTR self)
    : CallScope(iface, slot, name, std::string()) {
  if (adbtest::Call* c = Entry()) Log([&] { c->self = Narrow(self); });
}

void CallScope::Text(BSTR s) {
  if (adbtest::Call* c = Entry()) Log([&] {
      c->texts.push_back(Narrow(s));
      c->textNull.push_back(s == nullptr);
    });
}

void CallScope::Path(SAFEARRAY* path) {
  if (adbtest::Call* c = Entry()) Log([&] {
      c->hasPath = true;
      c->pathNull = path == nullptr;
      VariantArrayView view(path);
      for (size_t i = 0; i < view.size(); ++i) c->path.push_back(DescribeVariant(view[i]));
    });
}

void CallScope::Args(SAFEARRAY* args) {
  if (adbtest::Call* c = Entry()) Log([&] {
      c->hasArgs = true;
      c->argsNull = args == nullptr;
      VariantArrayView view(args);
      for (size_t i = 0; i < view.size(); ++i) c->args.push_back(DescribeVariant(view[i]));
    });
}

void CallScope::Value(const VARIANT& v) {
  if (adbtest::Call* c = Entry()) Log([&] {
      c->hasValue = true;
      c->value = DescribeVariant(v);
    });
}

void CallScope::Object(const VARIANT& v) {
  if (adbtest::Call* c = Entry()) Log([&] { c->objects.push_back(DescribeVariant(v)); });
}

namespace {

HRESULT SetError(Iface iface, HRESULT hr, const std::string& description) {
  IErrorInfo* info = nullptr;
  std::u16string text = Wide(description);
  if (SUCCEEDED(ComMakeErrorInfo(IidOf(iface), reinterpret_cast<const OLECHAR*>(text.c_str()), &info)) && info) {
    SetErrorInfo(0, info);
    info->Release();
  }
  return hr;
}

}  // namespace

HRESULT CallScope::Check(ObjBase* self, const std::string& method) {
  State& s = S();
  if (s.rules.empty()) return S_OK;
  std::string key = Key(method);
  for (auto it = s.rules.begin(); it != s.rules.end(); ++it) {
    if (it->iface != Iface::Any && it->iface != iface_) continue;
    if (it->slot != -1 && it->slot != slot_) continue;
    if (!it->methodKey.empty() && it->methodKey != key) continue;
    if (it->skip > 0) {
      --it->skip;
      continue;
    }
    if (it->raised) {  // as the database's own work would raise it: not through LetIn
      std::exception_ptr raised = it->raised;
      if (it->times > 0 && --it->times == 0) s.rules.erase(it);
      std::rethrow_exception(raised);
    }
    if (it->action) {
      std::function<void()> action = it->action;  // a copy: the rule may go, or the action clear the rules
      if (it->times > 0 && --it->times == 0) s.rules.erase(it);
      Hold(self);  // the caller let in may drop the last reference to self
      LetIn(action);
      return S_OK;
    }
    HRESULT hr = it->hr;
    std::string description = it->description;
    if (it->times > 0 && --it->times == 0) s.rules.erase(it);
    return Fail(hr, description);
  }
  return S_OK;
}

void CallScope::Hold(ObjBase* self) {
  if (held_.obj || !self) return;
  self->DoAddRef();
  held_.obj = self;
}

CallScope::Held::~Held() {
  if (obj) obj->DoRelease();
}

HRESULT CallScope::Fail(HRESULT hr, const std::string& description) { return SetError(iface_, hr, description); }

HRESULT CallScope::Done(HRESULT hr) {
  hr_ = hr;
  if (adbtest::Call* c = Entry()) c->hr = hr;
  End();
  return hr;
}

int CallScope::RaisedFlags() const {
  const State& s = S();
  if (s.fpFlags && (s.fpIface == Iface::Any || s.fpIface == iface_) && (s.fpSlot == -1 || s.fpSlot == slot_)) {
    return s.fpFlags;
  }
  return 0;
}

void CallScope::End() {
  const int fe = RaisedFlags();
  ended_ = true;
  lock_.unlock();
  ThreadDelivery& t = t_delivery;
  t.pending.splice(deliveries);
  if (--t.depth == 0) FinishOutermost();
  if (fe) std::feraiseexcept(fe);
}

CallScope::~CallScope() {
  if (ended_) return;
  // Left by an exception or the thread's cancellation: the method delivers (Method),
  // once this scope is gone. Unless it left a caller let in, it is the database's own
  // exception, which the method answers (AnswerOwn) once it knows what it was.
  if (!callerLeft_) t_leftCall = LeftCall{true, iface_, index_, S().callsEmptied};
  const int fe = RaisedFlags();
  lock_.unlock();
  ThreadDelivery& t = t_delivery;
  t.pending.splice(deliveries);
  --t.depth;
  if (fe) std::feraiseexcept(fe);
}

constinit thread_local LeftCall t_leftCall;

HRESULT AnswerOwn(const std::exception_ptr& own) noexcept {
  const HRESULT hr = own ? E_FAIL : E_OUTOFMEMORY;
  const LeftCall left = std::exchange(t_leftCall, LeftCall{});
  if (!left.noted) return hr;  // raised before its call began: nothing to note
  // The description of memory that ran out is no text to make: memory has just run out.
  std::u16string text;
  const char16_t* description = u"out of memory";
  if (own) {
    description = u"unknown error";
    try {
      std::rethrow_exception(own);
    } catch (const std::exception& e) {
      try {
        text = Wide(std::string(e.what()));
        description = text.c_str();
      } catch (const std::exception&) {  // the text cannot be made: the answer goes without it
      }
    } catch (...) {
    }
  }
  try {
    IErrorInfo* info = nullptr;
    if (SUCCEEDED(ComMakeErrorInfo(IidOf(left.iface), reinterpret_cast<const OLECHAR*>(description), &info)) &&
        info) {
      SetErrorInfo(0, info);
      info->Release();
    }
  } catch (const std::bad_alloc&) {  // the error info's own text: the answer goes without it
  }
  std::lock_guard<std::recursive_mutex> g(Mutex());
  State& s = S();
  if (left.index >= 0 && left.callsEmptied == s.callsEmptied && static_cast<size_t>(left.index) < s.calls.size()) {
    s.calls[static_cast<size_t>(left.index)].hr = hr;
  }
  return hr;
}

void DeliverLeft(bool cancelled) {
  const ThreadDelivery& t = t_delivery;
  if (t.depth != 0) return;  // a nested call's wait for the call around it
  if (!cancelled) {
    FinishOutermost();
    return;
  }
  acp_thread::HoldCancellation hold;
  if (!t.pending.empty()) Deliver();
  Throttle(false);
}

// ---- Class registration ----------------------------------------------------------------

namespace {

class ClassFactory final : public IClassFactory {
 public:
  HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** ppv) override {
    if (!ppv) return E_POINTER;
    if (riid == IID_IUnknown || riid == IID_IClassFactory) {
      *ppv = static_cast<IClassFactory*>(this);
      return S_OK;
    }
    *ppv = nullptr;
    return E_NOINTERFACE;
  }
  ULONG STDMETHODCALLTYPE AddRef() override { return 2; }  // lives for the process
  ULONG STDMETHODCALLTYPE Release() override { return 1; }
  HRESULT STDMETHODCALLTYPE CreateInstance(IUnknown* outer, REFIID riid, void** ppv) override {
    if (!ppv) return E_POINTER;
    *ppv = nullptr;
    if (outer) return CLASS_E_NOAGGREGATION;
    {
      std::lock_guard<std::recursive_mutex> g(Mutex());
      if (FAILED(S().creationFailure)) return S().creationFailure;
    }
    ManagerObj* m = nullptr;
    try {
      m = new ManagerObj;
    } catch (const std::bad_alloc&) {
      return E_OUTOFMEMORY;
    }
    HRESULT hr = m->QueryInterface(riid, ppv);
    m->Release();
    return hr;
  }
  HRESULT STDMETHODCALLTYPE LockServer(BOOL) override { return S_OK; }
};

ClassFactory* Factory() {
  static ClassFactory f;  // lives for the process; nothing to destroy
  return &f;
}

DWORD g_cookie = 0;        // guarded by Mutex()
bool g_withdrawn = false;  // guarded by Mutex(): RevokeClass took the class back, until RegisterClass

struct LoadTimeRegistration {
  LoadTimeRegistration() {
    {
      std::lock_guard<std::recursive_mutex> g(Mutex());
      S().recording.store(RecordingFromEnvironment(), std::memory_order_relaxed);
    }
    adbtest::RegisterClass();
  }
  // At exit, on the thread that called exit (which may have a cancellation pending):
  // the join is a cancellation point.
  ~LoadTimeRegistration() {
    acp_thread::HoldCancellation hold;
    StopDeliveryThread();
  }
};
LoadTimeRegistration g_registration;

}  // namespace

}  // namespace adb

// The library's class object, as the loader asks an in-process server for it when the
// registry has no factory for the class (the registration made at load may have run
// out of memory): the class is served as long as the test controls did not take it
// back.
extern "C" COM_API HRESULT ComServerGetClassObject(REFCLSID clsid, REFIID riid, void** ppv) {
  using namespace adb;
  if (!ppv) return E_POINTER;
  *ppv = nullptr;
  if (clsid != CLSID_AdbManager) return CLASS_E_CLASSNOTAVAILABLE;
  {
    std::lock_guard<std::recursive_mutex> g(Mutex());
    if (g_withdrawn) return CLASS_E_CLASSNOTAVAILABLE;
  }
  return Factory()->QueryInterface(riid, ppv);
}

namespace adbtest {

using namespace adb;

void RegisterClass() {
  std::lock_guard<std::recursive_mutex> g(Mutex());
  g_withdrawn = false;
  if (g_cookie) return;
  DWORD cookie = 0;
  if (SUCCEEDED(CoRegisterClassObject(CLSID_AdbManager, Factory(), CLSCTX_INPROC_SERVER, REGCLS_MULTIPLEUSE,
                                      &cookie))) {
    g_cookie = cookie;
  }
}

void RevokeClass() {
  std::lock_guard<std::recursive_mutex> g(Mutex());
  g_withdrawn = true;
  if (!g_cookie) return;
  CoRevokeClassObject(g_cookie);
  g_cookie = 0;
}

bool ClassRegistered() {
  std::lock_guard<std::recursive_mutex> g(Mutex());
  return g_cookie != 0;
}

void FailCreation(HRESULT hr) {
  std::lock_guard<std::recursive_mutex> g(Mutex());
  S().creationFailure = hr;
}

const char* IfaceName(Iface iface) {
  switch (iface) {
    case Iface::Any:
      return "Any";
    case Iface::Manager:
      return "Manager";
    case Iface::Top:
      return "Top";
    case Iface::Record:
      return "Record";
    case Iface::Notifier:
      return "Notifier";
    case Iface::Holder:
      return "Holder";
    case Iface::Notification:
      return "Notification";
    case Iface::Change:
      return "Change";
  }
  return "?";
}

namespace {

const char* TypeName(VARTYPE vt) {
  switch (vt & ~(VT_ARRAY | VT_BYREF)) {
    case VT_EMPTY:
      return "EMPTY";
    case VT_NULL:
      return "NULL";
    case VT_I1:
      return "I1";
    case VT_UI1:
      return "UI1";
    case VT_I2:
      return "I2";
    case VT_UI2:
      return "UI2";
    case VT_I4:
      return "I4";
    case VT_UI4:
      return "UI4";
    case VT_I8:
      return "I8";
    case VT_UI8:
      return "UI8";
    case VT_INT:
      return "INT";
    case VT_UINT:
      return "UINT";
    case VT_R4:
      return "R4";
    case VT_R8:
      return "R8";
    case VT_CY:
      return "CY";
    case VT_DATE:
      return "DATE";
    case VT_BSTR:
      return "BSTR";
    case VT_DISPATCH:
      return "DISPATCH";
    case VT_ERROR:
      return "ERROR";
    case VT_BOOL:
      return "BOOL";
    case VT_VARIANT:
      return "VARIANT";
    case VT_UNKNOWN:
      return "UNKNOWN";
    case VT_DECIMAL:
      return "DECIMAL";
    default:
      return "?";
  }
}

}  // namespace

std::string Value::Describe() const {
  std::ostringstream o;
  if (vt & VT_BYREF) {
    o << "BYREF " << TypeName(vt);
    return o.str();
  }
  if (vt & VT_ARRAY) {
    o << "ARRAY " << TypeName(vt);
    if (null) return o.str() + " null";
    o << " [";
    for (size_t i = 0; i < items.size(); ++i) o << (i ? ", " : "") << items[i].Describe();
    o << "]";
    return o.str();
  }
  o << TypeName(vt);
  switch (vt) {
    case VT_EMPTY:
    case VT_NULL:
      break;
    case VT_BSTR:
      if (null)
        o << " null";
      else
        o << " \"" << text << "\"";
      break;
    case VT_DISPATCH:
    case VT_UNKNOWN:
      if (null)
        o << " null";
      else if (!text.empty())
        o << " " << text;
      else
        o << " " << object;
      break;
    case VT_R4:
    case VT_R8:
    case VT_DATE: {
      char buf[40];
      std::snprintf(buf, sizeof buf, "%.17g", r);
      o << " " << buf;
      break;
    }
    default:
      o << " " << i;
      break;
  }
  return o.str();
}

std::string Call::Describe() const {
  std::ostringstream o;
  o << IfaceName(iface) << "." << name << "[" << slot << "]";
  if (!self.empty()) o << " on " << self;
  o << " (";
  const char* sep = "";
  for (size_t i = 0; i < texts.size(); ++i) {
    o << sep << (i < textNull.size() && textNull[i] ? std::string("null") : "\"" + texts[i] + "\"");
    sep = ", ";
  }
  auto list = [&](const char* label, bool isNull, const std::vector<Value>& items) {
    o << sep << label;
    sep = ", ";
    if (isNull) {
      o << " null";
      return;
    }
    o << " [";
    for (size_t i = 0; i < items.size(); ++i) o << (i ? ", " : "") << items[i].Describe();
    o << "]";
  };
  if (hasPath) list("path", pathNull, path);
  if (hasArgs) list("args", argsNull, args);
  if (hasValue) o << sep << "value " << value.Describe();
  char buf[16];
  std::snprintf(buf, sizeof buf, "0x%08X", static_cast<unsigned>(hr));
  o << ") -> " << buf;
  return o.str();
}

}  // namespace adbtest
