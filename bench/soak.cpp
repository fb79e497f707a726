// Soak: every family of calls repeated, after a warm-up, in one process on the
// default stand-ins, exactly as a user program makes them. For each family it
// prints the iterations, the time per iteration and the bytes by which the heap
// grew per iteration (glibc's bytes in use, mallinfo2 uordblks + hblkhd, after the
// loop less before it), with the change in the engine heap's live records, the
// engine heap's top against the words its live records hold (after the warm-up and
// at the end) and the change in the database's live objects. A program may run for
// days: nothing may grow with the number of calls, only with what is live.
//
//   soak [--scale X] [--family NAME]... [--list]
//
// --scale multiplies every family's iterations (10^6, 10^5 for EO updates and
// whole sessions); --family runs only the named families (repeatable); --list
// names them. Each family first runs a tenth of its iterations (10 to 10^4) as a
// warm-up. The program answers 1 when a family grew by more than 1 byte per
// iteration, its engine heap's top against its live words grew by more than a
// quarter, or it answered wrongly (a family that stopped doing its work would grow
// by nothing), 2 when it cannot measure, so it can be used as a check. It switches
// nothing of the stand-ins (no reset, no recording switch, no clearing): it
// measures what a program gets. Run it on one core (taskset -c N) for the times;
// the growth is exact whatever the load.
//
// glibc keeps recently freed chunks in a per-thread cache (a few of each size), and
// mallinfo2 counts them as in use: a cache that goes on filling after the warm-up
// (by how the families before left it) looks like a few kilobytes of growth. So the
// program runs itself with that cache off (GLIBC_TUNABLES=glibc.malloc.tcache_count=0,
// added to whatever tunables are given), and the bytes it reports are the program's.
#include <fcntl.h>
#include <malloc.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <initializer_list>
#include <memory>
#include <string>
#include <vector>

#include "api/acp_wrappers.h"
#include "api/c/acp_c.h"
#include "api/fortran/acp_fortran.h"
#include "collections/acp_array.h"
#include "collections/acp_reference.h"
#include "core/timing.h"
#include "examples/session.h"
#include "hierarchy/kxhier.h"
#include "hierarchy/kxhier_ads.h"
#include "hierarchy/kxhierupd.h"
#include "platform/adb/adb_control.h"
#include "platform/com/com_init.h"
#include "platform/engine/vxstore.h"
#include "records/flowsheet/blocks.h"
#include "records/flowsheet/flowsheet.h"
#include "records/flowsheet/streams.h"

