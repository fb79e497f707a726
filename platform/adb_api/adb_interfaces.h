// The object database's COM interfaces as the library uses them. Each is a dual
// interface: slots 0-2 IUnknown, 3-6 IDispatch, the database's own operations from
// slot 7 in the order declared here. Texts are BSTRs; paths and argument arrays are
// one-dimensional VT_VARIANT SAFEARRAYs with lower bound 0; an interface handed out
// carries a reference that the receiver owns.
#pragma once

#include "platform/com/com.h"

namespace AdbComInterfaces {

// Declared ahead so that each interface can name the others in its parameters, whatever order they
// are defined in.
struct IAdbTop;
struct IAdbRecord;
struct IAdbChange;
struct IAdbNotification;
struct IAdbNotificationHolder;

// Kinds of change; the values are the database's and pass through unchanged.
enum AdbChangeType : int {
  AdbChangeValue = 0,
  AdbChangeCollection = 1,
  AdbChangeDelete = 2,
  AdbChangeCreate = 3,
};

// The notification callback: one holder, with one reference the callee releases.
typedef void (*AdbNotifyCallback)(IAdbNotificationHolder* holder);

// The entry object: it opens or creates a database by name and hands back the database's top
// object through the out-parameter, with a reference the caller owns.
struct IAdbManager : IDispatch {
  virtual HRESULT STDMETHODCALLTYPE OpenDatabase(BSTR name, VARIANT_BOOL flag, IAdbTop** top) = 0;  // 7
  virtual HRESULT STDMETHODCALLTYPE CreateDatabase(BSTR name, IAdbTop** top) = 0;                   // 8
 protected:
  // Protected and non-virtual, as in every interface here: code outside the implementing class
  // cannot delete an object through an interface pointer, so each reference ends with Release.
  ~IAdbManager() = default;
};

struct IAdbTop : IDispatch {
  // The record's class GUID goes in as text, not as a GUID; the new record comes back through the
  // out-parameter with a reference for the caller.
  virtual HRESULT STDMETHODCALLTYPE CreateRecord(BSTR classGuid, IAdbRecord** record) = 0;  // 7
  virtual HRESULT STDMETHODCALLTYPE RootRecord(IAdbRecord** record) = 0;                    // 8
  virtual HRESULT STDMETHODCALLTYPE PurgeCache() = 0;                                       // 9
  virtual HRESULT STDMETHODCALLTYPE Reconnect() = 0;                                        // 10
  virtual HRESULT STDMETHODCALLTYPE Rename(BSTR newName) = 0;                               // 11
 protected:
  ~IAdbTop() = default;
};

struct IAdbRecord : IDispatch {
  // The path is a one-dimensional VT_VARIANT SAFEARRAY with lower bound 0; the value comes back
  // through the caller's VARIANT.
  virtual HRESULT STDMETHODCALLTYPE GetValuePath(SAFEARRAY* path, VARIANT* value) = 0;                // 7
  // Declared only so that the slot exists: every later method keeps its slot number, 9 to 15,
  // which is what a caller built against the database's layout calls.
  virtual HRESULT STDMETHODCALLTYPE Reserved8() = 0;                                                  // 8
  virtual HRESULT STDMETHODCALLTYPE SetValuePath(SAFEARRAY* path, VARIANT value) = 0;                 // 9
  virtual HRESULT STDMETHODCALLTYPE GetValue(BSTR attrGuid, BSTR* aux, VARIANT* value) = 0;           // 10
  // Follows the attribute to another record and answers it with a reference the caller owns.
  virtual HRESULT STDMETHODCALLTYPE GetReference(BSTR attrGuid, IAdbRecord** record) = 0;             // 11
  virtual HRESULT STDMETHODCALLTYPE SetValue(BSTR attrGuid, VARIANT value) = 0;                       // 12
  // The arguments are one SAFEARRAY of VARIANTs, and the result comes back in a VARIANT;
  // CallMethodPath takes a path in place of the method's GUID.
  virtual HRESULT STDMETHODCALLTYPE CallMethod(BSTR methodGuid, SAFEARRAY* args, VARIANT* result) = 0;  // 13
  virtual HRESULT STDMETHODCALLTYPE CallMethodPath(SAFEARRAY* path, SAFEARRAY* args, VARIANT* result) = 0;  // 14
  virtual HRESULT STDMETHODCALLTYPE Guid(BSTR* guid) = 0;                                             // 15
 protected:
  ~IAdbRecord() = default;
};

struct IAdbNotifier : IDispatch {
  virtual HRESULT STDMETHODCALLTYPE PushHold() = 0;                                            // 7
  virtual HRESULT STDMETHODCALLTYPE PopHold() = 0;                                             // 8
  // The callback is a plain function pointer rather than an interface; the cookie answered here is
  // the key that Unregister and AddNotify take.
  virtual HRESULT STDMETHODCALLTYPE Register(AdbNotifyCallback callback, BSTR* cookie) = 0;    // 9
  virtual HRESULT STDMETHODCALLTYPE Unregister(BSTR cookie) = 0;                               // 10
  virtual HRESULT STDMETHODCALLTYPE AddNotify(BSTR cookie, IAdbRecord* record, VARIANT tag, int* result) = 0;  // 11
 protected:
  ~IAdbNotifier() = default;
};

struct IAdbNotificationHolder : IDispatch {
  virtual HRESULT STDMETHODCALLTYPE Count(int* count) = 0;                        // 7
  // Keeps slot 8 filled so that Notifications stays in slot 9.
  virtual HRESULT STDMETHODCALLTYPE Reserved8() = 0;                              // 8
  // Answers a SAFEARRAY through the out-parameter.
  virtual HRESULT STDMETHODCALLTYPE Notifications(SAFEARRAY** notifications) = 0;  // 9
 protected:
  ~IAdbNotificationHolder() = default;
};

struct IAdbNotification : IDispatch {
  // Keeps slot 7 filled so that Record, Change and Tag keep slots 8 to 10.
  virtual HRESULT STDMETHODCALLTYPE Reserved7() = 0;                   // 7
  virtual HRESULT STDMETHODCALLTYPE Record(IAdbRecord** record) = 0;   // 8
  virtual HRESULT STDMETHODCALLTYPE Change(IAdbChange** change) = 0;   // 9
  virtual HRESULT STDMETHODCALLTYPE Tag(VARIANT* tag) = 0;             // 10
 protected:
  ~IAdbNotification() = default;
};

struct IAdbChange : IDispatch {
  virtual HRESULT STDMETHODCALLTYPE VariableName(BSTR* name) = 0;        // 7
  virtual HRESULT STDMETHODCALLTYPE VariableGuid(GUID* guid) = 0;        // 8
  // Answers one of the AdbChangeType values above.
  virtual HRESULT STDMETHODCALLTYPE Type(AdbChangeType* type) = 0;       // 9
  virtual HRESULT STDMETHODCALLTYPE Location(int* location) = 0;         // 10
  virtual HRESULT STDMETHODCALLTYPE Description(BSTR* description) = 0;  // 11
 protected:
  ~IAdbChange() = default;
};

// {6864483F-B4C1-4633-B223-887806A85624}
inline constexpr CLSID CLSID_AdbManager = {0x6864483F, 0xB4C1, 0x4633, {0xB2, 0x23, 0x88, 0x78, 0x06, 0xA8, 0x56, 0x24}};
// The interface ids that QueryInterface and CoCreateInstance compare with operator== field by
// field, so every field must match the database's own. Being inline constexpr, each id has one
// definition across all translation units that include this header.
inline constexpr IID IID_IAdbManager = {0x26D2C0AB, 0x6E92, 0x4107, {0xA3, 0xBD, 0x2C, 0x02, 0xBD, 0xA1, 0x1D, 0xF4}};
inline constexpr IID IID_IAdbTop = {0x352AC731, 0x7054, 0x4237, {0xB3, 0xE6, 0xD7, 0xE5, 0x48, 0xC7, 0x8C, 0xF6}};
inline constexpr IID IID_IAdbRecord = {0x6F17D581, 0xAB69, 0x45F6, {0xBE, 0xC6, 0xC5, 0xF0, 0x8E, 0x5C, 0x16, 0x71}};
inline constexpr IID IID_IAdbNotifier = {0xB2C2D41B, 0xEDE8, 0x4CCE, {0x8D, 0xD6, 0xA2, 0x64, 0xFC, 0x79, 0x20, 0xD4}};
inline constexpr IID IID_IAdbNotificationHolder = {0x9EDE5AD9, 0x6817, 0x421B, {0x82, 0xB5, 0x38, 0xD9, 0xBE, 0x2A, 0x94, 0x6D}};
inline constexpr IID IID_IAdbNotification = {0x06AB5B30, 0xB04D, 0x4277, {0xA3, 0x97, 0x5B, 0xC8, 0x60, 0xE7, 0x0A, 0x8E}};
inline constexpr IID IID_IAdbChange = {0x96E54640, 0x1BAD, 0x4823, {0xBB, 0x9D, 0xF1, 0xF8, 0x3A, 0x50, 0xD8, 0xEA}};

}  // namespace AdbComInterfaces
