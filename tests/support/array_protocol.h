// The collection protocol's method GUIDs written out as the database expects them,
// independently of the library's own table, so that tests of either side catch a
// GUID that drifts.
#pragma once

namespace acptest::array_protocol {

constexpr const char* kAppend = "3F9CB685-35D7-4328-B775-09BD12A7A1AE";
constexpr const char* kClear = "BBE3897E-F50A-4331-BAD3-C1137E7AA813";
constexpr const char* kFindID = "C1629C0C-6140-4BDB-90A0-EA287548449E";
constexpr const char* kFindValue = "ECFB5347-7569-4BC2-8E4E-6B64E6389896";
constexpr const char* kIDAtLocation = "78ED98C2-1AE5-4AD1-821F-DF074C713721";
constexpr const char* kInsertBefore = "4DF04B57-CA54-445D-8FE7-9F319C73E31C";
constexpr const char* kLength = "9C5CDE8A-02AC-4CA7-8E30-7FF416471742";
constexpr const char* kRemoveAt = "962455EA-E7D3-4C3B-BD9A-497E10F32B9B";
constexpr const char* kRemoveAtLocation = "5A53BDD0-CC7F-4F07-9E52-C0E5B824F254";
constexpr const char* kSetID = "2A6D03B5-F50E-415D-AE3A-8A9CC67EBD79";
constexpr const char* kSetValueAt = "FC5F6558-D1F8-458A-86C2-FA080C7F1A31";
constexpr const char* kSetValueAtLocation = "37235A64-DD35-4CA8-A865-70002E63BE8C";
constexpr const char* kValueAt = "26963576-2743-4DB7-8E48-1FD1949371B4";
constexpr const char* kValueAtLocation = "80563A90-3D33-4162-8855-8635B0DB8FD7";
constexpr const char* kUnitRowAt = "38BA7D2D-54CB-4536-A057-DBD3BACAD992";
constexpr const char* kUnitRowAtLocation = "4A1EBE1B-40FA-4E6C-84C9-9C86266F653B";
// The unit-row query of the owner record (a method of the record, not of the path).
constexpr const char* kUnitRow = "E418B3BF-CE7E-4158-93C8-4D4E7DB6FC56";

}  // namespace acptest::array_protocol
