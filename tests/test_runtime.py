"""The extension-module runtime, exercised through its probe module."""
import ctypes
import inspect
import os
import pathlib
import shutil
import subprocess
import sys
import sysconfig
import types

import numpy as np
import pytest

import tamarin_alg._runtime_probe as probe
from recording import watching


def test_load_binds_names_in_order():
    names = [k for k in vars(probe) if not k.startswith("__")]
    # import math; import os.path as ospath; from collections import OrderedDict, deque;
    # from json import *  (json's __all__, in its order); then the definitions.
    import json

    expected_head = ["math", "ospath", "OrderedDict", "deque", *json.__all__, "three", "collect"]
    assert names[: len(expected_head)] == expected_head
    assert names[-2:] == ["Box", "SubBox"]
    assert "decoder" not in names  # not in json.__all__


@pytest.mark.parametrize(
    "call, message",
    [
        ("three(1)", "three() takes at least 2 positional arguments (1 given)"),
        ("three()", "three() takes at least 2 positional arguments (0 given)"),
        ("three(1, 2, 3, 4)", "three() takes at most 3 positional arguments (4 given)"),
        ("three(b=1)", "three() takes at least 2 positional arguments (0 given)"),
        ("three(1, c=1)", "three() takes at least 2 positional arguments (1 given)"),
        # a missing required argument is reported before an unknown keyword
        ("three(1, zz=1)", "three() takes at least 2 positional arguments (1 given)"),
        ("three(1, 2, a=3)", "three() got multiple values for keyword argument 'a'"),
        ("three(1, 2, d=3)", "three() got an unexpected keyword argument 'd'"),
        ("wrap()", "wrap() takes exactly 1 positional argument (0 given)"),
        ("wrap(1, 2)", "wrap() takes exactly 1 positional argument (2 given)"),
        ("fail_value(1)", "fail_value() takes exactly 0 positional arguments (1 given)"),
        ("collect()", "collect() takes at least 1 positional argument (0 given)"),
        ("collect(1, first=2)", "collect() got multiple values for keyword argument 'first'"),
        # methods count the object among the positional arguments
        ("Box(1, 2)", "__init__() takes at most 2 positional arguments (3 given)"),
        ("Box().get(1)", "get() takes exactly 1 positional argument (2 given)"),
        ("Box.twice()", "twice() takes exactly 1 positional argument (0 given)"),
    ],
)
def test_argument_errors_use_the_interpreter_texts(call, message):
    with pytest.raises(TypeError) as info:
        eval(call, vars(probe))
    assert str(info.value) == message


def test_binding_keywords_defaults_and_collectors():
    assert probe.three(1, 2) == (1, 2, 3)
    assert probe.three(c=9, b=8, a=7) == (7, 8, 9)
    assert probe.three(1, c=5, b=4) == (1, 4, 5)
    assert probe.collect(1, 2, 3, x=4, y=5) == (1, (2, 3), {"x": 4, "y": 5})
    assert probe.collect(first=0) == (0, (), {})


class IntList(list):
    pass


@pytest.mark.parametrize(
    "kwargs, message",
    [
        ({"n": True}, "Argument 'n' has incorrect type (expected int, got bool)"),
        ({"n": 3.0}, "Argument 'n' has incorrect type (expected int, got float)"),
        ({"n": None}, "Argument 'n' has incorrect type (expected int, got NoneType)"),
        ({"items": (1,)}, "Argument 'items' has incorrect type (expected list, got tuple)"),
        ({"items": IntList()}, "Argument 'items' has incorrect type (expected list, got IntList)"),
        ({"text": None}, "Argument 'text' has incorrect type (expected str, got NoneType)"),
    ],
)
def test_exact_type_check(kwargs, message):
    with pytest.raises(TypeError) as info:
        probe.typed(**kwargs)
    assert str(info.value) == message


def test_exact_type_check_accepts_exact_types_and_none_where_defaulted():
    assert probe.typed(5, [1], "y") == (5, [1], "y")
    assert probe.typed(items=None) == (3, None, "x")


