#include "core/acp_base_record.h"

#include <atomic>
#include <cstring>
#include <exception>
#include <new>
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
// The record is the binding the caller read once; call receives it.
template <class Call>
VARIANT AnswerOf(IAdbRecord* record, Call call) {
  ClearFpAtExit clearFp;
  VariantHolder answer;
  if (record) {
    try {
      HRESULT hr = call(record, answer.out());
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

// A read: as AnswerOf, and memory that runs out in the database's method (as a
// raised std::bad_alloc or as E_OUTOFMEMORY) answers empty too.
template <class Call>
VARIANT ReadAnswerOf(IAdbRecord* record, Call call) {
  try {
    return AnswerOf(record, call);
  } catch (const std::bad_alloc&) {
  }
  VARIANT empty;
  VariantInit(&empty);
  return empty;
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

// Deletes a record that the caller made and gave to no one; its answer is not
// asked for (the caller raises its own failure after).
void DeleteMadeRecord(IAdbRecord* record) {
  try {
    VariantHolder answer;
    BstrHolder method(kDeleteMethod);
    record->CallMethod(method.get(), nullptr, answer.out());
  } catch (...) {
    acp_thread::PassCancellation();
  }
}

}  // namespace

void AcpBaseRecord::TakeGuidOf(IAdbRecord* record) {
  m_guidText = GuidTextOf(record);
  acp_detail::CopyBounded(m_narrowGuid, m_guidText.Narrow());
}

// The record's reference is owned from the moment the constructor takes it until
// the proxy holds it: a failure while the GUID is read or copied releases it.
AcpBaseRecord::AcpBaseRecord(IAdbRecord* record, bool addRef) : m_record(0) {
  m_narrowGuid[0] = '\0';
  if (!record) return;
  ComRef<IAdbRecord> owned = addRef ? ComRef<IAdbRecord>::AddRefTo(record) : ComRef<IAdbRecord>(record);
  TakeGuidOf(owned.get());
  Bind(owned.release());
}

AcpBaseRecord::AcpBaseRecord(IAdbTop* top, const char* classGuid) : m_record(0) {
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
  // The record is this proxy's alone until the proxy holds it: no one else was
  // given it, and it is filed nowhere. When its GUID cannot be read or copied, it
  // is deleted again, outside the handler, so that a create that raises leaves no
  // record behind. The unwind of the thread's cancellation passes as it is.
  std::exception_ptr failed;
  try {
    TakeGuidOf(record.get());
  } catch (...) {
    acp_thread::PassCancellation();
    failed = std::current_exception();
  }
  if (failed) {
    DeleteMadeRecord(record.get());
    std::rethrow_exception(failed);
  }
  Bind(record.release());
}

// A copy and an assignment take what the source holds: its binding, read once, with
// a reference of their own (none once the source deleted its record), and its GUID
// text, whether bound or not. They call no database method, so another thread's
// delete through the source cannot make them fail.
AcpBaseRecord::AcpBaseRecord(const AcpBaseRecord& other) : m_guidText(other.m_guidText), m_record(0) {
  std::memcpy(m_narrowGuid, other.m_narrowGuid, sizeof m_narrowGuid);
  IAdbRecord* record = other.Record();
  if (record) record->AddRef();
  Bind(record);
}

AcpBaseRecord::~AcpBaseRecord() {
  DeleteWatch::Touch(this);
  if (IAdbRecord* record = Owned()) record->Release();
}

const AcpBaseRecord& AcpBaseRecord::operator=(const AcpBaseRecord& source) {
  if (&source == this) return source;
  DeleteWatch::Touch(this);
  IAdbRecord* record = source.Record();
  if (record) record->AddRef();
  m_guidText = source.m_guidText;
  std::memcpy(m_narrowGuid, source.m_narrowGuid, sizeof m_narrowGuid);
  // The reference held before goes last, once the proxy holds the source's.
  IAdbRecord* old = Owned();
  Bind(record);
  if (old) old->Release();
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
  VARIANT value = ReadAnswerOf(Record(), [&](IAdbRecord* record, VARIANT* answer) {
    acp_detail::BstrArgument attr(attrGuid);
    HRESULT hr = record->GetValue(attr.get(), auxOut, answer);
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
  return ReadAnswerOf(Record(), [&](IAdbRecord* record, VARIANT* answer) {
    SafeArrayHolder path(acp_detail::MakeTextPath(attrGuid, qualifier));
    return record->GetValuePath(path.get(), answer);
  });
}

void AcpBaseRecord::SetValue(const char* attrGuid, VARIANT& value) {
  ClearFpAtExit clearFp;
  IAdbRecord* record = Record();
  if (!record) return;
  try {
    BstrHolder attr(attrGuid);
    VariantHolder copy;
    HRESULT hr = VariantCopy(copy.out(), &value);
    if (FAILED(hr)) throw _com_error(hr);
    hr = record->SetValue(attr.get(), copy.get());
    if (FAILED(hr)) RaiseError(hr, record, IID_IAdbRecord);
  } catch (const _com_error&) {
  }
}

IAdbRecord* AcpBaseRecord::GetReference(const char* attrGuid) {
  ClearFpAtExit clearFp;
  IAdbRecord* record = Record();
  if (!record) return nullptr;
  ComRef<IAdbRecord> referenced;
  try {
    BstrHolder attr(attrGuid);
    HRESULT hr = record->GetReference(attr.get(), referenced.out());
    if (FAILED(hr)) RaiseError(hr, record, IID_IAdbRecord);
  } catch (const _com_error&) {
    referenced.reset();
  }
  return referenced.release();
}

VARIANT AcpBaseRecord::CallMethod(const char* methodGuid, int n, VARIANT* args) {
  return AnswerOf(Record(), [&](IAdbRecord* record, VARIANT* answer) {
    BstrHolder method(methodGuid);
    SafeArrayHolder array(acp_detail::MakeVariantArray(args ? n : 0, args));
    return record->CallMethod(method.get(), array.get(), answer);
  });
}

VARIANT AcpBaseRecord::CallMethodPath(int pathCount, VARIANT* path, int n, VARIANT* args) {
  return AnswerOf(Record(), [&](IAdbRecord* record, VARIANT* answer) {
    SafeArrayHolder pathArray(acp_detail::MakeVariantArray(path ? pathCount : 0, path));
    SafeArrayHolder argArray(acp_detail::MakeVariantArray(args ? n : 0, args));
    return record->CallMethodPath(pathArray.get(), argArray.get(), answer);
  });
}

void AcpBaseRecord::Delete() { DeleteRecord(); }

bool AcpBaseRecord::DeleteRecord() {
  IAdbRecord* bound = Record();
  if (!bound) {
    acp_detail::ClearFloatingPointStatus();
    return false;
  }
  {
    VariantHolder answer;
    // The deletion's notifications may reach a callback on this thread that
    // destroys this proxy (a C caller releasing the handle it deletes through) or
    // assigns to it. So the call holds a reference of its own and the record stays
    // alive across it. The proxy is marked as deleting in one step before the
    // call: of two deletes on one proxy only the one that marked it calls the
    // database. It stays bound while the call runs, so that what other threads
    // read and write meanwhile goes to the database, which answers it as the
    // record then is: a delete that fails, by its answer or by an exception
    // (memory that ran out), deleted nothing, and no call racing it was lost. The
    // mark is then taken off again when the call left the proxy as it was, so
    // that the handle stays bound to its record. Once the call succeeds, or the
    // thread's cancellation unwinds through it, the proxy is unbound but keeps its
    // reference, for another thread may still be calling through what it read of
    // the binding before.
    ComRef<IAdbRecord> record = ComRef<IAdbRecord>::AddRefTo(bound);
    uintptr_t bits = reinterpret_cast<uintptr_t>(bound);
    if (!m_record.compare_exchange_strong(bits, bits | kDeletingBit, std::memory_order_acq_rel)) {
      acp_detail::ClearFloatingPointStatus();
      return false;
    }
    DeleteWatch watch(this);
    HRESULT hr = E_FAIL;
    try {
      BstrHolder method(kDeleteMethod);
      hr = record->CallMethod(method.get(), nullptr, answer.out());
    } catch (...) {
      if (watch.Untouched()) m_record.store(bits | kDeletedBit, std::memory_order_release);
      acp_thread::PassCancellation();
      if (watch.Untouched()) Bind(bound);
      throw;
    }
    if (hr == acp_detail::kRecordDeleted) {
      // Deleted first through another proxy or handle: the record is gone as asked,
      // and this call deleted nothing.
      if (watch.Untouched()) m_record.store(bits | kDeletedBit, std::memory_order_release);
      acp_detail::DropErrorInfo();
      acp_detail::ClearFloatingPointStatus();
      return false;
    }
    if (FAILED(hr)) {
      if (watch.Untouched()) Bind(bound);
      RaiseError(hr, bound, IID_IAdbRecord);
    }
    if (watch.Untouched()) m_record.store(bits | kDeletedBit, std::memory_order_release);
  }
  acp_detail::ClearFloatingPointStatus();
  return true;
}

IAdbManager* AcpFactory::Manager() {
  void* manager = nullptr;
  HRESULT hr = CoCreateInstance(CLSID_AdbManager, nullptr, CLSCTX_INPROC_SERVER, IID_IAdbManager, &manager);
  if (FAILED(hr)) return nullptr;
  return static_cast<IAdbManager*>(manager);
}
