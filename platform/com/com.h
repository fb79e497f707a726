// A subset of COM and OLE Automation for Linux: the types, the BSTR, VARIANT and
// SAFEARRAY services, error info, class registry and per-thread initialization
// that the library and its database rely on. Layouts follow the 64-bit Windows ABI
// where a caller could observe them (VARIANT is 24 bytes, BSTR carries a 4-byte
// byte-length prefix and a 16-bit terminator).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "platform/com/com_init.h"  // HRESULT, COM_API, CoInitialize and CoUninitialize

#define STDMETHODCALLTYPE
#define STDAPI extern "C" COM_API HRESULT

typedef int32_t LONG;
typedef uint32_t ULONG;
typedef int16_t SHORT;
typedef uint16_t USHORT;
typedef uint16_t WORD;
typedef uint8_t BYTE;
typedef int32_t INT;
typedef uint32_t UINT;
typedef int64_t LONGLONG;
typedef uint64_t ULONGLONG;
typedef float FLOAT;
typedef double DOUBLE;
typedef double DATE;
typedef int32_t SCODE;
typedef int32_t BOOL;
typedef uint32_t LCID;
typedef int32_t DISPID;
typedef int16_t VARIANT_BOOL;
typedef unsigned short OLECHAR;  // UTF-16 code unit
typedef OLECHAR* LPOLESTR;
typedef const OLECHAR* LPCOLESTR;
typedef OLECHAR* BSTR;
typedef uint16_t VARTYPE;

#define VARIANT_TRUE ((VARIANT_BOOL)-1)
#define VARIANT_FALSE ((VARIANT_BOOL)0)

// ---- HRESULT codes -------------------------------------------------------
#define E_NOTIMPL ((HRESULT)0x80004001L)
#define E_NOINTERFACE ((HRESULT)0x80004002L)
#define E_POINTER ((HRESULT)0x80004003L)
#define E_ABORT ((HRESULT)0x80004004L)
#define E_FAIL ((HRESULT)0x80004005L)
#define E_UNEXPECTED ((HRESULT)0x8000FFFFL)
#define E_ACCESSDENIED ((HRESULT)0x80070005L)
#define E_HANDLE ((HRESULT)0x80070006L)
#define E_OUTOFMEMORY ((HRESULT)0x8007000EL)
#define E_INVALIDARG ((HRESULT)0x80070057L)
#define CLASS_E_NOAGGREGATION ((HRESULT)0x80040110L)
#define CLASS_E_CLASSNOTAVAILABLE ((HRESULT)0x80040111L)
#define REGDB_E_CLASSNOTREG ((HRESULT)0x80040154L)
#define CO_E_NOTINITIALIZED ((HRESULT)0x800401F0L)
#define DISP_E_TYPEMISMATCH ((HRESULT)0x80020005L)
#define DISP_E_OVERFLOW ((HRESULT)0x8002000AL)
#define DISP_E_BADVARTYPE ((HRESULT)0x80020008L)
#define DISP_E_BADINDEX ((HRESULT)0x8002000BL)
#define DISP_E_ARRAYISLOCKED ((HRESULT)0x8002000DL)
#define DISP_E_UNKNOWNNAME ((HRESULT)0x80020006L)
#define CO_E_CLASSSTRING ((HRESULT)0x800401F3L)
#define CO_E_OBJNOTREG ((HRESULT)0x800401FBL)

// ---- GUIDs ---------------------------------------------------------------
struct GUID {
  uint32_t Data1;
  uint16_t Data2;
  uint16_t Data3;
  uint8_t Data4[8];
};
typedef GUID IID;
typedef GUID CLSID;
typedef const GUID& REFGUID;
typedef const IID& REFIID;
typedef const CLSID& REFCLSID;

inline bool operator==(const GUID& a, const GUID& b) {
  return a.Data1 == b.Data1 && a.Data2 == b.Data2 && a.Data3 == b.Data3 &&
         __builtin_memcmp(a.Data4, b.Data4, 8) == 0;
}
inline bool operator!=(const GUID& a, const GUID& b) { return !(a == b); }
inline bool IsEqualGUID(REFGUID a, REFGUID b) { return a == b; }
#define IsEqualIID(a, b) IsEqualGUID(a, b)
#define IsEqualCLSID(a, b) IsEqualGUID(a, b)