def test_numpy_integer_is_not_an_int():
    np = pytest.importorskip("numpy")
    with pytest.raises(TypeError, match=r"expected int, got numpy\.int64"):
        probe.typed(np.int64(3))


def test_function_attributes_and_signature():
    f = probe.typed
    assert f.__name__ == "typed" and f.__qualname__ == "typed"
    assert f.__module__ == "tamarin_alg._runtime_probe"
    assert f.__defaults__ == (3, None, "x")
    assert f.__annotations__ == {"n": "int", "items": "list", "text": "str", "return": "tuple"}
    assert str(inspect.signature(f)) == "(n: 'int' = 3, items: 'list' = None, text: 'str' = 'x') -> 'tuple'"
    assert probe.three.__doc__ == "Return the three arguments."
    assert str(inspect.signature(probe.collect)) == "(first, *rest, **options)"
    assert probe.Box.get.__qualname__ == "Box.get"
    assert str(inspect.signature(probe.Box().get)) == "()"
    assert repr(probe.three).startswith("<function three at ")


def test_classes_are_plain_python_classes():
    Box, SubBox = probe.Box, probe.SubBox
    assert type(Box) is type and Box.__bases__ == (object,) and SubBox.__bases__ == (Box,)
    assert Box.__module__ == "tamarin_alg._runtime_probe"
    b = Box(5)
    assert vars(b) == {"value": 5} and b.get() == 5
    b.value = 6  # attributes are read anew at every use
    assert Box.get(b) == 6
    assert Box.twice(4) == 8 and b.twice(3) == 6
    assert Box.kind() == "Box" and SubBox.kind() == "SubBox"
    assert Box.LIMIT == 14
    assert SubBox(1).get() == 101

    class Child(Box):  # a caller may derive and replace methods
        def get(self):
            return "child"

    assert Child(2).get() == "child" and Child(2).value == 2


def test_class_tables_give_the_doc_methods_and_their_kinds_in_order():
    SubBox = probe.SubBox
    assert probe.Box.__doc__ is None and SubBox.__doc__ == "A Box whose get() adds 100."
    assert list(vars(SubBox)) == ["__module__", "__doc__", "get", "scaled", "kind"]
    assert [type(vars(SubBox)[k]).__name__ for k in ("get", "scaled", "kind")] == [
        "compiled_function", "staticmethod", "classmethod"]
    assert SubBox.get.__doc__ == "The value plus 100."
    assert SubBox.scaled.__doc__ == "x times factor." and SubBox.kind.__doc__ is None


def test_declared_parameters_are_read_by_name():
    assert str(inspect.signature(probe.named)) == "(first, second: 'int' = 2, third='t', *rest, **options)"
    assert probe.named.__annotations__ == {"second": "int"} and probe.named.__doc__ == "Read the parameters by name."
    assert probe.named(1) == ("t", 1, 2, (), {})
    assert probe.named(1, 5, 6, 7, z=1) == (6, 1, 5, (7,), {"z": 1})
    assert probe.named(third=3, first=0) == (3, 0, 2, (), {})
    with pytest.raises(TypeError, match=r"^named\(\) got multiple values for keyword argument 'first'$"):
        probe.named(1, first=2)
    values = probe.literals()
    assert values == (None, True, False, (), -1, 0.602, 0.001, "random", "geq")
    assert [type(v) for v in values] == [type(None), bool, bool, tuple, int, float, float, str, str]
    assert probe.literals.__defaults__ == values


def test_declared_parameters_in_classes_and_closures():
    SubBox = probe.SubBox
    assert SubBox(1).get() == 101 and str(inspect.signature(SubBox(1).get)) == "()"
    assert SubBox.scaled(2) == 6 and SubBox(0).scaled("ab", factor=2) == "abab"
    assert SubBox.kind() == "SubBox" and SubBox.scaled.__qualname__ == "SubBox.scaled"
    add = probe.make_typed_adder(3)
    assert add(4) == 7 and add(4, y=1) == 8
    assert add.__qualname__ == "make_typed_adder.<locals>.add" and str(inspect.signature(add)) == "(x, y=0)"


