"""The code of the README and of the pages under docs/ against the files it comes from.
Every fenced block but shell commands is announced by a comment on the line before it
(shell commands announced so are checked too):

  <!-- file: PATH -->          the block is the whole file PATH, as it stands;
  <!-- excerpt: PATH NAME -->  the block is the pieces of PATH between a "readme: NAME"
                               comment line and the next "readme: end", in the file's
                               order, each piece without its common indentation.

In the README, PATH is a program of examples/consumer/ (scripts/package_check.sh builds
and runs them against the installed package); in a page, any file of the repository.
The README names every page, and every link to a page leads to one."""
import glob
import os
import re
import shutil
import subprocess
import tempfile
import textwrap
import unittest

ROOT = os.path.normpath(os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", ".."))
SHELL = ("sh", "bash", "console")
FENCE = re.compile(r"^```(\S*)\s*$")
SOURCE = re.compile(r"^<!-- (file|excerpt): (\S+)(?: (\S+))? -->$")
MARKER = re.compile(r"^\s*(?://|!|#)\s*readme:\s*(\S+)\s*$")
PAGE_LINK = re.compile(r"\]\(([^)#\s:]+\.md)(?:#[^)]*)?\)")


def pages(root):
    """The pages under docs/, as paths relative to root."""
    return sorted(os.path.relpath(p, root) for p in glob.glob(os.path.join(root, "docs", "*.md")))


def blocks(text, name="README"):
    """(line number, language, the comment line before the fence, the block's text)."""
    lines = text.splitlines(keepends=True)
    out, i = [], 0
    while i < len(lines):
        m = FENCE.match(lines[i])
        if not m:
            i += 1
            continue
        start = i
        i += 1
        while i < len(lines) and not FENCE.match(lines[i]):
            i += 1
        if i == len(lines):
            raise ValueError("%s:%d: the block is not closed" % (name, start + 1))
        before = lines[start - 1].strip() if start > 0 else ""
        out.append((start + 1, m.group(1), before, "".join(lines[start + 1:i])))
        i += 1
    return out


def pieces(path, name):
    """The pieces of path marked with name, joined; ValueError when there are none or a
    marker is out of place."""
    out, current, where = [], None, None
    with open(path, encoding="utf-8") as f:
        for n, line in enumerate(f, 1):
            m = MARKER.match(line)
            if not m:
                if current is not None:
                    current.append(line)
                continue
            if m.group(1) == "end":
                if where is None:
                    raise ValueError("%s:%d: readme: end without a start" % (path, n))
                if current is not None:
                    out.append(textwrap.dedent("".join(current)))
                current, where = None, None
            else:
                if where is not None:
                    raise ValueError("%s:%d: readme: %s inside the piece begun on line %d" %
                                     (path, n, m.group(1), where))
                where = n
                current = [] if m.group(1) == name else None
    if where is not None:
        raise ValueError("%s:%d: the piece is not ended" % (path, where))
    if not out:
        raise ValueError("%s: no piece marked readme: %s" % (path, name))
    return "".join(out)


def problems(readme, root):
    """Every block of readme (the README or a page) that is neither a file of the
    repository nor its marked pieces."""
    where = os.path.relpath(readme, root)
    with open(readme, encoding="utf-8") as f:
        try:
            found = blocks(f.read(), where)
        except ValueError as e:
            return [str(e)]
    out = []
    for line, lang, before, text in found:
        m = SOURCE.match(before)
        if lang in SHELL and not m:
            continue
        if not m or (m.group(1) == "excerpt") != bool(m.group(3)):
            out.append("%s:%d: a %s block without its source (<!-- file: PATH --> or "
                       "<!-- excerpt: PATH NAME --> on the line before)" % (where, line, lang or "plain"))
            continue
        kind, path, name = m.groups()
        full = os.path.join(root, path)
        try:
            if kind == "file":
                with open(full, encoding="utf-8") as f:
                    want = f.read()
                if any(MARKER.match(l) for l in want.splitlines()):
                    raise ValueError("%s holds readme: markers; show it as an excerpt" % path)
            else:
                want = pieces(full, name)
        except (OSError, ValueError) as e:
            out.append("%s:%d: %s" % (where, line, e))
            continue
        if text != want:
            out.append("%s:%d: the block differs from %s%s; copy it from there" %
                       (where, line, path, " (pieces " + name + ")" if name else ""))
    return out


def link_problems(root):
    """Every page that the README does not name, and every link of the README or a page
    to a page that is not there."""
    out = []
    readme = os.path.join(root, "README.md")
    with open(readme, encoding="utf-8") as f:
        named = set()
        for target in PAGE_LINK.findall(f.read()):
            named.add(os.path.normpath(target))
    for page in pages(root):
        if page not in named:
            out.append("README.md: names no link to %s" % page)
    for source in ["README.md"] + pages(root):
        with open(os.path.join(root, source), encoding="utf-8") as f:
            for n, line in enumerate(f, 1):
                for target in PAGE_LINK.findall(line):
                    full = os.path.normpath(os.path.join(root, os.path.dirname(source), target))
                    if not os.path.isfile(full):
                        out.append("%s:%d: a link to %s, which is not there" % (source, n, target))
    return out


def script_folders(root):
    """The build folders that the scripts of scripts/ configure."""
    found = set()
    for script in glob.glob(os.path.join(root, "scripts", "*.sh")):
        with open(script, encoding="utf-8") as f:
            text = f.read()
        found.update(re.findall(r"^\s*dir=([\w.-]+)", text, re.M))
        found.update(re.findall(r"cmake -S \S+ -B ([\w.-]+)", text))
    return found


def configure_problems(readme, folders):
    """The README's shell lines that configure, with options of their own, a folder that
    a script configures too: the options stay in that folder's cache for the script."""
    out = []
    with open(readme, encoding="utf-8") as f:
        text = f.read()
    for line, lang, _, block in blocks(text):
        if lang not in SHELL:
            continue
        for n, command in enumerate(block.splitlines(), line + 1):
            m = re.match(r"\s*cmake -S \S+ -B ([\w.-]+)(.*)", command)
            if m and m.group(1) in folders and "-D" in m.group(2):
                out.append("README.md:%d: configures %s/, which a script configures too" % (n, m.group(1)))
    return out


class ReadmeTest(unittest.TestCase):
    def test_every_sample_is_a_program_the_package_check_runs(self):
        self.assertEqual(problems(os.path.join(ROOT, "README.md"), ROOT), [])
        with open(os.path.join(ROOT, "README.md"), encoding="utf-8") as f:
            found = blocks(f.read())
        self.assertEqual(sorted({lang for _, lang, _, _ in found if lang not in SHELL}), ["c", "cpp", "fortran"])
        with open(os.path.join(ROOT, "examples", "consumer", "CMakeLists.txt"), encoding="utf-8") as f:
            built = set(re.findall(r"add_executable\(\S+ (\S+)\)", f.read()))
        for _, lang, before, _ in found:
            if lang not in SHELL:
                path = SOURCE.match(before).group(2)
                with self.subTest(path=path):
                    self.assertEqual(os.path.dirname(path), "examples/consumer")
                    self.assertIn(os.path.basename(path), built)

    def test_the_readme_configures_no_folder_of_the_scripts(self):
        folders = script_folders(ROOT)
        self.assertIn("build", folders)
        self.assertEqual(configure_problems(os.path.join(ROOT, "README.md"), folders), [])
        with tempfile.TemporaryDirectory() as root:
            readme = os.path.join(root, "README.md")
            for text, found in (("cmake -S . -B build -G Ninja -DACP_TESTS=OFF\n", 1),
                                ("cmake -S . -B build -G Ninja\n", 0),
                                ("cmake -S . -B build-install -DACP_TESTS=OFF\n", 0)):
                with self.subTest(line=text):
                    with open(readme, "w") as f:
                        f.write("# x\n\n```sh\n" + text + "```\n")
                    self.assertEqual(len(configure_problems(readme, folders)), found)

    def test_the_test_command_refuses_two_builds_before_it_does_anything(self):
        # The command runs with bash alone on its path: one that went on to set up or
        # build would fail for want of its tools, never start a build.
        with tempfile.TemporaryDirectory() as bin_dir:
            bash = shutil.which("bash")
            os.symlink(bash, os.path.join(bin_dir, "bash"))
            for args, named in ((["--sanitize", "--tsan"], "--sanitize --tsan"),
                                (["--clang", "--sanitize", "--tsan"], "--clang --sanitize --tsan"),
                                (["", "--tsan"], "2 options"),
                                (["--asan"], "usage:")):
                with self.subTest(args=args):
                    run = subprocess.run([bash, os.path.join(ROOT, "scripts", "test.sh")] + args,
                                         env={"PATH": bin_dir}, capture_output=True, text=True, timeout=60)
                    self.assertEqual(run.returncode, 2, run.stderr)
                    self.assertIn(named, run.stderr)
                    self.assertEqual(run.stdout, "")

    def test_acp_werror_takes_cmakes_usual_truth_values_and_refuses_the_rest(self):
        # Each row: ACP_WERROR (None: unset) and the option the builds are configured
        # with, or None when the value is refused.
        on, off = "-DACP_WERROR=ON", "-DACP_WERROR=OFF"
        cases = [("1", on), ("ON", on), ("on", on), ("True", on), ("TRUE", on), ("yes", on), ("YES", on),
                 (None, off), ("", off), ("0", off), ("OFF", off), ("off", off), ("false", off), ("FALSE", off),
                 ("No", off), ("NO", off),
                 ("2", None), ("Y", None), ("N", None), ("maybe", None), (" ON", None), ("ON ", None)]
        bash = shutil.which("bash")
        options = os.path.join(ROOT, "scripts", "build_options.sh")
        for value, option in cases:
            with self.subTest(value=value):
                env = {"PATH": os.environ["PATH"]}
                if value is not None:
                    env["ACP_WERROR"] = value
                run = subprocess.run([bash, "-c", 'source "$1"; printf "%s\\n" "${plain_options[@]}"', "_", options],
                                     env=env, capture_output=True, text=True, timeout=60)
                if option is None:
                    self.assertEqual(run.returncode, 2, run.stderr)
                    self.assertIn("ACP_WERROR='%s' is none of" % value, run.stderr)
                    self.assertEqual(run.stdout, "")
                else:
                    self.assertEqual(run.returncode, 0, run.stderr)
                    self.assertEqual([o for o in run.stdout.splitlines() if "ACP_WERROR" in o], [option])
        # Each script that sources the file refuses the value before it installs or
        # builds anything: with bash and dirname alone on its path, one that went on
        # would fail for want of its tools instead.
        with tempfile.TemporaryDirectory() as bin_dir:
            for tool in ("bash", "dirname"):
                os.symlink(shutil.which(tool), os.path.join(bin_dir, tool))
            for script in ("test.sh", "package_check.sh", "run_example.sh"):
                with self.subTest(script=script):
                    run = subprocess.run([bash, os.path.join(ROOT, "scripts", script)],
                                         env={"PATH": bin_dir, "ACP_WERROR": "maybe"}, capture_output=True,
                                         text=True, timeout=60)
                    self.assertEqual(run.returncode, 2, run.stderr)
                    self.assertIn("ACP_WERROR='maybe' is none of", run.stderr)
                    self.assertEqual(run.stdout, "")

    def test_every_page_shows_its_code_as_it_stands_and_is_named_in_the_readme(self):
        found = pages(ROOT)
        self.assertNotEqual(found, [])
        for page in found:
            with self.subTest(page=page):
                self.assertEqual(problems(os.path.join(ROOT, page), ROOT), [])
        self.assertEqual(link_problems(ROOT), [])

    def test_pages_and_links_are_checked(self):
        # Each row: the pages under docs/ and the README of a scratch repository, and
        # what is reported.
        listed = "# x\n\n- [A](docs/a.md): one line.\n"
        cases = [
            ({"a.md": "# A\n\nSee [the README](../README.md).\n"}, listed, []),
            ({"a.md": "# A\n\n```c\nf();\n```\n"}, listed, ["docs/a.md:3: a c block without its source"]),
            ({"a.md": "# A\n\n<!-- file: p.c -->\n```text\nf();\n```\n"}, listed,
             ["docs/a.md:4: the block differs from p.c"]),
            ({"a.md": "# A\n\n<!-- file: p.c -->\n```text\nint f();\n```\n"}, listed, []),
            ({"a.md": "# A\n\n```c\nf();\n"}, listed, ["docs/a.md:3: the block is not closed"]),
            ({"a.md": "# A\n", "b.md": "# B\n"}, listed, ["README.md: names no link to docs/b.md"]),
            ({"a.md": "# A\n\nSee [C](c.md).\n"}, listed, ["docs/a.md:3: a link to c.md, which is not there"]),
            ({"a.md": "# A\n"}, listed + "- [Z](docs/z.md#top)\n", ["README.md:4: a link to docs/z.md"]),
        ]
        for files, readme, expected in cases:
            with self.subTest(files=files, readme=readme):
                with tempfile.TemporaryDirectory() as root:
                    os.mkdir(os.path.join(root, "docs"))
                    with open(os.path.join(root, "p.c"), "w") as f:
                        f.write("int f();\n")
                    with open(os.path.join(root, "README.md"), "w") as f:
                        f.write(readme)
                    for name, text in files.items():
                        with open(os.path.join(root, "docs", name), "w") as f:
                            f.write(text)
                    got = [p for page in pages(root) for p in problems(os.path.join(root, page), root)]
                    got += link_problems(root)
                    self.assertEqual(len(got), len(expected), got)
                    for g, e in zip(got, expected):
                        self.assertIn(e, g)

    def test_drift_is_reported(self):
        program = "// readme: a\n#include <x>\n\n// readme: end\nint main() {\n  // readme: a\n  f();\n" \
                  "  // readme: end\n}\n"
        cases = [
            ("<!-- excerpt: p.c a -->\n```c\n#include <x>\n\nf();\n```\n", []),
            ("<!-- file: whole.c -->\n```c\nint main() {}\n```\n", []),
            ("```sh\nbash scripts/test.sh\n```\n", []),
            ("<!-- excerpt: p.c a -->\n```sh\n#include <x>\n\nf();\n```\n", []),
            ("<!-- excerpt: p.c a -->\n```sh\nf();\n```\n", ["differs from p.c (pieces a)"]),
            ("<!-- excerpt: p.c a -->\n```c\n#include <x>\nf();\n```\n", ["differs from p.c (pieces a)"]),
            ("<!-- file: whole.c -->\n```c\nint main() { }\n```\n", ["differs from whole.c"]),
            ("```c\nint main() {}\n```\n", ["a c block without its source"]),
            ("<!-- excerpt: p.c -->\n```c\nf();\n```\n", ["a c block without its source"]),
            ("<!-- excerpt: p.c b -->\n```c\nf();\n```\n", ["no piece marked readme: b"]),
            ("<!-- file: p.c -->\n```c\nf();\n```\n", ["p.c holds readme: markers"]),
            ("<!-- excerpt: open.c a -->\n```c\nf();\n```\n", ["open.c:1: the piece is not ended"]),
            ("<!-- file: none.c -->\n```c\nf();\n```\n", ["No such file"]),
        ]
        with tempfile.TemporaryDirectory() as root:
            for name, text in (("p.c", program), ("whole.c", "int main() {}\n"), ("open.c", "// readme: a\nf();\n")):
                with open(os.path.join(root, name), "w") as f:
                    f.write(text)
            readme = os.path.join(root, "README.md")
            for text, expected in cases:
                with self.subTest(readme=text):
                    with open(readme, "w") as f:
                        f.write("# x\n\n" + text)
                    got = problems(readme, root)
                    self.assertEqual(len(got), len(expected), got)
                    for g, e in zip(got, expected):
                        self.assertIn(e, g)


if __name__ == "__main__":
    unittest.main()
