// The database record: values by attribute and by path, record references, method
// calls (the built-in ones, scripted answers) and keyed collections.

#include "platform/adb/adb_internal.h"

namespace adb {

namespace {

// Record methods the database answers itself (keys: lower case).
constexpr const char* kDeleteMethod = "29f5b8e6-0d25-438a-a737-25c677293c63";
constexpr const char* kUnitRowMethod = "e418b3bf-ce7e-4158-93c8-4d4e7db6fc56";
constexpr const char* kAccessNameMethod = "606098a3-fb0e-49bb-9675-c406b3ecf2bd";
constexpr const char* kSynchronizerMethod = "0c6eba8b-f31b-45b7-8202-167c88e8869c";
// This class text is given to MakeRecord for the synchronizer record that CallMethod makes on
// demand.
constexpr const char* kSynchronizerClass = "BBBB9796-3B88-465E-B815-33371D7E9320";
// What the synchronizer and the root record's reading switches do here: counted or kept.
constexpr const char* kSyncInMethod = "efb6e63e-d29b-4495-b056-baa7df249a1a";
constexpr const char* kSyncOutMethod = "e57e37a3-efc3-4a66-aac3-f74c9357c693";
constexpr const char* kShutDownMethod = "288a4abc-20d2-4a18-8d99-486ace375643";
constexpr const char* kReadingOutputMethod = "ce12e4e3-e63c-464e-9784-feadfc5e3bfa";
constexpr const char* kReadingSelectedOutputMethod = "1f2873e9-1d09-4c88-b3c4-4c090d9c0784";

// The collection methods, by path [attribute, method].
enum class Op {
  Append,
  Clear,
  FindID,
  FindValue,
  IDAtLocation,
  InsertBeforeLocation,
  Length,
  RemoveAt,
  RemoveAtLocation,
  SetID,
  SetValueAt,
  SetValueAtLocation,
  ValueAt,
  ValueAtLocation,
  UnitRowAt,
  UnitRowAtLocation,
};

// key is compared with the lower-cased method text, and args is the exact number of arguments
// CallMethodPath demands. name is used in error texts and as the notification's method name.
struct OpRow {
  const char* key;
  Op op;
  const char* name;
  size_t args;
};

constexpr OpRow kOps[] = {
    {"3f9cb685-35d7-4328-b775-09bd12a7a1ae", Op::Append, "Append", 2},
    {"bbe3897e-f50a-4331-bad3-c1137e7aa813", Op::Clear, "Clear", 1},
    {"c1629c0c-6140-4bdb-90a0-ea287548449e", Op::FindID, "FindID", 1},
    {"ecfb5347-7569-4bc2-8e4e-6b64e6389896", Op::FindValue, "FindValue", 1},
    {"78ed98c2-1ae5-4ad1-821f-df074c713721", Op::IDAtLocation, "IDAtLocation", 1},
    {"4df04b57-ca54-445d-8fe7-9f319c73e31c", Op::InsertBeforeLocation, "InsertBeforeLocation", 3},
    {"9c5cde8a-02ac-4ca7-8e30-7ff416471742", Op::Length, "Length", 0},
    {"962455ea-e7d3-4c3b-bd9a-497e10f32b9b", Op::RemoveAt, "RemoveAt", 1},
    {"5a53bdd0-cc7f-4f07-9e52-c0e5b824f254", Op::RemoveAtLocation, "RemoveAtLocation", 1},
    {"2a6d03b5-f50e-415d-ae3a-8a9cc67ebd79", Op::SetID, "SetID", 2},
    {"fc5f6558-d1f8-458a-86c2-fa080c7f1a31", Op::SetValueAt, "SetValueAt", 2},
    {"37235a64-dd35-4ca8-a865-70002e63be8c", Op::SetValueAtLocation, "SetValueAtLocation", 2},
    {"26963576-2743-4db7-8e48-1fd1949371b4", Op::ValueAt, "ValueAt", 1},
    {"80563a90-3d33-4162-8855-8635b0db8fd7", Op::ValueAtLocation, "ValueAtLocation", 1},
    {"38ba7d2d-54cb-4536-a057-dbd3bacad992", Op::UnitRowAt, "unitRowAt", 1},
    {"4a1ebe1b-40fa-4e6c-84c9-9c86266f653b", Op::UnitRowAtLocation, "unitRowAtLocation", 1},
};

// Linear search with exact string comparison, so callers pass the key already run through Key.
const OpRow* FindOp(const std::string& key) {
  for (const OpRow& row : kOps) {
    if (key == row.key) return &row;
  }
  return nullptr;
}

// Widens any integer VARIANT to long long. VT_UI8 values above LLONG_MAX come out negative.
// VT_BOOL, floating, text and every other type give false and leave *out as it was.
bool IntegerOf(const VARIANT& v, long long* out) {
  switch (v.vt) {
    case VT_I1:
      *out = static_cast<signed char>(v.cVal);
      return true;
    case VT_UI1:
      *out = v.bVal;
      return true;
    case VT_I2:
      *out = v.iVal;
      return true;
    case VT_UI2:
      *out = v.uiVal;
      return true;
    case VT_I4:
    case VT_INT:
      *out = v.lVal;
      return true;
    case VT_UI4:
    case VT_UINT:
      *out = v.ulVal;
      return true;
    case VT_I8:
      *out = v.llVal;
      return true;
    case VT_UI8:
      *out = static_cast<long long>(v.ullVal);
      return true;
    default:
      return false;
  }
}

// The value is truncated to LONG. For example, FindValue's -1 for "not found" stays -1.
void SetI4(VARIANT* v, long long n) {
  VariantInit(v);
  v->vt = VT_I4;
  v->lVal = static_cast<LONG>(n);
}

// A per-attribute setting: the record's own, else the one for every record.
template <class T>
const T* SettingOf(const std::map<std::string, T>& own, const std::map<std::string, T>& all, const std::string& key) {
  // The returned pointer points into whichever map held the key, so it is only good until that map
  // changes.
  auto it = own.find(key);
  if (it != own.end()) return &it->second;
  auto jt = all.find(key);
  return jt != all.end() ? &jt->second : nullptr;
}

// An empty VARIANT or a null interface removes the attribute's value instead of storing it.
bool ClearsValue(const VARIANT& v) { return v.vt == VT_EMPTY || IsNullInterface(v); }

HRESULT DeletedError(CallScope& cs) { return cs.Fail(adbtest::ADB_E_RECORD_DELETED, "the record was deleted"); }

// Reads a path of one or two texts. False when it is none.
bool ReadPath(const VariantArrayView& path, std::string* first, std::string* second, size_t maxSize) {
  // Fails when the array is not a VARIANT array, when it has zero elements or more than maxSize,
  // or when either element is not text. *second is filled only for two-element paths.
  if (!path.ok() || path.size() < 1 || path.size() > maxSize) return false;
  if (!TextOf(path[0], first)) return false;
  if (path.size() > 1 && !TextOf(path[1], second)) return false;
  return true;
}

// Puts the value under the key, its notifications (notify) made before the map
// changes, so that memory that runs out leaves neither. An entry of the key takes
// the value, which cannot fail; only a new key's entry is made, ahead of the
// notifications, and putting it in then cannot fail either.
template <class Map, class Notify>
void Put(Map& map, typename Map::key_type&& key, Stored&& value, const Notify& notify) {
  // lower_bound gives either the entry with an equal key or the place a new key belongs, which
  // then serves as the insertion hint.
  auto at = map.lower_bound(key);
  if (at != map.end() && !map.key_comp()(key, at->first)) {
    notify();
    at->second = std::move(value);
    return;
  }
  // The node is made in a temporary map and extracted, so its allocation happens before notify.
  // Inserting an extracted node with a hint allocates nothing.
  Map one;
  one.emplace(std::move(key), std::move(value));
  auto entry = one.extract(one.begin());
  notify();
  map.insert(at, std::move(entry));
}

}  // namespace

RecordObj::RecordObj(std::shared_ptr<RecordData> data) : ObjBase(Iface::Record), data_(std::move(data)) {}

// data_->obj is cleared only while it still points at this object, so another object registered
// for the same data keeps its link.
RecordObj::~RecordObj() {
  if (data_->obj == this) data_->obj = nullptr;
}

HRESULT RecordObj::QueryInterface(REFIID riid, void** ppv) {
  return QueryOne(this, static_cast<IAdbRecord*>(this), IID_IAdbRecord, riid, ppv);
}

// One text reads the plain value under Key(attr). Two texts read the qualified value under
// (Key(attr), qualifier); the qualifier is not passed through Key, so it must match exactly. A
// missing value gives S_OK with an empty VARIANT. Failures come in this order: check, deleted
// record, null out pointer, bad path.
HRESULT RecordObj::GetValuePath(SAFEARRAY* path, VARIANT* value) {
  return Method([&] {
    CallScope cs(Iface::Record, 7, "GetValuePath", data_->guid);
    cs.Path(path);
    if (value) VariantInit(value);
    HRESULT hr = cs.Check(this);
    if (FAILED(hr)) return cs.Done(hr);
    if (data_->deleted) return cs.Done(DeletedError(cs));
    if (!value) return cs.Done(cs.Fail(E_POINTER, "no place for the value"));
    VariantArrayView view(path);
    std::string attr, qualifier;
    if (!ReadPath(view, &attr, &qualifier, 2))
      return cs.Done(cs.Fail(E_INVALIDARG, "the path is not one or two texts"));
    const Stored* stored = nullptr;
    if (view.size() == 1) {
      auto it = data_->values.find(Key(attr));
      if (it != data_->values.end()) stored = &it->second;
    } else {
      auto it = data_->qualified.find({Key(attr), qualifier});
      if (it != data_->qualified.end()) stored = &it->second;
    }
    if (stored) {
      hr = LoadVariant(*stored, value);
      if (FAILED(hr)) return cs.Done(cs.Fail(hr, "the value cannot be copied"));
    }
    return cs.Done(S_OK);
  });
}

// Every call that passes the check answers E_NOTIMPL.
HRESULT RecordObj::Reserved8() {
  return Method([&] {
    CallScope cs(Iface::Record, 8, "Reserved8", data_->guid);
    HRESULT hr = cs.Check(this);
    if (FAILED(hr)) return cs.Done(hr);
    return cs.Done(E_NOTIMPL);
  });
}

HRESULT RecordObj::SetValuePath(SAFEARRAY* path, VARIANT value) {
  return Method([&] {
    CallScope cs(Iface::Record, 9, "SetValuePath", data_->guid);
    cs.Path(path);
    cs.Value(value);
    HRESULT hr = cs.Check(this);
    if (FAILED(hr)) return cs.Done(hr);
    if (data_->deleted) return cs.Done(DeletedError(cs));
    VariantArrayView view(path);
    std::string attr, qualifier;
    if (!ReadPath(view, &attr, &qualifier, 2))
      return cs.Done(cs.Fail(E_INVALIDARG, "the path is not one or two texts"));
    // What the change needs is made first and its notifications next, so that memory
    // that runs out leaves neither; the change itself cannot fail.
    const bool plain = view.size() == 1;
    std::string key = Key(attr);
    // The notification carries the attribute text as given, not its Key, and position 0.
    auto notify = [&] { NotifyChange(data_, attr, AdbChangeValue, 0, "SetValuePath", cs.deliveries); };
    if (ClearsValue(value)) {
      // The qualified key is copied before notify, so its allocation cannot fail after the
      // notifications have gone out.
      std::pair<std::string, std::string> qualifiedKey;
      if (!plain) qualifiedKey = {key, qualifier};
      // Notifications go out even when no value was stored under the key.
      notify();
      if (plain)
        data_->values.erase(key);
      else
        data_->qualified.erase(qualifiedKey);
    } else {
      Stored s;
      hr = StoreVariant(value, &s);
      if (FAILED(hr)) return cs.Done(cs.Fail(hr, "the database does not keep values of this type"));
      if (plain)
        Put(data_->values, std::move(key), std::move(s), notify);
      else
        Put(data_->qualified, {std::move(key), qualifier}, std::move(s), notify);
    }
    return cs.Done(S_OK);
  });
}

// *aux gets the unit text set on this record for the attribute, else the one set for every record,
// else stays null. A missing value gives an empty VARIANT with S_OK.
HRESULT RecordObj::GetValue(BSTR attrGuid, BSTR* aux, VARIANT* value) {
  return Method([&] {
    CallScope cs(Iface::Record, 10, "GetValue", data_->guid);
    cs.Text(attrGuid);
    if (aux) *aux = nullptr;
    if (value) VariantInit(value);
    HRESULT hr = cs.Check(this);
    if (FAILED(hr)) return cs.Done(hr);
    if (data_->deleted) return cs.Done(DeletedError(cs));
    if (!value) return cs.Done(cs.Fail(E_POINTER, "no place for the value"));
    std::string key = Key(Narrow(attrGuid));
    auto it = data_->values.find(key);
    if (it != data_->values.end()) {
      hr = LoadVariant(it->second, value);
      if (FAILED(hr)) return cs.Done(cs.Fail(hr, "the value cannot be copied"));
    }
    if (aux) {
      if (const std::u16string* unit = SettingOf(data_->unitTexts, S().unitTexts, key)) *aux = MakeBstr(*unit);
    }
    return cs.Done(S_OK);
  });
}

// A stored record reference gives an interface for the referenced record's data, read through its
// weak pointer. A stored foreign interface is asked for IAdbRecord. A failed query, a
// non-reference value or a missing value each leave *record null with S_OK.
HRESULT RecordObj::GetReference(BSTR attrGuid, IAdbRecord** record) {
  return Method([&] {
    CallScope cs(Iface::Record, 11, "GetReference", data_->guid);
    cs.Text(attrGuid);
    if (record) *record = nullptr;
    HRESULT hr = cs.Check(this);
    if (FAILED(hr)) return cs.Done(hr);
    if (data_->deleted) return cs.Done(DeletedError(cs));
    if (!record) return cs.Done(cs.Fail(E_POINTER, "no place for the record"));
    auto it = data_->values.find(Key(Narrow(attrGuid)));
    if (it != data_->values.end()) {
      const Stored& s = it->second;
      if (s.isRecord) {
        *record = RecordInterface(s.record.lock());
      } else if (s.foreign) {
        void* p = nullptr;
        if (SUCCEEDED(s.foreign->QueryInterface(IID_IAdbRecord, &p))) *record = static_cast<IAdbRecord*>(p);
      }
    }
    return cs.Done(S_OK);
  });
}

// Works like SetValuePath with a one-text path. Clearing also notifies before the erase, whether
// or not a value was there.
HRESULT RecordObj::SetValue(BSTR attrGuid, VARIANT value) {
  return Method([&] {
    CallScope cs(Iface::Record, 12, "SetValue", data_->guid);
    cs.Text(attrGuid);
    cs.Value(value);
    HRESULT hr = cs.Check(this);
    if (FAILED(hr)) return cs.Done(hr);
    if (data_->deleted) return cs.Done(DeletedError(cs));
    // As SetValuePath: what the change needs first, its notifications next, then the
    // change, which cannot fail.
    std::string attr = Narrow(attrGuid);
    std::string key = Key(attr);
    if (ClearsValue(value)) {
      NotifyChange(data_, attr, AdbChangeValue, 0, "SetValue", cs.deliveries);
      data_->values.erase(key);
    } else {
      Stored s;
      hr = StoreVariant(value, &s);
      if (FAILED(hr)) return cs.Done(cs.Fail(hr, "the database does not keep values of this type"));
      Put(data_->values, std::move(key), std::move(s),
          [&] { NotifyChange(data_, attr, AdbChangeValue, 0, "SetValue", cs.deliveries); });
    }
    return cs.Done(S_OK);
  });
}

namespace {

// A scripted answer, when one is installed for the method. *handled tells.
HRESULT Scripted(CallScope& cs, RecordObj* self, const std::string& attribute, const std::string& method,
                 SAFEARRAY* args, VARIANT* result, bool* handled) {
  *handled = false;
  // Answers are found by the method's Key alone. The same answer therefore serves CallMethod and
  // CallMethodPath for any attribute.
  auto it = S().answers.find(Key(method));
  if (it == S().answers.end()) return S_OK;
  *handled = true;
  Answer a = it->second;  // a copy: the function may change the answers
  switch (a.kind) {
    case Answer::Fixed: {
      HRESULT hr = LoadVariant(a.fixed, result);
      return FAILED(hr) ? cs.Fail(hr, "the answer cannot be copied") : S_OK;
    }
    case Answer::Function: {
      adbtest::MethodCall call;
      call.record = self;
      call.attribute = attribute;
      call.method = method;
      call.args = args;
      cs.Hold(self);  // the function may drop the last reference to self
      // Clearing the thread's error info first means that any info found after a failure was set
      // by the function.
      SetErrorInfo(0, nullptr);
      // A Function answer with no function set succeeds, leaving the result as it was initialized.
      HRESULT hr = a.fn ? cs.LetIn([&] { return a.fn(call, result); }) : S_OK;
      if (FAILED(hr)) {
        // Any partial result from the failed function is dropped.
        VariantClear(result);
        // Keep the function's own error info; give one when it set none.
        IErrorInfo* info = nullptr;
        // GetErrorInfo takes the info off the thread, so it is put back before returning, for the
        // caller to read.
        if (GetErrorInfo(0, &info) == S_OK && info) {
          SetErrorInfo(0, info);
          info->Release();
          return hr;
        }
        return cs.Fail(hr, "the scripted answer failed");
      }
      return hr;
    }
    case Answer::Failure:
      return cs.Fail(a.hr, a.description);
  }
  // Reached only for a kind not handled in the switch. It succeeds with nothing in the result.
  return S_OK;
}

}  // namespace

// The order of answers is: scripted answers, which take precedence over the built-ins; Delete;
// unit row and access name; the synchronizer; then the synchronizer counters and the root's
// reading switches. Any other method answers S_OK with an empty result.
HRESULT RecordObj::CallMethod(BSTR methodGuid, SAFEARRAY* args, VARIANT* result) {
  return Method([&] {
    CallScope cs(Iface::Record, 13, "CallMethod", data_->guid);
    cs.Text(methodGuid);
    cs.Args(args);
    if (result) VariantInit(result);
    std::string method = Narrow(methodGuid);
    HRESULT hr = cs.Check(this, method);
    if (FAILED(hr)) return cs.Done(hr);
    if (data_->deleted) return cs.Done(DeletedError(cs));
    if (!result) return cs.Done(cs.Fail(E_POINTER, "no place for the answer"));
    VariantArrayView view(args);
    if (!view.ok()) return cs.Done(cs.Fail(E_INVALIDARG, "the arguments are not an array of VARIANT"));

    bool handled = false;
    // The attribute is empty because a call by GUID names no attribute.
    hr = Scripted(cs, this, std::string(), method, args, result, &handled);
    if (handled) return cs.Done(hr);

    std::string key = Key(method);
    if (key == kDeleteMethod) {
      // Watchers are told before the record changes. The record is then marked deleted and emptied
      // of values, qualified values and collections, loses its watches and is unlisted. Later
      // calls on it, Guid included, fail with ADB_E_RECORD_DELETED.
      NotifyChange(data_, std::string(), AdbChangeDelete, 0, "Delete", cs.deliveries);
      data_->deleted = true;
      data_->values.clear();
      data_->qualified.clear();
      data_->collections.clear();
      DropWatches(*data_);
      Unlist(*data_);
      return cs.Done(S_OK);
    }
    // Both built-ins take exactly one attribute text. The record's own setting wins over the one
    // for every record, and a missing setting gives S_OK with an empty result.
    if (key == kUnitRowMethod || key == kAccessNameMethod) {
      std::string attr;
      if (view.size() != 1 || !TextOf(view[0], &attr))
        return cs.Done(cs.Fail(E_INVALIDARG, "expected one attribute GUID text"));
      if (key == kUnitRowMethod) {
        if (const int* row = SettingOf(data_->unitRows, S().unitRows, Key(attr))) SetI4(result, *row);
      } else if (const std::u16string* name = SettingOf(data_->accessNames, S().accessNames, Key(attr))) {
        BSTR b = MakeBstr(*name);
        if (!b) return cs.Done(cs.Fail(E_OUTOFMEMORY, "out of memory"));
        result->vt = VT_BSTR;
        result->bstrVal = b;
      }
      return cs.Done(S_OK);
    }
    if (key == kSynchronizerMethod) {
      // When the database is gone, the answer is S_OK with an empty result. One synchronizer is
      // kept per database and handed out again on each call; a deleted one is replaced by a new
      // record.
      if (auto db = data_->db.lock()) {
        IAdbRecord* r = nullptr;
        if (!db->synchronizer || db->synchronizer->deleted) {
          auto made = MakeRecord(db, kSynchronizerClass);
          try {
            r = RecordInterface(made);
          } catch (...) {
            Unlist(*made);  // a refused call leaves no record behind
            throw;
          }
          // The record is stored only after its interface was made, so a throw keeps the earlier
          // synchronizer.
          db->synchronizer = std::move(made);
        } else {
          r = RecordInterface(db->synchronizer);
        }
        // A null interface leaves the result empty.
        if (r) {
          result->vt = VT_DISPATCH;
          result->pdispVal = r;
        }
      }
      return cs.Done(S_OK);
    }
    // The counters move only when this record is the database's synchronizer. The reading switches
    // change only on the root record, and only with exactly one argument. Every one of these
    // methods answers S_OK.
    if (auto db = data_->db.lock()) {
      if (data_ == db->synchronizer) {
        if (key == kSyncInMethod) ++db->syncIns;
        if (key == kSyncOutMethod) ++db->syncOuts;
        if (key == kShutDownMethod) ++db->shutDowns;
      }
      const bool reading = key == kReadingOutputMethod || key == kReadingSelectedOutputMethod;
      if (data_ == db->root && reading && view.size() == 1) {
        const VARIANT& arg = view[0];
        long long n = 0;
        // A bool is read as 0 or 1, so VARIANT_TRUE (-1) gives n = 1 and readingOutput becomes
        // true. An I4 of 3 for the selected output stores 3. Any other type leaves both switches
        // unchanged.
        bool known = arg.vt == VT_BOOL ? (n = arg.boolVal != 0, true) : IntegerOf(arg, &n);
        if (known && key == kReadingOutputMethod) db->readingOutput = n != 0;
        if (known && key == kReadingSelectedOutputMethod) db->readingSelectedOutput = static_cast<int>(n);
      }
    }
    return cs.Done(S_OK);
  });
}

namespace {

HRESULT BadLocation(CallScope& cs, long long loc, size_t size) {
  return cs.Fail(DISP_E_BADINDEX,
                 "location " + std::to_string(loc) + " is outside the collection of " + std::to_string(size));
}

// Gives the index of the first element whose ID matches, or elems.size() when none does. With
// duplicate IDs only the first can be reached.
size_t FindId(const std::vector<Element>& elems, const Stored& id) {
  for (size_t i = 0; i < elems.size(); ++i) {
    if (SameValue(elems[i].id, id)) return i;
  }
  return elems.size();
}

}  // namespace

// The path must be exactly [attribute, method] texts. A method not in kOps answers S_OK with an
// empty result. A known method must get exactly its listed number of arguments, so Length takes
// none and InsertBeforeLocation takes three.
HRESULT RecordObj::CallMethodPath(SAFEARRAY* path, SAFEARRAY* args, VARIANT* result) {
  return Method([&] {
    CallScope cs(Iface::Record, 14, "CallMethodPath", data_->guid);
    cs.Path(path);
    cs.Args(args);
    if (result) VariantInit(result);
    VariantArrayView pathView(path);
    std::string attr, method;
    bool pathOk = ReadPath(pathView, &attr, &method, 2) && pathView.size() == 2;
    // The method is passed to the check only when the path is valid.
    HRESULT hr = cs.Check(this, pathOk ? method : std::string());
    if (FAILED(hr)) return cs.Done(hr);
    if (data_->deleted) return cs.Done(DeletedError(cs));
    if (!result) return cs.Done(cs.Fail(E_POINTER, "no place for the answer"));
    if (!pathOk) return cs.Done(cs.Fail(E_INVALIDARG, "the path is not two texts"));
    VariantArrayView view(args);
    if (!view.ok()) return cs.Done(cs.Fail(E_INVALIDARG, "the arguments are not an array of VARIANT"));

    bool handled = false;
    hr = Scripted(cs, this, attr, method, args, result, &handled);
    if (handled) return cs.Done(hr);

    const OpRow* row = FindOp(Key(method));
    if (!row) return cs.Done(S_OK);  // any other method answers nothing
    if (view.size() != row->args) {
      return cs.Done(cs.Fail(E_INVALIDARG, std::string(row->name) + " takes " + std::to_string(row->args) +
                                               " arguments, not " + std::to_string(view.size())));
    }

    std::string key = Key(attr);
    // Reads use an empty local vector when the attribute has no collection, so a read never
    // creates an entry. For example, Length on an unknown attribute gives 0. Writes reach the map
    // entry through writable, which creates the entry on the first insertion.
    std::vector<Element>* found = nullptr;
    auto it = data_->collections.find(key);
    if (it != data_->collections.end()) found = &it->second;
    std::vector<Element> none;
    std::vector<Element>& elems = found ? *found : none;
    auto writable = [&]() -> std::vector<Element>& { return found ? *found : data_->collections[key]; };
    // A change is made as SetValue's: what it needs first (its element, room for it),
    // its notifications next, then the change, which cannot fail.
    auto notify = [&](long long at) {
      NotifyChange(data_, attr, AdbChangeCollection, static_cast<int>(at), row->name, cs.deliveries);
    };

    // The location argument of the location forms (always the first argument).
    long long loc = 0;
    // SetID counts as a location form because its first argument is the location of the element
    // whose ID changes.
    bool byLocation = row->op == Op::IDAtLocation || row->op == Op::InsertBeforeLocation ||
                      row->op == Op::RemoveAtLocation || row->op == Op::SetID || row->op == Op::SetValueAtLocation ||
                      row->op == Op::ValueAtLocation || row->op == Op::UnitRowAtLocation;
    if (byLocation) {
      if (!IntegerOf(view[0], &loc)) return cs.Done(cs.Fail(DISP_E_TYPEMISMATCH, "a location must be an integer"));
      // Insertion may also name one past the end. With 3 elements, InsertBeforeLocation accepts 3
      // and appends, while ValueAtLocation rejects 3 with DISP_E_BADINDEX.
      long long limit = static_cast<long long>(elems.size()) + (row->op == Op::InsertBeforeLocation ? 1 : 0);
      if (loc < 0 || loc >= limit) return cs.Done(BadLocation(cs, loc, elems.size()));
    }
    // The ID argument of the ID forms (the first argument).
    bool byId = row->op == Op::RemoveAt || row->op == Op::SetValueAt || row->op == Op::ValueAt ||
                row->op == Op::UnitRowAt;
    size_t at = 0;
    // The ID is stored the way values are stored and compared with SameValue, so the first element
    // with an equal ID is used.
    if (byId) {
      Stored id;
      hr = StoreVariant(view[0], &id);
      if (FAILED(hr)) return cs.Done(cs.Fail(hr, "the database does not keep IDs of this type"));
      at = FindId(elems, id);
      if (at == elems.size()) return cs.Done(cs.Fail(DISP_E_BADINDEX, "no element has this ID"));
    }

    switch (row->op) {
      case Op::Append: {
        Element e;
        hr = StoreVariant(view[0], &e.id);
        if (SUCCEEDED(hr)) hr = StoreVariant(view[1], &e.value);
        if (FAILED(hr)) return cs.Done(cs.Fail(hr, "the database does not keep values of this type"));
        auto& w = writable();
        MakeRoomForOne(w);
        // The position sent is the index the new element will take: 0 for a first element.
        notify(static_cast<long long>(w.size()));
        w.push_back(std::move(e));
        break;
      }
      case Op::Clear:
        // Clear notifies at position 0 even when the collection is empty or missing, and creates
        // no entry.
        notify(0);
        if (found) found->clear();
        break;
      case Op::FindID:
      // The index of the first matching ID or value is returned as VT_I4, or -1 when nothing
      // matches.
      case Op::FindValue: {
        Stored wanted;
        hr = StoreVariant(view[0], &wanted);
        if (FAILED(hr)) return cs.Done(cs.Fail(hr, "the database does not keep values of this type"));
        long long where = -1;
        for (size_t i = 0; i < elems.size(); ++i) {
          if (SameValue(row->op == Op::FindID ? elems[i].id : elems[i].value, wanted)) {
            where = static_cast<long long>(i);
            break;
          }
        }
        SetI4(result, where);
        break;
      }
      case Op::IDAtLocation:
        // loc was already checked against the size, so the index is in range.
        hr = LoadVariant(elems[static_cast<size_t>(loc)].id, result);
        break;
      case Op::InsertBeforeLocation: {
        Element e;
        hr = StoreVariant(view[1], &e.id);
        if (SUCCEEDED(hr)) hr = StoreVariant(view[2], &e.value);
        if (FAILED(hr)) return cs.Done(cs.Fail(hr, "the database does not keep values of this type"));
        auto& w = writable();
        MakeRoomForOne(w);  // the insertion then only moves elements
        notify(loc);
        w.insert(w.begin() + loc, std::move(e));
        break;
      }
      case Op::Length:
        SetI4(result, static_cast<long long>(elems.size()));
        break;
      case Op::RemoveAt:
        // A successful ID lookup implies a non-empty vector, so elems here is the stored
        // collection and not the local empty one.
        notify(static_cast<long long>(at));
        elems.erase(elems.begin() + static_cast<long>(at));
        break;
      case Op::RemoveAtLocation:
        // loc is below the size, which is only possible for a stored collection, so the erase acts
        // on the map's vector.
        notify(loc);
        elems.erase(elems.begin() + loc);
        break;
      case Op::SetID: {
        Stored id;
        hr = StoreVariant(view[1], &id);
        if (FAILED(hr)) return cs.Done(cs.Fail(hr, "the database does not keep IDs of this type"));
        // IDs are not checked for uniqueness. A duplicate makes the later element unreachable by
        // ID.
        notify(loc);
        elems[static_cast<size_t>(loc)].id = std::move(id);
        break;
      }
      case Op::SetValueAt:
      case Op::SetValueAtLocation: {
        Stored v;
        hr = StoreVariant(view[1], &v);
        if (FAILED(hr)) return cs.Done(cs.Fail(hr, "the database does not keep values of this type"));
        size_t i = row->op == Op::SetValueAt ? at : static_cast<size_t>(loc);
        notify(static_cast<long long>(i));
        elems[i].value = std::move(v);
        break;
      }
      case Op::ValueAt:
        hr = LoadVariant(elems[at].value, result);
        break;
      case Op::ValueAtLocation:
        hr = LoadVariant(elems[static_cast<size_t>(loc)].value, result);
        break;
      case Op::UnitRowAt:
        // The element's unit row is returned truncated to VT_I4.
        SetI4(result, elems[at].unitRow);
        break;
      case Op::UnitRowAtLocation:
        SetI4(result, elems[static_cast<size_t>(loc)].unitRow);
        break;
    }
    // Only LoadVariant failures reach this point, since other failures have already returned.
    // Clearing drops whatever was partly copied.
    if (FAILED(hr)) {
      VariantClear(result);
      return cs.Done(cs.Fail(hr, "the answer cannot be copied"));
    }
    return cs.Done(S_OK);
  });
}

// The record's GUID text is widened and returned as a new BSTR. A failed allocation is reported as
// E_OUTOFMEMORY.
HRESULT RecordObj::Guid(BSTR* guid) {
  return Method([&] {
    CallScope cs(Iface::Record, 15, "Guid", data_->guid);
    if (guid) *guid = nullptr;
    HRESULT hr = cs.Check(this);
    if (FAILED(hr)) return cs.Done(hr);
    if (data_->deleted) return cs.Done(DeletedError(cs));
    if (!guid) return cs.Done(cs.Fail(E_POINTER, "no place for the GUID"));
    *guid = MakeBstr(Wide(data_->guid));
    if (!*guid) return cs.Done(cs.Fail(E_OUTOFMEMORY, "out of memory"));
    return cs.Done(S_OK);
  });
}

}  // namespace adb