extern "C" COM_API const IID IID_IUnknown;
extern "C" COM_API const IID IID_IDispatch;
extern "C" COM_API const IID IID_IErrorInfo;
extern "C" COM_API const IID IID_IClassFactory;
extern "C" COM_API const GUID GUID_NULL;

// ---- Interfaces ----------------------------------------------------------
struct IUnknown {
  virtual HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** ppv) = 0;  // slot 0
  virtual ULONG STDMETHODCALLTYPE AddRef() = 0;                                   // slot 1
  virtual ULONG STDMETHODCALLTYPE Release() = 0;                                  // slot 2
 protected:
  ~IUnknown() = default;
};

struct ITypeInfo;
struct DISPPARAMS;
struct EXCEPINFO;
struct tagVARIANT;

struct IDispatch : IUnknown {
  virtual HRESULT STDMETHODCALLTYPE GetTypeInfoCount(UINT* count) = 0;                      // slot 3
  virtual HRESULT STDMETHODCALLTYPE GetTypeInfo(UINT index, LCID lcid, ITypeInfo** info) = 0;  // slot 4
  virtual HRESULT STDMETHODCALLTYPE GetIDsOfNames(REFIID riid, LPOLESTR* names, UINT count, LCID lcid,
                                                  DISPID* ids) = 0;  // slot 5
  virtual HRESULT STDMETHODCALLTYPE Invoke(DISPID id, REFIID riid, LCID lcid, WORD flags, DISPPARAMS* params,
                                           tagVARIANT* result, EXCEPINFO* excep, UINT* argErr) = 0;  // slot 6
 protected:
  ~IDispatch() = default;
};

// The late-bound slots of a dual interface: this subset answers E_NOTIMPL.
template <class Base>
struct DispatchNotImpl : Base {
  HRESULT STDMETHODCALLTYPE GetTypeInfoCount(UINT* count) override {
    if (count) *count = 0;
    return E_NOTIMPL;
  }
  HRESULT STDMETHODCALLTYPE GetTypeInfo(UINT, LCID, ITypeInfo** info) override {
    if (info) *info = nullptr;
    return E_NOTIMPL;
  }
  HRESULT STDMETHODCALLTYPE GetIDsOfNames(REFIID, LPOLESTR*, UINT, LCID, DISPID*) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE Invoke(DISPID, REFIID, LCID, WORD, DISPPARAMS*, tagVARIANT*, EXCEPINFO*,
                                   UINT*) override {
    return E_NOTIMPL;
  }
};

struct IErrorInfo : IUnknown {
  virtual HRESULT STDMETHODCALLTYPE GetGUID(GUID* guid) = 0;
  virtual HRESULT STDMETHODCALLTYPE GetSource(BSTR* source) = 0;
  virtual HRESULT STDMETHODCALLTYPE GetDescription(BSTR* description) = 0;
  virtual HRESULT STDMETHODCALLTYPE GetHelpFile(BSTR* helpFile) = 0;
  virtual HRESULT STDMETHODCALLTYPE GetHelpContext(DWORD* helpContext) = 0;
 protected:
  ~IErrorInfo() = default;
};

struct IClassFactory : IUnknown {
  virtual HRESULT STDMETHODCALLTYPE CreateInstance(IUnknown* outer, REFIID riid, void** ppv) = 0;
  virtual HRESULT STDMETHODCALLTYPE LockServer(BOOL lock) = 0;
 protected:
  ~IClassFactory() = default;
};

// ---- VARIANT and SAFEARRAY -----------------------------------------------
enum VARENUM : VARTYPE {
  VT_EMPTY = 0,
  VT_NULL = 1,
  VT_I2 = 2,
  VT_I4 = 3,
  VT_R4 = 4,
  VT_R8 = 5,
  VT_CY = 6,
  VT_DATE = 7,
  VT_BSTR = 8,
  VT_DISPATCH = 9,
  VT_ERROR = 10,
  VT_BOOL = 11,
  VT_VARIANT = 12,
  VT_UNKNOWN = 13,
  VT_DECIMAL = 14,
  VT_I1 = 16,
  VT_UI1 = 17,
  VT_UI2 = 18,
  VT_UI4 = 19,
  VT_I8 = 20,
  VT_UI8 = 21,
  VT_INT = 22,
  VT_UINT = 23,
  VT_ARRAY = 0x2000,
  VT_BYREF = 0x4000,
};