# One body per line; `None` marks the lines that must compile.
_DECLARATIONS = [
    ('(rt::Params<"self, q_input=None">& f) { return f.arg("q_input"); }', None),
    ('(rt::Params<"self, q=None, *a, **k">& f) { return f.arg("k"); }', None),
    ('(rt::Params<"self, q_input=None">& f) { return f.arg("q_inptu"); }', "parameter_not_in_signature"),
    ('(rt::Params<"self, q_input=None">& f) { return f.arg(1); }', "error"),
    ('(rt::Params<"self, q_input=None">& f) { return f[1]; }', "error"),
    ('(rt::Frame& f) { return f.arg(0); }', "error"),
    ('(rt::Params<"self, q=None, self">& f) { return f.arg("q"); }', "a parameter name is declared twice"),
    ('(rt::Params<"self, q=nothing">& f) { return f.arg("q"); }', "a default is None, True, False"),
    ('(rt::Params<"self, q=\'a\\\\b\'">& f) { return f.arg("q"); }', "a default is None, True, False"),
    ('(rt::Params<"self, q=None, r">& f) { return f.arg("q"); }', "without a default follows one with"),
    ('(rt::Params<"self, *a, b">& f) { return f.arg("b"); }', "only **kwargs may follow *args"),
    ('(rt::Params<"self, *">& f) { return f.arg("self"); }', "each parameter is `name`"),
    ('(rt::Params<"self, 2q">& f) { return f.arg("self"); }', "each parameter is `name`"),
]


def test_declared_parameter_lists_are_checked_while_compiling(tmp_path):
    pybind11 = pytest.importorskip("pybind11")
    compiler = shutil.which("c++") or shutil.which("g++")
    include = pathlib.Path(__file__).resolve().parents[1] / "cpp" / "runtime" / "include"
    if compiler is None or not include.is_dir():
        pytest.skip("needs a C++ compiler and the runtime's headers")
    head = "#include <tamarin_rt/runtime.hpp>\nnamespace py = pybind11;\n"
    lines = [f"py::object body{i}{body}" for i, (body, _) in enumerate(_DECLARATIONS)]
    source = tmp_path / "bodies.cpp"
    source.write_text(head + "\n".join(lines) + "\n")
    result = subprocess.run(
        [compiler, "-std=c++20", "-fsyntax-only", f"-I{include}", f"-I{pybind11.get_include()}",
         f"-I{sysconfig.get_paths()['include']}", str(source)],
        capture_output=True, text=True)
    out = result.stderr
    assert result.returncode != 0
    for number, (body, expected) in enumerate(_DECLARATIONS, start=3):
        at_line = f"bodies.cpp:{number}:" in out
        assert at_line == (expected is not None), (body, out)
    for _, expected in _DECLARATIONS:
        if expected is not None:
            assert expected in out


class Recorded:
    a, b = 1, 2

    def method(self, *args, **kwargs):
        return args, kwargs


@pytest.fixture
def reads():
    log = []
    return log, watching(Recorded, {"method", "a", "b"}, log)()


def test_call_evaluates_the_callee_then_its_arguments_left_to_right(reads):
    log, obj = reads
    assert probe.call_in_order(obj) == ((1, 7, 2.5, True, "text", None), {"k": 2})
    assert log == ["method", "a", "b"]
    log.clear()
    assert probe.list_and_tuple(obj) == ([1, 2], (2, 1))
    assert log == ["a", "b", "b", "a"]
    assert probe.call_many(lambda *a, **k: (a, k)) == (tuple(range(17)), {"last": 17})


def test_call_stops_at_the_first_failing_read(reads):
    log, obj = reads
    obj.method = None  # not callable: the call fails once every argument is read
    with pytest.raises(TypeError, match="'NoneType' object is not callable"):
        probe.call_in_order(obj)
    assert log == ["method", "a", "b"]
    del obj.method
    log.clear()
    type(obj).method = property(lambda self: 1 / 0)
    try:
        with pytest.raises(ZeroDivisionError):
            probe.call_in_order(obj)
    finally:
        type(obj).method = Recorded.method
    assert log == ["method"]

    def failing(*args, **kwargs):
        raise ValueError("from the callee")

    with pytest.raises(ValueError, match="from the callee"):
        probe.call_many(failing)


