// Per-thread initialization, the in-process class registry, task memory and
// GUID text.
//
// CoCreateInstance asks the registry that CoRegisterClassObject fills; a class that no
// library loaded so far has registered is looked up in the class tables, whose server
// library is then loaded once and, when the class is still not registered, asked for
// its class object (com_class_table.cpp: the table format, where the tables are found
// and the loading rules).

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <new>
#include <unordered_map>

#include "platform/com/com_internal.h"
#include "platform/thread_cancel.h"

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

// One registration: the registry's reference to a factory, released when the last
// holder lets go. A lookup takes a hold under the lock and its own reference to the
// factory outside it, so no factory code runs under the lock, even when the class is
// revoked at once. The registrations of one class form a list, the latest first.
struct Registration : std::enable_shared_from_this<Registration> {
  // Adopts a reference to the factory.
  Registration(REFCLSID c, IUnknown* f) : clsid(c), factory(f) {}
  Registration(const Registration&) = delete;
  Registration& operator=(const Registration&) = delete;
  ~Registration() { factory->Release(); }
  const CLSID clsid;
  IUnknown* const factory;
  Registration* older = nullptr;  // the class's list, under the lock; valid while registered
  Registration* newer = nullptr;
};

// Register, look up and revoke each cost the same however many are registered.
struct Registry {
  std::mutex lock;  // never held while a factory or a loader runs
  std::unordered_map<DWORD, std::shared_ptr<Registration>> byCookie;
  std::unordered_map<CLSID, Registration*, com_detail::ClsidHash> latest;  // each class's latest registration
  DWORD nextCookie = 1;
};

// Never destroyed: factories registered by other libraries' static initialization may
// still be looked up while the process shuts down. Made in place, so that its first
// use (a server registering from its static initializer among others) cannot fail for
// lack of memory.
Registry& TheRegistry() noexcept {
  alignas(Registry) static unsigned char storage[sizeof(Registry)];
  static Registry* r = new (storage) Registry();
  return *r;
}

// A new reference to the factory registered last for clsid, or null.
IUnknown* RegisteredFactory(REFCLSID clsid) noexcept {
  std::shared_ptr<Registration> hold;
  {
    Registry& r = TheRegistry();
    std::lock_guard<std::mutex> g(r.lock);
    auto it = r.latest.find(clsid);
    if (it == r.latest.end()) return nullptr;
    hold = it->second->shared_from_this();
  }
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

// The class object that a library's class-object entry hands out for clsid, with a
// reference for the caller; null when the entry answers anything but S_OK or raises.
// A class object handed out with another success code is released: what an entry
// means by it is not known, so the class is not taken as served. After a failure code
// or an exception the out-pointer is not read: it need not hold an object. The
// cancellation of the thread inside the entry goes on through CoCreateInstance, which
// holds nothing while the entry runs.
IUnknown* EntryFactory(ComServerGetClassObjectFn entry, REFCLSID clsid) {
  void* handed = nullptr;
  HRESULT hr = E_UNEXPECTED;
  try {
    hr = entry(clsid, IID_IUnknown, &handed);
  } catch (...) {
    acp_thread::PassCancellation();
    return nullptr;  // CoCreateInstance is a C function: no error may leave it
  }
  if (hr == S_OK) return static_cast<IUnknown*>(handed);
  if (SUCCEEDED(hr) && handed) static_cast<IUnknown*>(handed)->Release();
  return nullptr;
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
  factory->AddRef();  // outside the lock, as the release of a registration that fails
  std::shared_ptr<Registration> hold;  // declared before the lock, so released after it
  try {
    hold = std::make_shared<Registration>(clsid, factory);
  } catch (const std::bad_alloc&) {
    factory->Release();
    return E_OUTOFMEMORY;
  }
  Registry& r = TheRegistry();
  std::lock_guard<std::mutex> g(r.lock);
  // The next cookie not in use: after the count wraps, one still registered is skipped.
  DWORD c = r.nextCookie;
  while (r.byCookie.count(c)) c = c == 0xFFFFFFFFu ? 1 : c + 1;
  try {
    r.byCookie.emplace(c, hold);
  } catch (const std::bad_alloc&) {
    return E_OUTOFMEMORY;
  }
  try {
    auto [it, first] = r.latest.try_emplace(clsid, hold.get());
    if (!first) {
      // The later registration wins until it is revoked.
      hold->older = it->second;
      it->second->newer = hold.get();
      it->second = hold.get();
    }
  } catch (const std::bad_alloc&) {
    r.byCookie.erase(c);
    return E_OUTOFMEMORY;
  }
  r.nextCookie = c == 0xFFFFFFFFu ? 1 : c + 1;
  *cookie = c;
  return S_OK;
}

HRESULT CoRevokeClassObject(DWORD cookie) {
  std::shared_ptr<Registration> hold;
  {
    Registry& r = TheRegistry();
    std::lock_guard<std::mutex> g(r.lock);
    auto found = r.byCookie.find(cookie);
    if (found == r.byCookie.end()) return CO_E_OBJNOTREG;
    hold = std::move(found->second);
    r.byCookie.erase(found);
    Registration* e = hold.get();
    if (e->older) e->older->newer = e->newer;
    if (e->newer) {
      e->newer->older = e->older;
    } else if (e->older) {
      r.latest.find(e->clsid)->second = e->older;
    } else {
      r.latest.erase(e->clsid);
    }
    e->older = e->newer = nullptr;
  }
  return S_OK;  // the hold releases the factory outside the lock: it may call back in
}

HRESULT CoCreateInstance(REFCLSID clsid, IUnknown* outer, DWORD, REFIID riid, void** ppv) {
  if (!ppv) return E_POINTER;
  *ppv = nullptr;
  if (t_state.initCount == 0) return CO_E_NOTINITIALIZED;
  IUnknown* factory = RegisteredFactory(clsid);
  if (!factory) {
    ComServerGetClassObjectFn entry = com_detail::LoadClassServer(clsid);
    factory = RegisteredFactory(clsid);
    if (!factory && entry) factory = EntryFactory(entry, clsid);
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
