// Error info per thread, the COM error exception and the floating-point status.

#include <cfenv>
#include <cmath>
#include <cstring>
#include <thread>

#include "tests/platform/com/com_test_util.h"

namespace {

using comtest::BstrText;
using comtest::LeakCheckedTest;
using comtest::W;

// An interface id that the tests pass in and then look for in GetGUID and Iid(); it is used only
// as a value distinct from GUID_NULL, IID_IUnknown and IID_IDispatch, so each row can tell which
// interface was kept.
const IID kRecordIid = {0x6F17D581, 0xAB69, 0x45F6, {0xBE, 0xC6, 0xC5, 0xF0, 0x8E, 0x5C, 0x16, 0x71}};

// Returns an error-info object whose one reference belongs to the caller; the tests release it
// once and then see the live count fall. A failed ComMakeErrorInfo is recorded as a test failure
// and the null pointer is still returned.
IErrorInfo* MakeInfo(const IID& iid, const char16_t* description) {
  IErrorInfo* info = nullptr;
  EXPECT_EQ(ComMakeErrorInfo(iid, W(description), &info), S_OK);
  return info;
}

// Reads a reference count without changing it: AddRef then Release, which answers the count left.
// For an object held twice, AddRef makes 3 and Release answers 2.
ULONG RefsOf(IUnknown* p) {
  p->AddRef();
  return p->Release();
}

class ErrorInfoTest : public LeakCheckedTest {
 protected:
  // Clearing first matters: an error info left on the thread is still live, so the leak check
  // would count it, and a later test on this thread would find it with GetErrorInfo.
  void TearDown() override {
    SetErrorInfo(0, nullptr);  // nothing left on the thread for the next test
    LeakCheckedTest::TearDown();
  }
};

TEST_F(ErrorInfoTest, ObjectAnswersItsFields) {
  IErrorInfo* info = MakeInfo(kRecordIid, u"Attribute \u00E9 not found");
  ASSERT_NE(info, nullptr);
  GUID g = GUID_NULL;
  EXPECT_EQ(info->GetGUID(&g), S_OK);
  EXPECT_TRUE(g == kRecordIid);
  BSTR d = nullptr;
  EXPECT_EQ(info->GetDescription(&d), S_OK);
  EXPECT_EQ(BstrText(d), u"Attribute \u00E9 not found");
  SysFreeString(d);
  // A non-null sentinel, so the check below shows GetSource wrote a null rather than leaving the
  // pointer alone.
  BSTR s = reinterpret_cast<BSTR>(1);
  EXPECT_EQ(info->GetSource(&s), S_OK);
  EXPECT_EQ(s, nullptr);
  DWORD ctx = 9;
  EXPECT_EQ(info->GetHelpContext(&ctx), S_OK);
  EXPECT_EQ(ctx, 0u);
  EXPECT_EQ(info->GetDescription(nullptr), E_INVALIDARG);

  // A successful QueryInterface adds a reference, given back on the next lines; the Release after
  // the failed query drops the one MakeInfo handed out.
  void* p = nullptr;
  EXPECT_EQ(info->QueryInterface(IID_IErrorInfo, &p), S_OK);
  EXPECT_EQ(p, info);
  info->Release();
  EXPECT_EQ(info->QueryInterface(IID_IDispatch, &p), E_NOINTERFACE);
  EXPECT_EQ(p, nullptr);
  info->Release();

  // Without a description the object answers a null text.
  ASSERT_EQ(ComMakeErrorInfo(IID_IUnknown, nullptr, &info), S_OK);
  d = reinterpret_cast<BSTR>(1);
  EXPECT_EQ(info->GetDescription(&d), S_OK);
  EXPECT_EQ(d, nullptr);
  info->Release();
  EXPECT_EQ(ComMakeErrorInfo(IID_IUnknown, nullptr, nullptr), E_INVALIDARG);
}

TEST_F(ErrorInfoTest, GetTakesTheThreadsErrorInfoOnce) {
  IErrorInfo* info = MakeInfo(kRecordIid, u"boom");
  ASSERT_EQ(SetErrorInfo(0, info), S_OK);
  // Two references: the caller's and the thread's. Once the caller's is released, only the
  // thread's keeps the object alive.
  EXPECT_EQ(RefsOf(info), 2u) << "the thread keeps a reference";
  info->Release();

  IErrorInfo* got = nullptr;
  ASSERT_EQ(GetErrorInfo(0, &got), S_OK);
  EXPECT_EQ(got, info);
  // A count of 1 shows GetErrorInfo moved the thread's reference to the caller rather than adding
  // one, and the thread's slot is left empty.
  EXPECT_EQ(RefsOf(got), 1u) << "the caller received the thread's reference";
  got->Release();
  EXPECT_EQ(ComLiveErrorInfoCount(), 0);

  got = reinterpret_cast<IErrorInfo*>(1);
  EXPECT_EQ(GetErrorInfo(0, &got), S_FALSE) << "taken: nothing is left";
  EXPECT_EQ(got, nullptr);
  EXPECT_EQ(GetErrorInfo(0, nullptr), E_INVALIDARG);
}

TEST_F(ErrorInfoTest, SetReplacesAndClears) {
  IErrorInfo* first = MakeInfo(IID_IUnknown, u"first");
  IErrorInfo* second = MakeInfo(IID_IUnknown, u"second");
  SetErrorInfo(0, first);
  first->Release();
  // SetErrorInfo releases the one it held. The thread's reference was the first object's last, so
  // it dies and only the second stays live.
  SetErrorInfo(0, second);  // the first one goes
  second->Release();
  EXPECT_EQ(ComLiveErrorInfoCount(), 1);
  SetErrorInfo(0, nullptr);
  EXPECT_EQ(ComLiveErrorInfoCount(), 0);
  IErrorInfo* got = nullptr;
  EXPECT_EQ(GetErrorInfo(0, &got), S_FALSE);
}

TEST_F(ErrorInfoTest, EachThreadHasItsOwn) {
  IErrorInfo* mine = MakeInfo(IID_IUnknown, u"mine");
  SetErrorInfo(0, mine);
  mine->Release();
  // The new thread starts with no error info of its own. What it leaves set is released when it
  // ends, so at the join only "mine" is still live.
  std::thread([] {
    IErrorInfo* got = nullptr;
    EXPECT_EQ(GetErrorInfo(0, &got), S_FALSE);
    IErrorInfo* theirs = MakeInfo(IID_IUnknown, u"theirs");
    SetErrorInfo(0, theirs);  // left set: released when the thread ends
    theirs->Release();
  }).join();
  EXPECT_EQ(ComLiveErrorInfoCount(), 1) << "a thread's error info goes with the thread";
  IErrorInfo* got = nullptr;
  ASSERT_EQ(GetErrorInfo(0, &got), S_OK);
  BSTR d = nullptr;
  got->GetDescription(&d);
  EXPECT_EQ(BstrText(d), u"mine");
  SysFreeString(d);
  got->Release();
}

// ---- _com_error ------------------------------------------------------------------------

class ComErrorTest : public ErrorInfoTest {};

TEST_F(ComErrorTest, CarriesHresultInterfaceAndDescription) {
  struct Row {
    const char* what;
    bool withInfo;      // an error-info object is passed in
    const IID* infoIid;  // the interface the error info names
    const IID* iid;     // the interface given to the constructor
    const IID* expectIid;
    const char16_t* expectDescription;
  };
  // Rows for the Iid rule. An error info naming an interface other than GUID_NULL wins over the
  // constructor's; one naming GUID_NULL leaves the constructor's. Without error info the
  // description is empty.
  const Row rows[] = {
      {"no error info", false, nullptr, &kRecordIid, &kRecordIid, u""},
      {"error info names the interface", true, &IID_IDispatch, &kRecordIid, &IID_IDispatch, u"why"},
      {"error info names none", true, &GUID_NULL, &kRecordIid, &kRecordIid, u"why"},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.what);
    IErrorInfo* info = r.withInfo ? MakeInfo(*r.infoIid, u"why") : nullptr;
    {
      // With the flag false, e takes the caller's reference without adding one, and its destructor
      // releases it; hence the count of zero after the block. ErrorInfo() hands back a reference
      // of its own, released just below.
      _com_error e(E_FAIL, info, false, *r.iid);  // adopts the reference
      EXPECT_EQ(e.Error(), E_FAIL);
      EXPECT_EQ(e.WCode(), E_FAIL);
      EXPECT_TRUE(e.Iid() == *r.expectIid);
      EXPECT_EQ(e.Description(), r.expectDescription);
      IErrorInfo* back = e.ErrorInfo();
      EXPECT_EQ(back, info);
      if (back) back->Release();
    }
    EXPECT_EQ(ComLiveErrorInfoCount(), 0);
  }
}

