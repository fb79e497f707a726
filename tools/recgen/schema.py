"""Reading and checking the record schema files (format: SCHEMA.md).

Other tools (the flat-interface wrapper generator, tests) import this module:

    from schema import load, SchemaError
    model = load(["records/flowsheet/blocks.schema", ...])
    model.classes["AcpBlock"].methods[0].guid
"""
import os
import re

from kinds import MEMBER_KINDS, SCALAR_MEMBER_KINDS, VALUE_KINDS

GUID_RE = re.compile(r"^[0-9A-Fa-f]{8}-[0-9A-Fa-f]{4}-[0-9A-Fa-f]{4}-[0-9A-Fa-f]{4}-[0-9A-Fa-f]{12}$")
IDENT_RE = re.compile(r"^[A-Za-z_][A-Za-z0-9_]*$")
GROUP_RE = re.compile(r"^[a-z][a-z0-9_]*$")
ARRAY_RE = re.compile(r"^array<([A-Za-z_][A-Za-z0-9_]*),([A-Za-z_][A-Za-z0-9_]*)>$")
REF_RE = re.compile(r"^ref<([A-Za-z_][A-Za-z0-9_]*)>$")
METHOD_RE = re.compile(r"^method\s+(\S+)\s+(\S+)\s+(\S+)\s*\(([^()]*)\)\s*(.*)$")
WRAP_SET_RE = re.compile(r"^[a-z][a-z0-9_]*$")

SCALAR_KINDS = SCALAR_MEMBER_KINDS
ARRAY_KEYS = {"int", "double", "AString", "AcpNoId"}
ARRAY_VALUES = {"int", "double", "AString"}
RESULT_TYPES = set(VALUE_KINDS)
ARG_TYPES = RESULT_TYPES - {"void"}

MAX_ARGS = 10

# Names the flat wrappers use beside a method's own argument names (and, for each
# text argument, its name with Length appended and with t_ in front).
WRAPPER_NAMES = {"record", "self", "buffer", "bufferLength", "result", "resultLength"}

ROOT_CLASS = "AcpBase"
ROOT_BASE = "AcpBaseRecord"

# Names of the record core's interface and of the generated pattern: a member or
# method of that name would hide or clash with them.
RESERVED_NAMES = {
    "Initialize", "Create", "Empty", "Guid", "Record", "Delete", "GetValue", "GetValueCalcInput",
    "SetValue", "GetReference", "CallMethod", "CallMethodPath", "AddRefRecord", "ReleaseRecord",
    "CurrentRefCount", "MyVariantClear", "operator",
}
CPP_KEYWORDS = set("""
alignas alignof and and_eq asm auto bitand bitor bool break case catch char char8_t char16_t
char32_t class compl concept const consteval constexpr constinit const_cast continue co_await
co_return co_yield decltype default delete do double dynamic_cast else enum explicit export extern
false float for friend goto if inline int long mutable namespace new noexcept not not_eq nullptr
operator or or_eq private protected public register reinterpret_cast requires return short signed
sizeof static static_assert static_cast struct switch template this thread_local throw true try
typedef typeid typename union unsigned using virtual void volatile wchar_t while xor xor_eq
""".split())


class SchemaError(Exception):
    pass


class Member:
    def __init__(self, kind, name, guid, where):
        self.kind = kind          # real int bool string untyped calc input array ref
        self.name = name
        self.guid = guid
        self.where = where
        self.key = None           # array key type
        self.value = None         # array value type / ref target
        self.position = 0         # 1-based within its class

    @property
    def member_kind(self):
        return MEMBER_KINDS[self.kind]

    @property
    def cpp_type(self):
        return self.member_kind.cpp_type(self)

    @property
    def qualifier(self):
        return self.member_kind.qualifier

    def record_classes(self):
        out = []
        if self.kind == "array":
            for t in (self.key, self.value):
                if t not in ARRAY_KEYS and t not in ARRAY_VALUES:
                    out.append(t)
        elif self.kind == "ref":
            out.append(self.value)
        return out


