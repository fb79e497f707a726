// Error info per thread, the error-info object, _com_error and _clearfp.

#include <atomic>
#include <cfenv>
#include <cstdio>
#include <new>

#include "platform/com/com_internal.h"

namespace {

// Counts ErrorInfoObject instances still alive. The constructor raises it, the private destructor
// lowers it, and ComLiveErrorInfoCount reads it.
std::atomic<long> g_liveErrorInfos{0};

// Holds the GUID and an optional copy of the description. Source and help file are always answered
// as null and the help context as 0. The object deletes itself when Release brings the count to
// zero.
class ErrorInfoObject final : public IErrorInfo {
 public:
  // The description is copied, so the caller's string need not outlive the object. hasDescription_
  // keeps a null description apart from an empty one.
  ErrorInfoObject(REFIID iid, const OLECHAR* description)
      : iid_(iid), hasDescription_(description != nullptr) {
    if (description) description_.assign(reinterpret_cast<const char16_t*>(description), ComWideLen(description));
    g_liveErrorInfos.fetch_add(1, std::memory_order_relaxed);
  }
  ErrorInfoObject(const ErrorInfoObject&) = delete;
  ErrorInfoObject& operator=(const ErrorInfoObject&) = delete;

  // Only IUnknown and IErrorInfo are answered, both with the same pointer, and each success adds a
  // reference the caller must release. Any other id sets *ppv to null.
  HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** ppv) override {
    if (!ppv) return E_POINTER;
    if (riid == IID_IUnknown || riid == IID_IErrorInfo) {
      *ppv = static_cast<IErrorInfo*>(this);
      AddRef();
      return S_OK;
    }
    *ppv = nullptr;
    return E_NOINTERFACE;
  }
  ULONG STDMETHODCALLTYPE AddRef() override { return ++refs_; }
  ULONG STDMETHODCALLTYPE Release() override {
    // The result of the atomic decrement is tested rather than refs_ read again, so two threads
    // releasing at once cannot both see zero.
    ULONG n = --refs_;
    if (n == 0) delete this;
    return n;
  }
  HRESULT STDMETHODCALLTYPE GetGUID(GUID* guid) override {
    if (!guid) return E_INVALIDARG;
    *guid = iid_;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE GetSource(BSTR* source) override {
    if (!source) return E_INVALIDARG;
    *source = nullptr;
    return S_OK;
  }
  // A BSTR is allocated only when a description was given, and the caller frees it. Made with a
  // null description, this answers S_OK with a null BSTR. A failed allocation answers
  // E_OUTOFMEMORY with *description null.
  HRESULT STDMETHODCALLTYPE GetDescription(BSTR* description) override {
    if (!description) return E_INVALIDARG;
    *description = nullptr;
    if (!hasDescription_) return S_OK;
    *description = SysAllocStringLen(reinterpret_cast<const OLECHAR*>(description_.data()),
                                     static_cast<UINT>(description_.size()));
    return *description ? S_OK : E_OUTOFMEMORY;
  }
  HRESULT STDMETHODCALLTYPE GetHelpFile(BSTR* helpFile) override {
    if (!helpFile) return E_INVALIDARG;
    *helpFile = nullptr;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE GetHelpContext(DWORD* helpContext) override {
    if (!helpContext) return E_INVALIDARG;
    *helpContext = 0;
    return S_OK;
  }

 private:
  // Private, so the object can only be created with new and ended through Release.
  ~ErrorInfoObject() { g_liveErrorInfos.fetch_sub(1, std::memory_order_relaxed); }

  // Starts at 1: the creator owns the first reference, which ComMakeErrorInfo passes to its
  // caller.
  std::atomic<ULONG> refs_{1};
  IID iid_;
  bool hasDescription_;
  std::u16string description_;
};

// The error info of one thread; released when the thread ends.
struct ThreadErrorInfo {
  // The thread's current error info, holding one reference.
  IErrorInfo* info = nullptr;
  ~ThreadErrorInfo() { com_detail::ReleaseIf(info); }
};
thread_local ThreadErrorInfo t_errorInfo;

// Fixed texts for the listed codes; null for any other code, which ErrorMessage then formats as
// hex.
const char* KnownMessage(HRESULT hr) {
  switch (hr) {
    case S_OK:
      return "The operation completed successfully.";
    case E_NOTIMPL:
      return "Not implemented";
    case E_NOINTERFACE:
      return "No such interface supported";
    case E_POINTER:
      return "Invalid pointer";
    case E_ABORT:
      return "Operation aborted";
    case E_FAIL:
      return "Unspecified error";
    case E_UNEXPECTED:
      return "Catastrophic failure";
    case E_ACCESSDENIED:
      return "Access is denied.";
    case E_HANDLE:
      return "The handle is invalid.";
    case E_OUTOFMEMORY:
      return "Not enough memory resources are available to complete this operation.";
    case E_INVALIDARG:
      return "The parameter is incorrect.";
    case CLASS_E_NOAGGREGATION:
      return "Class does not support aggregation (or class object is remote)";
    case CLASS_E_CLASSNOTAVAILABLE:
      return "ClassFactory cannot supply requested class";
    case REGDB_E_CLASSNOTREG:
      return "Class not registered";
    case CO_E_NOTINITIALIZED:
      return "CoInitialize has not been called.";
    case DISP_E_TYPEMISMATCH:
      return "Type mismatch.";
    case DISP_E_OVERFLOW:
      return "Out of present range.";
    case DISP_E_BADVARTYPE:
      return "Bad variable type.";
    case DISP_E_BADINDEX:
      return "Invalid index.";
    case DISP_E_ARRAYISLOCKED:
      return "Memory is locked.";
    default:
      return nullptr;
  }
}

}  // namespace

extern "C" {

// The new info gets its reference before the old one is released, so setting the object already
// held never drops it to zero in between. A null info clears the slot. The first argument is
// ignored.
HRESULT SetErrorInfo(ULONG, IErrorInfo* info) {
  com_detail::AddRefIf(info);
  IErrorInfo* old = t_errorInfo.info;
  t_errorInfo.info = info;
  com_detail::ReleaseIf(old);
  return S_OK;
}

// Empties the slot, so a second call with no SetErrorInfo in between answers S_FALSE and a null
// pointer.
HRESULT GetErrorInfo(ULONG, IErrorInfo** info) {
  if (!info) return E_INVALIDARG;
  *info = t_errorInfo.info;  // the caller takes over the thread's reference
  t_errorInfo.info = nullptr;
  return *info ? S_OK : S_FALSE;
}

// The new object starts with one reference owned by the caller. If the allocation fails, this
// answers E_OUTOFMEMORY with *info null.
HRESULT ComMakeErrorInfo(REFIID iid, const OLECHAR* description, IErrorInfo** info) {
  if (!info) return E_INVALIDARG;
  *info = new (std::nothrow) ErrorInfoObject(iid, description);
  return *info ? S_OK : E_OUTOFMEMORY;
}

// Reads, then clears, every floating-point exception flag and maps each raised one to its _SW_
// bit. For example, FE_OVERFLOW with FE_INEXACT gives _SW_OVERFLOW | _SW_INEXACT.
unsigned int _clearfp(void) {
  int raised = std::fetestexcept(FE_ALL_EXCEPT);
  std::feclearexcept(FE_ALL_EXCEPT);
  unsigned int out = 0;
  if (raised & FE_INEXACT) out |= _SW_INEXACT;
  if (raised & FE_UNDERFLOW) out |= _SW_UNDERFLOW;
  if (raised & FE_OVERFLOW) out |= _SW_OVERFLOW;
  if (raised & FE_DIVBYZERO) out |= _SW_ZERODIVIDE;
  if (raised & FE_INVALID) out |= _SW_INVALID;
  return out;
}

long ComLiveErrorInfoCount(void) { return g_liveErrorInfos.load(std::memory_order_relaxed); }

}  // extern "C"

// ---- _com_error ----------------------------------------------------------------

namespace {

// iid is overwritten only when the info reports a non-null GUID, so otherwise the id given to the
// constructor stays. The description is copied out of the BSTR before it is freed here. A null
// info leaves both untouched.
void ReadInfo(IErrorInfo* info, IID& iid, std::u16string& description) {
  if (!info) return;
  GUID g = GUID_NULL;
  if (SUCCEEDED(info->GetGUID(&g)) && g != GUID_NULL) iid = g;
  BSTR d = nullptr;
  if (SUCCEEDED(info->GetDescription(&d)) && d) {
    description.assign(reinterpret_cast<const char16_t*>(d), SysStringLen(d));
  }
  SysFreeString(d);
}

}  // namespace

_com_error::_com_error(HRESULT hr, IErrorInfo* info, bool addRef) : _com_error(hr, info, addRef, GUID_NULL) {}

// With addRef false the object adopts the caller's reference; with true it takes its own. Either
// way the destructor releases exactly one.
_com_error::_com_error(HRESULT hr, IErrorInfo* info, bool addRef, REFIID iid)
    : hr_(hr), iid_(iid), info_(info) {
  if (info_ && addRef) info_->AddRef();
  ReadInfo(info_, iid_, description_);
}

_com_error::_com_error(HRESULT hr, REFIID iid, const std::u16string& description)
    : hr_(hr), iid_(iid), description_(description), info_(nullptr) {}

// Shares info_ with a reference of its own. message_ is not copied; ErrorMessage rebuilds it on
// first use.
_com_error::_com_error(const _com_error& other)
    : hr_(other.hr_), iid_(other.iid_), description_(other.description_), info_(other.info_) {
  com_detail::AddRefIf(info_);
}

// The incoming info gets its reference before the held one is released, so two errors sharing one
// info keep it alive. message_ is cleared because it was derived from the old hr_.
_com_error& _com_error::operator=(const _com_error& other) {
  if (this != &other) {
    com_detail::AddRefIf(other.info_);
    com_detail::ReleaseIf(info_);
    hr_ = other.hr_;
    iid_ = other.iid_;
    description_ = other.description_;
    info_ = other.info_;
    message_.clear();
  }
  return *this;
}

_com_error::~_com_error() { com_detail::ReleaseIf(info_); }

// Every non-null answer is a new reference the caller releases. It is the held info with an added
// reference, or else a new object built from iid_ and description_. It is null when there is
// neither.
IErrorInfo* _com_error::ErrorInfo() const {
  if (info_) {
    info_->AddRef();
    return info_;
  }
  if (description_.empty()) return nullptr;
  // Made with a description only: hand out a fresh error-info object carrying it.
  IErrorInfo* made = nullptr;
  std::u16string text = description_;
  ComMakeErrorInfo(iid_, reinterpret_cast<const OLECHAR*>(text.c_str()), &made);
  return made;
}

std::string _com_error::DescriptionNarrow() const {
  return ComNarrowFromWide(reinterpret_cast<const OLECHAR*>(description_.data()), description_.size());
}

// Built once and cached in message_. For example, 0x80070002 is not in KnownMessage, so it becomes
// "Unknown error 0x80070002", 24 characters, well within buf.
const char* _com_error::ErrorMessage() const {
  if (message_.empty()) {
    if (const char* known = KnownMessage(hr_)) {
      message_ = known;
    } else {
      char buf[48];
      std::snprintf(buf, sizeof buf, "Unknown error 0x%08X", static_cast<unsigned>(hr_));
      message_ = buf;
    }
  }
  return message_.c_str();
}

void _com_issue_errorex(HRESULT hr, IUnknown*, REFIID iid) {
  IErrorInfo* info = nullptr;
  // GetErrorInfo answers S_FALSE when the thread has no info, and any answer other than S_OK
  // leaves info null. The thrown error then carries only hr and iid. Taking the info also empties
  // the thread's slot. The IUnknown argument is ignored.
  if (GetErrorInfo(0, &info) != S_OK) info = nullptr;
  throw _com_error(hr, info, false, iid);  // adopts the reference from GetErrorInfo
}

// Throws with the code alone; the thread's error info is neither read nor cleared.
void _com_issue_error(HRESULT hr) { throw _com_error(hr); }