TEST_F(ComErrorTest, AddRefFlagDecidesWhoOwnsTheInfo) {
  IErrorInfo* info = MakeInfo(IID_IUnknown, u"kept");
  {
    // With the flag true, e adds its own reference: 2 while it lives, back to the caller's 1
    // after.
    _com_error e(E_FAIL, info, true);
    EXPECT_EQ(RefsOf(info), 2u);
  }
  EXPECT_EQ(RefsOf(info), 1u);
  { _com_error e(E_FAIL, info, false); }  // takes the caller's reference away
  EXPECT_EQ(ComLiveErrorInfoCount(), 0);
}

TEST_F(ComErrorTest, CopiesShareTheInfo) {
  IErrorInfo* info = MakeInfo(kRecordIid, u"shared");
  {
    // a adopts the caller's reference (1). The copy b makes 2, assigning b to c makes 3, and
    // assigning an error without info to c drops c's, back to 2. a and b release the rest at the
    // end of the block.
    _com_error a(DISP_E_TYPEMISMATCH, info, false);
    _com_error b(a);
    EXPECT_EQ(RefsOf(info), 2u);
    _com_error c(E_OUTOFMEMORY);
    c = b;
    EXPECT_EQ(RefsOf(info), 3u);
    EXPECT_EQ(c.Error(), DISP_E_TYPEMISMATCH);
    EXPECT_EQ(c.Description(), u"shared");
    EXPECT_TRUE(c.Iid() == kRecordIid);
    const _com_error& same = c;
    c = same;  // self-assignment keeps everything
    EXPECT_EQ(RefsOf(info), 3u);
    c = _com_error(E_ABORT);
    EXPECT_EQ(RefsOf(info), 2u);
    EXPECT_EQ(c.Error(), E_ABORT);
    EXPECT_EQ(c.Description(), u"");
  }
  EXPECT_EQ(ComLiveErrorInfoCount(), 0);
}

