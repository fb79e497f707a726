"""The argument and result kinds of the remote methods: one object per kind, holding
every aspect of it that the generators need (C++ spelling, stub conversion, registry
field, ...). A record class as argument or result is a RecordKind of that class.

    from kinds import arg_kind, result_kind
    arg_kind(arg).stub_arg("name")      # "AString name"
    result_kind(method).registry_type  # "String"
"""
from string import Template


def fill(template, **values):
    """Named substitution; a name the template uses but values lacks raises KeyError."""
    return Template(template).substitute(values)


class Kind:
    """A value type of the schema (`AString`, `int`, ...), as argument or as result."""
    schema = None         # the schema's spelling
    cpp = None            # the C++ type of the argument and of the result
    registry_type = None  # the acp_registry::Type enumerator
    put = None            # the acp_stub::Args function that stores it as argument
    result_fn = None      # the acp_stub function that converts the answer VARIANT
    field = None          # the acp_registry SampleArg / Answer field that holds it
    is_record = False
    null_text = False     # a text result: a null BSTR answer gives no text rather than the empty text
    owned_first = False   # the argument belongs to the method from the start of the stub
    flat = True           # the flat C and Fortran-callable wrappers carry it

    # Aspects of the flat wrappers. As argument: the C parameter, the expression that
    # hands it to the stub, the Fortran-callable parameter (by reference), its hidden
    # length, the local copy made first and the expression for the stub. As result:
    # the return types, the bad-handle answers, the conversions.
    c_type = None         # C parameter type
    f_type = None         # Fortran-callable parameter type (a pointer)
    c_result = None       # C result type
    f_result = None       # Fortran-callable result type
    c_bad = None          # C answer for a bad first handle
    f_bad = None          # Fortran-callable answer for a bad first handle (and for an exception)
    reads = None          # af helper that reads the Fortran reference
    c_doc = None          # what the C result is, for the declaration's comment
    f_doc = None
    # The Fortran caller's interface (api/acp_wrappers.inc): the declared type of the
    # argument (by reference), and of the function's result (None: a subroutine).
    fortran = None
    fortran_result = None

    def c_param(self, name):
        return fill("$t $name", t=self.c_type, name=name)

    def c_pass(self, name):
        return name

    def f_param(self, name):
        return fill("$t $name", t=self.f_type, name=name)

    def f_hidden(self, name):
        return None

    def f_setup(self, name):
        return ""

    def f_pass(self, name):
        return fill("$reads($name)", reads=self.reads, name=name)

    def c_return(self, call):
        return fill("  return $call;\n", call=call)

    def f_return(self, call):
        return fill("  return $call;\n", call=call)

    def c_result_params(self):
        return []

    def f_result_params(self):
        return []

    def f_prologue(self):
        return ""

    # The Fortran caller's declarations of the argument: (name, type) pairs, the
    # explicit one and its hidden length, if any.
    def fortran_args(self, name):
        return [(name, fill("$t, intent(in)", t=self.fortran))]

    def fortran_hidden(self, name):
        return []

    def fortran_result_args(self):
        return []

    # The test registry's call of each form: the argument as the thunk passes it
    # (from a WrapCall c), and where the answer goes (a WrapAnswer out).
    def c_thunk_arg(self, i):
        return fill("c.args[$i].$field", i=i, field=self.field)

    def f_thunk_setup(self, i):
        return fill("  $t v$i = c.args[$i].$field;\n", t=self.f_type[len("const "):-1], i=i, field=self.field)

    def f_thunk_args(self, i):
        return [fill("&v$i", i=i)]

    def f_thunk_hidden(self, i):
        return None

    def c_thunk_store(self, call):
        return fill("  out.$field = $call;\n", field=self.field, call=call)

    def f_thunk_store(self, call):
        return fill("  out.f = $call;\n", call=call)

    # ---- the record classes and their stubs
    def member_arg(self, name):
        return fill("$cpp $name", cpp=self.cpp, name=name)

    def stub_arg(self, name):
        return fill("$cpp $name", cpp=self.cpp, name=name)

    def stub_put(self, index, name):
        return fill("  args.$put($i, $name);\n", put=self.put, i=index, name=name)

    def stub_return(self, call):
        return fill("  return $fn($call);\n", fn=self.result_fn, call=call)

    # ---- the registry
    def registry_arg(self, name):
        return fill("{Type::$type, nullptr, $name}", type=self.registry_type, name=cstr(name))

    def registry_result_class(self):
        return "nullptr"

    def sample_setup(self, index):
        """Lines an invoker needs before it can pass the sample's argument."""
        return ""

    def sample_expr(self, index):
        return fill("s.args[$i].$field", i=index, field=self.field)

    def answer_store(self, call):
        return fill("out.$field = $call;\n", field=self.field, call=call)


