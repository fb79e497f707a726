// Shared test support.
//
// acptest::AdbTest is the fixture base for every suite that touches the in-memory
// object database or the COM subset: before each test it resets the database
// (adbtest::Reset) and initializes COM on the test's thread; after each test it
// waits for notification deliveries and fails the test when the live records,
// tops, managers, notification holders, notifications, changes, the references
// held on them, or the live BSTRs and SAFEARRAYs are not back where they were.
//
// The small RAII types below (Ptr, Bstr, Var, VarArray) keep test bodies free of
// manual frees, so that a failing assertion does not turn into a leak report.
#pragma once

#include <gtest/gtest.h>

#include <initializer_list>
#include <string>
#include <utility>

#include "platform/adb_api/adb_interfaces.h"
#include "platform/adb/adb_control.h"

namespace acptest {

using AdbComInterfaces::IAdbManager;
using AdbComInterfaces::IAdbRecord;
using AdbComInterfaces::IAdbTop;

// What the leak check compares.
struct LiveSnapshot {
  adbtest::Counts adb;
  long bstrs = 0;
  long arrays = 0;
};
LiveSnapshot TakeSnapshot();
// One line per count that differs ("" when none does).
std::string CompareSnapshots(const LiveSnapshot& expected, const LiveSnapshot& found);

class AdbTest : public ::testing::Test {
 protected:
  // initializeCom false: the test's thread is left uninitialized (for tests of
  // initialization itself).
  explicit AdbTest(bool initializeCom = true) : initializeCom_(initializeCom) {}
  void SetUp() override;
  void TearDown() override;

  // A new manager through CoCreateInstance (null on failure); the caller owns it.
  static IAdbManager* NewManager();
  // A new database of that name through the manager; the caller owns the top.
  static IAdbTop* NewDatabase(const std::string& name);

  const LiveSnapshot& Before() const { return before_; }
  // What TearDown expects to find: the counts at SetUp unless a test says that it
  // leaves something behind on purpose (e.g. Expected().adb.tops.objects += 1).
  LiveSnapshot& Expected() { return expected_; }

 private:
  bool initializeCom_;
  bool comInitialized_ = false;
  LiveSnapshot before_;
  LiveSnapshot expected_;
};

// An owning interface pointer.
template <class T>
class Ptr {
 public:
  Ptr() = default;
  explicit Ptr(T* p) : p_(p) {}  // adopts the reference
  Ptr(const Ptr&) = delete;
  Ptr& operator=(const Ptr&) = delete;
  Ptr(Ptr&& o) noexcept : p_(std::exchange(o.p_, nullptr)) {}
  Ptr& operator=(Ptr&& o) noexcept {
    if (this != &o) Reset(std::exchange(o.p_, nullptr));
    return *this;
  }
  ~Ptr() { Reset(); }

  void Reset(T* p = nullptr) {
    T* old = p_;
    p_ = p;
    if (old) old->Release();
  }
  T* Get() const { return p_; }
  T* operator->() const { return p_; }
  explicit operator bool() const { return p_ != nullptr; }
  T* Detach() { return std::exchange(p_, nullptr); }
  // For out parameters: releases what is held and hands out the slot.
  T** Out() {
    Reset();
    return &p_;
  }
  // QueryInterface for another interface (empty on failure).
  template <class U>
  Ptr<U> As(const IID& iid) const {
    void* q = nullptr;
    if (!p_ || p_->QueryInterface(iid, &q) != S_OK) return Ptr<U>();
    return Ptr<U>(static_cast<U*>(q));
  }

 private:
  T* p_ = nullptr;
};

// An owning BSTR.
class Bstr {
 public:
  Bstr() = default;
  explicit Bstr(const std::string& text);  // UTF-8
  explicit Bstr(const char* text);         // null gives a null BSTR
  Bstr(const Bstr&) = delete;
  Bstr& operator=(const Bstr&) = delete;
  ~Bstr() { SysFreeString(b_); }
  BSTR Get() const { return b_; }
  operator BSTR() const { return b_; }
  BSTR* Out() {
    SysFreeString(b_);
    b_ = nullptr;
    return &b_;
  }
  std::string Narrow() const;

 private:
  BSTR b_ = nullptr;
};

// An owning VARIANT.
class Var {
 public:
  Var() { VariantInit(&v_); }
  Var(const Var& o);
  Var& operator=(const Var& o);
  ~Var() { VariantClear(&v_); }

  static Var Empty() { return Var(); }
  static Var I4(int n);
  static Var R8(double d);
  static Var Bool(VARIANT_BOOL raw);
  static Var Text(const std::string& text);
  static Var NullText();
  // The interface with a reference added (null allowed).
  static Var Dispatch(IDispatch* p);

  VARIANT* Ptr() { return &v_; }
  const VARIANT& Get() const { return v_; }
  operator const VARIANT&() const { return v_; }
  VARIANT* Out() {
    VariantClear(&v_);
    return &v_;
  }
  VARTYPE Type() const { return v_.vt; }
  std::string TextValue() const;  // the BSTR's text, "" for other types

 private:
  VARIANT v_;
};

// Takes the thread's error information: its description ("<none>" when there is
// none) and, when iid is given, the interface it names.
std::string TakeErrorDescription(GUID* iid = nullptr);

// An owning one-dimensional VT_VARIANT SAFEARRAY with lower bound 0.
class VarArray {
 public:
  VarArray() : VarArray(std::initializer_list<Var>{}) {}  // no elements (not a null array)
  VarArray(std::initializer_list<Var> items);
  static VarArray Texts(std::initializer_list<const char*> texts);
  VarArray(const VarArray&) = delete;
  VarArray& operator=(const VarArray&) = delete;
  VarArray(VarArray&& o) noexcept : sa_(std::exchange(o.sa_, nullptr)) {}
  ~VarArray();
  SAFEARRAY* Get() const { return sa_; }
  operator SAFEARRAY*() const { return sa_; }

 private:
  struct Raw {};
  explicit VarArray(Raw) {}
  SAFEARRAY* sa_ = nullptr;
};

}  // namespace acptest