class Arg:
    def __init__(self, type_, name):
        self.type = type_         # AString int double bool VARIANT or record class name
        self.name = name

    @property
    def is_record(self):
        return self.type not in ARG_TYPES


class Method:
    def __init__(self, name, guid, result, args, where, wrap=None, null_text=False):
        self.name = name
        self.guid = guid
        self.result = result      # void int double bool AString VARIANT or record class name
        self.args = args
        self.where = where
        self.wrap = wrap          # the wrapper set of its flat C and Fortran-callable wrappers, or None
        self.null_text = null_text  # AString result: a null BSTR answer gives no text (else the empty text)
        self.c_name = None        # the wrappers' names, set by the check: AcBlockGetInlet
        self.f_name = None        #                                        AFBLOCKGETINLET

    @property
    def result_is_record(self):
        return self.result not in RESULT_TYPES


class ClassDef:
    def __init__(self, name, where, family, group):
        self.name = name
        self.where = where
        self.family = family
        self.group = group
        self.base = None
        self.guid = None          # None for the root record class
        self.own = None
        self.total = None
        self.methods_count = None
        self.root = False
        self.members = []
        self.methods = []
        self.index = 0            # order of definition over all files

    def ancestors(self, model):
        """Proper ancestors, nearest first, up to and including AcpBase."""
        out = []
        c = self
        while c.name != ROOT_CLASS:
            c = model.classes[c.base]
            out.append(c)
        return out

    def all_members(self, model):
        chain = [self] + self.ancestors(model)
        out = []
        for c in reversed(chain):
            out.extend(c.members)
        return out


class Group:
    def __init__(self, path, family, name):
        self.path = path
        self.family = family
        self.name = name
        self.classes = []
        self.forwards = []
        self.expect = None
        self.expect_where = None

    @property
    def header(self):
        return "records/%s/%s.h" % (self.family, self.name)

    @property
    def source(self):
        return "records/%s/%s.cpp" % (self.family, self.name)

    @property
    def registry_source(self):
        return "records/%s/%s_registry.cpp" % (self.family, self.name)


class Model:
    def __init__(self):
        self.groups = []
        self.classes = {}
        self.forwards = set()
        self.wrapper_sets = {}    # set name -> WrapperSet, in the order of the 'wrappers' lines

    def wrapped(self, set_name=None):
        """(class, method) of every wrapped method, in schema order; of one set when given."""
        return [(c, me) for g in self.groups for c in g.classes for me in c.methods
                if me.wrap and (set_name is None or me.wrap == set_name)]


class WrapperSet:
    def __init__(self, name, count, where):
        self.name = name
        self.count = count
        self.where = where

    def group_of(self, class_name):
        c = self.classes.get(class_name)
        return self.groups_by_name[c.group] if c else None


def _strip_comment(line):
    s = line.strip()
    if s.startswith("#"):
        return ""
    m = re.search(r"\s#", s)
    if m:
        s = s[:m.start()]
    return s.strip()


def _parse_keys(tokens, where, allowed, flags):
    keys, seen_flags = {}, set()
    for t in tokens:
        if "=" in t:
            k, v = t.split("=", 1)
            if allowed is not None and k not in allowed:
                raise SchemaError("%s: unknown key '%s'" % (where, k))
            if k in keys:
                raise SchemaError("%s: key '%s' given twice" % (where, k))
            keys[k] = v
        elif t in flags:
            seen_flags.add(t)
        else:
            raise SchemaError("%s: unexpected '%s'" % (where, t))
    return keys, seen_flags


def _count(value, key, where):
    if not re.match(r"^[0-9]+$", value or ""):
        raise SchemaError("%s: %s= needs a number, not '%s'" % (where, key, value))
    return int(value)


def _ident(name, what, where):
    if not IDENT_RE.match(name) or name in CPP_KEYWORDS:
        raise SchemaError("%s: '%s' is not a usable %s name" % (where, name, what))


def _guid(text, what, where):
    if not GUID_RE.match(text):
        raise SchemaError("%s: malformed %s GUID '%s'" % (where, what, text))


