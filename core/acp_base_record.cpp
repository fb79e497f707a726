#include "core/acp_base_record.h"

#include <atomic>
#include <cstring>
#include <utility>

#include "core/com_support.h"
#include "platform/thread_cancel.h"

using namespace AdbComInterfaces;
using acp_detail::BstrHolder;
using acp_detail::ClearFpAtExit;
using acp_detail::ComRef;
using acp_detail::RaiseError;
using acp_detail::SafeArrayHolder;
using acp_detail::VariantHolder;

namespace {

// The record method that deletes a record.
constexpr const char* kDeleteMethod = "29F5B8E6-0D25-438A-A737-25C677293C63";

// The GUID of a record as shared text; a failure is raised.
AcpSharedText GuidTextOf(IAdbRecord* record) {
  BstrHolder guid;
  HRESULT hr = record->Guid(guid.out());
  if (FAILED(hr)) RaiseError(hr, record, IID_IAdbRecord);
  return AcpSharedText::Attach(guid.release());
}

// The answer of call(answer) on a record: empty when there is no record, when the
// call fails (the failure is raised and reported) or when an error is raised while
// the arguments are made. The floating-point status is cleared after.
template <class Call>
VARIANT AnswerOf(IAdbRecord* record, Call call) {
  ClearFpAtExit clearFp;
  VariantHolder answer;
  if (record) {
    try {
      HRESULT hr = call(answer.out());
      if (FAILED(hr)) {
        VariantClear(answer.out());
        RaiseError(hr, record, IID_IAdbRecord);
      }
    } catch (const _com_error&) {
      VariantClear(answer.out());
    }
  }
  return answer.release();
}

// The proxies whose Delete runs on this thread, innermost first, each noting
// whether it was destroyed or assigned to while its call lasted. The count of
// deletes running in the process spares every other destructor and assignment the
// look at the list.
std::atomic<int> g_deletesRunning{0};

struct DeleteWatch {
  explicit DeleteWatch(const AcpBaseRecord* p) : proxy(p), outer(t_innermost) {
    t_innermost = this;
    g_deletesRunning.fetch_add(1, std::memory_order_relaxed);
  }
  ~DeleteWatch() {
    t_innermost = outer;
    g_deletesRunning.fetch_sub(1, std::memory_order_relaxed);
  }
  DeleteWatch(const DeleteWatch&) = delete;
  DeleteWatch& operator=(const DeleteWatch&) = delete;

  bool Untouched() const { return !touched; }

  // Notes that p is destroyed or given another value, when a delete on this thread
  // is running on it.
  static void Touch(const AcpBaseRecord* p) {
    if (g_deletesRunning.load(std::memory_order_relaxed) == 0) return;
    for (DeleteWatch* w = t_innermost; w; w = w->outer) {
      if (w->proxy == p) w->touched = true;
    }
  }

  const AcpBaseRecord* proxy;
  DeleteWatch* outer;
  bool touched = false;
  static thread_local DeleteWatch* t_innermost;
};

thread_local DeleteWatch* DeleteWatch::t_innermost = nullptr;

}  // namespace

void AcpBaseRecord::TakeGuidOf(IAdbRecord* record) {
  m_guidText = GuidTextOf(record);
  acp_detail::CopyBounded(m_narrowGuid, m_guidText.Narrow());
}

// The record's reference is owned from the moment the constructor takes it until
// the proxy holds it: a failure while the GUID is read or copied releases it.
AcpBaseRecord::AcpBaseRecord(IAdbRecord* record, bool addRef) : m_record(nullptr) {
  m_narrowGuid[0] = '\0';
  if (!record) return;
  ComRef<IAdbRecord> owned = addRef ? ComRef<IAdbRecord>::AddRefTo(record) : ComRef<IAdbRecord>(record);
  TakeGuidOf(owned.get());
  m_record = owned.release();
}

AcpBaseRecord::AcpBaseRecord(IAdbTop* top, const char* classGuid) : m_record(nullptr) {
  m_narrowGuid[0] = '\0';
  if (!top) {
    m_guidText = AcpSharedText(classGuid);
    return;
  }
  ComRef<IAdbRecord> record;
  {
    BstrHolder cls(classGuid);
    HRESULT hr = top->CreateRecord(cls.get(), record.out());
    if (FAILED(hr)) RaiseError(hr, top, IID_IAdbTop);
  }
  if (!record) return;
  TakeGuidOf(record.get());
  m_record = record.release();
}

AcpBaseRecord::AcpBaseRecord(const AcpBaseRecord& other) : m_guidText(other.m_guidText), m_record(other.m_record) {
  std::memcpy(m_narrowGuid, other.m_narrowGuid, sizeof m_narrowGuid);
  if (m_record) m_record->AddRef();
}

AcpBaseRecord::~AcpBaseRecord() {
  DeleteWatch::Touch(this);
  if (m_record) m_record->Release();
}

const AcpBaseRecord& AcpBaseRecord::operator=(const AcpBaseRecord& source) {
  if (&source == this) return source;
  DeleteWatch::Touch(this);
  IAdbRecord* record = source.m_record;
  if (record) record->AddRef();
  if (m_record) m_record->Release();
  m_record = record;
  m_guidText = source.m_guidText;
  if (record) {
    std::memcpy(m_narrowGuid, source.m_narrowGuid, sizeof m_narrowGuid);
  } else {
    m_narrowGuid[0] = '\0';
  }
  return source;
}

