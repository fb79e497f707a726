"""Checks of the record schema reader and of the generator's output files."""
import os
import subprocess
import sys
import tempfile
import textwrap
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.dont_write_bytecode = True  # keep the source tree clean
sys.path.insert(0, os.path.join(HERE, "..", "..", "tools", "recgen"))

import recgen  # noqa: E402
from schema import SchemaError, load  # noqa: E402

BASE = """\
class AcpBase base=AcpBaseRecord guid=04EFB39B-F3E2-451F-8D03-914319B89772 own=0
  method CanCastTo 5ff7aee2-5679-46eb-a8e6-e205b961539e bool (AString className)
"""

GOOD = """\
expect classes=3 own=6 methods=1
class AcpOne base=AcpBase guid=9D89EB47-491E-46D2-972E-6F78C9F34042 own=2 total=2
  attr real Attr1 4e87a2bd-421b-4b63-8ed8-79e387678252
  attr array<AString,AcpTwo> Items 80803248-6b52-4a49-9328-788e4e58db34
  method Find fd70a9d0-2ee9-4903-8053-54804906bdf8 AcpTwo (AString name, int index, AcpOne& other)
class AcpTwo base=AcpOne guid=8195e9d3-e924-4446-9b99-e409330795a2 own=4 total=6 methods=0
  attr real Attr3 db0b17a3-4e13-4b5f-b4f2-b18b6bd0f59d
  attr calc Attr3Calculated db0b17a3-4e13-4b5f-b4f2-b18b6bd0f59d
  attr input Attr3Input db0b17a3-4e13-4b5f-b4f2-b18b6bd0f59d
  attr ref<AcpElsewhere> Link 2a6bf3bc-c8a1-42b2-b1cb-b8deca24df04
forward AcpElsewhere
class AcpRoot base=AcpBase guid=none own=0 root
"""


