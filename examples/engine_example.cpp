// One engine session on the stand-in database, step by step.
//
// The user-interface side makes the simulation's database with the typed record
// classes and writes its name into the engine's file-names block. The engine then
// builds its flowsheet hierarchy, opens the database through the hierarchy's link,
// finds the record of each container and block by its block header, reads inputs
// and writes results through the C interface and the class-method wrappers
// (session_engine.c) and the Fortran-callable interface (session_engine.f90, where
// the engine's own Fortran code makes these calls), runs an EO update against the
// sibling libraries, syncs out, closes the link and writes its timing report. The
// user-interface side finally opens the database again and finds the results.
//
// Every step prints what it did and checks it; the program answers 1 when a check
// failed.
//
//   engine_example [database-name]
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "core/timing.h"
#include "examples/session.h"
#include "hierarchy/kxhier.h"
#include "hierarchy/kxhier_ads.h"
#include "hierarchy/kxhierupd.h"
#include "platform/adb/adb_control.h"
#include "platform/com/com.h"
#include "platform/engine/eo_services.h"
#include "platform/engine/vxstore.h"

namespace {

int steps = 0;
int failures = 0;

// A block header: a small record of the engine's heap, filed in a container. A
// unit operation's header carries its model code (word 4 here, as word 5 is 0).
int64_t AddItem(int64_t cntr, const char* name, int64_t type) {
  int64_t n = 8, h = 0, i = 0;
  DMS_ALLOCI(&n, &h, &i);
  if (type == 1) ib0[i + 4] = 100;
  if (kxHier_AddBlk(cntr, name, type, h) != 0) SessionCheck(0, name);
  return h;
}

}  // namespace

extern "C" void SessionStep(const char* title) { std::printf("\n%d. %s\n", ++steps, title); }

extern "C" void SessionCheck(int ok, const char* what) {
  std::printf("  %-64s %s\n", what, ok ? "ok" : "FAILED");
  if (!ok) ++failures;
}

extern "C" int SessionDatabaseSaw(const char* methodGuid) {
  int n = 0;
  for (const adbtest::Call& call : adbtest::CallsOf(adbtest::Iface::Record, 13))
    if (!call.texts.empty() && call.texts[0] == methodGuid) ++n;
  return n;
}

extern "C" void SessionSiblingCalls(char* list, int length) {
  // Each function once, in the order of its first call, with its number of calls.
  std::vector<std::pair<std::string, int>> seen;
  for (const vxeo::TraceEntry& e : vxeo::Trace()) {
    if (e.library == "vxstore") continue;
    std::string name = e.function;
    if (name == "rtoevent_do_callback" && !e.ints.empty()) name = "event" + std::to_string(e.ints[0]);
    auto it = std::find_if(seen.begin(), seen.end(), [&](const auto& p) { return p.first == name; });
    if (it == seen.end()) {
      seen.emplace_back(name, 1);
    } else {
      ++it->second;
    }
  }
  std::string text;
  for (const auto& [name, n] : seen)
    text += (text.empty() ? "" : ", ") + name + (n > 1 ? " x" + std::to_string(n) : "");
  std::snprintf(list, static_cast<size_t>(length), "%s", text.c_str());
}