struct SAFEARRAYBOUND {
  ULONG cElements;
  LONG lLbound;
};

struct SAFEARRAY {
  USHORT cDims;
  USHORT fFeatures;
  ULONG cbElements;
  ULONG cLocks;
  void* pvData;
  SAFEARRAYBOUND rgsabound[1];
};

#define FADF_HAVEVARTYPE 0x0080
#define FADF_BSTR 0x0100
#define FADF_UNKNOWN 0x0200
#define FADF_DISPATCH 0x0400
#define FADF_VARIANT 0x0800

struct CY {
  LONGLONG int64;
};

// A 96-bit scaled integer. In a VARIANT it sits in the value (see below).
struct DECIMAL {
  USHORT wReserved;
  BYTE scale;
  BYTE sign;
  ULONG Hi32;
  ULONGLONG Lo64;
};

// A record value: the record and its type information.
struct BRECORD {
  void* pvRecord;
  void* pRecInfo;
};

// The type and the three reserved words, then the value from byte 8, each under
// its usual name (v.vt, v.dblVal, v.bstrVal). The fields nest in anonymous unions
// only (standard C++ has no anonymous structs), so decVal is one of the values,
// from byte 8 to the end, rather than a second view of all 16 bytes from byte 0
// whose first word is vt.
struct tagVARIANT {
  VARTYPE vt;
  WORD wReserved1;
  WORD wReserved2;
  WORD wReserved3;
  union {
    LONGLONG llVal;
    LONG lVal;
    BYTE bVal;
    SHORT iVal;
    FLOAT fltVal;
    DOUBLE dblVal;
    VARIANT_BOOL boolVal;
    SCODE scode;
    CY cyVal;
    DATE date;
    BSTR bstrVal;
    IUnknown* punkVal;
    IDispatch* pdispVal;
    SAFEARRAY* parray;
    char cVal;
    USHORT uiVal;
    ULONG ulVal;
    ULONGLONG ullVal;
    INT intVal;
    UINT uintVal;
    void* byref;
    BRECORD brecVal;
    DECIMAL decVal;
  };
};
typedef tagVARIANT VARIANT;
typedef tagVARIANT VARIANTARG;
static_assert(sizeof(VARIANT) == 24, "VARIANT must keep the 64-bit Windows layout");
static_assert(alignof(VARIANT) == 8, "VARIANT must keep the 64-bit Windows layout");
static_assert(offsetof(VARIANT, vt) == 0 && offsetof(VARIANT, wReserved1) == 2 &&
                  offsetof(VARIANT, wReserved2) == 4 && offsetof(VARIANT, wReserved3) == 6,
              "VARIANT header fields out of place");
static_assert(offsetof(VARIANT, llVal) == 8 && offsetof(VARIANT, lVal) == 8 && offsetof(VARIANT, dblVal) == 8 &&
                  offsetof(VARIANT, boolVal) == 8 && offsetof(VARIANT, bstrVal) == 8 &&
                  offsetof(VARIANT, punkVal) == 8 && offsetof(VARIANT, parray) == 8 &&
                  offsetof(VARIANT, byref) == 8 && offsetof(VARIANT, brecVal) == 8,
              "VARIANT value fields start at byte 8");
static_assert(offsetof(VARIANT, decVal) == 8 && sizeof(DECIMAL) == 16 && sizeof(BRECORD) == 16,
              "the widest values fill the VARIANT");
static_assert(sizeof(SAFEARRAY) == 32 && offsetof(SAFEARRAY, cDims) == 0 && offsetof(SAFEARRAY, fFeatures) == 2 &&
                  offsetof(SAFEARRAY, cbElements) == 4 && offsetof(SAFEARRAY, cLocks) == 8 &&
                  offsetof(SAFEARRAY, pvData) == 16 && offsetof(SAFEARRAY, rgsabound) == 24,
              "SAFEARRAY must keep the 64-bit Windows layout");
static_assert(sizeof(SAFEARRAYBOUND) == 8, "SAFEARRAYBOUND is two 32-bit fields");
static_assert(sizeof(GUID) == 16 && offsetof(GUID, Data4) == 8, "GUID is 16 bytes");
static_assert(sizeof(OLECHAR) == 2 && sizeof(VARIANT_BOOL) == 2 && sizeof(HRESULT) == 4 && sizeof(ULONG) == 4 &&
                  sizeof(LONG) == 4 && sizeof(VARTYPE) == 2,
              "COM scalar types keep their Windows sizes");