class SchemaTest(unittest.TestCase):
    def setUp(self):
        self.dir = tempfile.TemporaryDirectory()
        self.addCleanup(self.dir.cleanup)

    def files(self, **groups):
        """Writes records/<family>/<group>.schema files; keys are 'family__group'."""
        paths = []
        for key, text in groups.items():
            family, group = key.split("__")
            folder = os.path.join(self.dir.name, "records", family)
            os.makedirs(folder, exist_ok=True)
            path = os.path.join(folder, group + ".schema")
            with open(path, "w", encoding="ascii") as f:
                f.write(textwrap.dedent(text))
            paths.append(path)
        return paths

    def load(self, text, base=BASE):
        return load(self.files(core__base=base, flowsheet__things=text))

    def assertRejected(self, text, fragment, base=BASE):
        with self.assertRaises(SchemaError) as cm:
            self.load(text, base)
        self.assertIn(fragment, str(cm.exception))
        return str(cm.exception)

    def test_good_schema_loads(self):
        m = self.load(GOOD)
        two = m.classes["AcpTwo"]
        self.assertEqual([x.name for x in two.all_members(m)],
                         ["Attr1", "Items", "Attr3", "Attr3Calculated", "Attr3Input", "Link"])
        self.assertEqual(two.members[1].qualifier, "Calculated")
        self.assertEqual(m.classes["AcpOne"].members[1].cpp_type, "AcpArray<AString, AcpTwo>")
        self.assertTrue(m.classes["AcpRoot"].root)

    def test_counts(self):
        self.assertRejected(GOOD.replace("own=2 total=2", "own=3 total=3"), "states own=3 but has 2")
        self.assertRejected(GOOD.replace("own=4 total=6", "own=4 total=7"), "states total=7 but has 6")
        self.assertRejected(GOOD.replace("methods=0", "methods=1"), "states methods=1 but has 0")
        self.assertRejected(GOOD.replace("expect classes=3", "expect classes=4"), "expect classes=4")
        self.assertRejected(GOOD.replace("own=6 methods=1", "own=5 methods=1"), "expect own=5")

    def test_error_names_file_and_line(self):
        msg = self.assertRejected(GOOD.replace("own=2 total=2", "own=3 total=3"), "things.schema:2:")
        self.assertIn("AcpOne", msg)

    def test_class_guids_unique_ignoring_case(self):
        text = GOOD.replace("guid=8195e9d3-e924-4446-9b99-e409330795a2", "guid=9d89eb47-491e-46d2-972e-6f78c9f34042")
        self.assertRejected(text, "class GUID")
        self.assertRejected(GOOD.replace("guid=9D89EB47-491E-46D2-972E-6F78C9F34042", "guid=9D89EB47"),
                            "malformed class GUID")
        self.assertRejected(GOOD.replace("guid=9D89EB47-491E-46D2-972E-6F78C9F34042", "guid=none"), "guid=none")

    def test_attribute_guids_lower_case_and_unique(self):
        self.assertRejected(GOOD.replace("Attr1 4e87a2bd", "Attr1 4E87A2BD"), "must be lower case")
        text = GOOD.replace("Link 2a6bf3bc-c8a1-42b2-b1cb-b8deca24df04", "Link 4e87a2bd-421b-4b63-8ed8-79e387678252")
        self.assertRejected(text, "is also bound at")

    def test_qualified_triples(self):
        # Out of order.
        text = GOOD.replace("attr calc Attr3Calculated", "attr input Attr3Calculated", 1)
        text = text.replace("attr input Attr3Input", "attr calc Attr3Input", 1)
        self.assertRejected(text, "qualified triple")
        # Not on one GUID.
        self.assertRejected(GOOD.replace("Attr3Input db0b17a3-4e13-4b5f-b4f2-b18b6bd0f59d",
                                         "Attr3Input 59ecc3fc-7af0-4c08-b2bf-91786a4910e0"), "share one GUID")
        # A qualified member outside a triple.
        self.assertRejected(GOOD.replace("attr real Attr1 ", "attr calc Attr1 "), "qualified triple")

    def test_method_guids_unique(self):
        text = GOOD.replace("Find fd70a9d0-2ee9-4903-8053-54804906bdf8", "Find 5FF7AEE2-5679-46EB-A8E6-E205B961539E")
        self.assertRejected(text, "method GUID")

    def test_bases_before_subclasses(self):
        one = GOOD.index("class AcpOne")
        two = GOOD.index("class AcpTwo")
        fwd = GOOD.index("forward")
        swapped = GOOD[:one] + GOOD[two:fwd] + GOOD[one:two] + GOOD[fwd:]
        self.assertRejected(swapped, "must come before its subclass")
        self.assertRejected(GOOD.replace("base=AcpOne", "base=AcpMissing"), "not defined by any schema file")

    def test_names_and_kinds(self):
        self.assertRejected(GOOD.replace("Attr3 db0b", "Attr1 db0b").replace("Attr3Calculated", "X1")
                            .replace("Attr3Input", "X2"), "hides")
        self.assertRejected(GOOD.replace("attr real Attr1", "attr float Attr1"), "unknown attribute kind")
        self.assertRejected(GOOD.replace("Items 8080", "Create 8080"), "reserved")
        self.assertRejected(GOOD.replace("forward AcpElsewhere\n", ""), "neither defined nor declared")
        self.assertRejected(GOOD.replace("AcpOne& other", "AcpElsewhere& other"), "argument class AcpElsewhere")
        self.assertRejected(GOOD.replace("(AString name,", "(string name,"), "unknown argument type")
        self.assertRejected(GOOD.replace("  attr real Attr1 4e87a2bd-421b-4b63-8ed8-79e387678252\n", "")
                            .replace("own=2 total=2", "own=1 total=1")
                            .replace("  method Find", "  attr real Attr1 4e87a2bd-421b-4b63-8ed8-79e387678252\n"
                                     "  method Find"), "own=1 but has 2")

    def test_classes_defined_once_over_files(self):
        with self.assertRaises(SchemaError) as cm:
            load(self.files(core__base=BASE, flowsheet__things=GOOD,
                            columns__more="class AcpOne base=AcpBase guid=1EF8F882-AC3A-4C30-A139-2447B377877B own=0\n"))
        self.assertIn("already defined", str(cm.exception))


