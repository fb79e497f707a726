// Keyed-array access of the flat C interface: each function is one call of the
// array-method protocol on the owner record, addressed by (attribute GUID, method GUID).
#include <cstring>
#include <new>

#include "api/c/ac_arrays.h"
#include "api/c/ac_handles.h"
#include "api/c/ac_values.h"
#include "core/acp_base_record.h"
#include "core/array_methods.h"
#include "core/com_support.h"

using acp_detail::VariantHolder;

namespace {

// Up to three argument VARIANTs, cleared when the call ends (also on an exception).
struct Args {
  // Three slots suffice for every call here: InsertBeforeLocation packs the most, a location, a
  // key and a value. Only the first n slots reach the call.
  VARIANT v[3];
  int n = 0;
  // Every slot starts as VT_EMPTY, so the destructor can clear all three whether they were filled
  // or not.
  Args() {
    for (VARIANT& x : v) VariantInit(&x);
  }
  ~Args() {
    for (VARIANT& x : v) VariantClear(&x);
  }
  Args(const Args&) = delete;
  Args& operator=(const Args&) = delete;
  // Each helper takes the next slot, so a fill lambda must add arguments in the order the array
  // method expects them, with the location first.
  void Location(int location) {
    VARIANT& x = v[n++];
    x.vt = VT_I4;
    x.lVal = location;
  }
  // A key (letter at position 1) or a value (position 2) by the address's letter.
  void ByLetter(const char* address, int pos, const void* p) { AcLetterToVariant(address, pos, p, v[n++]); }
};

// One array-method call on the attribute the address names, with the arguments
// fill packs; the answer is the caller's. A bad handle calls nothing and answers
// false. The keyed-array functions report no error: the record proxy answers a
// failed call with VT_EMPTY, and a text that cannot be made here (a text argument,
// the path) leaves the answer VT_EMPTY too, with no call made.
template <class Fill>
bool Answer(AcRecord* record, const char* address, const char* methodGuid, Fill fill, VariantHolder& answer) {
  // A handle that is null or not tagged as a record gives no proxy. Nothing is packed and nothing
  // is called.
  AcpBaseRecord* proxy = AcRecordFromHandle(record);
  if (!proxy) return false;
  try {
    Args args;
    fill(args);
    // The attribute GUID comes from the address, and the method GUID is passed as given. Only the
    // first args.n VARIANTs are handed over.
    answer.get() = AcpArrayCall(proxy, AcAttributeGuidOf(address), methodGuid, args.n, args.v);
  } catch (const _com_error&) {
  } catch (const std::bad_alloc&) {
  }
  // True says only that the handle was valid. Callers tell a real answer by its VARIANT type: a
  // failed call or a text that could not be made leaves VT_EMPTY, which every Take helper rejects.
  return true;
}

// Accepts VT_I4 only and converts nothing, so a VT_I2 or VT_BSTR answer gives false. A null out
// still reports whether the type matched.
bool TakeInt(const VARIANT& a, int* out) {
  if (a.vt != VT_I4) return false;
  if (out) *out = a.lVal;
  return true;
}
// Any nonzero boolVal reads as true, whether VARIANT_TRUE (-1) or 1.
bool TakeBool(const VARIANT& a, bool* out) {
  if (a.vt != VT_BOOL) return false;
  if (out) *out = a.boolVal != 0;
  return true;
}
// Accepts VT_R8 only: an integer answer such as VT_I4 5 is false here, not 5.0.
bool TakeReal(const VARIANT& a, double* out) {
  if (a.vt != VT_R8) return false;
  if (out) *out = a.dblVal;
  return true;
}

// A read by key: the answer of ValueAt, or VT_EMPTY without a call for a bad handle.
bool ReadByKey(AcRecord* record, const char* address, const void* key, VariantHolder& answer) {
  // Position 1 makes the key's VARIANT by the address's letter for keys.
  return Answer(record, address, AcpArrayMethod::ValueAt, [&](Args& args) { args.ByLetter(address, 1, key); },
                answer);
}

// A read by location with the given method (ValueAtLocation or IDAtLocation).
bool ReadAt(AcRecord* record, const char* address, const char* method, int location, VariantHolder& answer) {
  // The location is the only argument, packed as VT_I4.
  return Answer(record, address, method, [&](Args& args) { args.Location(location); }, answer);
}

// A write; the answer is discarded.
template <class Fill>
void Write(AcRecord* record, const char* address, const char* method, Fill fill) {
  // This holds the answer only so that Answer has somewhere to put it. A refused write stays
  // unseen by the caller.
  VariantHolder answer;
  Answer(record, address, method, fill, answer);
}

// A call made on the record's own interface, so that its outcome is known: true and
// the answer when the database accepted it. The error information of a refused
// call stays with the thread (the proxy's calls drop it).
template <class Fill>
bool Checked(AcRecord* record, const char* address, const char* methodGuid, Fill fill, VariantHolder& answer) {
  // Unlike Answer, this also needs the proxy to be bound. An unbound proxy, with a null Record(),
  // answers false without any call.
  AcpBaseRecord* proxy = AcRecordFromHandle(record);
  IAdbRecord* target = proxy ? proxy->Record() : nullptr;
  if (!target) return false;
  // The floating-point status is cleared however this returns, as after the other database calls
  // of the library.
  acp_detail::ClearFpAtExit clearFp;
  // A call the database makes during the write may release the caller's handle.
  auto held = acp_detail::ComRef<IAdbRecord>::AddRefTo(target);
  try {
    Args args;
    fill(args);
    // A path or argument list that cannot be built throws. The handlers below catch that, and the
    // call is never made.
    acp_detail::SafeArrayHolder path(acp_detail::MakeTextPath(AcAttributeGuidOf(address), methodGuid));
    acp_detail::SafeArrayHolder list(acp_detail::MakeVariantArray(args.n, args.v));
    // Any success code counts as accepted, S_FALSE included.
    if (SUCCEEDED(held->CallMethodPath(path.get(), list.get(), answer.out()))) return true;
    // A refused call's answer is cleared so that no partial value reaches the caller.
    VariantClear(answer.out());
  } catch (const _com_error&) {
  } catch (const std::bad_alloc&) {
  }
  return false;
}

}  // namespace

