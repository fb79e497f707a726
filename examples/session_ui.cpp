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

#include "collections/acp_array.h"
#include "collections/acp_reference.h"
#include "examples/session.h"
#include "platform/adb/adb_control.h"
#include "platform/com/com.h"
#include "platform/engine/vxstore.h"
#include "records/columns/column_stages.h"
#include "records/columns/columns.h"
#include "records/core/base.h"
#include "records/data/var_lists.h"
#include "records/flowsheet/blocks.h"
#include "records/flowsheet/components.h"
#include "records/flowsheet/flowsheet.h"
#include "records/flowsheet/streams.h"

namespace {

// The example's own attributes (a database takes any attribute GUID): the feed's
// mole fractions by component, and the component list by name.
constexpr const char* kFractionsAttr = "6b8d2f41-c5a9-4e37-8d16-0f4b7a2e9c53";
constexpr const char* kComponentList = "0d7b3f59-8a1c-4e62-b4d8-6f2a9c1e7b35";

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
    root.Flowsheet = fs;

    AcpUoBlock heater = AcpUoBlock::Create(top);
    heater.Attr1 = 350.0;  // set temperature, K
    AcpStream feed = AcpStream::Create(top), hotfeed = AcpStream::Create(top);
    feed.Attr86 = 300.0;  // K
    feed.Attr87 = FEED_FLOW;
    AcpController fc1 = AcpController::Create(top);
    fs.Blocks.Append("HEATER", heater);
    fs.Streams.Append("FEED", feed);
    fs.Streams.Append("HOTFEED", hotfeed);
    fs.Attr12.Append("FC1", fc1);
    heater.ConnectInlet("F(IN)", feed);  // remote methods: the database keeps the connections
    heater.ConnectOutlet("P(OUT)", hotfeed);

    AcpComponents components = AcpComponents::Create(top);
    AcpArray<AString, AcpComponent> list(&components, kComponentList);
    AcpArray<AString, double> fractions(&feed, kFractionsAttr);
    for (int i = 0; i < 3; ++i) {
      AcpComponent c = AcpComponent::Create(top);
      c.Attr1 = kMolarMass[i];
      components.AddComponent(kComponents[i], c);
      list.Append(kComponents[i], c);
      fractions.Append(kComponents[i], kFractions[i]);
    }

    AcpColumn column = AcpColumn::Create(top);
    column.Attr42 = STAGES;
    AcpFlowsheet inside = AcpFlowsheet::Create(top);
    column.SubFlowsheets.Append("Simulation", inside);
    fs.Blocks.Append("C101", column);
    for (int i = 1; i <= STAGES; ++i) {
      AcpColumnStage stage = AcpColumnStage::Create(top);
      stage.Attr40 = 330.0 + 10.0 * i;  // temperature estimate, K
      inside.Blocks.Append(("STAGE" + std::to_string(i)).c_str(), stage);
    }
    inside.Streams.Append("TOPS", AcpStream::Create(top));
    inside.Streams.Append("BOTTOMS", AcpStream::Create(top));

    AcpFlowsheet again = root.Flowsheet;
    SessionCheck(std::strcmp(again.Guid(), fs.Guid()) == 0, "root record refers to the flowsheet");
    SessionCheck(fs.Blocks.Length() == 2 && fs.Blocks.FindID("C101") == 1, "column C101 filed among the blocks");
    SessionCheck(list.Length() == 3 && fractions.ValueAt("ETHANE") == 0.20, "components and feed fractions filed");
    std::printf("  flowsheet %s: 2 blocks, 2 streams, 1 controller; column with %d stages; 3 components\n",
                fs.Guid(), STAGES);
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
    AcpFlowsheet fs = root.Flowsheet;
    AcpUoBlock heater = fs.Blocks.ValueAt("HEATER");
    const double duty = heater.Attr2;
    std::printf("  HEATER duty %.1f kW\n", duty);
    SessionCheck(duty == FEED_FLOW * FEED_CP * 50.0, "heater duty written by the engine");
    AcpColumn column = fs.Blocks.ValueAt("C101");
    AcpFlowsheet inside = column.SubFlowsheets.ValueAt("Simulation");
    bool stagesOk = true;
    for (int i = 1; i <= STAGES; ++i) {
      AcpColumnStage stage = inside.Blocks.ValueAt(("STAGE" + std::to_string(i)).c_str());
      const double t = stage.Attr41;
      std::printf("  STAGE%d temperature %.2f K\n", i, t);
      stagesOk = stagesOk && t > 300.0 && t < 400.0;
    }
    SessionCheck(stagesOk, "stage temperatures written by the engine");
    AcpVarListTimeProfile profile = inside.TimeProfile;
    SessionCheck(profile.Record() != nullptr, "time-profile record kept on the column's flowsheet");
    AcpArray<AString, double> temperatures(&inside, std::strchr(PROFILE, '*') + 1);
    SessionCheck(temperatures.Length() == STAGES && temperatures.FindID("C101$2ESTAGE2") == 1,
                 "temperature profile filed by escaped stage keys");
    adbtest::DatabaseInfo info = adbtest::Database(name);
    std::printf("  synchronizer: %d sync-in, %d sync-out, %d shut-down\n", info.syncIns, info.syncOuts, info.shutDowns);
    SessionCheck(info.syncIns == 1 && info.syncOuts == 1 && info.shutDowns == 1, "engine synced in, out and shut down");
  }
  top->Release();
}