# The wrapper fixture: one method of every flat result kind, every argument kind.
WRAP_BASE = """\
wrappers base=2 things=4
class AcpBase base=AcpBaseRecord guid=04EFB39B-F3E2-451F-8D03-914319B89772 own=0
  method CanCastTo 5ff7aee2-5679-46eb-a8e6-e205b961539e bool (AString className) wrap=base
  method ObjectType 3458a085-2781-4d09-af89-24c171c35d42 AString () wrap=base
  method ValueAt 7625742a-12c9-4038-839c-ebadff7bb126 VARIANT (AString id)
"""
WRAP_THINGS = """\
class AcpOne base=AcpBase guid=9D89EB47-491E-46D2-972E-6F78C9F34042 own=0
  method Find fd70a9d0-2ee9-4903-8053-54804906bdf8 AcpOne (AString name, int index, AcpOne& other) wrap=things
  method Scale 0a6ed6a4-4a1c-4d3e-9a0b-0d7c3cbf4a11 double (double factor, bool exact) wrap=things
  method Count 1b7fe7b5-5b2d-4e4f-8b1c-1e8d4dc05b22 int () wrap=things
  method Touch 2c80f8c6-6c3e-4f50-9c2d-2f9e5ed16c33 void (AcpOne& other, AString note) wrap=things
  method Hidden 3d9109d7-7d4f-4061-8d3e-30af6fe27d44 void ()
"""
GOLDEN = os.path.join(HERE, "golden")
GOLDEN_FILES = ["api/acp_wrappers.h", "api/acp_wrappers.inc", "api/wrappers/things.cpp",
                "api/wrappers/acp_wrapper_registry.cpp"]
REGENERATE = "ACP_REGENERATE_GOLDEN"


def write_schemas(folder, **groups):
    """records/<family>/<group>.schema files under folder; keys are 'family__group'."""
    paths = []
    for key, text in groups.items():
        family, group = key.split("__")
        os.makedirs(os.path.join(folder, "records", family), exist_ok=True)
        path = os.path.join(folder, "records", family, group + ".schema")
        with open(path, "w", encoding="ascii") as f:
            f.write(text)
        paths.append(path)
    return paths


class WrapperSchemaTest(unittest.TestCase):
    def load(self, base=WRAP_BASE, things=WRAP_THINGS):
        with tempfile.TemporaryDirectory() as d:
            return load(write_schemas(d, core__base=base, flowsheet__things=things))

    def assertRejected(self, fragment, base=WRAP_BASE, things=WRAP_THINGS):
        with self.assertRaises(SchemaError) as cm:
            self.load(base, things)
        self.assertIn(fragment, str(cm.exception))

    def test_names_and_sets(self):
        m = self.load()
        self.assertEqual([(me.c_name, me.f_name) for _, me in m.wrapped("base")],
                         [("AcBaseCanCastTo", "AFBASECANCASTTO"), ("AcBaseObjectType", "AFBASEOBJECTTYPE")])
        self.assertEqual(len(m.wrapped()), 6)

    def test_counts_per_set(self):
        self.assertRejected("states 3 wrappers but 4", base=WRAP_BASE.replace("things=4", "things=3"))
        self.assertRejected("'other' is not declared", things=WRAP_THINGS.replace("() wrap=things", "() wrap=other"))
        self.assertRejected("also declared", things="wrappers base=2\n" + WRAP_THINGS)

    def test_wrapped_methods_carry_only_flat_kinds(self):
        self.assertRejected("VARIANT", base=WRAP_BASE.replace("VARIANT (AString id)", "VARIANT (AString id) wrap=base")
                            .replace("base=2", "base=3"))
        self.assertRejected("unknown key 'wrapped'", things=WRAP_THINGS.replace("wrap=things", "wrapped=things", 1))

    def test_argument_names_the_wrappers_use(self):
        self.assertRejected("clashes", things=WRAP_THINGS.replace("double factor", "double buffer"))
        self.assertRejected("clashes", things=WRAP_THINGS.replace("AString note", "AString otherLength"))


class GoldenTest(unittest.TestCase):
    """The wrapper output for the fixture, whole files; regenerate after an intended
    change with: ACP_REGENERATE_GOLDEN=1 python3 -m unittest test_recgen (in tests/tools)."""

    def generate(self, d, seed):
        paths = write_schemas(d, core__base=WRAP_BASE, flowsheet__things=WRAP_THINGS)
        out = os.path.join(d, "gen" + seed)
        env = dict(os.environ, PYTHONHASHSEED=seed, PYTHONDONTWRITEBYTECODE="1")
        recgen_py = os.path.join(HERE, "..", "..", "tools", "recgen", "recgen.py")
        subprocess.run([sys.executable, recgen_py, "--out", out] + paths, check=True, env=env)
        return out

    def test_wrapper_files_match_golden(self):
        with tempfile.TemporaryDirectory() as d:
            for seed in ("1", "2"):
                out = self.generate(d, seed)
                for name in GOLDEN_FILES:
                    text = read(os.path.join(out, name))
                    golden = os.path.join(GOLDEN, name.replace("/", "__"))
                    if os.environ.get(REGENERATE):
                        with open(golden, "w", encoding="ascii") as f:
                            f.write(text)
                    self.assertEqual(text, read(golden),
                                     "%s differs from its golden file; if the change is intended, regenerate: "
                                     "%s=1 python3 -m unittest test_recgen (in tests/tools)" % (name, REGENERATE))


