"""Checks of the collection instantiation generator: the list's counts and errors, the
classes no schema defines, the split and the expected exports."""
import os
import subprocess
import sys
import tempfile
import textwrap
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.join(HERE, "..", "..")
sys.dont_write_bytecode = True  # keep the source tree clean
sys.path.insert(0, os.path.join(ROOT, "tools", "collgen"))

import collgen  # noqa: E402

SCHEMA = "class AcpOne base=AcpBase guid=9D89EB47-491E-46D2-972E-6F78C9F34042 own=0\n"

LIST = """\
expect arrays=3 references=2
expect keys int=1 AcpNoId=1 record=1
expect values int=1 record=2 classes=2
array int int
array AcpNoId AcpOne
array AcpOne AcpLater
reference AcpOne
reference AcpLater
"""


class CollgenTest(unittest.TestCase):
    def setUp(self):
        self.dir = tempfile.TemporaryDirectory()
        self.addCleanup(self.dir.cleanup)
        fam = os.path.join(self.dir.name, "records", "fam")
        os.makedirs(fam)
        self.schema = os.path.join(fam, "group.schema")
        with open(self.schema, "w") as f:
            f.write(SCHEMA)

    def define_later(self):
        with open(self.schema, "a") as f:
            f.write("class AcpLater base=AcpBase guid=0A8C77A4-3F1B-4F31-9BD2-7B1B0D6F4C15 own=0\n")

    def run_gen(self, text, files=2):
        path = os.path.join(self.dir.name, "pairs.list")
        with open(path, "w") as f:
            f.write(textwrap.dedent(text))
        out = os.path.join(self.dir.name, "out")
        p = subprocess.run([sys.executable, os.path.join(ROOT, "tools", "collgen", "collgen.py"), "--list", path,
                            "--out", out, "--files", str(files), self.schema], capture_output=True, text=True)
        return p, os.path.join(out, "collections")

    def read(self, gen, name):
        with open(os.path.join(gen, name)) as f:
            return f.read()

    def test_every_listed_pair_is_instantiated(self):
        self.define_later()
        # A build tree of an older generator holds the fragments under .h names.
        gen = os.path.join(self.dir.name, "out", "collections")
        os.makedirs(gen)
        for stale in ("acp_array_instances.h", "acp_reference_instances.h"):
            open(os.path.join(gen, stale), "w").close()
        p, gen = self.run_gen(LIST)
        self.assertEqual(p.returncode, 0, p.stderr)
        # Only whole headers are named .h (the install compiles each one alone); the
        # extern declarations are fragments that the templates' headers include.
        self.assertEqual(sorted(os.listdir(gen)),
                         ["acp_array_instances.inc", "acp_pair_set.h", "acp_reference_instances.inc",
                          "expected_exports.txt", "instances_0.cpp", "instances_1.cpp"])
        sources = self.read(gen, "instances_0.cpp") + self.read(gen, "instances_1.cpp")
        for line in ("template class AcpArray<int, int>;",
                     "template class AcpArray<AcpNoId, AcpOne>;",
                     "template class AcpArray<AcpOne, AcpLater>;", "template class AcpReference<AcpLater>;",
                     '#include "records/fam/group.h"'):
            self.assertIn(line, sources)
        externs = self.read(gen, "acp_array_instances.inc")
        self.assertIn("extern template class ACP_EXPORT AcpArray<int, int>;", externs)
        self.assertIn("extern template class ACP_EXPORT AcpReference<AcpLater>;",
                      self.read(gen, "acp_reference_instances.inc"))
        pairs = self.read(gen, "acp_pair_set.h")
        self.assertIn("struct AcpArrayProvided<AcpNoId, AcpOne> : std::true_type", pairs)
        self.assertIn("struct AcpReferenceProvided<AcpOne> : std::true_type", pairs)
        self.assertIn("class AcpLater;", pairs)
        exports = self.read(gen, "expected_exports.txt").splitlines()
        self.assertEqual(len(exports), 3 * 22 + 2 * 8)
        self.assertIn("AcpArray<AcpNoId, AcpOne>::InsertBeforeLocation(int, AcpNoId const&, AcpOne)", exports)
        self.assertIn("AcpReference<AcpOne>::operator AcpOne()", exports)

    def test_a_class_no_schema_defines_fails_with_the_line(self):
        p, gen = self.run_gen(LIST)
        self.assertEqual(p.returncode, 1)
        self.assertIn("array AcpOne AcpLater names AcpLater, which no schema file defines", p.stderr)
        self.assertIn("reference AcpLater names a class that no schema file defines", p.stderr)
        self.assertRegex(p.stderr, r"pairs\.list:\d+: array AcpOne AcpLater")
        self.assertFalse(os.path.exists(os.path.join(gen, "acp_pair_set.h")))

    def test_counts_and_errors_fail_with_the_line(self):
        cases = [
            ("expect arrays=2\narray int int\n", "pairs.list:1: expected arrays=2, the list has 1"),
            ("expect values classes=1\narray int AcpA\narray AString AcpB\n", "expected values classes=1"),
            ("array int int\narray int int\n", "pairs.list:2: pair int, int listed twice"),
            ("array int AcpNoId\n", "pairs.list:1: AcpNoId is an ID type only"),
            ("reference int\n", "pairs.list:1: reference takes one record class"),
            ("arrays int int\n", "pairs.list:1: unknown keyword 'arrays'"),
        ]
        for text, message in cases:
            with self.subTest(message=message):
                p, _ = self.run_gen(text)
                self.assertEqual(p.returncode, 1)
                self.assertIn(message, p.stderr)

    def test_the_library_list_holds_every_pair_once(self):
        arrays, references, expects = collgen.parse_list(os.path.join(ROOT, "collections", "instantiations.list"))
        collgen.check_counts(arrays, references, expects)
        self.assertEqual((len(arrays), len(references)), (161, 103))
        self.assertEqual(expects[("", "arrays")][0], 161)


if __name__ == "__main__":
    unittest.main()
