// The user-interface side of the session: makes the simulation's database with the
// typed record classes, names it in the engine's file-names block, and afterwards
// opens it again to see what the engine wrote.
//
//   root record -> flowsheet FS
//     FS blocks:   HEATER (unit operation), C101 (column, a hierarchy block)
//     FS streams:  FEED, HOTFEED
//     FS type-34 items: FC1 (controller)
//     C101's sub-flowsheet "Simulation" -> FS2
//       FS2 blocks:  STAGE1 .. STAGE3 (column stages)
//       FS2 streams: TOPS, BOTTOMS
//   components METHANE, ETHANE, PROPANE; the feed's mole fractions by component.
#include <cstdio>
#include <cstring>
#include <string>

#include "core/untyped_array.h"
#include "examples/session.h"
#include "platform/adb/adb_control.h"
#include "platform/com/com.h"
#include "platform/engine/vxstore.h"
#include "records/columns/column_stages.h"
#include "records/columns/columns.h"
#include "records/core/base.h"
#include "records/flowsheet/blocks.h"
#include "records/flowsheet/components.h"
#include "records/flowsheet/flowsheet.h"
#include "records/flowsheet/streams.h"

namespace {

// A keyed collection member seen through the record core's collection calls: an
// element under a text key.
void Put(const AcpVariableBase& collection, const char* key, const AcpBaseRecord& record) {
  VARIANT id, value;
  AcpVariableBase::ValueToVariant(key, id);
  AcpVariableBase::ValueToVariant(record, value);
  AcpUntypedArray(collection).Append(id, value);
  VariantClear(&id);
  VariantClear(&value);
}
void Put(AcpBaseRecord* owner, const char* address, const char* key, double x) {
  VARIANT id, value;
  AcpVariableBase::ValueToVariant(key, id);
  AcpVariableBase::ValueToVariant(x, value);
  AcpUntypedArray(owner, std::strchr(address, '*') + 1).Append(id, value);
  VariantClear(&id);
}

// A record reference member made to point at a record.
void Refer(const AcpVariableBase& reference, const AcpBaseRecord& record) {
  VARIANT value;
  AcpVariableBase::ValueToVariant(record, value);
  reference.Owner()->SetValue(reference.AttributeGuid(), value);
  VariantClear(&value);
}

// An element of a keyed collection member, as a proxy of T (unbound when missing).
template <class T>
T Element(const AcpVariableBase& collection, const char* key) {
  VARIANT id;
  AcpVariableBase::ValueToVariant(key, id);
  VARIANT found = AcpUntypedArray(collection).ValueAt(id);
  VariantClear(&id);
  IAdbRecord* record = nullptr;
  AcpVariableBase::VariantToValue(found, record);
  VariantClear(&found);
  return T(record, false);
}

template <class T>
T Referenced(const AcpVariableBase& reference) {
  return T(reference.Owner()->GetReference(reference.AttributeGuid()), false);
}

const char* kComponents[] = {"METHANE", "ETHANE", "PROPANE"};
const double kFractions[] = {0.70, 0.20, 0.10};
const double kMolarMass[] = {16.04, 30.07, 44.10};

}  // namespace