def test_attr_reads_now():
    box = probe.Box(1)
    assert probe.get_attr(box, "value") == 1
    box.value = 2
    assert probe.get_attr(box, "value") == 2
    with pytest.raises(AttributeError, match="has no attribute 'missing'"):
        probe.get_attr(box, "missing")


class Index:
    def __index__(self):
        return 2


@pytest.mark.parametrize("start, stop", [
    (None, None), (1, None), (None, -2), (-3, 10), (4, 1), (Index(), None), (None, Index()), (1.5, None),
    ("a", None),
])
def test_slices_match_the_interpreter(start, stop):
    seq = list(range(6))

    def outcome(take):
        try:
            return take()
        except Exception as e:  # noqa: BLE001 - the error itself is compared
            return type(e), str(e)

    assert outcome(lambda: probe.slices(seq, start, stop)) == outcome(lambda: (seq[start:stop], seq[:-1], seq[1::2]))


@pytest.mark.parametrize("x, i", [
    (np.arange(6).reshape(2, 3), 1), (np.arange(6).reshape(2, 3), np.int64(-2)), (np.arange(6).reshape(2, 3), 3),
    (np.arange(6).reshape(2, 3), 1.0), (np.arange(3), 0), ([[1, 2], [3, 4]], 0),
])
def test_columns_match_the_interpreter(x, i):
    def outcome(take):
        try:
            return [np.asarray(part).tolist() for part in take()]
        except Exception as e:  # noqa: BLE001 - the error itself is compared
            return type(e), str(e)

    assert outcome(lambda: probe.columns(x, i)) == outcome(lambda: (x[:, i], x[:, 0], x[:, -1]))


def _scratch_module():
    module = types.ModuleType("tamarin_alg.Grover._scratch")
    module.__package__ = "tamarin_alg.Grover"
    return module


def _bound(module):
    return {k: v for k, v in vars(module).items() if not k.startswith("__")}


def _outcome(run):
    module = _scratch_module()
    try:
        run(module)
    except Exception as e:  # noqa: BLE001 - the error itself is compared
        return type(e), str(e), _bound(module)
    return _bound(module)


@pytest.mark.parametrize("statements", [
    "import math",
    "import os.path",
    "import os.path as p, json",
    "from collections import OrderedDict, deque as dq",
    "from json import *",
    "from .. import plugin\nfrom ..plugin import *\nfrom ..QAOA import qaoa as q",
    "import math  \n\nimport  sys ",
    "from json import dumps\nfrom json import missing_name",
    "import no_such_module_here",
    "from ..... import x",
])
def test_imports_match_the_interpreter(statements):
    assert _outcome(lambda m: probe.import_into(m, statements)) == _outcome(lambda m: exec(statements, vars(m)))


@pytest.mark.parametrize("statements", [
    "imports math", "import", "import math,", "import os.path as", "import os.path as a.b", "import a..b",
    "from json import", "from json import a as b c", "from json  dumps", "from . import *x", "from 1json import x",
    "import math\nfrom json import",
])
def test_malformed_imports_raise_syntax_error_and_bind_nothing(statements):
    module = _scratch_module()
    with pytest.raises(SyntaxError):
        compile(statements, "<test>", "exec")
    with pytest.raises(SyntaxError, match="not an import statement"):
        probe.import_into(module, statements)
    assert _bound(module) == {}


def test_closure_and_global_lookup():
    add3 = probe.make_adder(3)
    assert add3(4) == 7
    assert add3.__qualname__ == "make_adder.<locals>.add"
    assert probe.lookup("OrderedDict") is __import__("collections").OrderedDict
    assert probe.lookup("len") is len  # falls back to builtins
    with pytest.raises(NameError, match="name 'missing' is not defined"):
        probe.lookup("missing")
    probe.replaced = "mine"  # globals are read at call time
    try:
        assert probe.lookup("replaced") == "mine"
    finally:
        del probe.replaced