namespace {

// ---- what the families use ----------------------------------------------------

constexpr const char* kDatabase = "soak";
constexpr const char* kSessionDatabase = "soak_session";
constexpr const char* kBlockClass = "9D89EB47-491E-46D2-972E-6F78C9F34042";
constexpr const char* kStreamClass = "AB7B1965-2243-4E5C-823B-248CA12113FC";
constexpr const char* kTemperature = "r*0f3a7c1e-6d52-4b89-a1e4-3c9b7d2e5f10";
constexpr const char* kFractions = "acr*6b8d2f41-c5a9-4e37-8d16-0f4b7a2e9c53";
constexpr const char* kLabel = "c*2d6f8b4a-71e3-4c9d-8a25-9e0b3f6d1c47";
constexpr const char* kReference = "f*149049bb-db00-453c-9f0a-ce5f829dfa6a";
constexpr const char* kUnitRowOf = "0f3a7c1e-6d52-4b89-a1e4-3c9b7d2e5f10";
constexpr int kEoBlocks = 20;  // blocks of the container an EO update works on

// What every family shares: COM, the database "soak" and its top handle.
struct Env {
  AcTop* top = nullptr;
  std::string reportFolder;  // where the timing reports go, removed at the end
  int reports = 0;           // reports written so far: the number of the next one
};
Env g_env;

// Writes the timing report and removes its file again. The report counter is the
// library's and counts every report of the process: only the soak writes any.
void EndReport(const char* first) {
  AcpEndBuiltin();
  std::string path = g_env.reportFolder + first + std::to_string(g_env.reports++) + ".txt";
  std::remove(path.c_str());
}

// Names the database in the engine's file-names block, blank-padded.
void NameDatabase(const char* name) {
  char* field = DMS_FNAMES + VXS_FNAMES_ADS_OFFSET;
  std::memset(field, ' ', VXS_FNAMES_ADS_LENGTH);
  std::memcpy(field, name, std::strlen(name));
}

// A block header filed in a container; 0 when the heap or the container refused.
int64_t FileBlock(int64_t cntr, const char* name, int64_t type) {
  int64_t words = 8, header = 0, index = 0;
  DMS_ALLOCI(&words, &header, &index);
  if (!header) return 0;
  if (type == 1) ib0[index + 4] = 100;  // a unit operation's model code
  if (kxHier_AddBlk(cntr, name, type, header) != 0) {
    DMS_ATFREE(&header);
    return 0;
  }
  return header;
}

// Removes a filed block and frees its header.
void UnfileBlock(int64_t cntr, const char* name, int64_t type, int64_t header) {
  kxHier_RemoveItem(cntr, name, type);
  DMS_ATFREE(&header);
}

AcRecord* NewRecord(const char* classGuid) { return AcTopCreateRecord(g_env.top, classGuid); }
int64_t AsVariable(const void* handle) { return static_cast<int64_t>(reinterpret_cast<intptr_t>(handle)); }

// ---- the families -----------------------------------------------------------------
// A family's constructor is its set-up, Step() one iteration, the destructor its
// tear-down; Step() counts the answers that came out wrong.

struct Loop {
  virtual ~Loop() = default;
  virtual void Step() = 0;
  long wrong = 0;
  void Expect(bool ok) { wrong += ok ? 0 : 1; }
};

// AcSetVal and AcGetValR of a real on one record.
struct FlatNumber : Loop {
  AcRecord* record = NewRecord(kBlockClass);
  double next = 0;
  ~FlatNumber() override { AcRelease(record); }
  void Step() override {
    double v = ++next, out = 0;
    AcSetVal(record, kTemperature, &v);
    Expect(AcGetValR(record, kTemperature, &out) && out == v);
  }
};

// A text written with AcSetVal and read with AcGetValC.
struct FlatText : Loop {
  AcRecord* record = NewRecord(kBlockClass);
  ~FlatText() override { AcRelease(record); }
  void Step() override {
    char text[64];
    AcSetVal(record, kLabel, "heater");
    Expect(AcGetValC(record, kLabel, text, sizeof text) == 6);
  }
};

// A record made, deleted and its handle released.
struct Records : Loop {
  void Step() override {
    AcRecord* record = NewRecord(kBlockClass);
    Expect(record != nullptr);
    AcDelete(record);
    AcRelease(record);
  }
};

// A keyed array's element appended, counted and removed.
struct Arrays : Loop {
  AcRecord* record = NewRecord(kBlockClass);
  ~Arrays() override { AcRelease(record); }
  void Step() override {
    const double x = 0.7;
    AcArrayAppend(record, kFractions, "METHANE", &x);
    Expect(AcArrayLength(record, kFractions) == 1);
    AcArrayRemoveAt(record, kFractions, "METHANE");
  }
};

// A reference written, read as a new handle and released.
struct References : Loop {
  AcRecord* record = NewRecord(kBlockClass);
  AcRecord* target = NewRecord(kBlockClass);
  ~References() override {
    AcRelease(target);
    AcRelease(record);
  }
  void Step() override {
    AcSetVal(record, kReference, target);
    AcRecord* read = AcGetValRef(record, kReference);
    Expect(read && std::strcmp(AcGuid(read), AcGuid(target)) == 0);
    AcRelease(read);
  }
};

// A notification request made and a record watched; two changes held back and
// delivered as one batch to the callback, which reads every notification of it
// (texts, change, a new record handle) and releases it; the request released.
struct Notifications : Loop {
  static inline long delivered = 0;
  static void Callback(AcNotificationHolder* batch) {
    const int n = AcNotifcationCount(batch);
    bool ok = n == 2;
    for (int i = 0; i < n; ++i) {
      const char* tag = AcChangeTagAt(batch, i);
      ok = ok && tag && std::strcmp(tag, "soak") == 0 && AcChangeVariableAt(batch, i) &&
           AcChangeVariableGuidAt(batch, i) && AcChangeDescriptionAt(batch, i);
      AcChangeTypeAt(batch, i);
      AcChangeLocationAt(batch, i);
      AcRecord* record = AcChangeRecordAt(batch, i);
      ok = ok && record != nullptr;
      AcRelease(record);
    }
    if (ok) ++delivered;
    AcRelease(batch);
  }
  AcRecord* record = NewRecord(kBlockClass);
  ~Notifications() override { AcRelease(record); }
  void Step() override {
    const long before = delivered;
    AcNotifyRequest* request = CreateNotifyHandler(g_env.top, Callback);
    AcAddNotify(request, record, "soak");
    AcPushHoldNotifies(request);
    const double v = 1.5;
    AcSetVal(record, kTemperature, &v);
    AcSetVal(record, kLabel, "held");
    AcPopHoldNotifies(request);
    AcRelease(request);
    Expect(delivered == before + 1);
  }
};

// Calls through second handles on a deleted record. The database refuses the reads
// with its error information: the C read drops it, the Fortran-callable read leaves
// it with the thread. A delete through a second handle, C or Fortran-callable,
// deletes nothing more, raises nothing and leaves that handle unbound: each
// iteration deletes a record of its own through one handle and then through two
// others.
struct Errors : Loop {
  AcRecord* holder = NewRecord(kBlockClass);
  AcRecord* record = nullptr;
  int64_t variable = 0;
  Errors() {
    AcRecord* doomed = NewRecord(kBlockClass);
    AcSetVal(holder, kReference, doomed);
    record = AcGetValRef(holder, kReference);
    variable = AsVariable(record);
    AcDelete(doomed);
    AcRelease(doomed);
  }
  ~Errors() override {
    AcRelease(record);
    AcRelease(holder);
  }
  void Step() override {
    double out = 0;
    Expect(!AcGetValR(record, kTemperature, &out));
    Expect(AFGETVALR(&variable, kTemperature, &out, std::strlen(kTemperature)) == 0);

    AcRecord* doomed = NewRecord(kBlockClass);
    AcSetVal(holder, kReference, doomed);
    AcRecord* second = AcGetValRef(holder, kReference);
    AcRecord* third = AcGetValRef(holder, kReference);
    int64_t thirdVariable = AsVariable(third);
    AcDelete(doomed);
    bool raised = false;
    try {
      AcDelete(second);
    } catch (const _com_error&) {
      raised = true;
    }
    Expect(!raised);
    Expect(AFDELETE(&thirdVariable) == 0);
    Expect(!AcGetValR(second, kTemperature, &out));
    AcRelease(third);
    AcRelease(second);
    AcRelease(doomed);
  }
};

// The Fortran-callable reads and writes: a real and a text, and a keyed array's
// element appended, counted and removed.
struct Fortran : Loop {
  AcRecord* record = NewRecord(kBlockClass);
  int64_t variable = AsVariable(record);
  double next = 0;
  ~Fortran() override { AcRelease(record); }
  void Step() override {
    const int64_t extra = 0;
    const size_t temperature = std::strlen(kTemperature), label = std::strlen(kLabel);
    const size_t fractions = std::strlen(kFractions);
    double v = ++next, out = 0;
    AFSETVAL(&variable, kTemperature, &v, reinterpret_cast<AfSlot>(&extra), static_cast<AfSlot>(temperature));
    Expect(AFGETVALR(&variable, kTemperature, &out, temperature) == 1 && out == v);
    AFSETVAL(&variable, kLabel, "heater  ", static_cast<AfSlot>(label), 8);
    char text[16];
    Expect(AFGETVALC(&variable, kLabel, text, label, sizeof text) == 6 && std::memcmp(text, "heater    ", 10) == 0);
    AFARRAYAPPEND(&variable, kFractions, "METHANE", reinterpret_cast<AfSlot>(&v), reinterpret_cast<AfSlot>(&extra),
                  static_cast<AfSlot>(fractions), 7);
    Expect(AFARRAYLENGTH(&variable, kFractions, fractions) == 1);
    AFARRAYREMOVEAT(&variable, kFractions, "METHANE", static_cast<AfSlot>(fractions), 7);
  }
};

// Typed proxies: a copy of a block's proxy, a typed attribute written and read,
// and a record reference stored and fetched.
struct Typed : Loop {
  IAdbTop* top = AcGetTop(g_env.top);
  AcpTopRecord root = AcpTopRecord::Create(top);
  AcpFlowsheet sheet = AcpFlowsheet::Create(top);
  AcpBlock block = AcpBlock::Create(top);
  double next = 0;
  void Step() override {
    AcpBlock copy(block);
    const double v = ++next;
    copy.Attr1 = v;
    Expect(static_cast<double>(copy.Attr1) == v);
    root.Flowsheet = sheet;
    AcpFlowsheet owner = root.Flowsheet;
    Expect(std::strcmp(owner.Guid(), sheet.Guid()) == 0);
  }
};

// A typed collection: a block appended under a key, fetched as a new proxy by
// its key and removed again.
struct Collections : Loop {
  IAdbTop* top = AcGetTop(g_env.top);
  AcpFlowsheet sheet = AcpFlowsheet::Create(top);
  AcpBlock block = AcpBlock::Create(top);
  void Step() override {
    sheet.Blocks.Append("B1", block);
    AcpBlock found = sheet.Blocks.ValueAt("B1");
    Expect(found.Record() != nullptr && std::strcmp(found.Guid(), block.Guid()) == 0);
    sheet.Blocks.RemoveAt("B1");
  }
};

// Class-method wrappers, C and Fortran-callable: a method without a result, a
// text result, a record result (a new handle, released) and an integer result.
struct Wrappers : Loop {
  AcRecord* block = NewRecord(kBlockClass);
  AcRecord* stream = NewRecord(kStreamClass);
  int64_t blockVariable = AsVariable(block), streamVariable = AsVariable(stream);
  ~Wrappers() override {
    AcRelease(stream);
    AcRelease(block);
  }
  void Step() override {
    AcBlockConnectInlet(block, "F(IN)", stream);
    AFBLOCKCONNECTINLET(&blockVariable, "F(IN)", &streamVariable, 5);
    char text[64];
    Expect(AcBaseObjectType(block, text, sizeof text) == 0);
    AcRecord* mover = AcBaseGetConverterByName(block, "ENGINE", "GUI");
    Expect(mover != nullptr);
    AcRelease(mover);
    Expect(AFBASEUNITROW(&blockVariable, kUnitRowOf, std::strlen(kUnitRowOf)) == AcpMissingInteger);
  }
};

// A block filed in a container of the hierarchy, removed and its header freed.
struct Hierarchy : Loop {
  int64_t cntr = 0;
  Hierarchy() { kxHier_AddHier(kxHier_GetTopCntr(), "SOAKH", 0, &cntr); }
  ~Hierarchy() override { kxHier_RemoveItem(kxHier_GetTopCntr(), "SOAKH", -1); }
  void Step() override {
    int64_t header = FileBlock(cntr, "B1", 1);
    Expect(header != 0);
    if (header) UnfileBlock(cntr, "B1", 1, header);
  }
};

// A container of kEoBlocks blocks kept in step with the EO form.
struct EoContainer {
  const char* name;
  int64_t cntr = 0;
  std::vector<int64_t> blocks;
  std::vector<std::string> names;
  explicit EoContainer(const char* name) : name(name) {
    kxHier_AddHier(kxHier_GetTopCntr(), name, 0, &cntr);
    for (int i = 0; i < kEoBlocks; ++i) {
      names.push_back("B" + std::to_string(i + 1));
      blocks.push_back(FileBlock(cntr, names.back().c_str(), 1));
    }
  }
  ~EoContainer() {
    for (size_t i = 0; i < blocks.size(); ++i)
      if (blocks[i]) UnfileBlock(cntr, names[i].c_str(), 1, blocks[i]);
    kxHier_RemoveItem(kxHier_GetTopCntr(), name, -1);
  }
  // Marks every block with the actions, in order.
  void Mark(std::initializer_list<int64_t> actions) {
    for (int64_t b : blocks)
      for (int64_t a : actions) kxBlkHdr_MarkAction(b, a, 0);
  }
  bool AllInState(int64_t state) const {
    for (int64_t b : blocks)
      if (kxBlkHdr_QueryEOState(b) != state) return false;
    return true;
  }
};

// Manual EO updates: the container's blocks excluded from the EO form (marked 1
// and 3), taken out of it (marked 5) and added again.
struct EoManual : Loop {
  EoContainer c{"SOAKM"};
  EoManual() {
    c.Mark({2});
    kxHier_CntrEOUpdateMan(c.cntr, 0, 1, 1);
  }
  void Step() override {
    c.Mark({1, 3});
    Expect(kxHier_CntrEOUpdateMan(c.cntr, 0, 1, 1) == 0 && c.AllInState(13));
    c.Mark({5});
    Expect(c.AllInState(2));
    Expect(kxHier_CntrEOUpdateMan(c.cntr, 0, 1, 1) == 0 && c.AllInState(3));
  }
};

// Automatic EO updates over blocks in the EO form (their states reported).
struct EoAutomatic : Loop {
  EoContainer c{"SOAKA"};
  EoAutomatic() {
    c.Mark({2});
    kxHier_CntrEOUpdateMan(c.cntr, 0, 1, 1);
  }
  void Step() override { Expect(kxHier_CntrEOUpdate(c.cntr, 0, 1) == 0 && c.AllInState(3)); }
};

// The database link opened, moved in, reconnected, moved out and closed; the top
// handle it answered is the caller's.
struct Link : Loop {
  Link() { NameDatabase(kDatabase); }
  void Step() override {
    const int64_t one = 1;
    const int64_t top = KXHIER_GETADSTOP(&one);
    Expect(top != 0);
    KXHIER_SYNCIN();
    KXHIER_ADSRECONNECT();
    KXHIER_ADSTOPPURGECACHE();
    KXHIER_SYNCOUT();
    KXHIER_CLOSEADS();
    AcRelease(reinterpret_cast<AcTop*>(top));
  }
};

// A timing report begun and written.
struct Timing : Loop {
  void Step() override {
    char first[] = "soak", second[256];
    std::snprintf(second, sizeof second, "%s", g_env.reportFolder.c_str());
    AcpStartBuiltin(first, second);
    EndReport(first);
  }
};

// The example's engine session, whole: the user-interface side makes the database,
// the engine builds its hierarchy, opens the link, finds its records, reads and
// writes through C, the wrappers and Fortran, runs a manual EO update, syncs out,
// closes the link and writes its timing report; the user-interface side checks
// the results; the engine takes its hierarchy down and frees its block headers.
// What the session parts print goes to /dev/null while the family runs.
long g_sessionFailures = 0;

struct Session : Loop {
  struct Item {
    int64_t cntr;
    const char* name;
    int64_t type;
    int64_t header;
  };
  std::vector<Item> items;
  int64_t Add(int64_t cntr, const char* name, int64_t type) {
    int64_t header = FileBlock(cntr, name, type);
    Expect(header != 0);
    items.push_back({cntr, name, type, header});
    return header;
  }
  void Step() override {
    const long failuresBefore = g_sessionFailures;
    UiMakeDatabase(kSessionDatabase);
    UiWriteFileName(kSessionDatabase);
    char first[] = "session", second[256];
    std::snprintf(second, sizeof second, "%s", g_env.reportFolder.c_str());
    AcpStartBuiltin(first, second);
    SessionHierarchy h{};
    h.top = kxHier_GetTopCntr();
    items.clear();
    h.heater = Add(h.top, "HEATER", 1);
    h.feed = Add(h.top, "FEED", 15);
    h.hotfeed = Add(h.top, "HOTFEED", 15);
    h.fc1 = Add(h.top, "FC1", 34);
    Expect(kxHier_AddHier(h.top, "C101", 0, &h.c101) == 0);
    const char* stageNames[STAGES] = {"STAGE1", "STAGE2", "STAGE3"};
    for (int i = 0; i < STAGES; ++i) h.stages[i] = Add(h.c101, stageNames[i], 1);
    Add(h.c101, "TOPS", 15);
    Add(h.c101, "BOTTOMS", 15);

    int64_t dbTop = 0, zero = 0;
    eng_open(&dbTop);
    Expect(dbTop != 0);
    EngineFindRecords(&h);
    EngineValues(&h);
    int32_t ncomp = 0;
    double sum = 0, duty = 0;
    eng_feed_fractions(&h.feed, &ncomp, &sum);
    eng_heater(&h.heater, &h.feed, &duty);
    Expect(ncomp == 3 && duty == FEED_FLOW * FEED_CP * 50.0);
    double temperatures[STAGES] = {};
    const int32_t count = STAGES;
    eng_stages(&dbTop, &h.c101, h.stages, &count, temperatures);
    kxBlkHdr_MarkAction(h.heater, 2, 0);
    for (int64_t stage : h.stages) kxBlkHdr_MarkAction(stage, 2, 0);
    Expect(eng_eo_update(&zero) == 0 && kxBlkHdr_QueryEOState(h.heater) == 3);
    eng_close(&dbTop);
    Expect(dbTop == 0);
    EndReport(first);
    UiCheckResults(kSessionDatabase);

    for (auto it = items.rbegin(); it != items.rend(); ++it) UnfileBlock(it->cntr, it->name, it->type, it->header);
    Expect(kxHier_RemoveItem(h.top, "C101", -1) == 0);
    Expect(g_sessionFailures == failuresBefore);
  }
};

// ---- the table ----------------------------------------------------------------------

struct Family {
  const char* name;
  const char* what;
  long iterations;  // at scale 1
  std::unique_ptr<Loop> (*make)();
  bool prints = false;  // its standard output goes to /dev/null while it runs
};

template <class T>
std::unique_ptr<Loop> Make() {
  return std::make_unique<T>();
}

const Family kFamilies[] = {
    {"flat-number", "AcSetVal + AcGetValR of a real", 1000000, Make<FlatNumber>},
    {"flat-text", "AcSetVal + AcGetValC of a text", 1000000, Make<FlatText>},
    {"records", "AcTopCreateRecord + AcDelete + AcRelease", 1000000, Make<Records>},
    {"arrays", "AcArrayAppend + AcArrayLength + AcArrayRemoveAt", 1000000, Make<Arrays>},
    {"references", "AcSetVal of a record + AcGetValRef + AcRelease", 1000000, Make<References>},
    {"notifications", "register, watch, hold, fire, read, release", 1000000, Make<Notifications>},
    {"errors", "reads and deletes through other handles of a deleted record", 1000000, Make<Errors>},
    {"fortran", "AFSETVAL, AFGETVALR, AFGETVALC, AFARRAY*", 1000000, Make<Fortran>},
    {"typed", "proxy copy, typed member, AcpReference", 1000000, Make<Typed>},
    {"collections", "AcpArray Append + ValueAt + RemoveAt", 1000000, Make<Collections>},
    {"wrappers", "class-method wrappers, C and Fortran", 1000000, Make<Wrappers>},
    {"hierarchy", "file a block, remove it, free its header", 1000000, Make<Hierarchy>},
    {"eo-manual", "manual EO updates: 20 blocks excluded, added", 100000, Make<EoManual>},
    {"eo-automatic", "automatic EO update of 20 blocks", 100000, Make<EoAutomatic>},
    {"link", "KXHIER_GETADSTOP ... KXHIER_CLOSEADS", 1000000, Make<Link>},
    {"timing", "AcpStartBuiltin + AcpEndBuiltin", 1000000, Make<Timing>},
    {"session", "the example's engine session, whole", 100000, Make<Session>, true},
};

// ---- measuring ----------------------------------------------------------------------

long long HeapInUse() {
  struct mallinfo2 m = mallinfo2();
  return static_cast<long long>(m.uordblks + m.hblkhd);
}

// Whether the heap's bytes in use can be read here: not when a tool or a sanitizer
// replaces malloc (mallinfo2 then answers nothing of what the program holds).
bool HeapAccountingWorks() {
  constexpr size_t kProbe = 1 << 16;
  const long long before = HeapInUse();
  char* volatile probe = static_cast<char*>(std::malloc(kProbe));
  if (!probe) return false;
  probe[0] = 1;
  const long long after = HeapInUse();
  std::free(probe);
  return after - before >= static_cast<long long>(kProbe);
}

// The engine heap's top (both heaps') against the words its live records hold: a
// loop whose freed spans the heap cannot use again makes it grow.
double TopPerLive() {
  const int64_t live = std::max<int64_t>(1, vxs_live_words());
  return static_cast<double>(DMS_PLEX.iwords + DMS_PLEX.rwords) / static_cast<double>(live);
}

long DatabaseObjects() {
  adbtest::Counts c = adbtest::LiveCounts();
  return c.records.objects + c.tops.objects + c.managers.objects + c.holders.objects + c.notifications.objects +
         c.changes.objects;
}

// Standard output sent to /dev/null while a family that prints runs.
class Quiet {
 public:
  explicit Quiet(bool on) {
    if (!on) return;
    std::fflush(stdout);
    saved_ = dup(1);
    int null = open("/dev/null", O_WRONLY);
    if (saved_ >= 0 && null >= 0) dup2(null, 1);
    if (null >= 0) close(null);
  }
  ~Quiet() {
    if (saved_ < 0) return;
    std::fflush(stdout);
    dup2(saved_, 1);
    close(saved_);
  }
  Quiet(const Quiet&) = delete;
  Quiet& operator=(const Quiet&) = delete;