def cstr(text):
    return '"%s"' % text


class VoidKind(Kind):
    schema = cpp = "void"
    registry_type = "Void"
    c_result = f_result = "void"
    c_bad = f_bad = ""
    c_doc = "No result; nothing happens on a bad handle."
    f_doc = c_doc

    def c_return(self, call):
        return fill("  $call;\n", call=call)

    f_return = c_return

    def c_thunk_store(self, call):
        return fill("  $call;\n", call=call)

    f_thunk_store = c_thunk_store

    def stub_return(self, call):
        return fill("  acp_stub::Discard($call);\n", call=call)

    def answer_store(self, call):
        return call + ";\n"


class IntKind(Kind):
    schema = cpp = "int"
    registry_type = "Int"
    put = "PutInt"
    result_fn = "acp_stub::IntResult"
    field = "i"
    c_type = c_result = "int"
    f_type = "const int32_t*"
    f_result = "int64_t"
    c_bad = f_bad = "AcpMissingInteger"
    reads = "AfReadInt"
    fortran = "integer(c_int32_t)"
    fortran_result = "integer(c_int64_t)"
    c_doc = "The integer; 99999999 on a bad handle or a missing answer."
    f_doc = "The integer widened to 64 bits; 99999999 on a bad handle or a missing answer."

    def f_return(self, call):
        return fill("  return static_cast<int64_t>($call);\n", call=call)


class RealKind(Kind):
    schema = cpp = "double"
    registry_type = "Double"
    put = "PutReal"
    result_fn = "acp_stub::RealResult"
    field = "d"
    c_type = c_result = f_result = "double"
    f_type = "const double*"
    c_bad = f_bad = "AcpMissingReal"
    reads = "AfReadReal"
    fortran = fortran_result = "real(c_double)"
    c_doc = "The real; 1e38 on a bad handle or a missing answer."
    f_doc = c_doc

    def f_thunk_store(self, call):
        return fill("  out.d = $call;\n", call=call)


class BoolKind(Kind):
    schema = cpp = "bool"
    registry_type = "Bool"
    put = "PutBool"
    result_fn = "acp_stub::BoolResult"
    field = "b"
    c_type = c_result = "bool"
    f_type = "const void*"
    f_result = "int64_t"
    c_bad = "false"
    f_bad = "0"
    reads = "AfReadLogical"
    fortran = "logical(c_bool)"
    fortran_result = "integer(c_int64_t)"
    c_doc = "The flag; false on a bad handle or a missing answer."
    f_doc = "1 or 0; 0 on a bad handle or a missing answer."

    def f_return(self, call):
        return fill("  return $call ? 1 : 0;\n", call=call)

    def f_thunk_setup(self, i):
        return fill("  int32_t v$i = c.args[$i].logical;\n", i=i)