#define VARIANT_NOVALUEPROP 0x1
#define VARIANT_ALPHABOOL 0x2
#define VARIANT_LOCALBOOL 0x10

// ---- Functions -----------------------------------------------------------
extern "C" {
// BSTR
COM_API BSTR SysAllocString(const OLECHAR* s);
COM_API BSTR SysAllocStringLen(const OLECHAR* s, UINT len);
COM_API BSTR SysAllocStringByteLen(const char* s, UINT len);
COM_API void SysFreeString(BSTR s);
COM_API UINT SysStringLen(BSTR s);
COM_API UINT SysStringByteLen(BSTR s);
COM_API int SysReAllocStringLen(BSTR* s, const OLECHAR* src, UINT len);

// VARIANT
COM_API void VariantInit(VARIANT* v);
COM_API HRESULT VariantClear(VARIANT* v);
COM_API HRESULT VariantCopy(VARIANT* dest, const VARIANT* src);
COM_API HRESULT VariantChangeType(VARIANT* dest, const VARIANT* src, USHORT flags, VARTYPE vt);

// SAFEARRAY (one dimension)
COM_API SAFEARRAY* SafeArrayCreateVector(VARTYPE vt, LONG lowerBound, ULONG count);
COM_API HRESULT SafeArrayDestroy(SAFEARRAY* sa);
COM_API HRESULT SafeArrayGetElement(SAFEARRAY* sa, const LONG* index, void* out);
COM_API HRESULT SafeArrayPutElement(SAFEARRAY* sa, const LONG* index, void* in);
COM_API HRESULT SafeArrayAccessData(SAFEARRAY* sa, void** data);
COM_API HRESULT SafeArrayUnaccessData(SAFEARRAY* sa);
COM_API HRESULT SafeArrayGetLBound(SAFEARRAY* sa, UINT dim, LONG* bound);
COM_API HRESULT SafeArrayGetUBound(SAFEARRAY* sa, UINT dim, LONG* bound);
COM_API UINT SafeArrayGetDim(SAFEARRAY* sa);
COM_API HRESULT SafeArrayGetVartype(SAFEARRAY* sa, VARTYPE* vt);
COM_API HRESULT SafeArrayCopy(SAFEARRAY* sa, SAFEARRAY** out);

// Class registry, memory (start and stop: com_init.h)
COM_API HRESULT CoRegisterClassObject(REFCLSID clsid, IUnknown* factory, DWORD context, DWORD flags,
                                      DWORD* cookie);
COM_API HRESULT CoRevokeClassObject(DWORD cookie);
// A class that no loaded library has registered is looked up in the class tables (the
// file named by ACP_COM_CLASSES, then acp_com.classes beside libacp_com.so) and the
// server library named there is loaded once; when it has not registered the class,
// its class-object entry (below) is asked; REGDB_E_CLASSNOTREG when none serves it.
COM_API HRESULT CoCreateInstance(REFCLSID clsid, IUnknown* outer, DWORD context, REFIID riid, void** ppv);
// The entry that a server library a class table names may export (with C linkage and
// default visibility) to hand out its class object for clsid with a reference for the
// caller, as an in-process server does: CLASS_E_CLASSNOTAVAILABLE for a class it does
// not serve. Asked only when the registry has no factory for the class once the library
// is loaded; a library may serve its classes through it alone. Only S_OK with a class
// object serves the class: CoCreateInstance answers REGDB_E_CLASSNOTREG for any other
// answer (a class object handed out with another success code, such as S_FALSE, is
// released) and when the entry raises an exception, which never leaves CoCreateInstance;
// the next request asks the entry again. The cancellation of the calling thread
// (pthread_cancel) in the entry, or while the class tables are read, is no exception
// of that kind: it goes on, and the thread ends as cancelled holding nothing of the
// registry or the tables, which serve the class to the next request. A table is
// closed with the cancellation held off, so that it is always closed: a cancellation
// that comes then ends the thread at the next cancellation point after it.
#define COM_SERVER_GET_CLASS_OBJECT "ComServerGetClassObject"
typedef HRESULT (*ComServerGetClassObjectFn)(REFCLSID clsid, REFIID riid, void** ppv);
COM_API void* CoTaskMemAlloc(size_t size);
COM_API void CoTaskMemFree(void* p);
COM_API HRESULT StringFromCLSID(REFCLSID clsid, LPOLESTR* text);
COM_API int StringFromGUID2(REFGUID guid, LPOLESTR text, int max);
COM_API HRESULT CLSIDFromString(LPCOLESTR text, CLSID* clsid);

// Error info
COM_API HRESULT SetErrorInfo(ULONG reserved, IErrorInfo* info);
COM_API HRESULT GetErrorInfo(ULONG reserved, IErrorInfo** info);
// Makes an error-info object carrying a description and the interface it came from.
COM_API HRESULT ComMakeErrorInfo(REFIID iid, const OLECHAR* description, IErrorInfo** info);

// Floating point: clears the exception flags and answers the flags that were set,
// as a set of the _SW_ bits below (inexact 0x01, underflow 0x02, overflow 0x04,
// division by zero 0x08, invalid operation 0x10).
COM_API unsigned int _clearfp(void);

// Live-object counters for leak tests.
COM_API long ComLiveBstrCount(void);
COM_API long ComLiveSafeArrayCount(void);
COM_API long ComLiveErrorInfoCount(void);
// Libraries that the class tables had CoCreateInstance try to load (each dlopen call,
// whether the library loaded or not), for tests of the once-per-library rule.
COM_API long ComClassTableLoadCount(void);
// For tests of what a table's reading lets go of: hook runs on the requesting thread
// each time a class table has been opened, before it is examined (null: none).
COM_API void ComSetClassTableOpenedHook(void (*hook)(void));
// For tests of out-of-memory paths: on the calling thread, BSTR allocations fail
// (answer null) after n more have succeeded; a negative n lifts the limit.
COM_API void ComFailBstrAllocationsAfter(long n);
// As above, but only the one allocation after the n fails; those after it succeed.
COM_API void ComFailOneBstrAllocationAfter(long n);
// BSTR allocations the calling thread has had refused by either switch so far.
COM_API long ComRefusedBstrAllocations(void);
}