 private:
  int saved_ = -1;
};

// How much a family's heap top against its live words may grow over its run: a
// loop that keeps the heap's freed spans from being used again grows it by the
// number of iterations.
constexpr double kTopGrowth = 1.25;

struct Row {
  long iterations = 0;
  double microseconds = 0;
  double bytes = 0;
  long long heapRecords = 0;
  double topBefore = 0;  // the engine heap's top against its live words, after the warm-up
  double topAfter = 0;   // and at the end
  long dbObjects = 0;
  long wrong = 0;
};

Row Run(const Family& f, double scale) {
  Row row;
  row.iterations = std::max(1L, std::lround(static_cast<double>(f.iterations) * scale));
  const long warmup = std::max(10L, std::min(row.iterations / 10, 10000L));
  Quiet quiet(f.prints);
  std::unique_ptr<Loop> loop = f.make();
  for (long i = 0; i < warmup; ++i) loop->Step();
  const int64_t recordsBefore = vxs_live_records();
  row.topBefore = TopPerLive();
  const long objectsBefore = DatabaseObjects();
  const long long heapBefore = HeapInUse();
  const auto start = std::chrono::steady_clock::now();
  for (long i = 0; i < row.iterations; ++i) loop->Step();
  const auto stop = std::chrono::steady_clock::now();
  const long long heapAfter = HeapInUse();
  row.microseconds = std::chrono::duration<double, std::micro>(stop - start).count() / row.iterations;
  row.bytes = static_cast<double>(heapAfter - heapBefore) / static_cast<double>(row.iterations);
  row.heapRecords = vxs_live_records() - recordsBefore;
  row.topAfter = TopPerLive();
  row.dbObjects = DatabaseObjects() - objectsBefore;
  row.wrong = loop->wrong;
  return row;
}

void Usage() {
  std::fprintf(stderr, "usage: soak [--scale X] [--family NAME]... [--list]\n");
}

}  // namespace