int AcpBaseRecord::AddRefRecord(IAdbRecord* p) { return static_cast<int>(p->AddRef()); }

int AcpBaseRecord::ReleaseRecord(IAdbRecord* p) { return static_cast<int>(p->Release()); }

int AcpBaseRecord::CurrentRefCount(IDispatch* p) {
  if (!p) return 0;
  ULONG count = p->AddRef();
  p->Release();
  return static_cast<int>(count) - 1;
}

void AcpBaseRecord::MyVariantClear(VARIANT* v) {
  if (v) VariantClear(v);
}

VARIANT AcpBaseRecord::GetValue(const char* attrGuid, unsigned short** aux) {
  BSTR localAux = nullptr;
  BSTR* auxOut = aux ? aux : &localAux;
  *auxOut = nullptr;
  VARIANT value = AnswerOf(m_record, [&](VARIANT* answer) {
    acp_detail::BstrArgument attr(attrGuid);
    HRESULT hr = m_record->GetValue(attr.get(), auxOut, answer);
    if (FAILED(hr)) {
      SysFreeString(*auxOut);
      *auxOut = nullptr;
    }
    return hr;
  });
  if (localAux) SysFreeString(localAux);
  return value;
}

VARIANT AcpBaseRecord::GetValueCalcInput(const char* attrGuid, const char* qualifier) {
  return AnswerOf(m_record, [&](VARIANT* answer) {
    SafeArrayHolder path(acp_detail::MakeTextPath(attrGuid, qualifier));
    return m_record->GetValuePath(path.get(), answer);
  });
}

void AcpBaseRecord::SetValue(const char* attrGuid, VARIANT& value) {
  ClearFpAtExit clearFp;
  if (!m_record) return;
  try {
    BstrHolder attr(attrGuid);
    VariantHolder copy;
    HRESULT hr = VariantCopy(copy.out(), &value);
    if (FAILED(hr)) throw _com_error(hr);
    hr = m_record->SetValue(attr.get(), copy.get());
    if (FAILED(hr)) RaiseError(hr, m_record, IID_IAdbRecord);
  } catch (const _com_error&) {
  }
}

IAdbRecord* AcpBaseRecord::GetReference(const char* attrGuid) {
  ClearFpAtExit clearFp;
  if (!m_record) return nullptr;
  ComRef<IAdbRecord> referenced;
  try {
    BstrHolder attr(attrGuid);
    HRESULT hr = m_record->GetReference(attr.get(), referenced.out());
    if (FAILED(hr)) RaiseError(hr, m_record, IID_IAdbRecord);
  } catch (const _com_error&) {
    referenced.reset();
  }
  return referenced.release();
}

VARIANT AcpBaseRecord::CallMethod(const char* methodGuid, int n, VARIANT* args) {
  return AnswerOf(m_record, [&](VARIANT* answer) {
    BstrHolder method(methodGuid);
    SafeArrayHolder array(acp_detail::MakeVariantArray(args ? n : 0, args));
    return m_record->CallMethod(method.get(), array.get(), answer);
  });
}

VARIANT AcpBaseRecord::CallMethodPath(int pathCount, VARIANT* path, int n, VARIANT* args) {
  return AnswerOf(m_record, [&](VARIANT* answer) {
    SafeArrayHolder pathArray(acp_detail::MakeVariantArray(path ? pathCount : 0, path));
    SafeArrayHolder argArray(acp_detail::MakeVariantArray(args ? n : 0, args));
    return m_record->CallMethodPath(pathArray.get(), argArray.get(), answer);
  });
}

void AcpBaseRecord::Delete() {
  if (!m_record) {
    acp_detail::ClearFloatingPointStatus();
    return;
  }
  {
    VariantHolder answer;
    BstrHolder method(kDeleteMethod);
    // The deletion's notifications may reach a callback on this thread that
    // destroys this proxy (a C caller releasing the handle it deletes through) or
    // assigns to it. So the call holds the proxy's reference and the record stays
    // alive across it; the proxy is unbound from here on and, once the call
    // succeeds, not touched. A delete that fails, by its answer or by an
    // exception (memory that ran out), deleted nothing: the reference goes back
    // to a proxy that the call left as it was, so that the handle stays bound to
    // its record; otherwise it is released. The unwind of the thread's
    // cancellation gives nothing back: the thread ends there.
    ComRef<IAdbRecord> record(std::exchange(m_record, nullptr));
    DeleteWatch watch(this);
    HRESULT hr = E_FAIL;
    try {
      hr = record->CallMethod(method.get(), nullptr, answer.out());
    } catch (...) {
      acp_thread::PassCancellation();
      if (watch.Untouched()) m_record = record.release();
      throw;
    }
    if (FAILED(hr)) {
      IAdbRecord* source = record.get();
      if (watch.Untouched()) m_record = record.release();
      RaiseError(hr, source, IID_IAdbRecord);
    }
  }
  acp_detail::ClearFloatingPointStatus();
}

IAdbManager* AcpFactory::Manager() {
  void* manager = nullptr;
  HRESULT hr = CoCreateInstance(CLSID_AdbManager, nullptr, CLSCTX_INPROC_SERVER, IID_IAdbManager, &manager);
  if (FAILED(hr)) return nullptr;
  return static_cast<IAdbManager*>(manager);
}
