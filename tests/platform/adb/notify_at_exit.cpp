// No callback starts after the program returned from main or called exit. A
// program of its own, run once per way of ending (argument 1):
//   raise-return, raise-exit: a change made in a call that raises reaches its
//     callback before the exception leaves the call; nothing is left for the end;
//   other-return, other-exit: with delivery on the database's thread, the first
//     callback still runs when the program ends (it is waited for) and the batch
//     queued behind it never reaches the callback;
//   destructor: a global object's destructor changes the watched record after main
//     returned: the change is made, and no callback starts;
//   writer: a second thread still changes the watched record, one change after
//     another, when main returns: no callback starts after the end, and the program
//     ends as it asked;
//   exit-locked: with delivery on the database's thread and a slow callback running
//     there, a method function calls exit with the database locked: the callback,
//     which waits for the database's lock to release its batch, is not waited for,
//     and the program ends (a wait there would last forever: ended by an alarm).
//   locked-release: as exit-locked, and a global object's destructor then ends the
//     registration whose callback was left running: it does not wait for it;
//   callback-released: a callback calls exit while a callback on a second thread
//     ends the first one's registration: neither waits for the other;
//   first-at-end: main makes no request; a global object's destructor makes the
//     process's first one after main returned, watching a record it then changes:
//     the change is made, and no callback starts.
// A callback that starts after the end exits with status 3.
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <stdexcept>
#include <string>
#include <thread>

#include "platform/adb/adb_control.h"
#include "platform/adb_api/adb_interfaces.h"
#include "platform/com/com.h"

using namespace AdbComInterfaces;