// The session parts report their checks here; the soak counts the failures.
extern "C" void SessionStep(const char*) {}
extern "C" void SessionCheck(int ok, const char*) {
  if (!ok) ++g_sessionFailures;
}
// The soak reads no call log (a program's stand-ins record nothing): the session's
// check that a wrapper reached the database is left neutral.
extern "C" int SessionDatabaseSaw(const char*) {
  static int calls = 0;
  return calls++;
}

// Runs the program again with glibc's per-thread cache off, once; false when it
// cannot (it then measures with the cache on).
bool RunWithoutThreadCache(char** argv) {
  constexpr const char* kTunable = "glibc.malloc.tcache_count=0";
  const char* given = std::getenv("GLIBC_TUNABLES");
  if (given && std::strstr(given, kTunable)) return false;
  std::string tunables = given && *given ? std::string(given) + ":" + kTunable : std::string(kTunable);
  if (setenv("GLIBC_TUNABLES", tunables.c_str(), 1) != 0) return false;
  execv("/proc/self/exe", argv);
  return false;
}

int main(int argc, char** argv) {
  RunWithoutThreadCache(argv);
  double scale = 1.0;
  std::vector<std::string> picked;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (a == "--scale" && i + 1 < argc) {
      scale = std::atof(argv[++i]);
    } else if (a == "--family" && i + 1 < argc) {
      picked.push_back(argv[++i]);
    } else if (a == "--list") {
      for (const Family& f : kFamilies) std::printf("%-14s %8ld  %s\n", f.name, f.iterations, f.what);
      return 0;
    } else {
      Usage();
      return 2;
    }
  }
  if (!(scale > 0)) {
    Usage();
    return 2;
  }
  for (const std::string& name : picked) {
    bool known = false;
    for (const Family& f : kFamilies) known = known || name == f.name;
    if (!known) {
      std::fprintf(stderr, "soak: no family \"%s\" (--list names them)\n", name.c_str());
      return 2;
    }
  }

  if (!HeapAccountingWorks()) {
    std::fprintf(stderr, "soak: the heap's bytes in use cannot be read here (malloc is replaced); nothing measured\n");
    return 2;
  }
  char folder[] = "/tmp/acp_soakXXXXXX";
  if (!mkdtemp(folder)) {
    std::perror("soak: mkdtemp");
    return 2;
  }
  g_env.reportFolder = std::string(folder) + "/";
  CoInitialize(nullptr);
  AcManager* manager = AcGetManager();
  g_env.top = manager ? AcMgrCreateDatabase(manager, kDatabase) : nullptr;
  AcRelease(manager);
  if (!g_env.top) {
    std::fprintf(stderr, "soak: no database\n");
    rmdir(folder);
    return 2;
  }

  std::printf("%-14s %10s %12s %14s %10s %13s %10s %7s\n", "family", "iterations", "us/iter", "bytes/iter",
              "heap recs", "top/live", "db objects", "wrong");
  bool failed = false;
  for (const Family& f : kFamilies) {
    if (!picked.empty()) {
      bool chosen = false;
      for (const std::string& name : picked) chosen = chosen || name == f.name;
      if (!chosen) continue;
    }
    Row r = Run(f, scale);
    const bool bad = r.bytes > 1.0 || r.wrong != 0 || r.topAfter > kTopGrowth * r.topBefore;
    failed = failed || bad;
    char top[32];
    std::snprintf(top, sizeof top, "%.2f>%.2f", r.topBefore, r.topAfter);
    std::printf("%-14s %10ld %12.3f %14.2f %10lld %13s %10ld %7ld%s\n", f.name, r.iterations, r.microseconds,
                r.bytes, r.heapRecords, top, r.dbObjects, r.wrong, bad ? "  <--" : "");
    std::fflush(stdout);
  }

  AcRelease(g_env.top);
  CoUninitialize();
  rmdir(folder);
  return failed ? 1 : 0;
}