def parse_file(path, model):
    family = os.path.basename(os.path.dirname(os.path.abspath(path)))
    name = os.path.basename(path)
    if not name.endswith(".schema"):
        raise SchemaError("%s: a schema file name ends in .schema" % path)
    gname = name[:-len(".schema")]
    if not GROUP_RE.match(gname) or not GROUP_RE.match(family):
        raise SchemaError("%s: family and group names must match [a-z][a-z0-9_]*" % path)
    group = Group(path, family, gname)
    current = None
    with open(path, encoding="ascii") as f:
        lines = f.read().splitlines()
    for no, raw in enumerate(lines, 1):
        where = "%s:%d" % (path, no)
        line = _strip_comment(raw)
        if not line:
            continue
        tokens = line.split()
        kw = tokens[0]
        if kw == "expect":
            if group.expect is not None:
                raise SchemaError("%s: 'expect' given twice" % where)
            if group.classes:
                raise SchemaError("%s: 'expect' comes before the first class" % where)
            keys, _ = _parse_keys(tokens[1:], where, {"classes", "own", "methods"}, set())
            if "classes" not in keys:
                raise SchemaError("%s: 'expect' needs classes=" % where)
            group.expect = {k: _count(v, k, where) for k, v in keys.items()}
            group.expect_where = where
        elif kw == "wrappers":
            keys, _ = _parse_keys(tokens[1:], where, None, set())
            if not keys:
                raise SchemaError("%s: 'wrappers' needs <set>=<count> pairs" % where)
            for k, v in keys.items():
                if not WRAP_SET_RE.match(k):
                    raise SchemaError("%s: wrapper set name '%s' must match [a-z][a-z0-9_]*" % (where, k))
                if k in model.wrapper_sets:
                    raise SchemaError("%s: wrapper set '%s' also declared at %s" % (where, k, model.wrapper_sets[k].where))
                model.wrapper_sets[k] = WrapperSet(k, _count(v, k, where), where)
        elif kw == "forward":
            if len(tokens) < 2:
                raise SchemaError("%s: 'forward' needs class names" % where)
            for t in tokens[1:]:
                _ident(t, "class", where)
                group.forwards.append(t)
        elif kw == "class":
            if len(tokens) < 2:
                raise SchemaError("%s: 'class' needs a name" % where)
            cname = tokens[1]
            _ident(cname, "class", where)
            keys, flags = _parse_keys(tokens[2:], where, {"base", "guid", "own", "total", "methods"}, {"root"})
            for k in ("base", "guid", "own"):
                if k not in keys:
                    raise SchemaError("%s: class %s needs %s=" % (where, cname, k))
            c = ClassDef(cname, where, family, gname)
            c.base = keys["base"]
            _ident(c.base, "class", where)
            c.root = "root" in flags
            if keys["guid"] == "none":
                if not c.root:
                    raise SchemaError("%s: guid=none is only for the root record class (flag root)" % where)
                c.guid = None
            else:
                _guid(keys["guid"], "class", where)
                c.guid = keys["guid"]
            c.own = _count(keys["own"], "own", where)
            if "total" in keys:
                c.total = _count(keys["total"], "total", where)
            if "methods" in keys:
                c.methods_count = _count(keys["methods"], "methods", where)
            group.classes.append(c)
            current = c
        elif kw == "attr":
            if current is None:
                raise SchemaError("%s: 'attr' before any class" % where)
            if current.methods:
                raise SchemaError("%s: attributes come before the methods of class %s" % (where, current.name))
            if len(tokens) != 4:
                raise SchemaError("%s: expected 'attr <kind> <name> <guid>'" % where)
            kind, mname, guid = tokens[1], tokens[2], tokens[3]
            _ident(mname, "member", where)
            _guid(guid, "attribute", where)
            if guid != guid.lower():
                raise SchemaError("%s: attribute GUID '%s' must be lower case" % (where, guid))
            m = Member(kind, mname, guid, where)
            am, rm = ARRAY_RE.match(kind), REF_RE.match(kind)
            if am:
                m.kind, m.key, m.value = "array", am.group(1), am.group(2)
                for t, role in ((m.key, "key"), (m.value, "value")):
                    if t in ("bool", "VARIANT", "AcpBaseRecord", "AcpNullRecord") or \
                            (role == "value" and t == "AcpNoId"):
                        raise SchemaError("%s: '%s' is not a collection %s type" % (where, t, role))
            elif rm:
                m.kind, m.value = "ref", rm.group(1)
                if m.value in ARRAY_KEYS or m.value in ARRAY_VALUES:
                    raise SchemaError("%s: ref<T> needs a record class, not '%s'" % (where, m.value))
            elif kind not in SCALAR_KINDS:
                raise SchemaError("%s: unknown attribute kind '%s'" % (where, kind))
            m.position = len(current.members) + 1
            current.members.append(m)
        elif kw == "method":
            if current is None:
                raise SchemaError("%s: 'method' before any class" % where)
            mm = METHOD_RE.match(line)
            if not mm:
                raise SchemaError("%s: expected 'method <Name> <guid> <Result> (<args>)'" % where)
            mname, guid, result, arglist, tail = mm.groups()
            mkeys, mflags = _parse_keys(tail.split(), where, {"wrap"}, {"nulltext"})
            _ident(mname, "method", where)
            _guid(guid, "method", where)
            if result not in RESULT_TYPES:
                _ident(result, "result", where)
            args = []
            arglist = arglist.strip()
            if arglist:
                for part in arglist.split(","):
                    bits = part.split()
                    if len(bits) != 2:
                        raise SchemaError("%s: argument '%s' must be '<Type> <name>'" % (where, part.strip()))
                    atype, aname = bits
                    if atype.endswith("&"):
                        atype = atype[:-1]
                        if atype in ARG_TYPES:
                            raise SchemaError("%s: '%s&': only record classes pass by reference" % (where, atype))
                        _ident(atype, "argument class", where)
                    elif atype not in ARG_TYPES:
                        raise SchemaError("%s: unknown argument type '%s' (record classes are written Class&)" %
                                          (where, atype))
                    _ident(aname, "argument", where)
                    if aname in ("self",) or aname in [a.name for a in args]:
                        raise SchemaError("%s: argument name '%s' used twice or reserved" % (where, aname))
                    args.append(Arg(atype, aname))
            if len(args) > MAX_ARGS:
                raise SchemaError("%s: at most %d arguments per method" % (where, MAX_ARGS))
            if "nulltext" in mflags and result != "AString":
                raise SchemaError("%s: 'nulltext' needs an AString result, not '%s'" % (where, result))
            current.methods.append(Method(mname, guid, result, args, where, mkeys.get("wrap"), "nulltext" in mflags))
        else:
            raise SchemaError("%s: unknown line '%s'" % (where, kw))
    return group