int main(int argc, char** argv) {
  const char* name = argc > 1 ? argv[1] : "session";
  CoInitialize(nullptr);
  // The session shows what reached the database (SessionDatabaseSaw): it asks the
  // stand-in to record the calls it is given, which a program does not by default.
  adbtest::SetRecording(true);

  SessionStep("user interface: the simulation's database, made with the typed record classes");
  UiMakeDatabase(name);
  UiWriteFileName(name);

  SessionStep("engine: its flowsheet hierarchy in the engine heap");
  char first[] = "session", second[] = "engine_";
  AcpStartBuiltin(first, second);
  SessionHierarchy h{};
  h.top = kxHier_GetTopCntr();
  h.heater = AddItem(h.top, "HEATER", 1);
  h.feed = AddItem(h.top, "FEED", 15);
  h.hotfeed = AddItem(h.top, "HOTFEED", 15);
  h.fc1 = AddItem(h.top, "FC1", 34);
  SessionCheck(kxHier_AddHier(h.top, "C101", 0, &h.c101) == 0, "column C101 as a container of the top");
  const char* stageNames[STAGES] = {"STAGE1", "STAGE2", "STAGE3"};
  for (int i = 0; i < STAGES; ++i) h.stages[i] = AddItem(h.c101, stageNames[i], 1);
  AddItem(h.c101, "TOPS", 15);
  AddItem(h.c101, "BOTTOMS", 15);
  int64_t found = 0;
  SessionCheck(kxHier_FindItem(h.top, "C101.STAGE2", 1, &found) == h.stages[1], "C101.STAGE2 found by its dotted path");
  std::printf("  top: HEATER, FEED, HOTFEED, FC1, C101 { STAGE1..3, TOPS, BOTTOMS }: %lld items\n",
              static_cast<long long>(kxHier_Count(h.top, 0, 0)));

  SessionStep("engine (Fortran): opening the database named in the file-names block");
  int64_t dbTop = 0, zero = 0;
  eng_open(&dbTop);
  SessionCheck(dbTop != 0, "KXHIER_GETADSTOP opened the database");
  SessionCheck(KXHIER_GETADSTOP(&zero) == dbTop, "the link keeps it open: the same top on every call");
  if (dbTop) std::printf("  opened \"%s\"\n", AcTopConnectionString(reinterpret_cast<AcTop*>(dbTop)));

  SessionStep("engine (C): the records of containers and blocks, by block header");
  EngineFindRecords(&h);

  SessionStep("engine (C): values through the C interface and a class-method wrapper");
  EngineValues(&h);

  SessionStep("engine (Fortran): inputs read and results written with the AF* functions");
  int32_t ncomp = 0;
  double sum = 0, duty = 0;
  eng_feed_fractions(&h.feed, &ncomp, &sum);
  std::printf("  FEED: %d components, mole fractions summing to %.3f\n", ncomp, sum);
  SessionCheck(ncomp == 3 && sum > 0.999 && sum < 1.001, "feed composition read");
  eng_heater(&h.heater, &h.feed, &duty);
  std::printf("  HEATER duty %.1f kW\n", duty);
  SessionCheck(duty == FEED_FLOW * FEED_CP * 50.0, "heater duty computed and written");
  double temperatures[STAGES] = {};
  const int32_t count = STAGES;
  eng_stages(&dbTop, &h.c101, h.stages, &count, temperatures);
  for (int i = 0; i < STAGES; ++i) std::printf("  %s %.2f K\n", stageNames[i], temperatures[i]);
  SessionCheck(temperatures[0] > 0 && temperatures[STAGES - 1] > temperatures[0], "stage temperatures written");

  SessionStep("engine: an EO update of the whole tree against the sibling libraries");
  kxBlkHdr_MarkAction(h.heater, 2, 0);
  for (int64_t stage : h.stages) kxBlkHdr_MarkAction(stage, 2, 0);
  vxeo_set_recording(1);  // the stand-in keeps its trace of the sibling calls only when asked
  vxeo::TraceClear();
  const int64_t result = eng_eo_update(&zero);
  char calls[1024];
  SessionSiblingCalls(calls, sizeof calls);
  std::printf("  sibling calls:\n    %s\n", calls);
  std::printf("  EO state: HEATER %lld, STAGE1 %lld\n", static_cast<long long>(kxBlkHdr_QueryEOState(h.heater)),
              static_cast<long long>(kxBlkHdr_QueryEOState(h.stages[0])));
  SessionCheck(result == 0, "KXHIER_CNTREOUPDATEMAN_F answered 0");
  SessionCheck(std::strstr(calls, "smeo_addvelmorablks x2") != nullptr,
               "blocks added to the EO form, container by container");
  SessionCheck(kxBlkHdr_QueryEOState(h.heater) == 3 && kxBlkHdr_QueryEOState(h.stages[0]) == 3,
               "added blocks moved to EO state 3");
  SessionCheck(std::strstr(calls, "event19") && std::strstr(calls, "event20"),
               "the update opened and closed with its events");

  SessionStep("engine (Fortran): sync out, close the link");
  eng_close(&dbTop);
  SessionCheck(dbTop == 0 && KXHIER_GETADSTOP(&zero) == 0, "link closed, top handle given back");
  AcpEndBuiltin();
  std::FILE* report = std::fopen("engine_session0.txt", "r");
  SessionCheck(report != nullptr, "timing report engine_session0.txt written");
  if (report) std::fclose(report);

  SessionStep("user interface: the results in the database");
  UiCheckResults(name);

  nbHier_RemoveAll(h.c101);
  kxHier_RemoveItem(h.top, "C101", -1);
  nbHier_RemoveAll(h.top);
  CoUninitialize();
  if (failures) {
    std::printf("\n%d check(s) failed\n", failures);
    return 1;
  }
  std::printf("\nsession done: every check passed\n");
  return 0;
}