// True needs both an accepted call and a VT_I4 answer. An accepted call answering another type is
// false, just like a refused one.
bool AcArrayFindIDChecked(AcRecord* record, const char* address, const void* key, int* location) {
  VariantHolder a;
  return Checked(record, address, AcpArrayMethod::FindID, [&](Args& args) { args.ByLetter(address, 1, key); }, a) &&
         TakeInt(a.get(), location);
}

bool AcArrayFindValueChecked(AcRecord* record, const char* address, const void* value, int* location) {
  VariantHolder a;
  return Checked(record, address, AcpArrayMethod::FindValue, [&](Args& args) { args.ByLetter(address, 2, value); },
                 a) &&
         TakeInt(a.get(), location);
}

// *same is written only on the true path. Callers read it only when this returns true.
bool AcArrayTextIDAtLocationChecked(AcRecord* record, const char* address, int location, const char* key,
                                    bool* same) {
  VariantHolder a;
  if (!Checked(record, address, AcpArrayMethod::IDAtLocation, [&](Args& args) { args.Location(location); }, a))
    return false;
  try {
    // Making the BSTR may throw, so it sits inside the try block.
    const acp_detail::BstrHolder text(key ? key : "");
    if (!text.get()) return false;  // no text could be made of the key
    // The length is counted in OLECHARs; memcmp scales it by their size.
    const UINT n = SysStringLen(text.get());
    // The type test comes first, so an ID that is not text is never the same. When n is 0, memcmp
    // is skipped: an empty key matches an ID of length 0.
    const BSTR id = a.get().vt == VT_BSTR ? a.get().bstrVal : nullptr;
    *same = a.get().vt == VT_BSTR && SysStringLen(id) == n &&
            (n == 0 || std::memcmp(id, text.get(), n * sizeof(OLECHAR)) == 0);
  } catch (const _com_error&) {
    return false;
  } catch (const std::bad_alloc&) {
    return false;
  }
  // True means the database answered an ID, even when *same is false.
  return true;
}

// Success is the whole result here; the call's answer is not read.
bool AcArraySetValueAtChecked(AcRecord* record, const char* address, const void* key, const void* value) {
  VariantHolder a;
  return Checked(record, address, AcpArrayMethod::SetValueAt, [&](Args& args) {
    args.ByLetter(address, 1, key);
    args.ByLetter(address, 2, value);
  }, a);
}