class TextKind(Kind):
    schema = cpp = "AString"
    registry_type = "String"
    put = "PutText"
    result_fn = "acp_stub::TextResult"
    field = "text"
    c_type = f_type = "const char*"
    c_result = "int"
    f_result = "void"
    c_bad = "0"
    f_bad = ""
    c_doc = ("Copies the text into buffer (at most bufferLength - 1 bytes and a NUL) and answers their number; "
             "a null buffer answers the full length; 0 and the buffer untouched on a bad handle.")
    f_doc = "The text blank-padded into result, without a NUL; all blanks on a bad handle."

    def c_pass(self, name):
        return fill("AcTextArg($name)", name=name)

    def f_hidden(self, name):
        return fill("size_t ${name}Length", name=name)

    def fortran_args(self, name):
        return [(fill("$name(*)", name=name), "character(kind=c_char), intent(in)")]

    def fortran_hidden(self, name):
        return [(fill("${name}Length", name=name), "integer(c_size_t), value")]

    def fortran_result_args(self):
        return [("result(*)", "character(kind=c_char), intent(inout)"), ("resultLength", "integer(c_size_t), value")]

    def f_setup(self, name):
        return fill("  AfText t_$name($name, AfLength(${name}Length));\n", name=name)

    def f_pass(self, name):
        return fill("AString(t_$name.c_str())", name=name)

    def c_result_params(self):
        return ["char* buffer", "int bufferLength"]

    def f_result_params(self):
        return ["char* result", "size_t resultLength"]

    def f_prologue(self):
        return "  AfPutText(result, AfLength(resultLength), nullptr);\n"

    def c_return(self, call):
        return fill("  return AcCopyTextResult($call, buffer, bufferLength);\n", call=call)

    def f_return(self, call):
        return fill("  AfPutTextResult(result, AfLength(resultLength), $call);\n", call=call)

    def f_thunk_setup(self, i):
        return fill("  FortranText t$i(c.args[$i].text);\n", i=i)

    def f_thunk_args(self, i):
        return [fill("t$i.data()", i=i)]

    def f_thunk_hidden(self, i):
        return fill("t$i.length()", i=i)

    def c_thunk_store(self, call):
        return fill("  out.count = $call;\n", call=call)

    def f_thunk_store(self, call):
        return fill("  $call;\n", call=call)

    def sample_expr(self, index):
        return fill("AString(s.args[$i].text)", i=index)

    def answer_store(self, call):
        return fill("out.SetText($call);\n", call=call)


class NullTextKind(TextKind):
    """A text result that tells a null BSTR answer (no text) from the empty text; every
    other answer gives the empty text, as for TextKind. The flat wrappers are TextKind's:
    their copy rule makes no text an empty copy (C) or a blank field (Fortran)."""
    result_fn = "acp_stub::TextOrNoTextResult"
    null_text = True


class VariantKind(Kind):
    schema = cpp = "VARIANT"
    registry_type = "Variant"
    put = "PutVariant"
    result_fn = "acp_stub::VariantResult"
    field = "variant"
    owned_first = True
    flat = False

    def sample_expr(self, index):
        return fill("*s.args[$i].variant", i=index)


