// The database manager and the top of an open database.

#include "platform/adb/adb_internal.h"

namespace adb {

// ---- Manager ----------------------------------------------------------------------

ManagerObj::ManagerObj() : ObjBase(Iface::Manager) {}

// Only IID_IAdbManager is answered here, through QueryOne, which gets both this object and its
// IAdbManager view.
HRESULT ManagerObj::QueryInterface(REFIID riid, void** ppv) {
  return QueryOne(this, static_cast<IAdbManager*>(this), IID_IAdbManager, riid, ppv);
}

// The call is recorded with the name text and the flag, which is wrapped in a VT_BOOL VARIANT.
// *top is set to null before any check, so every failure leaves it null. The name is narrowed and
// looked up exactly as given. An unknown name returns S_OK with no top when the openUnknownNoTop
// setting is on, and ADB_E_NO_DATABASE otherwise. A known name gets a new TopObj that shares the
// database.
HRESULT ManagerObj::OpenDatabase(BSTR name, VARIANT_BOOL flag, IAdbTop** top) {
  return Method([&] {
    CallScope cs(Iface::Manager, 7, "OpenDatabase", name);
    std::string text = Narrow(name);
    cs.Text(name);
    VARIANT f;
    VariantInit(&f);
    f.vt = VT_BOOL;
    f.boolVal = flag;
    cs.Value(f);
    if (top) *top = nullptr;
    // The check runs before the null-pointer test, so a failing check wins over E_POINTER.
    HRESULT hr = cs.Check(this);
    if (FAILED(hr)) return cs.Done(hr);
    if (!top) return cs.Done(cs.Fail(E_POINTER, "no place for the top"));
    auto it = S().databases.find(text);
    if (it == S().databases.end()) {
      if (S().openUnknownNoTop) return cs.Done(S_OK);
      return cs.Done(cs.Fail(adbtest::ADB_E_NO_DATABASE, "no database named \"" + text + "\""));
    }
    *top = (new TopObj(it->second))->AsTop();
    return cs.Done(S_OK);
  });
}

// The new database gets a root record unless the createWithoutRoot setting is on. Storing it
// through operator[] replaces any database already kept under the same name.
HRESULT ManagerObj::CreateDatabase(BSTR name, IAdbTop** top) {
  return Method([&] {
    CallScope cs(Iface::Manager, 8, "CreateDatabase", name);
    std::string text = Narrow(name);
    cs.Text(name);
    if (top) *top = nullptr;
    HRESULT hr = cs.Check(this);
    if (FAILED(hr)) return cs.Done(hr);
    if (!top) return cs.Done(cs.Fail(E_POINTER, "no place for the top"));
    // Everything that can fail first: a refused call leaves the databases as they were.
    auto db = NewDatabase(text, !S().createWithoutRoot);
    // The top is made before the database is listed, so only the map insertion remains that can
    // throw.
    auto* made = new TopObj(db);
    try {
      S().databases[text] = db;
    } catch (...) {
      // Releasing the new top undoes it when the insertion throws. The exception then goes on to
      // Method.
      made->Release();
      throw;
    }
    *top = made->AsTop();
    return cs.Done(S_OK);
  });
}

// ---- Top ------------------------------------------------------------------------------

TopObj::TopObj(std::shared_ptr<Database> db) : ObjBase(Iface::Top), db_(std::move(db)) {}

// Registrations held for this top are dropped with it.
TopObj::~TopObj() { DropRegistrations(this); }

// IID_IAdbTop goes through QueryOne. IID_IAdbNotifier is answered by hand from the same object,
// with its own AddRef. Every other IID keeps QueryOne's result.
HRESULT TopObj::QueryInterface(REFIID riid, void** ppv) {
  HRESULT hr = QueryOne(this, AsTop(), IID_IAdbTop, riid, ppv);
  if (hr != E_NOINTERFACE || riid != IID_IAdbNotifier) return hr;
  *ppv = AsNotifier();
  AddRef();
  return S_OK;
}

// A class whose Key is in the refused set gives S_OK with a null record. Otherwise a record is
// made for this database and handed back as an interface.
HRESULT TopObj::CreateRecord(BSTR classGuid, IAdbRecord** record) {
  return Method([&] {
    CallScope cs(Iface::Top, 7, "CreateRecord", db_->name);
    cs.Text(classGuid);
    if (record) *record = nullptr;
    HRESULT hr = cs.Check(this);
    if (FAILED(hr)) return cs.Done(hr);
    if (!record) return cs.Done(cs.Fail(E_POINTER, "no place for the record"));
    std::string cls = Narrow(classGuid);
    if (S().refused.count(Key(cls))) return cs.Done(S_OK);
    auto made = MakeRecord(db_, cls);
    try {
      *record = RecordInterface(made);
    } catch (...) {
      Unlist(*made);  // a refused call leaves no record behind
      throw;
    }
    return cs.Done(S_OK);
  });
}

// The root record of this top's database is handed back as an interface.
HRESULT TopObj::RootRecord(IAdbRecord** record) {
  return Method([&] {
    CallScope cs(Iface::Top, 8, "RootRecord", db_->name);
    if (record) *record = nullptr;
    HRESULT hr = cs.Check(this);
    if (FAILED(hr)) return cs.Done(hr);
    if (!record) return cs.Done(cs.Fail(E_POINTER, "no place for the record"));
    *record = RecordInterface(db_->root);
    return cs.Done(S_OK);
  });
}

// Only the database's purge counter changes.
HRESULT TopObj::PurgeCache() {
  return Method([&] {
    CallScope cs(Iface::Top, 9, "PurgeCache", db_->name);
    HRESULT hr = cs.Check(this);
    if (FAILED(hr)) return cs.Done(hr);
    ++db_->purges;
    return cs.Done(S_OK);
  });
}

// Only the database's reconnect counter changes.
HRESULT TopObj::Reconnect() {
  return Method([&] {
    CallScope cs(Iface::Top, 10, "Reconnect", db_->name);
    HRESULT hr = cs.Check(this);
    if (FAILED(hr)) return cs.Done(hr);
    ++db_->reconnects;
    return cs.Done(S_OK);
  });
}

// Only a rename counter and the last name asked for are kept. db_->name, which later calls record,
// stays as it was.
HRESULT TopObj::Rename(BSTR newName) {
  return Method([&] {
    CallScope cs(Iface::Top, 11, "Rename", db_->name);
    cs.Text(newName);
    HRESULT hr = cs.Check(this);
    if (FAILED(hr)) return cs.Done(hr);
    ++db_->renames;
    db_->lastRename = Narrow(newName);
    return cs.Done(S_OK);
  });
}

}  // namespace adb
