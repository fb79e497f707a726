/*
 * Runs the per-test leak check and gives test bodies owning wrappers for COM values. SetUp resets
 * the database, may initialize COM on the test thread, and records a snapshot. TearDown waits for
 * notification deliveries, takes a second snapshot and compares it with expected_. expected_
 * starts as the SetUp snapshot and is raised by tests that leave something behind on purpose.
 * Bstr, Var and VarArray convert UTF-8 through UTF-16 and free their BSTR, VARIANT or SAFEARRAY on
 * destruction.
 */
#include "tests/support/adb_fixture.h"

#include <sstream>

namespace acptest {

LiveSnapshot TakeSnapshot() {
  LiveSnapshot s;
  s.adb = adbtest::LiveCounts();
  s.bstrs = ComLiveBstrCount();
  s.arrays = ComLiveSafeArrayCount();
  return s;
}

// Each differing count adds one line giving the expected value, then the found one. For example, 3
// live records before and 4 after gives "records alive: expected 3, found 4". The result is ""
// only when every count matches.
std::string CompareSnapshots(const LiveSnapshot& before, const LiveSnapshot& after) {
  std::ostringstream o;
  auto live = [&](const char* what, const adbtest::Live& b, const adbtest::Live& a) {
    if (a.objects != b.objects)
      o << what << " alive: expected " << b.objects << ", found " << a.objects << "\n";
    if (a.references != b.references)
      o << what << " references: expected " << b.references << ", found " << a.references << "\n";
  };
  live("records", before.adb.records, after.adb.records);
  live("tops", before.adb.tops, after.adb.tops);
  live("managers", before.adb.managers, after.adb.managers);
  live("notification holders", before.adb.holders, after.adb.holders);
  live("notifications", before.adb.notifications, after.adb.notifications);
  live("changes", before.adb.changes, after.adb.changes);
  if (after.bstrs != before.bstrs) o << "BSTRs: expected " << before.bstrs << ", found " << after.bstrs << "\n";
  if (after.arrays != before.arrays)
    o << "SAFEARRAYs: expected " << before.arrays << ", found " << after.arrays << "\n";
  return o.str();
}

void AdbTest::SetUp() {
  adbtest::Reset();
  // comInitialized_ is set only when CoInitialize succeeds, so TearDown calls CoUninitialize only
  // to balance an initialization that took.
  if (initializeCom_) comInitialized_ = SUCCEEDED(CoInitialize(nullptr));
  before_ = TakeSnapshot();
  expected_ = before_;
}

void AdbTest::TearDown() {
  // Waits before the snapshot so notifications still being delivered have released what they hold,
  // instead of being counted as leaks.
  adbtest::WaitForDeliveries();
  // Compares against expected_, not before_, so leftovers a test declared through Expected() are
  // not reported.
  std::string leaks = CompareSnapshots(expected_, TakeSnapshot());
  EXPECT_EQ(leaks, "") << "objects leaked by the test";
  adbtest::ClearFailures();
  if (comInitialized_) CoUninitialize();
  comInitialized_ = false;
}

IAdbManager* AdbTest::NewManager() {
  void* p = nullptr;
  if (FAILED(CoCreateInstance(AdbComInterfaces::CLSID_AdbManager, nullptr, CLSCTX_INPROC_SERVER,
                              AdbComInterfaces::IID_IAdbManager, &p)))
    return nullptr;
  return static_cast<IAdbManager*>(p);
}

IAdbTop* AdbTest::NewDatabase(const std::string& name) {
  // Ptr releases the manager reference when NewDatabase returns; the caller receives only the top.
  Ptr<IAdbManager> m(NewManager());
  if (!m) return nullptr;
  Bstr n(name);
  IAdbTop* top = nullptr;
  if (FAILED(m->CreateDatabase(n, &top))) return nullptr;
  return top;
}

// ---- Bstr ----------------------------------------------------------------------

Bstr::Bstr(const std::string& text) {
  std::u16string w = ComWideFromNarrow(text.data(), text.size());
  // The explicit length copies every converted character, including embedded null characters.
  b_ = SysAllocStringLen(reinterpret_cast<const OLECHAR*>(w.data()), static_cast<UINT>(w.size()));
}

Bstr::Bstr(const char* text) : b_(text ? ComBstrFromNarrow(text) : nullptr) {}

std::string Bstr::Narrow() const { return b_ ? ComNarrowFromWide(b_, SysStringLen(b_)) : std::string(); }

std::string TakeErrorDescription(GUID* iid) {
  IErrorInfo* info = nullptr;
  // GetErrorInfo answers S_FALSE when the thread has no error information. Taking it also clears
  // it from the thread.
  if (GetErrorInfo(0, &info) != S_OK) return "<none>";
  Bstr d;
  info->GetDescription(d.Out());
  if (iid) info->GetGUID(iid);
  info->Release();
  return d.Narrow();
}

// ---- Var ------------------------------------------------------------------------

Var::Var(const Var& o) {
  VariantInit(&v_);
  // VariantCopy clears its destination first, so v_ must be initialized before the copy.
  VariantCopy(&v_, &o.v_);
}

Var& Var::operator=(const Var& o) {
  if (this != &o) {
    // The self-assignment guard stops VariantClear from emptying the source before it is copied.
    VariantClear(&v_);
    VariantCopy(&v_, &o.v_);
  }
  return *this;
}

Var Var::I4(int n) {
  Var v;
  v.v_.vt = VT_I4;
  v.v_.lVal = n;
  return v;
}

Var Var::R8(double d) {
  Var v;
  v.v_.vt = VT_R8;
  v.v_.dblVal = d;
  return v;
}

Var Var::Bool(VARIANT_BOOL raw) {
  Var v;
  v.v_.vt = VT_BOOL;
  v.v_.boolVal = raw;
  return v;
}

Var Var::Text(const std::string& text) {
  Var v;
  v.v_.vt = VT_BSTR;
  std::u16string w = ComWideFromNarrow(text.data(), text.size());
  v.v_.bstrVal = SysAllocStringLen(reinterpret_cast<const OLECHAR*>(w.data()), static_cast<UINT>(w.size()));
  return v;
}

Var Var::NullText() {
  Var v;
  v.v_.vt = VT_BSTR;
  // A VT_BSTR holding a null pointer, which differs from a Text("") value with an allocated empty
  // string.
  v.v_.bstrVal = nullptr;
  return v;
}

Var Var::Dispatch(IDispatch* p) {
  Var v;
  v.v_.vt = VT_DISPATCH;
  v.v_.pdispVal = p;
  // The added reference is matched by the VariantClear in the destructor.
  if (p) p->AddRef();
  return v;
}

std::string Var::TextValue() const {
  // Any non-BSTR type and a null BSTR both give "".
  if (v_.vt != VT_BSTR || !v_.bstrVal) return std::string();
  return ComNarrowFromWide(v_.bstrVal, SysStringLen(v_.bstrVal));
}

// ---- VarArray ----------------------------------------------------------------------

VarArray::VarArray(std::initializer_list<Var> items) {
  sa_ = SafeArrayCreateVector(VT_VARIANT, 0, static_cast<ULONG>(items.size()));
  LONG i = 0;
  for (const Var& v : items) {
    // SafeArrayPutElement copies the VARIANT into the array, so the caller's Var keeps its own
    // value. The const_cast only fits the API's non-const parameter.
    SafeArrayPutElement(sa_, &i, const_cast<VARIANT*>(&v.Get()));
    ++i;
  }
}

VarArray VarArray::Texts(std::initializer_list<const char*> texts) {
  // The Raw constructor leaves sa_ null, so no empty array is created just to be replaced.
  VarArray a{Raw{}};
  a.sa_ = SafeArrayCreateVector(VT_VARIANT, 0, static_cast<ULONG>(texts.size()));
  LONG i = 0;
  for (const char* t : texts) {
    Var v = t ? Var::Text(t) : Var::NullText();
    SafeArrayPutElement(a.sa_, &i, v.Ptr());
    ++i;
  }
  return a;
}

VarArray::~VarArray() {
  // For VT_VARIANT arrays, SafeArrayDestroy also clears each element.
  if (sa_) SafeArrayDestroy(sa_);
}

}  // namespace acptest