class RecordKind(Kind):
    """A record class: by reference as argument, by value as result."""
    registry_type = "Record"
    put = "PutRecord"
    is_record = True
    field = "handle"
    c_type = c_result = "AcRecord*"
    f_type = "const AfHandle*"
    f_result = "int64_t"
    fortran = fortran_result = "integer(c_int64_t)"
    c_bad = "nullptr"
    f_bad = "0"

    @property
    def c_doc(self):
        return fill("New handle on an $cls proxy (also when the database answers no record), "
                    "caller releases with AcRelease; null on a bad handle.", cls=self.cpp)

    @property
    def f_doc(self):
        return fill("New handle on an $cls proxy as a 64-bit integer, caller releases with AFRELEASE; "
                    "0 on a bad handle.", cls=self.cpp)

    def c_pass(self, name):
        return fill("AcRecordArg<$cls>($name)", cls=self.cpp, name=name)

    def f_pass(self, name):
        return fill("AcRecordArg<$cls>(AfHandleOf($name))", cls=self.cpp, name=name)

    def c_return(self, call):
        return fill("  return AcNewRecordHandle([&] { return new $cls($call); });\n", cls=self.cpp, call=call)

    def f_return(self, call):
        return fill("  return AfResult(AcNewRecordHandle([&] { return new $cls($call); }));\n", cls=self.cpp,
                    call=call)

    def c_thunk_arg(self, i):
        return fill("static_cast<AcRecord*>(c.args[$i].handle)", i=i)

    def f_thunk_setup(self, i):
        return fill("  AfHandle v$i = HandleVariable(c.args[$i].handle);\n", i=i)

    def c_thunk_store(self, call):
        return fill("  out.handle = $call;\n", call=call)

    def f_thunk_store(self, call):
        return fill("  out.handle = reinterpret_cast<void*>(static_cast<intptr_t>($call));\n", call=call)

    def __init__(self, cls):
        self.schema = self.cpp = cls

    def member_arg(self, name):
        return fill("$cls& $name", cls=self.cpp, name=name)

    def stub_arg(self, name):
        return fill("const AcpBaseRecord& $name", name=name)

    def stub_return(self, call):
        return fill("  return acp_detail::WrapAnsweredRecord<$cls>(acp_stub::RecordResult($call), false);\n",
                    cls=self.cpp, call=call)

    def registry_arg(self, name):
        return fill("{Type::Record, $cls, $name}", cls=cstr(self.cpp), name=cstr(name))

    def registry_result_class(self):
        return cstr(self.cpp)

    def sample_setup(self, index):
        return fill("  $cls a$i(s.args[$i].record, true);\n", cls=self.cpp, i=index)

    def sample_expr(self, index):
        return fill("a$i", i=index)

    def answer_store(self, call):
        return fill("out.object.reset(new $cls($call));\n", cls=self.cpp, call=call)


VALUE_KINDS = {k.schema: k for k in (VoidKind(), IntKind(), RealKind(), BoolKind(), TextKind(), VariantKind())}


def kind_of(type_name):
    """The kind of a schema type; any name that is not a value type is a record class
    (the schema reader has checked that the class exists)."""
    return VALUE_KINDS.get(type_name) or RecordKind(type_name)


def arg_kind(arg):
    return kind_of(arg.type)


NULL_TEXT_KIND = NullTextKind()


def result_kind(method):
    if method.null_text:
        return NULL_TEXT_KIND
    return kind_of(method.result)


class MemberKind:
    """An attribute member kind of the schema (`attr <kind> ...`)."""

    def __init__(self, schema, cpp, registry_kind, qualifier=None):
        self.schema = schema
        self.cpp = cpp                      # the C++ member type (collections: a template)
        self.registry_kind = registry_kind  # the acp_registry::Kind enumerator
        self.qualifier = qualifier          # the binding qualifier of a qualified real

    def cpp_type(self, member):
        return self.cpp.format(key=member.key, value=member.value)


MEMBER_KINDS = {k.schema: k for k in (
    MemberKind("real", "AcpReal", "Real"),
    MemberKind("int", "AcpInteger", "Integer"),
    MemberKind("bool", "AcpBool", "Bool"),
    MemberKind("string", "AcpString", "String"),
    MemberKind("untyped", "AcpUntypedArray", "Untyped"),
    MemberKind("calc", "AcpIOQualReal", "Calculated", "Calculated"),
    MemberKind("input", "AcpIOQualReal", "Input", "Input"),
    MemberKind("array", "AcpArray<{key}, {value}>", "Array"),
    MemberKind("ref", "AcpReference<{value}>", "Reference"),
)}
# The kinds written by name in an attr line; array<K,V> and ref<T> have their own syntax.
SCALAR_MEMBER_KINDS = [k for k in MEMBER_KINDS if k not in ("array", "ref")]