def load(paths):
    """Parses and checks the schema files; raises SchemaError on the first violation."""
    model = Model()
    model.groups_by_name = {}
    for p in sorted(paths):
        g = parse_file(p, model)
        if g.name in model.groups_by_name:
            raise SchemaError("%s: group name '%s' also used by %s" % (p, g.name, model.groups_by_name[g.name].path))
        model.groups_by_name[g.name] = g
        model.groups.append(g)
        for c in g.classes:
            if c.name in model.classes:
                raise SchemaError("%s: class %s already defined at %s" % (c.where, c.name, model.classes[c.name].where))
            if c.name == ROOT_BASE:
                raise SchemaError("%s: %s is the record core's proxy, not a schema class" % (c.where, c.name))
            c.index = len(model.classes)
            model.classes[c.name] = c
        model.forwards.update(g.forwards)
    check(model)
    check_wrappers(model)
    return model


def check(model):
    classes = model.classes
    if classes and ROOT_CLASS not in classes:
        raise SchemaError("no schema file defines %s, the root of every record class" % ROOT_CLASS)

    # Bases and their order.
    for g in model.groups:
        seen = set()
        for c in g.classes:
            if c.name == ROOT_CLASS:
                if c.base != ROOT_BASE or c.root:
                    raise SchemaError("%s: %s derives from %s" % (c.where, ROOT_CLASS, ROOT_BASE))
            elif c.base == ROOT_BASE:
                raise SchemaError("%s: only %s derives from %s" % (c.where, ROOT_CLASS, ROOT_BASE))
            elif c.base not in classes:
                raise SchemaError("%s: base class %s of %s is not defined by any schema file" % (c.where, c.base, c.name))
            elif classes[c.base].group == g.name and c.base not in seen:
                raise SchemaError("%s: base class %s must come before its subclass %s" % (c.where, c.base, c.name))
            seen.add(c.name)
            if c.root and c.base != ROOT_CLASS:
                raise SchemaError("%s: the root record class derives directly from %s" % (c.where, ROOT_CLASS))
    for c in classes.values():
        chain, k = [c.name], c
        while k.name != ROOT_CLASS:
            k = classes[k.base]
            if k.name in chain:
                raise SchemaError("%s: inheritance cycle %s" % (c.where, " < ".join(chain + [k.name])))
            chain.append(k.name)
        if classes[c.base].root if c.base in classes else False:
            raise SchemaError("%s: the root record class has no subclasses" % c.where)

    # Groups include the headers of the groups of their bases: no cycle allowed.
    deps = {g.name: set() for g in model.groups}
    for c in classes.values():
        if c.name != ROOT_CLASS and classes[c.base].group != c.group:
            deps[c.group].add(classes[c.base].group)
    state = {}

    def visit(n, path):
        if state.get(n) == 1:
            raise SchemaError("schema groups include each other's bases in a cycle: %s" % " -> ".join(path + [n]))
        if state.get(n) == 2:
            return
        state[n] = 1
        for d in sorted(deps[n]):
            visit(d, path + [n])
        state[n] = 2
    for n in sorted(deps):
        visit(n, [])

    # Counts.
    for c in classes.values():
        n = len(c.members)
        if n != c.own:
            raise SchemaError("%s: class %s states own=%d but has %d attribute lines" % (c.where, c.name, c.own, n))
        if c.total is not None:
            t = len(c.all_members(model))
            if t != c.total:
                raise SchemaError("%s: class %s states total=%d but has %d members with its bases" %
                                  (c.where, c.name, c.total, t))
        if c.methods_count is not None and c.methods_count != len(c.methods):
            raise SchemaError("%s: class %s states methods=%d but has %d method lines" %
                              (c.where, c.name, c.methods_count, len(c.methods)))
    for g in model.groups:
        if g.expect:
            got = {"classes": len(g.classes), "own": sum(len(c.members) for c in g.classes),
                   "methods": sum(len(c.methods) for c in g.classes)}
            for k, v in g.expect.items():
                if got[k] != v:
                    raise SchemaError("%s: expect %s=%d but the file has %d" % (g.expect_where, k, v, got[k]))

    # GUIDs.
    class_guids = {}
    for c in classes.values():
        if c.guid is None:
            continue
        k = c.guid.lower()
        if k in class_guids:
            raise SchemaError("%s: class GUID %s of %s is also that of %s" % (c.where, c.guid, c.name, class_guids[k].name))
        class_guids[k] = c
    attr_guids, method_guids = {}, {}
    for c in sorted(classes.values(), key=lambda c: c.index):
        ms = c.members
        i = 0
        while i < len(ms):
            m = ms[i]
            if m.kind in ("calc", "input"):
                raise SchemaError("%s: '%s' member only inside a qualified triple (real, calc, input)" % (m.where, m.kind))
            triple = i + 2 < len(ms) and ms[i + 1].kind == "calc"
            if triple:
                if m.kind != "real" or ms[i + 2].kind != "input":
                    raise SchemaError("%s: a qualified triple is real, calc, input in this order" % ms[i + 1].where)
                for q in (ms[i + 1], ms[i + 2]):
                    if q.guid != m.guid:
                        raise SchemaError("%s: the members of a qualified triple share one GUID (%s)" % (q.where, m.guid))
            if m.guid in attr_guids:
                other = attr_guids[m.guid]
                raise SchemaError("%s: attribute GUID %s is also bound at %s" % (m.where, m.guid, other.where))
            attr_guids[m.guid] = m
            i += 3 if triple else 1
        for me in c.methods:
            k = me.guid.lower()
            if k in method_guids:
                raise SchemaError("%s: method GUID %s is also that of %s" % (me.where, me.guid, method_guids[k]))
            method_guids[k] = "%s::%s (%s)" % (c.name, me.name, me.where)

    # Names and referenced classes.
    known = set(classes) | model.forwards
    for c in classes.values():
        anc = c.ancestors(model) if c.name != ROOT_CLASS else []
        inherited = {}
        for a in anc:
            for m in a.members:
                inherited.setdefault(m.name, "member of %s" % a.name)
            for me in a.methods:
                inherited.setdefault(me.name, "method of %s" % a.name)
        own = {}
        for m in c.members:
            if m.name in RESERVED_NAMES or m.name == c.name:
                raise SchemaError("%s: member name '%s' is reserved" % (m.where, m.name))
            if m.name in own:
                raise SchemaError("%s: name '%s' used twice in %s" % (m.where, m.name, c.name))
            if m.name in inherited:
                raise SchemaError("%s: member '%s' hides the %s" % (m.where, m.name, inherited[m.name]))
            own[m.name] = m
            for t in m.record_classes():
                if t not in known:
                    raise SchemaError("%s: class %s is neither defined nor declared with 'forward'" % (m.where, t))
        for me in c.methods:
            if me.name in RESERVED_NAMES or me.name == c.name:
                raise SchemaError("%s: method name '%s' is reserved" % (me.where, me.name))
            if me.name in own:
                raise SchemaError("%s: name '%s' used twice in %s" % (me.where, me.name, c.name))
            if inherited.get(me.name, "").startswith("member"):
                raise SchemaError("%s: method '%s' hides the %s" % (me.where, me.name, inherited[me.name]))
            own[me.name] = me
            if me.result_is_record and me.result not in classes:
                raise SchemaError("%s: result class %s is not defined by any schema file" % (me.where, me.result))
            for a in me.args:
                if a.is_record and a.type not in classes:
                    raise SchemaError("%s: argument class %s is not defined by any schema file" % (me.where, a.type))
    return model