def test_wrapping_of_values_without_len():
    items = [1, 2]
    assert probe.wrap(items) is items
    assert probe.wrap(3) == [3] and probe.wrap(None) == [None]
    assert probe.wrap("ab") == "ab"

    class Broken:
        def __getattr__(self, name):
            raise RuntimeError("any lookup error counts as absent")

    broken = Broken()
    assert probe.wrap(broken) == [broken]


def _python_unpack(value):
    a, b = value
    return a, b


class _BrokenIter:
    def __iter__(self):
        raise TypeError("broken iterator")


@pytest.mark.parametrize("make", [
    lambda: (1, 2), lambda: [1, 2], lambda: "ab", lambda: iter([1, 2]), lambda: {1: "x", 2: "y"},
    lambda: (1,), lambda: (1, 2, 3), lambda: [], lambda: iter(range(5)), lambda: 5, lambda: None,
    lambda: _BrokenIter(),
])
def test_unpacking_matches_the_interpreter(make):
    def outcome(unpack):
        try:
            return unpack(make())
        except Exception as e:  # noqa: BLE001 - the error itself is compared
            return type(e), str(e)

    assert outcome(probe.unpack_pair) == outcome(_python_unpack)


def test_unpacking_stops_one_item_past_the_count():
    taken = []

    def items():
        for i in range(10):
            taken.append(i)
            yield i

    with pytest.raises(ValueError, match=r"^too many values to unpack \(expected 2\)$"):
        probe.unpack_pair(items())
    assert taken == [0, 1, 2]


def test_printing_goes_through_builtin_print(capsys, monkeypatch):
    probe.two_items("x:", 2)
    probe.shout(1, "a", None)
    assert capsys.readouterr().out == "x: 2\n1 a None\n"
    seen = []
    monkeypatch.setattr("builtins.print", lambda *a: seen.append(a))
    probe.two_items("y", 3)
    assert seen == [("y", 3)]


def test_errors_raised_by_bodies():
    with pytest.raises(ValueError, match="bad value"):
        probe.fail_value()
    with pytest.raises(NameError, match="Method not recognized"):
        probe.fail_name()


def test_module_body_refuses_a_second_module_object():
    lib = ctypes.PyDLL(probe.__file__)
    init = lib.PyInit__runtime_probe
    init.restype = ctypes.c_void_p
    definition = init()
    exec_def = ctypes.pythonapi.PyModule_ExecDef
    exec_def.argtypes = [ctypes.py_object, ctypes.c_void_p]
    exec_def.restype = ctypes.c_int
    assert exec_def(probe, definition) == 0  # its own module: nothing to do
    with pytest.raises(RuntimeError) as info:
        exec_def(types.ModuleType("other"), definition)
    assert str(info.value) == (
        "Module '_runtime_probe' has already been imported. Re-initialisation is not supported."
    )


def test_reimport_gives_the_same_module():
    import importlib.util

    spec = importlib.util.find_spec("tamarin_alg._runtime_probe")
    again = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(again)
    assert again is probe


def test_second_interpreter_is_refused(tmp_path):
    testcapi = pytest.importorskip("_testcapi")
    if not hasattr(testcapi, "run_in_subinterp"):
        pytest.skip("no subinterpreters here")
    out = tmp_path / "out.txt"
    inner = (
        "try:\n"
        "    import tamarin_alg._runtime_probe\n"
        "    result = 'loaded'\n"
        "except ImportError as e:\n"
        "    result = 'ImportError: ' + str(e)\n"
        f"open({str(out)!r}, 'w').write(result)\n"
    )
    # A fresh process, so that the module is first loaded by its main interpreter.
    script = f"import _testcapi, tamarin_alg._runtime_probe\n_testcapi.run_in_subinterp({inner!r})\n"
    subprocess.run([sys.executable, "-c", script], check=True, env=os.environ.copy())
    assert out.read_text() == (
        "ImportError: Interpreter change detected - this module can only be loaded into one "
        "interpreter per process."
    )
