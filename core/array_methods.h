// The collection-method protocol. Every collection operation but the unit-row
// query of a whole attribute is one call by path on the owner record: the path is
// [attribute GUID, method GUID], the arguments follow the order noted beside each
// method. The GUIDs go to the database exactly as written here.
#pragma once

#include "core/acp_base_record.h"
#include "core/acp_export.h"

namespace AcpArrayMethod {
inline constexpr const char Append[] = "3F9CB685-35D7-4328-B775-09BD12A7A1AE";                // ID, value
inline constexpr const char Clear[] = "BBE3897E-F50A-4331-BAD3-C1137E7AA813";                 // VT_BOOL flag
inline constexpr const char FindID[] = "C1629C0C-6140-4BDB-90A0-EA287548449E";                // ID -> VT_I4
inline constexpr const char FindValue[] = "ECFB5347-7569-4BC2-8E4E-6B64E6389896";             // value -> VT_I4
inline constexpr const char IDAtLocation[] = "78ED98C2-1AE5-4AD1-821F-DF074C713721";          // location -> ID
inline constexpr const char InsertBeforeLocation[] = "4DF04B57-CA54-445D-8FE7-9F319C73E31C";  // location, ID, value
inline constexpr const char Length[] = "9C5CDE8A-02AC-4CA7-8E30-7FF416471742";                // none -> VT_I4
inline constexpr const char RemoveAt[] = "962455EA-E7D3-4C3B-BD9A-497E10F32B9B";              // ID
inline constexpr const char RemoveAtLocation[] = "5A53BDD0-CC7F-4F07-9E52-C0E5B824F254";      // location
inline constexpr const char SetID[] = "2A6D03B5-F50E-415D-AE3A-8A9CC67EBD79";                 // location, ID
inline constexpr const char SetValueAt[] = "FC5F6558-D1F8-458A-86C2-FA080C7F1A31";            // ID, value
inline constexpr const char SetValueAtLocation[] = "37235A64-DD35-4CA8-A865-70002E63BE8C";    // location, value
inline constexpr const char ValueAt[] = "26963576-2743-4DB7-8E48-1FD1949371B4";               // ID -> value
inline constexpr const char ValueAtLocation[] = "80563A90-3D33-4162-8855-8635B0DB8FD7";       // location -> value
inline constexpr const char unitRowAt[] = "38BA7D2D-54CB-4536-A057-DBD3BACAD992";             // ID -> VT_I4
inline constexpr const char unitRowAtLocation[] = "4A1EBE1B-40FA-4E6C-84C9-9C86266F653B";     // location -> VT_I4
// A record method, called without a path, with the attribute GUID as its one VT_BSTR argument.
inline constexpr const char unitRow[] = "E418B3BF-CE7E-4158-93C8-4D4E7DB6FC56";  // -> VT_I4
}  // namespace AcpArrayMethod

// One collection operation: CallMethodPath of owner with the path [attrGuid,
// methodGuid] and copies of the n arguments. The answer is the caller's; VT_EMPTY
// when the owner is unbound or the database fails. When a text of the path cannot
// be made, raises _com_error(E_OUTOFMEMORY) with no call made.
ACP_EXPORT VARIANT AcpArrayCall(AcpBaseRecord* owner, const char* attrGuid, const char* methodGuid, int n,
                                VARIANT* args);

// The unit row of the whole attribute: the record method unitRow with the attribute
// GUID; VT_I4 gives its value, anything else 99999999.
ACP_EXPORT int AcpArrayUnitRow(AcpBaseRecord* owner, const char* attrGuid);