#define _SW_INEXACT 0x00000001u
#define _SW_UNDERFLOW 0x00000002u
#define _SW_OVERFLOW 0x00000004u
#define _SW_ZERODIVIDE 0x00000008u
#define _SW_INVALID 0x00000010u

#define CLSCTX_INPROC_SERVER 0x1
#define CLSCTX_ALL 0x17
#define REGCLS_MULTIPLEUSE 1

// ---- Text conversion (narrow text is UTF-8, the process's ANSI code page) --
// Invalid input is replaced by U+FFFD; nothing is read past the given length.
COM_API std::u16string ComWideFromNarrow(const char* s, size_t len);
COM_API std::u16string ComWideFromNarrow(const char* s);
COM_API std::string ComNarrowFromWide(const OLECHAR* s, size_t len);
COM_API std::string ComNarrowFromWide(const OLECHAR* s);
// BSTR from narrow text (null for null input); throws _com_error(E_OUTOFMEMORY) on failure.
COM_API BSTR ComBstrFromNarrow(const char* s);
COM_API size_t ComWideLen(const OLECHAR* s);

// ---- _com_error ----------------------------------------------------------
class COM_API _com_error {
 public:
  explicit _com_error(HRESULT hr, IErrorInfo* info = nullptr, bool addRef = false);
  // As above; iid names the interface when the error info names none.
  _com_error(HRESULT hr, IErrorInfo* info, bool addRef, REFIID iid);
  _com_error(HRESULT hr, REFIID iid, const std::u16string& description);
  _com_error(const _com_error& other);
  _com_error& operator=(const _com_error& other);
  virtual ~_com_error();

  HRESULT Error() const { return hr_; }
  HRESULT WCode() const { return hr_; }
  const IID& Iid() const { return iid_; }
  IErrorInfo* ErrorInfo() const;  // new reference, or null
  const std::u16string& Description() const { return description_; }
  std::string DescriptionNarrow() const;
  const char* ErrorMessage() const;

 private:
  HRESULT hr_;
  IID iid_;
  std::u16string description_;
  IErrorInfo* info_;
  mutable std::string message_;
};

// Raises _com_error for a failing HRESULT, taking the thread's error info
// (GetErrorInfo) that the failing call set, with the interface it names.
[[noreturn]] COM_API void _com_issue_errorex(HRESULT hr, IUnknown* source, REFIID iid);
[[noreturn]] COM_API void _com_issue_error(HRESULT hr);