def check_wrappers(model):
    """The flat wrappers: each marked method has value kinds the flat interfaces carry,
    belongs to a declared set, gets names no other wrapper has; each set has its count."""
    c_names, f_names = {}, {}
    for c, me in model.wrapped():
        if me.wrap not in model.wrapper_sets:
            raise SchemaError("%s: wrapper set '%s' is not declared by a 'wrappers' line" % (me.where, me.wrap))
        kinds = [VALUE_KINDS.get(a.type) for a in me.args] + [VALUE_KINDS.get(me.result)]
        if any(k is not None and not k.flat for k in kinds):
            raise SchemaError("%s: %s::%s has a VARIANT argument or result, which the flat wrappers cannot carry" %
                              (me.where, c.name, me.name))
        if not c.name.startswith("Acp"):
            raise SchemaError("%s: only classes named Acp<Name> have wrappers (%s)" % (me.where, c.name))
        seen = set(WRAPPER_NAMES)
        for a in me.args:
            for n in (a.name, a.name + "Length", "t_" + a.name):
                if n in seen:
                    raise SchemaError("%s: argument name '%s' clashes with a name the wrappers use" % (me.where, a.name))
                seen.add(n)
        me.c_name = "Ac%s%s" % (c.name[3:], me.name)
        me.f_name = ("AF%s%s" % (c.name[3:], me.name)).upper()
        for names, n in ((c_names, me.c_name), (f_names, me.f_name)):
            if n in names:
                raise SchemaError("%s: wrapper name %s is also that of %s" % (me.where, n, names[n]))
            names[n] = "%s::%s (%s)" % (c.name, me.name, me.where)
    for ws in model.wrapper_sets.values():
        n = len(model.wrapped(ws.name))
        if n != ws.count:
            raise SchemaError("%s: wrapper set '%s' states %d wrappers but %d methods are marked wrap=%s" %
                              (ws.where, ws.name, ws.count, n, ws.name))