namespace {

constexpr const char* kMethod = "0b9a4d1e-5c2f-4e6a-8d3b-7f1e2a9c6b54";
std::atomic<bool> g_ended{false};
std::atomic<bool> g_holdFirst{false};
std::atomic<bool> g_entered{false};
std::atomic<int> g_seen{0};
std::atomic<bool> g_exiting{false};
std::atomic<long> g_changes{0};

void Callback(IAdbNotificationHolder* holder) {
  if (g_ended) {
    static const char late[] = "notify_at_exit: a callback after the program ended\n";
    (void)!write(2, late, sizeof late - 1);
    _exit(3);
  }
  holder->Release();
  if (++g_seen == 1 && g_holdFirst) {
    g_entered = true;
    while (!g_exiting) std::this_thread::yield();
  }
}

// A callback that keeps its batch until the program's exit runs, then releases it,
// which waits for the database's lock.
void SlowCallback(IAdbNotificationHolder* holder) {
  g_entered = true;
  while (!g_exiting) std::this_thread::yield();
  holder->Release();
}

// The watched record and the attribute it changes, for the global object below.
IAdbRecord* g_record = nullptr;
BSTR g_attr = nullptr;

// Made before main, so destroyed after every exit hook that main registered: changes
// the watched record once the program's exit has run.
struct ChangesAtTheEnd {
  ~ChangesAtTheEnd() {
    if (!g_record) return;
    VARIANT value;
    VariantInit(&value);
    value.vt = VT_I4;
    value.lVal = 9;
    if (g_record->SetValue(g_attr, value) != S_OK) _exit(4);
    VARIANT read;
    VariantInit(&read);
    if (g_record->GetValue(g_attr, nullptr, &read) != S_OK || read.vt != VT_I4 || read.lVal != 9) _exit(5);
  }
} g_changesAtTheEnd;

// The registration that a global object's destructor ends after the program's exit
// ran (made before main: destroyed after every exit hook).
IAdbNotifier* g_notifier = nullptr;
BSTR g_cookie = nullptr;
struct ReleasesAtTheEnd {
  ~ReleasesAtTheEnd() {
    if (g_notifier && g_notifier->Unregister(g_cookie) != S_OK) _exit(6);
  }
} g_releasesAtTheEnd;

// Made before main, so destroyed after main returned: in first-at-end, makes the
// process's first request there and changes the record it watches.
std::atomic<bool> g_requestAtTheEnd{false};
struct RequestsAtTheEnd {
  ~RequestsAtTheEnd() {
    if (!g_requestAtTheEnd) return;
    g_ended = true;  // main has returned: any callback from here is late
    IAdbManager* manager = nullptr;
    IAdbTop* top = nullptr;
    IAdbNotifier* notifier = nullptr;
    IAdbRecord* record = nullptr;
    BSTR cookie = nullptr;
    BSTR name = ComBstrFromNarrow("end");
    BSTR cls = ComBstrFromNarrow("C207F388-5BE1-4AA2-AD7C-357A0731FA7F");
    BSTR attr = ComBstrFromNarrow("149049bb-db00-453c-9f0a-ce5f829dfa6a");
    VARIANT tag, value, read;
    VariantInit(&tag);
    VariantInit(&value);
    VariantInit(&read);
    value.vt = VT_I4;
    value.lVal = 9;
    int result = 0;
    if (CoCreateInstance(CLSID_AdbManager, nullptr, CLSCTX_INPROC_SERVER, IID_IAdbManager,
                         reinterpret_cast<void**>(&manager)) != S_OK ||
        manager->OpenDatabase(name, 0, &top) != S_OK || !top ||
        top->QueryInterface(IID_IAdbNotifier, reinterpret_cast<void**>(&notifier)) != S_OK ||
        notifier->Register(Callback, &cookie) != S_OK || top->CreateRecord(cls, &record) != S_OK || !record ||
        notifier->AddNotify(cookie, record, tag, &result) != S_OK)
      _exit(8);
    if (record->SetValue(attr, value) != S_OK) _exit(4);
    if (record->GetValue(attr, nullptr, &read) != S_OK || read.vt != VT_I4 || read.lVal != 9) _exit(5);
    record->Release();
    notifier->Release();
    top->Release();
    manager->Release();
    for (BSTR text : {name, cls, attr, cookie}) SysFreeString(text);
  }
} g_requestsAtTheEnd;

// callback-released: the first callback calls exit once the second one, on another
// thread, is about to end the first one's registration.
std::atomic<bool> g_secondIn{false};
IAdbNotifier* g_exitingNotifier = nullptr;
BSTR g_exitingCookie = nullptr;
void ExitingCallback(IAdbNotificationHolder* holder) {
  holder->Release();
  g_entered = true;
  while (!g_secondIn) std::this_thread::yield();
  usleep(50000);  // the second callback is waiting in its Unregister
  std::exit(0);
}
void ReleasingCallback(IAdbNotificationHolder* holder) {
  holder->Release();
  while (!g_entered) std::this_thread::yield();
  g_secondIn = true;
  if (g_exitingNotifier->Unregister(g_exitingCookie) != S_OK) _exit(7);
}

// Registered first (so run after the database's exit hook, which is registered with
// the first registration): from here a callback that starts is late.
void MarkEnded() { g_ended = true; }
// Registered after the delivery thread started (so run before the database's exit
// hook): lets the first callback return while exit runs.
void MarkExiting() { g_exiting = true; }

int Fail(const char* what) {
  std::fprintf(stderr, "notify_at_exit: %s\n", what);
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2)
    return Fail(
        "usage: notify_at_exit raise-return|raise-exit|other-return|other-exit|destructor|writer|exit-locked|"
        "locked-release|callback-released|first-at-end");
  const std::string mode = argv[1];
  const bool other = mode.rfind("other", 0) == 0;
  const bool locked = mode == "exit-locked" || mode == "locked-release";
  const bool exits = mode.find("exit") != std::string::npos && !locked;
  alarm(20);  // a wait at the end that lasts forever ends the program by the alarm
  if (std::atexit(MarkEnded) != 0) return Fail("no exit hook");
  CoInitialize(nullptr);
  adbtest::CreateDatabase("end");
  if (mode == "first-at-end") {
    g_requestAtTheEnd = true;
    return 0;
  }
  IAdbManager* manager = nullptr;
  if (CoCreateInstance(CLSID_AdbManager, nullptr, CLSCTX_INPROC_SERVER, IID_IAdbManager,
                       reinterpret_cast<void**>(&manager)) != S_OK)
    return Fail("no manager");
  IAdbTop* top = nullptr;
  BSTR name = ComBstrFromNarrow("end");
  if (manager->OpenDatabase(name, 0, &top) != S_OK || !top) return Fail("no top");
  SysFreeString(name);
  IAdbNotifier* notifier = nullptr;
  if (top->QueryInterface(IID_IAdbNotifier, reinterpret_cast<void**>(&notifier)) != S_OK) return Fail("no notifier");
  BSTR cookie = nullptr;
  IAdbRecord* record = nullptr;
  BSTR attr = ComBstrFromNarrow("149049bb-db00-453c-9f0a-ce5f829dfa6a");
  VARIANT tag, value;
  VariantInit(&tag);
  VariantInit(&value);
  value.vt = VT_I4;
  value.lVal = 1;
  int result = 0;
  BSTR cls = ComBstrFromNarrow("C207F388-5BE1-4AA2-AD7C-357A0731FA7F");
  auto callback = locked ? SlowCallback : mode == "callback-released" ? ExitingCallback : Callback;
  if (notifier->Register(callback, &cookie) != S_OK ||
      top->CreateRecord(cls, &record) != S_OK || !record ||
      notifier->AddNotify(cookie, record, tag, &result) != S_OK)
    return Fail("no watch");
  SysFreeString(cls);
  if (mode == "destructor" || mode == "writer") {
    SysFreeString(cookie);  // the record and the attribute stay for the end
    cookie = nullptr;
  }
  if (mode == "destructor") {
    g_record = record;
    g_attr = attr;
    if (std::atexit(MarkExiting) != 0) return Fail("no exit hook");
    return 0;
  }
  if (mode == "writer") {
    std::thread([record, attr] {
      VARIANT v;
      VariantInit(&v);
      v.vt = VT_I4;
      for (;;) {
        v.lVal = static_cast<LONG>(++g_changes);
        record->SetValue(attr, v);
      }
    }).detach();
    while (g_seen < 100) std::this_thread::yield();
    return 0;
  }
  if (mode == "callback-released") {
    BSTR second = nullptr;
    IAdbRecord* other = nullptr;
    BSTR cls2 = ComBstrFromNarrow("C207F388-5BE1-4AA2-AD7C-357A0731FA7F");
    if (notifier->Register(ReleasingCallback, &second) != S_OK || top->CreateRecord(cls2, &other) != S_OK ||
        notifier->AddNotify(second, other, tag, &result) != S_OK)
      return Fail("no second watch");
    SysFreeString(cls2);
    g_exitingNotifier = notifier;
    g_exitingCookie = cookie;
    std::thread([other, attr, value] { other->SetValue(attr, value); }).detach();
    record->SetValue(attr, value);
    return Fail("exit returned");
  }
  if (locked) {
    if (mode == "locked-release") {
      g_notifier = notifier;
      g_cookie = cookie;
    }
    adbtest::SetDeliveryOnOtherThread(true);
    if (record->SetValue(attr, value) != S_OK) return Fail("no change");
    while (!g_entered) std::this_thread::yield();
    if (std::atexit(MarkExiting) != 0) return Fail("no exit hook");
    adbtest::SetMethodFunction(kMethod, [](const adbtest::MethodCall&, VARIANT*) -> HRESULT { std::exit(0); });
    SAFEARRAY* none = SafeArrayCreateVector(VT_VARIANT, 0, 0);
    VARIANT out;
    VariantInit(&out);
    record->CallMethod(ComBstrFromNarrow(kMethod), none, &out);
    return Fail("exit returned");
  }
  if (other) {
    adbtest::SetDeliveryOnOtherThread(true);
    g_holdFirst = true;
    if (record->SetValue(attr, value) != S_OK) return Fail("no change");
    while (!g_entered) std::this_thread::yield();
    value.lVal = 2;
    if (record->SetValue(attr, value) != S_OK) return Fail("no second change");  // queued
  } else {
    adbtest::SetMethodFunction(kMethod, [record, attr, value](const adbtest::MethodCall&, VARIANT*) -> HRESULT {
      record->SetValue(attr, value);
      throw std::runtime_error("the method raises");
    });
    SAFEARRAY* none = SafeArrayCreateVector(VT_VARIANT, 0, 0);
    BSTR method = ComBstrFromNarrow(kMethod);
    VARIANT out;
    VariantInit(&out);
    try {
      record->CallMethod(method, none, &out);
      return Fail("the method's exception did not leave the call");
    } catch (const std::runtime_error&) {
    }
    SysFreeString(method);
    SafeArrayDestroy(none);
    if (g_seen != 1) return Fail("the change was not delivered before the call was left");
  }
  SysFreeString(attr);
  SysFreeString(cookie);
  if (std::atexit(MarkExiting) != 0) return Fail("no exit hook");
  if (exits) std::exit(0);
  return 0;
}