def read(path):
    with open(path, encoding="ascii") as f:
        return f.read()


class GeneratorTest(unittest.TestCase):
    def test_writes_every_file_once_and_only_changed_ones(self):
        with tempfile.TemporaryDirectory() as d:
            schema_dir = os.path.join(d, "records", "core")
            os.makedirs(schema_dir)
            base = os.path.join(schema_dir, "base.schema")
            with open(base, "w") as f:
                f.write(BASE)
            fs_dir = os.path.join(d, "records", "flowsheet")
            os.makedirs(fs_dir)
            things = os.path.join(fs_dir, "things.schema")
            with open(things, "w") as f:
                f.write(GOOD)
            out = os.path.join(d, "gen")
            self.assertEqual(recgen.main(["--out", out, base, things]), 0)
            names = ["records/core/base.h", "records/core/base.cpp", "records/core/base_registry.cpp",
                     "records/flowsheet/things.h", "records/flowsheet/things.cpp",
                     "records/flowsheet/things_registry.cpp", "records/acp_registry_table.cpp"]
            stamps = {}
            for n in names:
                p = os.path.join(out, n)
                self.assertTrue(os.path.exists(p), n)
                os.utime(p, (1000, 1000))
                stamps[n] = os.path.getmtime(p)
            header = read(os.path.join(out, "records/flowsheet/things.h"))
            self.assertIn('#include "records/core/base.h"', header)
            self.assertIn("class AcpElsewhere;", header)
            self.assertIn("AcpTwo AcpOne_Find(AcpBaseRecord& self, AString name, int index, "
                          "const AcpBaseRecord& other);", header)
            source = read(os.path.join(out, "records/flowsheet/things.cpp"))
            self.assertIn('"8195e9d3-e924-4446-9b99-e409330795a2"', source)  # case kept
            self.assertIn("AcpRoot AcpRoot::Create(IAdbTop* top) { return AcpRoot(acp_stub::RootRecord(top), false); }",
                          source)
            self.assertNotIn("AcpRoot::AcpRoot(IAdbTop*", source)
            # Same input: nothing is rewritten.
            self.assertEqual(recgen.main(["--out", out, base, things]), 0)
            for n in names:
                self.assertEqual(os.path.getmtime(os.path.join(out, n)), stamps[n], n)
            # One group changed: only its files change.
            with open(things, "w") as f:
                f.write(GOOD.replace("Attr1 4e87a2bd", "Attr1 4e87a2be"))
            self.assertEqual(recgen.main(["--out", out, base, things]), 0)
            self.assertEqual(os.path.getmtime(os.path.join(out, "records/core/base.cpp")), 1000)
            self.assertNotEqual(os.path.getmtime(os.path.join(out, "records/flowsheet/things.cpp")), 1000)

    def test_member_binding_and_constructors(self):
        plain = GOOD.replace("expect classes=3 own=6 methods=1", "expect classes=4 own=8 methods=1") + textwrap.dedent("""\
            class AcpPlain base=AcpOne guid=0A1B2C3D-0000-4000-8000-0000000000AB own=2 total=4 methods=0
              attr real Attr3 0f549ca6-7d3a-422c-975e-2892ab0e62f5
              attr real Attr4 d70f05f7-e53b-47e3-ac0b-0546c22f43cf
            """)
        with tempfile.TemporaryDirectory() as d:
            paths = []
            for family, group, text in (("core", "base", BASE), ("flowsheet", "things", plain)):
                folder = os.path.join(d, "records", family)
                os.makedirs(folder)
                paths.append(os.path.join(folder, group + ".schema"))
                with open(paths[-1], "w") as f:
                    f.write(text)
            out = os.path.join(d, "gen")
            self.assertEqual(recgen.main(["--out", out] + paths), 0)
            source = read(os.path.join(out, "records/flowsheet/things.cpp"))
            header = read(os.path.join(out, "records/flowsheet/things.h"))
        # Every class with own members binds them from one table, in declaration order:
        # each member's place in the object, its GUID and, for a qualified real, its qualifier.
        self.assertIn("constexpr acp_stub::MemberSlot kMembers_AcpPlain[] = {\n"
                      "    {offsetof(AcpPlain, Attr3), \"0f549ca6-7d3a-422c-975e-2892ab0e62f5\"},\n"
                      "    {offsetof(AcpPlain, Attr4), \"d70f05f7-e53b-47e3-ac0b-0546c22f43cf\"},\n"
                      "};\n", source)
        self.assertIn("void AcpPlain::Initialize() noexcept {\n"
                      "  acp_stub::BindMembers(this, kMembers_AcpPlain);\n"
                      "  AcpOne::Initialize();\n}\n", source)
        self.assertIn("constexpr acp_stub::MemberSlot kMembers_AcpOne[] = {\n"
                      "    {offsetof(AcpOne, Attr1), \"4e87a2bd-421b-4b63-8ed8-79e387678252\"},\n"
                      "    {offsetof(AcpOne, Items), \"80803248-6b52-4a49-9328-788e4e58db34\"},\n"
                      "};\n", source)
        self.assertIn("    {offsetof(AcpTwo, Attr3), \"db0b17a3-4e13-4b5f-b4f2-b18b6bd0f59d\"},\n"
                      "    {offsetof(AcpTwo, Attr3Calculated), \"db0b17a3-4e13-4b5f-b4f2-b18b6bd0f59d\", "
                      "acp_stub::kCalculated},\n"
                      "    {offsetof(AcpTwo, Attr3Input), \"db0b17a3-4e13-4b5f-b4f2-b18b6bd0f59d\", acp_stub::kInput},\n"
                      "    {offsetof(AcpTwo, Link), \"2a6bf3bc-c8a1-42b2-b1cb-b8deca24df04\"},\n", source)
        # A class without own members has no table and only calls its base's Initialize.
        self.assertNotIn("kMembers_AcpRoot", source)
        self.assertIn("void AcpRoot::Initialize() noexcept {\n  AcpBase::Initialize();\n}\n", source)
        # No member is bound by a call of its own.
        self.assertNotIn(".Initialize(this", source)
        # Two constructors bind, the own members only (the base's constructor has bound the
        # others); the top constructor delegates to the second.
        self.assertIn("AcpPlain::AcpPlain(IAdbRecord* record, bool addRef) : AcpOne(record, addRef) "
                      "{ acp_stub::BindMembers(this, kMembers_AcpPlain); }\n", source)
        self.assertIn("AcpPlain::AcpPlain(IAdbTop* top, const char* classGuid) : AcpOne(top, classGuid) "
                      "{ acp_stub::BindMembers(this, kMembers_AcpPlain); }\n", source)
        self.assertIn('AcpPlain::AcpPlain(IAdbTop* top) : AcpPlain(top, "0A1B2C3D-0000-4000-8000-0000000000AB") {}\n',
                      source)
        # The copy and the views take the source's record and GUID through the base's
        # copy or view and ask the database nothing (no proxy is wrapped again from
        # the record); each binds the own members.
        for other in ("AcpPlain", "AcpOne", "AcpBase"):
            self.assertIn("AcpPlain::AcpPlain(const %s& other) : AcpOne(other) "
                          "{ acp_stub::BindMembers(this, kMembers_AcpPlain); }\n" % other, source)
        self.assertIn("AcpOne::AcpOne(const AcpOne& other) : AcpBase(other) "
                      "{ acp_stub::BindMembers(this, kMembers_AcpOne); }\n", source)
        self.assertIn("AcpRoot::AcpRoot(const AcpBase& other) : AcpBase(other) {}\n", source)
        self.assertNotIn("other.Record()", source)
        self.assertIn("AcpRoot::AcpRoot(IAdbRecord* record, bool addRef) : AcpBase(record, addRef) {}\n", source)
        # Two constructors and Initialize per class with own members (AcpRoot has none),
        # and the copy and each view: AcpOne two, AcpTwo and AcpPlain three each.
        self.assertEqual(source.count("acp_stub::BindMembers(this, "), 3 * 3 + 2 + 3 + 3)
        self.assertNotIn("Initialize(); }", source)
        self.assertIn("  void Initialize() noexcept;\n", header)

    def test_null_text_result_only_where_marked(self):
        things = textwrap.dedent("""\
            class AcpOne base=AcpBase guid=9D89EB47-491E-46D2-972E-6F78C9F34042 own=0
              method Xml 51a71aad-775a-421d-ab3f-f92ea3722ed4 AString () nulltext
              method Name 4e364f35-18da-487a-bd15-83ce70d176c2 AString ()
            """)
        with tempfile.TemporaryDirectory() as d:
            paths = write_schemas(d, core__base=BASE, flowsheet__things=things)
            out = os.path.join(d, "gen")
            self.assertEqual(recgen.main(["--out", out] + paths), 0)
            source = read(os.path.join(out, "records/flowsheet/things.cpp"))
            registry = read(os.path.join(out, "records/flowsheet/things_registry.cpp"))
        self.assertIn('AString AcpStubs::AcpOne_Xml(AcpBaseRecord& self) {\n'
                      '  return acp_stub::TextOrNoTextResult(acp_stub::CallNoArgs(self, '
                      '"51a71aad-775a-421d-ab3f-f92ea3722ed4"));\n}\n', source)
        self.assertIn('AString AcpStubs::AcpOne_Name(AcpBaseRecord& self) {\n'
                      '  return acp_stub::TextResult(acp_stub::CallNoArgs(self, '
                      '"4e364f35-18da-487a-bd15-83ce70d176c2"));\n}\n', source)
        self.assertIn('{"Xml", "51a71aad-775a-421d-ab3f-f92ea3722ed4", Type::String, nullptr, 0, nullptr, '
                      'Invoke_AcpOne_Xml, true}', registry)
        self.assertIn('{"Name", "4e364f35-18da-487a-bd15-83ce70d176c2", Type::String, nullptr, 0, nullptr, '
                      'Invoke_AcpOne_Name, false}', registry)
        # Only a text result can tell no text from the empty text.
        with tempfile.TemporaryDirectory() as d:
            with self.assertRaises(SchemaError) as cm:
                load(write_schemas(d, core__base=BASE, flowsheet__things=things.replace("AString () nulltext",
                                                                                        "int () nulltext")))
        self.assertIn("'nulltext' needs an AString result", str(cm.exception))

    def test_violation_fails_with_status_1(self):
        with tempfile.TemporaryDirectory() as d:
            folder = os.path.join(d, "records", "core")
            os.makedirs(folder)
            base = os.path.join(folder, "base.schema")
            with open(base, "w") as f:
                f.write(BASE.replace("own=0", "own=1"))
            self.assertEqual(recgen.main(["--check", base]), 1)

    def test_views_and_totals_reach_across_families(self):
        # A class of one family on a base of another: its header includes the base's,
        # it has a view from every ancestor, and its total counts the other family's members.
        with tempfile.TemporaryDirectory() as d:
            paths = []
            for family, group, text in (("core", "base", BASE), ("flowsheet", "things", GOOD),
                                        ("product", "models",
                                         "class AcpModel base=AcpTwo guid=3f52ade2-6da5-45fa-9f9e-c8d14ce0e13d "
                                         "own=1 total=7\n"
                                         "  attr real Attr7 0a8c77a4-3f1b-4f31-9bd2-7b1b0d6f4c15\n")):
                folder = os.path.join(d, "records", family)
                os.makedirs(folder)
                paths.append(os.path.join(folder, group + ".schema"))
                with open(paths[-1], "w") as f:
                    f.write(text)
            out = os.path.join(d, "gen")
            self.assertEqual(recgen.main(["--out", out] + paths), 0)
            header = read(os.path.join(out, "records/product/models.h"))
            self.assertIn('#include "records/flowsheet/things.h"', header)
            for ancestor in ("AcpTwo", "AcpOne", "AcpBase"):
                self.assertIn("  AcpModel(const %s& other);\n" % ancestor, header)
            self.assertNotIn("AcpModel(const AcpBaseRecord&", header)
            source = read(os.path.join(out, "records/product/models.cpp"))
            self.assertIn("AcpModel::AcpModel(const AcpOne& other) : AcpTwo(other) "
                          "{ acp_stub::BindMembers(this, kMembers_AcpModel); }", source)


if __name__ == "__main__":
    unittest.main()
