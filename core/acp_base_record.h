// The proxy on one database record, and the factory of the database manager.
#pragma once

#include <atomic>
#include <cstdint>

#include "core/acp_export.h"
#include "platform/adb_api/adb_interfaces.h"
#include "core/shared_text.h"

using AdbComInterfaces::IAdbManager;
using AdbComInterfaces::IAdbRecord;
using AdbComInterfaces::IAdbTop;

// A thin proxy on one record of the object database. It holds the record's
// interface (one reference) and the record's GUID; every read, write and call goes
// to the database when it is made. A proxy with no record is unbound: its reads
// answer VT_EMPTY or null, its writes and calls reach no database.
//
// The value-transport calls (GetValue, GetValueCalcInput, SetValue, GetReference,
// CallMethod, CallMethodPath) swallow database errors and always clear the
// floating-point status; the constructors and Delete let the COM error escape.
//
// Threads: several threads may read, write and call through one proxy, and one of
// them may delete its record meanwhile. Each call reads the proxy's binding once and
// works on that copy; the interface it read stays alive while the proxy lives (a
// deleted record's reference is kept until the proxy is destroyed or assigned), so a
// call that began before the delete answers the value or, once the record is gone,
// as for no record. The proxy stays bound while its delete runs, so that calls
// racing a delete that fails reach the record. Destroying or assigning to a proxy
// while another thread uses it is not allowed.
class ACP_EXPORT AcpBaseRecord {
 public:
  // Wraps an existing record: with addRef true takes a reference of its own, with
  // false adopts the caller's. Null: unbound. Raises _com_error when the record
  // cannot give its GUID or memory for its copy runs out (an adopted reference is
  // then released, an added one not kept).
  AcpBaseRecord(IAdbRecord* record, bool addRef);
  // Creates a new record of classGuid through top. Null top: unbound, holding the
  // class GUID as its record GUID. Raises _com_error when the create or the GUID call
  // fails or memory for the GUID's copy runs out (the created record is then deleted
  // again and its reference released: a create that raises leaves no record).
  AcpBaseRecord(IAdbTop* top, const char* classGuid);
  // A copy takes what the source holds and calls nothing: its record, with a
  // reference of its own, and its GUID text. A copy of a deleted or unbound proxy is
  // unbound and keeps its GUID, as the source does. It cannot fail, also when another
  // thread deletes the record through the source meanwhile.
  AcpBaseRecord(const AcpBaseRecord& other);
  virtual ~AcpBaseRecord();
  // Takes what the source holds as a copy does (its record and GUID, a deleted
  // source's GUID too), then gives back the reference held before. Self-assignment
  // changes nothing. Returns the source.
  const AcpBaseRecord& operator=(const AcpBaseRecord& source);

  // The narrow GUID copy inside the proxy (valid while the proxy lives).
  char* Guid() { return m_narrowGuid; }
  const char* Guid() const { return m_narrowGuid; }
  // The wrapped interface, borrowed (valid while the proxy lives); null when unbound.
  IAdbRecord* Record() const {
    uintptr_t bits = m_record.load(std::memory_order_acquire);
    return (bits & kDeletedBit) ? nullptr : reinterpret_cast<IAdbRecord*>(bits & ~kDeletingBit);
  }
  // The root of the record classes' Initialize chain: does nothing.
  void Initialize() {}

  static int AddRefRecord(IAdbRecord* p);
  static int ReleaseRecord(IAdbRecord* p);
  // The reference count of p before this call (0 for null).
  static int CurrentRefCount(IDispatch* p);
  static void MyVariantClear(VARIANT* v);

  // The attribute's value, owned by the caller. *aux is set to null, then receives
  // the database's auxiliary text, which the caller frees.
  VARIANT GetValue(const char* attrGuid, unsigned short** aux);
  // The attribute's value by the path [attrGuid, qualifier].
  VARIANT GetValueCalcInput(const char* attrGuid, const char* qualifier);
  // Writes a copy of value; value stays the caller's.
  void SetValue(const char* attrGuid, VARIANT& value);
  // The referenced record with the reference the database gave, or null.
  IAdbRecord* GetReference(const char* attrGuid);
  // Calls a record method with copies of the n VARIANTs at args (n = 0 sends an empty array).
  VARIANT CallMethod(const char* methodGuid, int n, VARIANT* args);
  // Calls a method by path with copies of the path and of the n arguments.
  VARIANT CallMethodPath(int pathCount, VARIANT* path, int n, VARIANT* args);

  // Deletes the record in the database; the proxy becomes unbound and keeps its GUID
  // (and its reference on the deleted record, until it is destroyed or assigned).
  // Raises _com_error when the database refuses, std::bad_alloc when memory runs
  // out; a delete that raises deleted nothing, and the proxy stays bound to its
  // record. The deletion's notifications may destroy or assign to the proxy on this
  // thread: a refused delete then releases the reference instead of giving it back.
  void Delete();
  // As Delete; answers whether this call deleted the record: false when the proxy
  // was unbound, another call on it (another thread's, or one let in by its
  // notifications) was deleting it, or the record had been deleted through another
  // proxy (this one is then unbound, and nothing raises).
  bool DeleteRecord();

 protected:
  AcpSharedText m_guidText;  // the record GUID, shared between copies
  char m_narrowGuid[64];     // its narrow form, NUL-terminated, at most 63 characters
  // The record's interface, with the low bit set once this proxy deleted it: the
  // proxy is then unbound but keeps the reference, so that what another thread
  // read of the binding before the delete stays a live object while the proxy
  // lives. The next bit is set while this proxy's delete is running: the proxy is
  // still bound then, for the delete may fail. Zero when unbound without a record.
  std::atomic<uintptr_t> m_record;

 private:
  static constexpr uintptr_t kDeletedBit = 1;
  static constexpr uintptr_t kDeletingBit = 2;
  // Binds the proxy to record (its reference is the proxy's); null: unbound.
  void Bind(IAdbRecord* record) { m_record.store(reinterpret_cast<uintptr_t>(record), std::memory_order_release); }
  // The interface whose reference the proxy owns, deleted or not; null for none.
  IAdbRecord* Owned() const {
    return reinterpret_cast<IAdbRecord*>(m_record.load(std::memory_order_acquire) & ~(kDeletedBit | kDeletingBit));
  }

  // Reads the record's GUID into the shared text and its narrow copy; raises
  // _com_error when the GUID call fails or memory for a copy runs out.
  void TakeGuidOf(IAdbRecord* record);
};

// Creates database managers.
class ACP_EXPORT AcpFactory {
 public:
  AcpFactory() = default;
  AcpFactory(const AcpFactory&) = default;
  AcpFactory& operator=(const AcpFactory&) = default;
  AcpFactory& operator=(AcpFactory&&) = default;
  // A new manager on every call (the caller owns its reference), or null when it
  // cannot be created. The calling thread must have initialized COM.
  static IAdbManager* Manager();
};