TEST_F(ComErrorTest, MadeFromADescription) {
  _com_error e(E_INVALIDARG, kRecordIid, u"bad \U0001F600 value");
  EXPECT_EQ(e.Error(), E_INVALIDARG);
  EXPECT_TRUE(e.Iid() == kRecordIid);
  // The narrow description is the UTF-8 encoding of the same text, the surrogate pair becoming one
  // four-byte sequence.
  EXPECT_EQ(e.DescriptionNarrow(), "bad \xF0\x9F\x98\x80 value");
  IErrorInfo* info = e.ErrorInfo();
  ASSERT_NE(info, nullptr) << "a description is offered as error info";
  BSTR d = nullptr;
  info->GetDescription(&d);
  EXPECT_EQ(BstrText(d), u"bad \U0001F600 value");
  SysFreeString(d);
  GUID g = GUID_NULL;
  info->GetGUID(&g);
  EXPECT_TRUE(g == kRecordIid);
  info->Release();

  // An empty description makes no error info.
  _com_error bare(E_FAIL, kRecordIid, u"");
  EXPECT_EQ(bare.ErrorInfo(), nullptr);
}

TEST_F(ComErrorTest, IssueTakesTheThreadsErrorInfo) {
  IErrorInfo* info = MakeInfo(GUID_NULL, u"from the call");
  SetErrorInfo(0, info);
  info->Release();
  try {
    // With no error info passed, the thread's is taken. It names GUID_NULL, so the interface given
    // here stays, as in the rows above.
    _com_issue_errorex(E_ACCESSDENIED, nullptr, kRecordIid);
    FAIL() << "nothing raised";
  } catch (const _com_error& e) {
    EXPECT_EQ(e.Error(), E_ACCESSDENIED);
    EXPECT_TRUE(e.Iid() == kRecordIid);
    EXPECT_EQ(e.Description(), u"from the call");
  }
  IErrorInfo* left = nullptr;
  EXPECT_EQ(GetErrorInfo(0, &left), S_FALSE) << "the error took the thread's error info";
  EXPECT_EQ(ComLiveErrorInfoCount(), 0);

  // Without error info the exception still carries the HRESULT and the interface.
  try {
    _com_issue_errorex(E_FAIL, nullptr, kRecordIid);
    FAIL() << "nothing raised";
  } catch (const _com_error& e) {
    EXPECT_EQ(e.Error(), E_FAIL);
    EXPECT_TRUE(e.Iid() == kRecordIid);
    EXPECT_EQ(e.Description(), u"");
  }
  try {
    _com_issue_error(E_OUTOFMEMORY);
    FAIL() << "nothing raised";
  } catch (const _com_error& e) {
    EXPECT_EQ(e.Error(), E_OUTOFMEMORY);
    // _com_issue_error names no interface, so Iid() is GUID_NULL.
    EXPECT_TRUE(e.Iid() == GUID_NULL);
  }
}