extern "C" void UiMakeDatabase(const char* name) {
  IAdbManager* manager = AcpFactory::Manager();
  IAdbTop* top = nullptr;
  BSTR bname = ComBstrFromNarrow(name);
  manager->CreateDatabase(bname, &top);
  SysFreeString(bname);
  manager->Release();
  SessionCheck(top != nullptr, "database created");
  if (!top) return;
  {
    AcpTopRecord root = AcpTopRecord::Create(top);
    AcpFlowsheet fs = AcpFlowsheet::Create(top);
    Refer(root.Flowsheet, fs);

    AcpUoBlock heater = AcpUoBlock::Create(top);
    heater.Attr1 = 350.0;  // set temperature, K
    AcpStream feed = AcpStream::Create(top), hotfeed = AcpStream::Create(top);
    feed.Attr86 = 300.0;  // K
    feed.Attr87 = FEED_FLOW;
    AcpController fc1 = AcpController::Create(top);
    Put(fs.Blocks, "HEATER", heater);
    Put(fs.Streams, "FEED", feed);
    Put(fs.Streams, "HOTFEED", hotfeed);
    Put(fs.Attr12, "FC1", fc1);
    heater.ConnectInlet("F(IN)", feed);  // remote methods: the database keeps the connections
    heater.ConnectOutlet("P(OUT)", hotfeed);

    AcpComponents components = AcpComponents::Create(top);
    for (int i = 0; i < 3; ++i) {
      AcpComponent c = AcpComponent::Create(top);
      c.Attr1 = kMolarMass[i];
      components.AddComponent(kComponents[i], c);
      Put(&feed, FEED_FRACTIONS, kComponents[i], kFractions[i]);
    }

    AcpColumn column = AcpColumn::Create(top);
    column.Attr42 = STAGES;
    AcpFlowsheet inside = AcpFlowsheet::Create(top);
    Put(column.SubFlowsheets, "Simulation", inside);
    Put(fs.Blocks, "C101", column);
    for (int i = 1; i <= STAGES; ++i) {
      AcpColumnStage stage = AcpColumnStage::Create(top);
      stage.Attr40 = 330.0 + 10.0 * i;  // temperature estimate, K
      Put(inside.Blocks, ("STAGE" + std::to_string(i)).c_str(), stage);
    }
    Put(inside.Streams, "TOPS", AcpStream::Create(top));
    Put(inside.Streams, "BOTTOMS", AcpStream::Create(top));

    AcpFlowsheet again = Referenced<AcpFlowsheet>(root.Flowsheet);
    SessionCheck(std::strcmp(again.Guid(), fs.Guid()) == 0, "root record refers to the flowsheet");
    SessionCheck(Element<AcpColumn>(fs.Blocks, "C101").Record() != nullptr, "column C101 filed among the blocks");
    std::printf("  flowsheet %s: 2 blocks, 2 streams, 1 controller; column with %d stages; 3 components\n", fs.Guid(),
                STAGES);
  }
  top->Release();  // the records stay in the database
}

extern "C" void UiWriteFileName(const char* name) {
  char* field = DMS_FNAMES + VXS_FNAMES_ADS_OFFSET;
  std::memset(field, ' ', VXS_FNAMES_ADS_LENGTH);
  std::memcpy(field, name, std::strlen(name));
  std::printf("  file-names block: \"%s\" blank-padded to %d characters\n", name, VXS_FNAMES_ADS_LENGTH);
}

extern "C" void UiCheckResults(const char* name) {
  IAdbManager* manager = AcpFactory::Manager();
  IAdbTop* top = nullptr;
  BSTR bname = ComBstrFromNarrow(name);
  manager->OpenDatabase(bname, 0, &top);
  SysFreeString(bname);
  manager->Release();
  SessionCheck(top != nullptr, "database opened again");
  if (!top) return;
  {
    AcpTopRecord root = AcpTopRecord::Create(top);
    AcpFlowsheet fs = Referenced<AcpFlowsheet>(root.Flowsheet);
    AcpUoBlock heater = Element<AcpUoBlock>(fs.Blocks, "HEATER");
    const double duty = heater.Attr2;
    std::printf("  HEATER duty %.1f kW\n", duty);
    SessionCheck(duty == FEED_FLOW * FEED_CP * 50.0, "heater duty written by the engine");
    AcpColumn column = Element<AcpColumn>(fs.Blocks, "C101");
    AcpFlowsheet inside = Element<AcpFlowsheet>(column.SubFlowsheets, "Simulation");
    bool stagesOk = true;
    for (int i = 1; i <= STAGES; ++i) {
      AcpColumnStage stage = Element<AcpColumnStage>(inside.Blocks, ("STAGE" + std::to_string(i)).c_str());
      const double t = stage.Attr41;
      std::printf("  STAGE%d temperature %.2f K\n", i, t);
      stagesOk = stagesOk && t > 300.0 && t < 400.0;
    }
    SessionCheck(stagesOk, "stage temperatures written by the engine");
    AcpBase profile = Referenced<AcpBase>(inside.TimeProfile);
    SessionCheck(profile.Record() != nullptr, "time-profile record kept on the column's flowsheet");
    SessionCheck(AcpUntypedArray(&inside, std::strchr(PROFILE, '*') + 1).Length() == STAGES,
                 "temperature profile filed by escaped stage keys");
    adbtest::DatabaseInfo info = adbtest::Database(name);
    std::printf("  synchronizer: %d sync-in, %d sync-out, %d shut-down\n", info.syncIns, info.syncOuts, info.shutDowns);
    SessionCheck(info.syncIns == 1 && info.syncOuts == 1 && info.shutDowns == 1, "engine synced in, out and shut down");
  }
  top->Release();
}