bool AcArrayAppendChecked(AcRecord* record, const char* address, const void* key, const void* value) {
  VariantHolder a;
  return Checked(record, address, AcpArrayMethod::Append, [&](Args& args) {
    args.ByLetter(address, 1, key);
    args.ByLetter(address, 2, value);
  }, a);
}

extern "C" {

// False for a bad handle, a failed call (VT_EMPTY) or a value of another type. value may be null
// to test only whether an int is there.
bool AcArrayValueAtI(AcRecord* record, const char* address, const void* key, int* value) {
  VariantHolder a;
  return ReadByKey(record, address, key, a) && TakeInt(a.get(), value);
}

bool AcArrayValueAtB(AcRecord* record, const char* address, const void* key, bool* value) {
  VariantHolder a;
  return ReadByKey(record, address, key, a) && TakeBool(a.get(), value);
}

bool AcArrayValueAtR(AcRecord* record, const char* address, const void* key, double* value) {
  VariantHolder a;
  return ReadByKey(record, address, key, a) && TakeReal(a.get(), value);
}

// A bad handle answers 0 with the buffer untouched. Otherwise AcCopyVariantText's result is
// returned as it stands.
int AcArrayValueAtC(AcRecord* record, const char* address, const void* key, char* buffer, int bufferLength) {
  VariantHolder a;
  if (!ReadByKey(record, address, key, a)) return 0;
  return AcCopyVariantText(a.get(), buffer, bufferLength);
}

// A bad handle answers null. Any other answer, an empty one included, goes to AcWrapRecordAnswer.
AcRecord* AcArrayValueAtRef(AcRecord* record, const char* address, const void* key) {
  VariantHolder a;
  if (!ReadByKey(record, address, key, a)) return nullptr;
  return AcWrapRecordAnswer(a.get());
}

// These read by position rather than by key. The same type rule applies, so a value of another
// type answers false.
bool AcArrayValueAtLocationI(AcRecord* record, const char* address, int location, int* value) {
  VariantHolder a;
  return ReadAt(record, address, AcpArrayMethod::ValueAtLocation, location, a) && TakeInt(a.get(), value);
}

bool AcArrayValueAtLocationB(AcRecord* record, const char* address, int location, bool* value) {
  VariantHolder a;
  return ReadAt(record, address, AcpArrayMethod::ValueAtLocation, location, a) && TakeBool(a.get(), value);
}

bool AcArrayValueAtLocationR(AcRecord* record, const char* address, int location, double* value) {
  VariantHolder a;
  return ReadAt(record, address, AcpArrayMethod::ValueAtLocation, location, a) && TakeReal(a.get(), value);
}

int AcArrayValueAtLocationC(AcRecord* record, const char* address, int location, char* buffer, int bufferLength) {
  VariantHolder a;
  if (!ReadAt(record, address, AcpArrayMethod::ValueAtLocation, location, a)) return 0;
  return AcCopyVariantText(a.get(), buffer, bufferLength);
}

AcRecord* AcArrayValueAtLocationRef(AcRecord* record, const char* address, int location) {
  VariantHolder a;
  if (!ReadAt(record, address, AcpArrayMethod::ValueAtLocation, location, a)) return nullptr;
  return AcWrapRecordAnswer(a.get());
}

// An ID is read with the type chosen by the caller. An array whose keys are text answers false
// here and must be read with the C form.
bool AcArrayIDAtLocationI(AcRecord* record, const char* address, int location, int* id) {
  VariantHolder a;
  return ReadAt(record, address, AcpArrayMethod::IDAtLocation, location, a) && TakeInt(a.get(), id);
}

bool AcArrayIDAtLocationB(AcRecord* record, const char* address, int location, bool* id) {
  VariantHolder a;
  return ReadAt(record, address, AcpArrayMethod::IDAtLocation, location, a) && TakeBool(a.get(), id);
}

bool AcArrayIDAtLocationR(AcRecord* record, const char* address, int location, double* id) {
  VariantHolder a;
  return ReadAt(record, address, AcpArrayMethod::IDAtLocation, location, a) && TakeReal(a.get(), id);
}

int AcArrayIDAtLocationC(AcRecord* record, const char* address, int location, char* buffer, int bufferLength) {
  VariantHolder a;
  if (!ReadAt(record, address, AcpArrayMethod::IDAtLocation, location, a)) return 0;
  return AcCopyVariantText(a.get(), buffer, bufferLength);
}

AcRecord* AcArrayIDAtLocationRef(AcRecord* record, const char* address, int location) {
  VariantHolder a;
  if (!ReadAt(record, address, AcpArrayMethod::IDAtLocation, location, a)) return nullptr;
  return AcWrapRecordAnswer(a.get());
}

// An empty array and a failed or refused call both give 0, so they cannot be told apart here.
int AcArrayLength(AcRecord* record, const char* address) {
  VariantHolder a;
  Answer(record, address, AcpArrayMethod::Length, [](Args&) {}, a);
  return a.get().vt == VT_I4 ? a.get().lVal : 0;
}

// -1 stands for both a missing key and a failed call. AcArrayFindIDChecked tells them apart.
int AcArrayFindID(AcRecord* record, const char* address, const void* key) {
  VariantHolder a;
  Answer(record, address, AcpArrayMethod::FindID, [&](Args& args) { args.ByLetter(address, 1, key); }, a);
  return a.get().vt == VT_I4 ? a.get().lVal : -1;
}

// As with AcArrayFindID, -1 covers both a missing value and a failure.
int AcArrayFindValue(AcRecord* record, const char* address, const void* value) {
  VariantHolder a;
  Answer(record, address, AcpArrayMethod::FindValue, [&](Args& args) { args.ByLetter(address, 2, value); }, a);
  return a.get().vt == VT_I4 ? a.get().lVal : -1;
}

// Nothing reports whether the append landed. AcArrayAppendChecked does.
void AcArrayAppend(AcRecord* record, const char* address, const void* key, const void* value) {
  Write(record, address, AcpArrayMethod::Append, [&](Args& args) {
    args.ByLetter(address, 1, key);
    args.ByLetter(address, 2, value);
  });
}

// The arguments are packed as location, then key, then value.
void AcArrayInsertBeforeLocation(AcRecord* record, const char* address, int location, const void* key,
                                 const void* value) {
  Write(record, address, AcpArrayMethod::InsertBeforeLocation, [&](Args& args) {
    args.Location(location);
    args.ByLetter(address, 1, key);
    args.ByLetter(address, 2, value);
  });
}

void AcArraySetValueAt(AcRecord* record, const char* address, const void* key, const void* value) {
  Write(record, address, AcpArrayMethod::SetValueAt, [&](Args& args) {
    args.ByLetter(address, 1, key);
    args.ByLetter(address, 2, value);
  });
}

// No key is packed, yet the value is still made by the letter at position 2.
void AcArraySetValueAtLocation(AcRecord* record, const char* address, int location, const void* value) {
  Write(record, address, AcpArrayMethod::SetValueAtLocation, [&](Args& args) {
    args.Location(location);
    args.ByLetter(address, 2, value);
  });
}

void AcArrayRemoveAtLocation(AcRecord* record, const char* address, int location) {
  Write(record, address, AcpArrayMethod::RemoveAtLocation, [&](Args& args) { args.Location(location); });
}

void AcArrayRemoveAt(AcRecord* record, const char* address, const void* key) {
  Write(record, address, AcpArrayMethod::RemoveAt, [&](Args& args) { args.ByLetter(address, 1, key); });
}

// The location comes first, then the new key, made by the letter at position 1.
void AcArraySetID(AcRecord* record, const char* address, int location, const void* key) {
  Write(record, address, AcpArrayMethod::SetID, [&](Args& args) {
    args.Location(location);
    args.ByLetter(address, 1, key);
  });
}

// Only flag's low byte reaches the call: flag 1 gives boolVal 1, and flag 256 gives 0.
void AcArrayClear(AcRecord* record, const char* address, int flag) {
  Write(record, address, AcpArrayMethod::Clear, [&](Args& args) {
    // The slot is filled directly because no Args helper makes a VT_BOOL.
    VARIANT& x = args.v[args.n++];
    x.vt = VT_BOOL;
    x.boolVal = static_cast<unsigned char>(flag & 0xff);
  });
}

}  // extern "C"
