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
    owned_first = False   # the argument belongs to the method from the start of the stub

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
    result_fn = "acp_stub::Discard"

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


class RealKind(Kind):
    schema = cpp = "double"
    registry_type = "Double"
    put = "PutReal"
    result_fn = "acp_stub::RealResult"
    field = "d"


class BoolKind(Kind):
    schema = cpp = "bool"
    registry_type = "Bool"
    put = "PutBool"
    result_fn = "acp_stub::BoolResult"
    field = "b"


class TextKind(Kind):
    schema = cpp = "AString"
    registry_type = "String"
    put = "PutText"
    result_fn = "acp_stub::TextResult"
    field = "text"

    def sample_expr(self, index):
        return fill("AString(s.args[$i].text)", i=index)

    def answer_store(self, call):
        return fill("out.SetText($call);\n", call=call)


class VariantKind(Kind):
    schema = cpp = "VARIANT"
    registry_type = "Variant"
    put = "PutVariant"
    result_fn = "acp_stub::VariantResult"
    field = "variant"
    owned_first = True

    def sample_expr(self, index):
        return fill("*s.args[$i].variant", i=index)


class RecordKind(Kind):
    """A record class: by reference as argument, by value as result."""
    registry_type = "Record"
    put = "PutRecord"
    is_record = True

    def __init__(self, cls):
        self.schema = self.cpp = cls

    def member_arg(self, name):
        return fill("$cls& $name", cls=self.cpp, name=name)

    def stub_arg(self, name):
        return fill("const AcpBaseRecord& $name", name=name)

    def stub_return(self, call):
        return fill("  return $cls(acp_stub::RecordResult($call), false);\n", cls=self.cpp, call=call)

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


def result_kind(method):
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