TEST_F(ComErrorTest, MessagesNameKnownAndUnknownCodes) {
  EXPECT_STREQ(_com_error(REGDB_E_CLASSNOTREG).ErrorMessage(), "Class not registered");
  EXPECT_STREQ(_com_error(DISP_E_TYPEMISMATCH).ErrorMessage(), "Type mismatch.");
  EXPECT_STREQ(_com_error(static_cast<HRESULT>(0x80041234)).ErrorMessage(), "Unknown error 0x80041234");
  _com_error e(E_FAIL);
  const char* m = e.ErrorMessage();
  // The same pointer twice shows the message is built once and kept in e, so it lives as long as e
  // does.
  EXPECT_EQ(e.ErrorMessage(), m) << "the message is kept with the error";
}

// ---- _clearfp ---------------------------------------------------------------------------

TEST(ClearFp, AnswersTheRaisedFlagsAndClearsThem) {
  struct Row {
    int raised;
    unsigned int answer;
  };
  // Each C floating-point exception flag maps to one _SW_ bit, and several raised at once give the
  // OR of their bits.
  const Row rows[] = {
      {0, 0},
      {FE_INEXACT, _SW_INEXACT},
      {FE_UNDERFLOW, _SW_UNDERFLOW},
      {FE_OVERFLOW, _SW_OVERFLOW},
      {FE_DIVBYZERO, _SW_ZERODIVIDE},
      {FE_INVALID, _SW_INVALID},
      {FE_OVERFLOW | FE_INEXACT, _SW_OVERFLOW | _SW_INEXACT},
      {FE_ALL_EXCEPT, _SW_INEXACT | _SW_UNDERFLOW | _SW_OVERFLOW | _SW_ZERODIVIDE | _SW_INVALID},
  };
  for (const Row& r : rows) {
    // Clearing first keeps flags from earlier rows or other tests out of the answer. The second
    // _clearfp below answers 0 because the first one cleared everything.
    std::feclearexcept(FE_ALL_EXCEPT);
    if (r.raised) std::feraiseexcept(r.raised);
    EXPECT_EQ(_clearfp(), r.answer) << r.raised;
    EXPECT_EQ(std::fetestexcept(FE_ALL_EXCEPT), 0) << "the flags are cleared";
    EXPECT_EQ(_clearfp(), 0u);
  }
}

TEST(ClearFp, ClearsFlagsThatArithmeticRaised) {
  // volatile keeps the division and multiplication from being folded at compile time, so they run
  // and raise their flags. 1e308 squared exceeds the largest double, so it overflows and also
  // raises inexact; that is why only the two expected bits are tested with &.
  volatile double zero = 0.0, big = 1e308;
  volatile double r = 1.0 / zero;
  r = big * big;
  (void)r;
  unsigned int answer = _clearfp();
  EXPECT_TRUE(answer & _SW_ZERODIVIDE);
  EXPECT_TRUE(answer & _SW_OVERFLOW);
  EXPECT_EQ(std::fetestexcept(FE_ALL_EXCEPT), 0);
}

}  // namespace
