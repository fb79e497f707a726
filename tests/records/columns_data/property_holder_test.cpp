// The property holder's remote methods: what each one sends, in which order, under
// which method GUID, and what it makes of the answer.
#include <cstring>
#include <iterator>
#include <string>

#include "records/data/property_holder.h"
#include "records/flowsheet/components.h"
#include "records_test_util.h"

namespace {

using rectest::RecordsTest;
using H = AcpPropertyHolder;
using C = AcpComponent;

// Says which kind of result a method gives; only kDouble rows are checked against the missing
// value and against given answers.
enum Kind { kVoid, kDouble, kText };

// One row per property holder method: its name, its method GUID, the letters of what it sends, its
// kind of result and a call that passes the fixed arguments.
struct Row {
  const char* name;
  const char* guid;
  // One letter per parameter, in the order sent: S text, C component, D double, I int.
  // Argument n carries "t<n>", the component, n + 0.25 or 10 * n.
  const char* sent;
  Kind result;
  // Every call returns a double so that void, double and text methods fit one table. Void forms
  // return 0, GetXmlRepresentation returns 1 when its text pointer is non-null and 0 otherwise,
  // and get forms return the method's own result.
  double (*call)(H& h, C& c);
};

// Every method of the property holder, one row each.
const Row kRows[] = {
    {"GetXmlRepresentation", "51a71aad-775a-421d-ab3f-f92ea3722ed4", "", kText, [](H& h, C& c) -> double { (void)c; AString s = h.GetXmlRepresentation(); return s.CValue() ? 1.0 : 0.0; }},
    {"StoreProperty", "cd518225-9530-4c3f-a67c-9f30e484e91e", "SSD", kVoid, [](H& h, C& c) -> double { (void)c; h.StoreProperty("t1", "t2", 3.25); return 0.0; }},
    {"StorePropertyS", "4e364f35-18da-487a-bd15-83ce70d176c2", "SSSD", kVoid, [](H& h, C& c) -> double { (void)c; h.StorePropertyS("t1", "t2", "t3", 4.25); return 0.0; }},
    {"StorePropertyP", "ad42bb27-5398-403f-8b7f-c88b77893262", "SSSD", kVoid, [](H& h, C& c) -> double { (void)c; h.StorePropertyP("t1", "t2", "t3", 4.25); return 0.0; }},
    {"StorePropertyC", "19457d5c-89ec-4596-a7be-79d18116f359", "SCSD", kVoid, [](H& h, C& c) -> double { (void)c; h.StorePropertyC("t1", c, "t3", 4.25); return 0.0; }},
    {"StorePropertySP", "00e1a4eb-ebe5-4cc3-b569-2bdda75fbba3", "SSSSD", kVoid, [](H& h, C& c) -> double { (void)c; h.StorePropertySP("t1", "t2", "t3", "t4", 5.25); return 0.0; }},
    {"StorePropertySC", "40bc6ce7-0682-4f39-9bbe-2a94919e5e7f", "SSCSD", kVoid, [](H& h, C& c) -> double { (void)c; h.StorePropertySC("t1", "t2", c, "t4", 5.25); return 0.0; }},
    {"StorePropertySPC", "9c138a90-3a3b-4d95-808c-a79db0b6256b", "SSSCSD", kVoid, [](H& h, C& c) -> double { (void)c; h.StorePropertySPC("t1", "t2", "t3", c, "t5", 6.25); return 0.0; }},
    {"StorePropertySPT", "7440de4b-d46e-40ac-96ce-33ec952e0b32", "SSSDSD", kVoid, [](H& h, C& c) -> double { (void)c; h.StorePropertySPT("t1", "t2", "t3", 4.25, "t5", 6.25); return 0.0; }},
    {"StorePropertySPV", "c4d69bb7-bbab-421f-8426-95043bb64a21", "SSSDSD", kVoid, [](H& h, C& c) -> double { (void)c; h.StorePropertySPV("t1", "t2", "t3", 4.25, "t5", 6.25); return 0.0; }},
    {"StorePropertyFull", "fb5a4359-0b79-4186-b72d-ba15649ab3cc", "SSSCSDDDSD", kVoid, [](H& h, C& c) -> double { (void)c; h.StorePropertyFull("t1", "t2", "t3", c, "t5", 6.25, 7.25, 8.25, "t9", 10.25); return 0.0; }},
    {"StorePropertySQ", "6903f13d-4b00-48ca-92d0-b26beb75d51c", "SSSDIDD", kVoid, [](H& h, C& c) -> double { (void)c; h.StorePropertySQ("t1", "t2", "t3", 4.25, 50, 6.25, 7.25); return 0.0; }},
    {"StorePropertyPQ", "654e6df4-518f-43b5-8d14-450b0ad9746b", "SSSDIDD", kVoid, [](H& h, C& c) -> double { (void)c; h.StorePropertyPQ("t1", "t2", "t3", 4.25, 50, 6.25, 7.25); return 0.0; }},
    {"StorePropertyCQ", "6a60c339-b739-4626-9dff-225ca17b624f", "SCSDIDD", kVoid, [](H& h, C& c) -> double { (void)c; h.StorePropertyCQ("t1", c, "t3", 4.25, 50, 6.25, 7.25); return 0.0; }},
    {"StorePropertySPQ", "04ad70af-7749-4402-9e5f-71c82a8b02c4", "SSSSDIDD", kVoid, [](H& h, C& c) -> double { (void)c; h.StorePropertySPQ("t1", "t2", "t3", "t4", 5.25, 60, 7.25, 8.25); return 0.0; }},
    {"StorePropertySCQ", "a6489715-2687-4a03-8c9a-d724be272610", "SSCSDIDD", kVoid, [](H& h, C& c) -> double { (void)c; h.StorePropertySCQ("t1", "t2", c, "t4", 5.25, 60, 7.25, 8.25); return 0.0; }},
    {"StorePropertySPCQ", "b7fadc1d-02b9-46be-8915-083651b24a22", "SSSCSDIDD", kVoid, [](H& h, C& c) -> double { (void)c; h.StorePropertySPCQ("t1", "t2", "t3", c, "t5", 6.25, 70, 8.25, 9.25); return 0.0; }},
    {"StorePropertySPTQ", "f545affa-5ff7-43d0-88ac-e9296673dc33", "SSSDSDID", kVoid, [](H& h, C& c) -> double { (void)c; h.StorePropertySPTQ("t1", "t2", "t3", 4.25, "t5", 6.25, 70, 8.25); return 0.0; }},
    {"StorePropertySPVQ", "f7b06a5a-fa75-4a23-b5bb-4e95c190ade0", "SSSDSDIDD", kVoid, [](H& h, C& c) -> double { (void)c; h.StorePropertySPVQ("t1", "t2", "t3", 4.25, "t5", 6.25, 70, 8.25, 9.25); return 0.0; }},
    {"GetProperty", "208c7ea7-9411-4612-b45d-858ac67598a7", "SSD", kDouble, [](H& h, C& c) -> double { (void)c; return h.GetProperty("t1", "t2", 3.25); }},
    {"GetPropertyS", "57a188b0-98da-432d-8838-f69c5915868b", "SSSD", kDouble, [](H& h, C& c) -> double { (void)c; return h.GetPropertyS("t1", "t2", "t3", 4.25); }},
    {"GetPropertyP", "e97f614f-bf13-4142-94e0-ac59f094208d", "SSSD", kDouble, [](H& h, C& c) -> double { (void)c; return h.GetPropertyP("t1", "t2", "t3", 4.25); }},
    {"GetPropertyC", "c3e28149-c564-4cc2-851e-bccb2618f024", "SCSD", kDouble, [](H& h, C& c) -> double { (void)c; return h.GetPropertyC("t1", c, "t3", 4.25); }},
    {"GetPropertySP", "9cb26b01-4333-414b-9679-e871223baeb1", "SSSSD", kDouble, [](H& h, C& c) -> double { (void)c; return h.GetPropertySP("t1", "t2", "t3", "t4", 5.25); }},
    {"GetPropertySC", "ecc4957f-29f1-4949-abdf-ccec76e42aeb", "SSCSD", kDouble, [](H& h, C& c) -> double { (void)c; return h.GetPropertySC("t1", "t2", c, "t4", 5.25); }},
    {"GetPropertySPC", "ae7e6edd-f70b-4a9b-8541-4c143f2c2492", "SSSCSD", kDouble, [](H& h, C& c) -> double { (void)c; return h.GetPropertySPC("t1", "t2", "t3", c, "t5", 6.25); }},
    {"GetPropertySPT", "d13bc9b0-bd5c-40d7-bb4f-091d3303486a", "SSSDSD", kDouble, [](H& h, C& c) -> double { (void)c; return h.GetPropertySPT("t1", "t2", "t3", 4.25, "t5", 6.25); }},
    {"GetPropertySPV", "2b9a12a2-e522-492f-ad74-6e4d98005210", "SSSDSD", kDouble, [](H& h, C& c) -> double { (void)c; return h.GetPropertySPV("t1", "t2", "t3", 4.25, "t5", 6.25); }},
    {"GetPropertyFull", "9f638989-c1f6-43dc-8efe-e58fdaa35c0d", "SSSCSDDDS", kDouble, [](H& h, C& c) -> double { (void)c; return h.GetPropertyFull("t1", "t2", "t3", c, "t5", 6.25, 7.25, 8.25, "t9"); }},
    {"ClearAll", "17ee548b-878d-42af-ad20-2d197424c2c3", "", kVoid, [](H& h, C& c) -> double { (void)c; h.ClearAll(); return 0.0; }},
    {"ClearProperty", "279cab19-265f-473c-b881-b7eb28ea09ed", "S", kVoid, [](H& h, C& c) -> double { (void)c; h.ClearProperty("t1"); return 0.0; }},
    {"ClearPropertyS", "b32c468f-06c3-4859-ac76-09606592d769", "SS", kVoid, [](H& h, C& c) -> double { (void)c; h.ClearPropertyS("t1", "t2"); return 0.0; }},
    {"ClearPropertySP", "7d08acef-8a55-4856-afd2-ff0d2d6d8083", "SSS", kVoid, [](H& h, C& c) -> double { (void)c; h.ClearPropertySP("t1", "t2", "t3"); return 0.0; }},
    {"ClearPropertySPC", "69e8983f-73b6-4fd5-a29f-402c354f4ed7", "SSSS", kVoid, [](H& h, C& c) -> double { (void)c; h.ClearPropertySPC("t1", "t2", "t3", "t4"); return 0.0; }},
    {"ClearPropertySPV", "9e1df278-64c7-42d6-85b1-96995d639e03", "SSSD", kVoid, [](H& h, C& c) -> double { (void)c; h.ClearPropertySPV("t1", "t2", "t3", 4.25); return 0.0; }},
    {"ClearPropertySPBasis", "2d3c4234-b1d8-4286-9806-6b65ecfdb44e", "SSSI", kVoid, [](H& h, C& c) -> double { (void)c; h.ClearPropertySPBasis("t1", "t2", "t3", 40); return 0.0; }},
    {"ClearPropertySPVBasis", "2d7644ae-996f-428a-ab5d-3d34e97da772", "SSSID", kVoid, [](H& h, C& c) -> double { (void)c; h.ClearPropertySPVBasis("t1", "t2", "t3", 40, 5.25); return 0.0; }},
    {"ClearPropSPBasisRef", "57894cf4-9e41-4332-a469-e8156830b328", "SSSIDD", kVoid, [](H& h, C& c) -> double { (void)c; h.ClearPropSPBasisRef("t1", "t2", "t3", 40, 5.25, 6.25); return 0.0; }},
    {"ClearPropSPVBasisRef", "c2c26699-1ee8-4f55-84c7-66343d308c05", "SSSIDDD", kVoid, [](H& h, C& c) -> double { (void)c; h.ClearPropSPVBasisRef("t1", "t2", "t3", 40, 5.25, 6.25, 7.25); return 0.0; }},
    {"StoreURProperty", "172dc289-f49c-4d25-821f-c9fb24e148c9", "SID", kVoid, [](H& h, C& c) -> double { (void)c; h.StoreURProperty("t1", 20, 3.25); return 0.0; }},
    {"StoreURPropertyS", "baf4f609-0867-4078-8171-fb25d4bce50a", "SSID", kVoid, [](H& h, C& c) -> double { (void)c; h.StoreURPropertyS("t1", "t2", 30, 4.25); return 0.0; }},
    {"StoreURPropertyP", "43abc8bc-8644-482f-906f-fbaea5f23d42", "SSID", kVoid, [](H& h, C& c) -> double { (void)c; h.StoreURPropertyP("t1", "t2", 30, 4.25); return 0.0; }},
    {"StoreURPropertyC", "b003927a-2c97-4700-983a-461ba5375c64", "SCID", kVoid, [](H& h, C& c) -> double { (void)c; h.StoreURPropertyC("t1", c, 30, 4.25); return 0.0; }},
    {"StoreURPropertySP", "ab68270d-27cc-45d2-b6d8-ecaf21b4b396", "SSSID", kVoid, [](H& h, C& c) -> double { (void)c; h.StoreURPropertySP("t1", "t2", "t3", 40, 5.25); return 0.0; }},
    {"StoreURPropertySC", "c00baf17-7b76-437d-b99d-289fb7e3a27a", "SSCID", kVoid, [](H& h, C& c) -> double { (void)c; h.StoreURPropertySC("t1", "t2", c, 40, 5.25); return 0.0; }},
    {"StoreURPropertySPC", "fc056b46-6bbd-4626-8c0f-12d2b4f6ef60", "SSSCID", kVoid, [](H& h, C& c) -> double { (void)c; h.StoreURPropertySPC("t1", "t2", "t3", c, 50, 6.25); return 0.0; }},
    {"StoreURPropertySPT", "9fe4e9fd-e4ab-43f1-abbc-c3677dc5197b", "SSSDID", kVoid, [](H& h, C& c) -> double { (void)c; h.StoreURPropertySPT("t1", "t2", "t3", 4.25, 50, 6.25); return 0.0; }},
    {"StoreURPropertySPV", "561a2c21-15fe-4e83-91d0-1da373382972", "SSSDID", kVoid, [](H& h, C& c) -> double { (void)c; h.StoreURPropertySPV("t1", "t2", "t3", 4.25, 50, 6.25); return 0.0; }},
    {"StoreURPropertyFull", "c4c788d3-0a4c-465b-aff2-4d81aeaf4d48", "SSSCSDDDID", kVoid, [](H& h, C& c) -> double { (void)c; h.StoreURPropertyFull("t1", "t2", "t3", c, "t5", 6.25, 7.25, 8.25, 90, 10.25); return 0.0; }},
    {"StoreURPropertySQ", "26b5d70c-d5c2-4cf1-8a6a-f03b9cc5feef", "SSIDIDD", kVoid, [](H& h, C& c) -> double { (void)c; h.StoreURPropertySQ("t1", "t2", 30, 4.25, 50, 6.25, 7.25); return 0.0; }},
    {"StoreURPropertyPQ", "4f4f9d18-6766-4416-88c9-e419a1ed9d08", "SSIDIDD", kVoid, [](H& h, C& c) -> double { (void)c; h.StoreURPropertyPQ("t1", "t2", 30, 4.25, 50, 6.25, 7.25); return 0.0; }},
    {"StoreURPropertyCQ", "c0c391c2-c657-4f5c-9603-34bb74f06c76", "SCIDIDD", kVoid, [](H& h, C& c) -> double { (void)c; h.StoreURPropertyCQ("t1", c, 30, 4.25, 50, 6.25, 7.25); return 0.0; }},
    {"StoreURPropertySPQ", "fbe1601e-6f04-4660-85c9-8c8168b14b8e", "SSSIDIDD", kVoid, [](H& h, C& c) -> double { (void)c; h.StoreURPropertySPQ("t1", "t2", "t3", 40, 5.25, 60, 7.25, 8.25); return 0.0; }},
    {"StoreURPropertySCQ", "e0f2e9b9-266d-4d5e-9894-02ea2bee28ef", "SSCIDIDD", kVoid, [](H& h, C& c) -> double { (void)c; h.StoreURPropertySCQ("t1", "t2", c, 40, 5.25, 60, 7.25, 8.25); return 0.0; }},
    {"StoreURPropertySPCQ", "14a36fff-87af-4983-99e9-7e65a5846ac2", "SSSCIDIDD", kVoid, [](H& h, C& c) -> double { (void)c; h.StoreURPropertySPCQ("t1", "t2", "t3", c, 50, 6.25, 70, 8.25, 9.25); return 0.0; }},
    {"StoreURPropertySPTQ", "8a8e795f-945f-4ff6-8580-6d65a8785db3", "SSSDIDID", kVoid, [](H& h, C& c) -> double { (void)c; h.StoreURPropertySPTQ("t1", "t2", "t3", 4.25, 50, 6.25, 70, 8.25); return 0.0; }},
    {"StoreURPropertySPVQ", "423b6e3e-1892-4b42-9f8d-37b748dbfa9a", "SSSDIDIDD", kVoid, [](H& h, C& c) -> double { (void)c; h.StoreURPropertySPVQ("t1", "t2", "t3", 4.25, 50, 6.25, 70, 8.25, 9.25); return 0.0; }},
    {"GetURProperty", "6c98bbe6-02bb-4c31-ab9f-213a003ab4f2", "SID", kDouble, [](H& h, C& c) -> double { (void)c; return h.GetURProperty("t1", 20, 3.25); }},
    {"GetURPropertyS", "a3ea3dc1-e8d8-40fd-ac19-e3e8007046d3", "SSID", kDouble, [](H& h, C& c) -> double { (void)c; return h.GetURPropertyS("t1", "t2", 30, 4.25); }},
    {"GetURPropertyP", "3c23d118-8100-46f3-adae-fbf5ed0e589c", "SSID", kDouble, [](H& h, C& c) -> double { (void)c; return h.GetURPropertyP("t1", "t2", 30, 4.25); }},
    {"GetURPropertyC", "84598c06-94b5-4de0-8738-4001cb08a932", "SCID", kDouble, [](H& h, C& c) -> double { (void)c; return h.GetURPropertyC("t1", c, 30, 4.25); }},
    {"GetURPropertySP", "9a28e5df-4e1b-46e3-8fa6-adc3e6c65967", "SSSID", kDouble, [](H& h, C& c) -> double { (void)c; return h.GetURPropertySP("t1", "t2", "t3", 40, 5.25); }},
    {"GetURPropertySC", "8329e1d0-92af-42e1-a28a-bba79b8659bf", "SSCID", kDouble, [](H& h, C& c) -> double { (void)c; return h.GetURPropertySC("t1", "t2", c, 40, 5.25); }},
    {"GetURPropertySPC", "6c0bbfbe-1e88-403a-8f2b-128e60e74ff7", "SSSCID", kDouble, [](H& h, C& c) -> double { (void)c; return h.GetURPropertySPC("t1", "t2", "t3", c, 50, 6.25); }},
    {"GetURPropertySPT", "737c4165-278c-4908-bf56-fe293aac97c0", "SSSDID", kDouble, [](H& h, C& c) -> double { (void)c; return h.GetURPropertySPT("t1", "t2", "t3", 4.25, 50, 6.25); }},
    {"GetURPropertySPV", "45af8d7a-7e0e-4c65-a352-61da2b71340e", "SSSDID", kDouble, [](H& h, C& c) -> double { (void)c; return h.GetURPropertySPV("t1", "t2", "t3", 4.25, 50, 6.25); }},
    {"GetURPropertyFull", "23816423-0dfb-4ae1-82dc-55312ee9dbc5", "SSSCSDDDI", kDouble, [](H& h, C& c) -> double { (void)c; return h.GetURPropertyFull("t1", "t2", "t3", c, "t5", 6.25, 7.25, 8.25, 90); }},
};

// Adds nothing to RecordsTest.
class PropertyHolderTest : public RecordsTest {};

// Each parameter list goes out complete, in order, with the component as a record and
// every value in its place; the method GUID is sent exactly as written.
TEST_F(PropertyHolderTest, EveryMethodSendsItsParameterListInOrder) {
  // The table must hold all 67 rows, so adding or removing a method means changing this count as
  // well.
  ASSERT_EQ(std::size(kRows), 67u);
  H holder = H::Create(top_);
  C comp = C::Create(top_);
  // Both records must exist; otherwise the record and pointer checks below would compare against
  // null.
  ASSERT_NE(holder.Record(), nullptr);
  ASSERT_NE(comp.Record(), nullptr);
  // The component's reference count before any call. Each call must leave it unchanged, so passing
  // the component keeps no reference.
  const long compRefs = adbtest::RefCount(comp.Record());
  for (const Row& row : kRows) {
    SCOPED_TRACE(row.name);
    adbtest::ClearCalls();
    row.call(holder, comp);
    std::vector<adbtest::Call> calls = rectest::MethodCalls();
    ASSERT_EQ(calls.size(), 1u);
    const adbtest::Call& call = calls[0];
    // The call must go to the holder's own record, identified by its record GUID.
    EXPECT_EQ(call.self, adbtest::RecordGuid(holder.Record()));
    EXPECT_EQ(rectest::MethodGuid(call), row.guid);
    // Letters gives one letter per argument, so this single compare checks the count, the order
    // and the type of what was sent.
    EXPECT_EQ(rectest::Letters(call.args), row.sent);
    // The loop is bounded by both the sent arguments and the expected letters, so a length
    // mismatch, already reported above, cannot read past either one.
    for (size_t i = 0; i < call.args.size() && i < std::strlen(row.sent); ++i) {
      const adbtest::Value& v = call.args[i];
      // n counts from 1, so for StorePropertySQ argument 4 is expected as 4.25, argument 5 as 50
      // and argument 6 as 6.25, just as that row passes them.
      const int n = static_cast<int>(i) + 1;
      switch (row.sent[i]) {
        case 'S': EXPECT_EQ(v.text, "t" + std::to_string(n)) << "argument " << n; break;
        // The component travels as its record pointer, and that pointer must equal comp.Record().
        case 'C': EXPECT_EQ(v.object, static_cast<const void*>(comp.Record())) << "argument " << n; break;
        case 'D': EXPECT_EQ(v.r, n + 0.25) << "argument " << n; break;
        case 'I': EXPECT_EQ(v.i, 10 * n) << "argument " << n; break;
      }
    }
    EXPECT_EQ(adbtest::RefCount(comp.Record()), compRefs);
  }
}

// The forms whose shape differs from their neighbours', spelled out.
TEST_F(PropertyHolderTest, TellingParameterLists) {
  // Pins some rows of kRows against literal shapes. The first test only checks calls against the
  // table, so it would still pass if the table were changed along with the code.
  struct Case {
    const char* name;
    const char* sent;
  } cases[] = {
      {"ClearPropertySPC", "SSSS"},            // the component goes as text here
      {"StorePropertySPC", "SSSCSD"},          // ... and as a record here
      {"StorePropertySPT", "SSSDSD"},
      {"StorePropertySPTQ", "SSSDSDID"},       // Q adds one double only
      {"StorePropertySPVQ", "SSSDSDIDD"},
      {"StoreURPropertySPTQ", "SSSDIDID"},
      {"GetPropertyFull", "SSSCSDDDS"},        // no closing double
      {"GetURPropertyFull", "SSSCSDDDI"},
      {"StorePropertyFull", "SSSCSDDDSD"},
      {"ClearPropSPVBasisRef", "SSSIDDD"},
      {"ClearPropSPBasisRef", "SSSIDD"},
      {"ClearAll", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Row* found = nullptr;
    // Linear search by name; the names in kRows are all different, so any match is the only one.
    for (const Row& row : kRows)
      if (std::string(row.name) == c.name) found = &row;
    // A name missing from the table fails here instead of being skipped.
    ASSERT_NE(found, nullptr);
    EXPECT_STREQ(found->sent, c.sent);
  }
}

TEST_F(PropertyHolderTest, UnboundHolderMakesNoCallAndAnswersMissing) {
  C comp = C::Create(top_);
  for (const Row& row : kRows) {
    SCOPED_TRACE(row.name);
    adbtest::ClearCalls();
    // Each method is called on H::Empty with a live component, and none of the calls may reach the
    // database.
    double r = row.call(H::Empty, comp);
    EXPECT_TRUE(rectest::MethodCalls().empty());
    if (row.result == kDouble) {
      // Get forms on an unbound holder return 1e38, the same value that an unanswered call on a
      // bound holder gives further below.
      EXPECT_EQ(r, 1e38);
    }
  }
  AString xml = H::Empty.GetXmlRepresentation();
  ASSERT_NE(xml.CValue(), nullptr);  // the empty text, not a string without text
  EXPECT_STREQ(xml.CValue(), "");
}

TEST_F(PropertyHolderTest, UnboundComponentStillCallsWithNullRecord) {
  H holder = H::Create(top_);
  adbtest::ClearCalls();
  // AcpComponent::Empty is passed to a bound holder, so the call itself still goes out.
  holder.StorePropertyC("a", AcpComponent::Empty, "b", 1.0);
  std::vector<adbtest::Call> calls = rectest::MethodCalls();
  ASSERT_EQ(calls.size(), 1u);
  ASSERT_EQ(calls[0].args.size(), 4u);
  // The unbound component is still sent as the second argument, typed as a dispatch value with its
  // null flag set, so the call keeps all four of its arguments.
  EXPECT_EQ(calls[0].args[1].vt, VT_DISPATCH);
  EXPECT_TRUE(calls[0].args[1].null);
}

TEST_F(PropertyHolderTest, GetFormsReadTheAnswerAsADouble) {
  H holder = H::Create(top_);
  C comp = C::Create(top_);
  for (const Row& row : kRows) {
    if (row.result != kDouble) continue;
    SCOPED_TRACE(row.name);
    // Each double form is answered under its own GUID, first with 0.0 and then with -7.5, and must
    // return each answer exactly.
    adbtest::SetMethodAnswer(row.guid, acptest::Var::R8(0.0));
    EXPECT_EQ(row.call(holder, comp), 0.0);  // a stored zero is not the missing value
    adbtest::SetMethodAnswer(row.guid, acptest::Var::R8(-7.5));
    EXPECT_EQ(row.call(holder, comp), -7.5);
  }
  // No answer gives the missing real; an integer answer is not converted.
  adbtest::ClearMethodAnswers();
  // After the answers are cleared, the bound holder gets no answer and returns 1e38.
  EXPECT_EQ(holder.GetProperty("a", "b", 1.0), 1e38);
  adbtest::SetMethodAnswer("208c7ea7-9411-4612-b45d-858ac67598a7", acptest::Var::I4(42));
  // An I4 answer of 42 must not come back as 42; the test asserts only that, not which value is
  // returned instead.
  EXPECT_NE(holder.GetProperty("a", "b", 1.0), 42.0);
}

// The answer's text; a null BSTR gives a string that holds no text, and any other
// answer, none included, the empty text.
TEST_F(PropertyHolderTest, XmlRepresentationIsTheAnswersText) {
  H holder = H::Create(top_);
  // Each case pairs an answer for GetXmlRepresentation with the text expected back; a null text
  // means a string that holds no text.
  struct Case {
    const char* answered;
    acptest::Var answer;
    const char* text;  // null: no text
  };
  const Case cases[] = {
      {"text", acptest::Var::Text("<holder/>"), "<holder/>"},
      {"empty text", acptest::Var::Text(""), ""},
      {"null BSTR", acptest::Var::NullText(), nullptr},
      {"real", acptest::Var::R8(1.0), ""},
      {"nothing", acptest::Var::Empty(), ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.answered);
    // Answers the GetXmlRepresentation GUID from kRows, and each case replaces the answer set by
    // the previous one.
    adbtest::SetMethodAnswer("51a71aad-775a-421d-ab3f-f92ea3722ed4", c.answer);
    AString xml = holder.GetXmlRepresentation();
    // A null expectation is checked on the pointer itself, because a null pointer and "" are told
    // apart here.
    if (!c.text) {
      EXPECT_EQ(xml.CValue(), nullptr);
    } else {
      ASSERT_NE(xml.CValue(), nullptr);
      EXPECT_STREQ(xml.CValue(), c.text);
    }
  }
}

TEST_F(PropertyHolderTest, MemberStaysBoundToItsOwnObjectAfterAssignment) {
  H a = H::Create(top_);
  {
    H b = H::Create(top_);
    // a takes b's record, and b then goes out of scope.
    a = b;
    EXPECT_EQ(a.Record(), b.Record());
  }
  // a's member still belongs to a and not to b, and it keeps its fixed attribute GUID.
  EXPECT_EQ(a.Attr1.Owner(), &a);
  EXPECT_STREQ(a.Attr1.AttributeGuid(), "b604bbc7-c614-4d3b-a770-b8e207d5cd83");
  // Writing the member after b is gone reads back through a.
  a.Attr1 = 2.5;
  EXPECT_EQ(static_cast<double>(a.Attr1), 2.5);
}

}  // namespace
