// Per-thread initialization, the in-process class registry, task memory and
// GUID text.
//
// CoCreateInstance asks the registry that CoRegisterClassObject fills; a class that no
// library loaded so far has registered is looked up in the class tables, whose server
// library is then loaded once (com_class_table.cpp: the table format, where the tables
// are found and the loading rules).

#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <new>
#include <vector>

#include "platform/com/com_internal.h"

extern "C" {
const IID IID_IUnknown = {0x00000000, 0x0000, 0x0000, {0xC0, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x46}};
const IID IID_IClassFactory = {0x00000001, 0x0000, 0x0000, {0xC0, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x46}};
const IID IID_IDispatch = {0x00020400, 0x0000, 0x0000, {0xC0, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x46}};
const IID IID_IErrorInfo = {0x1CF2B120, 0x547D, 0x101B, {0x8E, 0x65, 0x08, 0x00, 0x2B, 0x2B, 0xC1, 0x19}};
const GUID GUID_NULL = {0, 0, 0, {0, 0, 0, 0, 0, 0, 0, 0}};
}

namespace {

// ---- Per-thread initialization ----------------------------------------------

struct ThreadState {
  unsigned long initCount = 0;
  DWORD mode = 0;
};
thread_local ThreadState t_state;

// ---- Class registry ----------------------------------------------------------

// The registry's reference to a factory, released when the last holder lets go: a
// lookup takes its own reference outside the lock while the holder keeps the factory
// alive, so no factory code runs under the lock, even when the class is revoked at once.
struct FactoryHold {
  explicit FactoryHold(IUnknown* f) : factory(f) {}
  FactoryHold(const FactoryHold&) = delete;
  FactoryHold& operator=(const FactoryHold&) = delete;
  ~FactoryHold() { factory->Release(); }
  IUnknown* factory;
};

struct Registration {
  CLSID clsid;
  std::shared_ptr<FactoryHold> hold;
  DWORD cookie;
};

struct Registry {
  std::mutex lock;  // never held while a factory or a loader runs
  std::vector<Registration> entries;  // later registrations first in lookup
  DWORD nextCookie = 1;
};

// Never destroyed: factories registered by other libraries' static
// initialization may still be looked up while the process shuts down.
Registry& TheRegistry() {
  static Registry* r = new Registry();
  return *r;
}

// A new reference to the factory registered last for clsid, or null.
IUnknown* RegisteredFactory(REFCLSID clsid) {
  std::shared_ptr<FactoryHold> hold;
  {
    Registry& r = TheRegistry();
    std::lock_guard<std::mutex> g(r.lock);
    for (const Registration& e : r.entries) {
      if (e.clsid == clsid) {
        hold = e.hold;
        break;
      }
    }
  }
  if (!hold) return nullptr;
  hold->factory->AddRef();
  return hold->factory;  // the hold, when it was the last, releases the registry's reference here
}

const char kHex[] = "0123456789ABCDEF";

int HexValue(OLECHAR c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

extern "C" {

HRESULT CoInitializeEx(void* reserved, DWORD flags) {
  if (reserved) return E_INVALIDARG;
  DWORD mode = (flags & COINIT_APARTMENTTHREADED) ? COINIT_APARTMENTTHREADED : COINIT_MULTITHREADED;
  ThreadState& s = t_state;
  if (s.initCount > 0 && s.mode != mode) return RPC_E_CHANGED_MODE;
  s.mode = mode;
  return s.initCount++ == 0 ? S_OK : S_FALSE;
}

HRESULT CoInitialize(void* reserved) { return CoInitializeEx(reserved, COINIT_APARTMENTTHREADED); }

void CoUninitialize() {
  ThreadState& s = t_state;
  if (s.initCount > 0) --s.initCount;
}

HRESULT CoRegisterClassObject(REFCLSID clsid, IUnknown* factory, DWORD, DWORD, DWORD* cookie) {
  if (!factory || !cookie) return E_INVALIDARG;
  *cookie = 0;
  factory->AddRef();
  std::shared_ptr<FactoryHold> hold;
  try {
    hold = std::make_shared<FactoryHold>(factory);
  } catch (const std::bad_alloc&) {
    factory->Release();
    return E_OUTOFMEMORY;
  }
  Registry& r = TheRegistry();
  std::lock_guard<std::mutex> g(r.lock);
  try {
    r.entries.insert(r.entries.begin(), Registration{clsid, hold, r.nextCookie});
  } catch (const std::bad_alloc&) {
    return E_OUTOFMEMORY;  // the hold, left after the lock, releases the factory
  }
  DWORD c = r.nextCookie++;
  if (r.nextCookie == 0) r.nextCookie = 1;
  *cookie = c;
  return S_OK;
}

HRESULT CoRevokeClassObject(DWORD cookie) {
  std::shared_ptr<FactoryHold> hold;
  {
    Registry& r = TheRegistry();
    std::lock_guard<std::mutex> g(r.lock);
    for (auto it = r.entries.begin(); it != r.entries.end(); ++it) {
      if (it->cookie == cookie) {
        hold = std::move(it->hold);
        r.entries.erase(it);
        break;
      }
    }
  }
  if (!hold) return CO_E_OBJNOTREG;
  return S_OK;  // the hold releases the factory outside the lock: it may call back in
}

HRESULT CoCreateInstance(REFCLSID clsid, IUnknown* outer, DWORD, REFIID riid, void** ppv) {
  if (!ppv) return E_POINTER;
  *ppv = nullptr;
  if (t_state.initCount == 0) return CO_E_NOTINITIALIZED;
  IUnknown* factory = RegisteredFactory(clsid);
  if (!factory) {
    com_detail::LoadClassServer(clsid);
    factory = RegisteredFactory(clsid);
  }
  if (!factory) return REGDB_E_CLASSNOTREG;
  if (outer) {
    factory->Release();
    return CLASS_E_NOAGGREGATION;
  }
  IClassFactory* cf = nullptr;
  HRESULT hr = factory->QueryInterface(IID_IClassFactory, reinterpret_cast<void**>(&cf));
  factory->Release();
  if (FAILED(hr) || !cf) return FAILED(hr) ? hr : E_NOINTERFACE;
  hr = cf->CreateInstance(nullptr, riid, ppv);
  cf->Release();
  if (FAILED(hr)) *ppv = nullptr;
  return hr;
}

void* CoTaskMemAlloc(size_t size) { return std::malloc(size ? size : 1); }

void CoTaskMemFree(void* p) { std::free(p); }

int StringFromGUID2(REFGUID g, LPOLESTR text, int max) {
  if (!text || max < 39) return 0;
  OLECHAR* o = text;
  auto hex = [&o](uint64_t v, int digits) {
    for (int k = digits - 1; k >= 0; --k) *o++ = kHex[(v >> (4 * k)) & 0xF];
  };
  *o++ = '{';
  hex(g.Data1, 8);
  *o++ = '-';
  hex(g.Data2, 4);
  *o++ = '-';
  hex(g.Data3, 4);
  *o++ = '-';
  hex(g.Data4[0], 2);
  hex(g.Data4[1], 2);
  *o++ = '-';
  for (int k = 2; k < 8; ++k) hex(g.Data4[k], 2);
  *o++ = '}';
  *o = 0;
  return 39;
}

HRESULT StringFromCLSID(REFCLSID clsid, LPOLESTR* text) {
  if (!text) return E_INVALIDARG;
  *text = static_cast<LPOLESTR>(CoTaskMemAlloc(39 * sizeof(OLECHAR)));
  if (!*text) return E_OUTOFMEMORY;
  StringFromGUID2(clsid, *text, 39);
  return S_OK;
}

HRESULT CLSIDFromString(LPCOLESTR text, CLSID* clsid) {
  if (!clsid) return E_INVALIDARG;
  if (!text) {
    *clsid = GUID_NULL;
    return S_OK;
  }
  // Exactly "{XXXXXXXX-XXXX-XXXX-XXXX-XXXXXXXXXXXX}"; the terminator is looked
  // at only after each earlier character matched, so a short text is safe.
  static const char kPattern[] = "{........-....-....-....-............}";
  uint8_t nibbles[32];
  int n = 0;
  for (int k = 0; k < 38; ++k) {
    OLECHAR c = text[k];
    if (kPattern[k] == '.') {
      int v = HexValue(c);
      if (v < 0) return CO_E_CLASSSTRING;
      nibbles[n++] = static_cast<uint8_t>(v);
    } else if (c != static_cast<OLECHAR>(kPattern[k])) {
      return CO_E_CLASSSTRING;
    }
  }
  if (text[38] != 0) return CO_E_CLASSSTRING;
  auto take = [&nibbles](int from, int count) {
    uint64_t v = 0;
    for (int k = 0; k < count; ++k) v = (v << 4) | nibbles[from + k];
    return v;
  };
  CLSID g;
  g.Data1 = static_cast<uint32_t>(take(0, 8));
  g.Data2 = static_cast<uint16_t>(take(8, 4));
  g.Data3 = static_cast<uint16_t>(take(12, 4));
  for (int k = 0; k < 8; ++k) g.Data4[k] = static_cast<uint8_t>(take(16 + 2 * k, 2));
  *clsid = g;
  return S_OK;
}

}  // extern "C"
