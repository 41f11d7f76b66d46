// tamarin_alg._runtime_probe: exercises every piece of the extension-module runtime, for the test suite.
#include <tamarin_rt/runtime.hpp>

namespace py = pybind11;

namespace {

// With c defaulting to 3, three(1, 2) returns (1, 2, 3), and three(1, 2, 4) returns (1, 2, 4).
py::object three(rt::Params<"a, b, c=3">& f) { return rt::tuple_of({f["a"], f["b"], f["c"]}); }

// The starred and double-starred parameters collect extra arguments: collect(1, 2, 3, x=4) yields
// first 1, rest holding 2 and 3, and options holding x.
py::object collect(rt::Params<"first, *rest, **options">& f) {
    return rt::tuple_of({f["first"], f["rest"], f["options"]});
}

py::object typed(rt::Params<"n: int = 3, items: list = None, text: str = 'x'">& f) {
    // The fourth argument is true only for items, the one parameter whose default is None; n and
    // text pass it false.
    rt::check_exact_type(f["n"], &PyLong_Type, "n", false);
    rt::check_exact_type(f["items"], &PyList_Type, "items", true);
    rt::check_exact_type(f["text"], &PyUnicode_Type, "text", false);
    return rt::tuple_of({f["n"], f["items"], f["text"]});
}

py::object wrap(rt::Params<"value">& f) { return rt::wrap_list(f["value"]); }

py::object shout(rt::Params<"*items">& f) {
    py::object builtin_print = f.g("print");
    // The * unpacks the collected tuple into separate positional arguments, so shout(1, 2) calls
    // print(1, 2) rather than print((1, 2)).
    builtin_print(*f["items"]);
    return rt::none();
}

py::object two_items(rt::Params<"a, b">& f) {
    rt::print(f["a"], f["b"]);
    return rt::none();
}

// A name looked up in the module globals at call time.
py::object lookup(rt::Params<"name">& f) { return f.g(py::str(f["name"]).cast<std::string>().c_str()); }

// unpack_pair(value) -> (a, b) after `a, b = value`
py::object unpack_pair(rt::Params<"value">& f) {
    std::vector<py::object> items = rt::unpack(f["value"], 2);
    return rt::tuple_of({items[0], items[1]});
}

// captured(0) is the first entry of the tuple handed to make_closure below, so make_adder(5)(2)
// returns 7.
py::object adder_call(rt::Params<"x">& f) { return f.captured(0) + f["x"]; }
py::object make_adder(rt::Params<"n">& f) {
    return rt::make_closure("add", "make_adder.<locals>.add", adder_call, f, rt::tuple_of({f["n"]}));
}

py::object box_init(rt::Params<"self, value=0">& f) {
    // Stores the value on the instance; box_get and sub_get read it back through the attribute.
    f["self"].attr("value") = f["value"];
    return rt::none();
}
py::object box_get(rt::Params<"self">& f) { return rt::attr(f["self"], "value"); }
py::object box_twice(rt::Params<"x">& f) { return f["x"] * py::int_(2); }
py::object box_kind(rt::Params<"cls">& f) { return rt::attr(f["cls"], "__name__"); }
py::object sub_get(rt::Params<"self">& f) {
    // Calls Box.get explicitly with self, looking Box up at call time, then adds 100; a SubBox
    // built with value 4 returns 104 from get().
    return rt::call({f.g("Box").attr("get"), f["self"]}) + py::int_(100);
}
py::object sub_scaled(rt::Params<"x, factor: int = 3">& f) { return f["x"] * f["factor"]; }
py::object sub_kind(rt::Params<"cls">& f) { return rt::attr(f["cls"], "__name__"); }

// The captured n is added first and y defaults to 0, so make_typed_adder(1)(2) gives 3 and
// make_typed_adder(1)(2, 3) gives 6.
py::object typed_adder_call(rt::Params<"x, y=0">& f) { return f.captured(0) + f["x"] + f["y"]; }
py::object make_typed_adder(rt::Params<"n">& f) {
    return rt::make_closure("add", "make_typed_adder.<locals>.add", typed_adder_call, f,
                            rt::tuple_of({f["n"]}));
}

// A body that declares its parameters and reads them by name, in another order.
py::object named(rt::Params<"first, second: int = 2, third='t', *rest, **options">& f) {
    // Reads the parameters in an order unlike their declaration, mixing the [] and arg()
    // accessors, so the tests see binding by name and not by position.
    return rt::tuple_of({f["third"], f["first"], f.arg("second"), f["rest"], f["options"]});
}

// Every kind of default a parameter list may write.
py::object literals(
    rt::Params<"a=None, b=True, c=False, d=(), e=-1, f=0.602, g=1e-3, h='random', i=\"geq\"">& f) {
    return rt::tuple_of({f["a"], f["b"], f["c"], f["d"], f["e"], f["f"], f["g"], f["h"], f["i"]});
}

// obj.method(obj.a, 7, 2.5, True, 'text', None, k=obj.b): the method is looked up first.
py::object call_in_order(rt::Params<"obj">& f) {
    py::handle obj = f["obj"];
    // The elements of a braced initializer list are evaluated left to right, which keeps the
    // lookup of method before the reads of a and b, as the interpreter would do.
    return rt::call({obj.attr("method"), rt::attr(obj, "a"), 7, 2.5, true, "text", rt::none(),
                     py::arg("k") = obj.attr("b")});
}

// fn(0, 1, ..., 16, last=17): more arguments than the call keeps on its stack.
py::object call_many(rt::Params<"fn">& f) {
    // Seventeen positional arguments plus one keyword.
    return rt::call(
        {f["fn"], 0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, py::arg("last") = 17});
}

// [obj.a, obj.b] and (obj.b, obj.a)
py::object list_and_tuple(rt::Params<"obj">& f) {
    py::handle obj = f["obj"];
    py::list items = rt::list_of({obj.attr("a"), obj.attr("b")});
    // The result nests a list inside a tuple, ([a, b], (b, a)), with each attribute read
    // separately.
    return rt::tuple_of({items, rt::tuple_of({obj.attr("b"), obj.attr("a")})});
}

py::object get_attr(rt::Params<"obj, name">& f) {
    return rt::attr(f["obj"], py::str(f["name"]).cast<std::string>().c_str());
}

// (seq[start:stop], seq[:-1], seq[1::2]) with Python objects, then C++ integers, as bounds.
py::object slices(rt::Params<"seq, start, stop">& f) {
    py::handle seq = f["seq"];
    // {} and std::nullopt stand for omitted bounds; with seq = [0, 1, 2, 3, 4], start 1 and stop 3
    // the result is ([1, 2], [0, 1, 2, 3], [1, 3]).
    return rt::tuple_of(
        {rt::slice(seq, f["start"], f["stop"]), rt::slice(seq, {}, -1), rt::slice(seq, 1, std::nullopt, 2)});
}

// (x[:, i], x[:, 0], x[:, -1]) with a Python object, then C++ integers, as the index.
py::object columns(rt::Params<"x, i">& f) {
    py::handle x = f["x"];
    return rt::tuple_of({rt::column(x, f["i"]), rt::column(x, 0), rt::column(x, -1)});
}

// Run import statements into another module, as its body would.
py::object import_into(rt::Params<"module, statements">& f) {
    // reinterpret_borrow takes a new reference to the caller's object without checking that it is
    // a module.
    rt::Module target(py::reinterpret_borrow<py::module_>(f["module"]));
    target.imports(py::str(f["statements"]).cast<std::string>());
    return rt::none();
}

py::object fail_value(rt::Params<"">&) { throw py::value_error("bad value"); }
// Raises through the runtime's raise helper, while fail_value throws a pybind11 exception, so both
// error paths are exercised.
py::object fail_name(rt::Params<"">&) { rt::raise(PyExc_NameError, "Method not recognized"); }

}  // namespace

TAMARIN_MODULE(_runtime_probe, m,
               "Probe of the extension-module runtime on which every algorithm module is built (argument\n"
               "binding and its errors, exact-type checks, classes, imports, evaluation order); the\n"
               "tests call it. Not part of the package's interface.") {
    // Covers the four statement forms: plain import, dotted import with an alias, a from-import of
    // several names, and a star import.
    m.imports(
        "import math\n"
        "import os.path as ospath\n"
        "from collections import OrderedDict, deque\n"
        "from json import *");
    m.def("three", three, rt::doc("Return the three arguments."));
    // An entry may carry a third element, either a return annotation or a doc string.
    m.defs({
        {"collect", collect},
        {"typed", typed, rt::returns("tuple")},
        {"wrap", wrap},
        {"shout", shout},
        {"two_items", two_items},
        {"lookup", lookup},
        {"make_adder", make_adder},
        {"unpack_pair", unpack_pair},
        {"named", named, "Read the parameters by name."},
        {"literals", literals},
        {"call_in_order", call_in_order},
        {"call_many", call_many},
        {"list_and_tuple", list_and_tuple},
        {"get_attr", get_attr},
        {"slices", slices},
        {"columns", columns},
        {"make_typed_adder", make_typed_adder},
        {"import_into", import_into},
        {"fail_value", fail_value},
        {"fail_name", fail_name},
    });
    // Box has no bases; twice and kind are wrapped as a static method and a class method.
    py::object box = m.cls("Box", {},
                           {
                               {"__init__", box_init},
                               {"get", box_get},
                               rt::staticmethod("twice", box_twice),
                               rt::classmethod("kind", box_kind),
                           });
    // LIMIT is set on the class after it is created, so SubBox, built from box, inherits it.
    box.attr("LIMIT") = py::int_(14);
    // SubBox overrides get and kind, adds scaled, and keeps Box's __init__ and twice.
    m.cls("SubBox", {box}, "A Box whose get() adds 100.",
          {
              {"get", sub_get, "The value plus 100."},
              rt::staticmethod("scaled", sub_scaled, "x times factor."),
              rt::classmethod("kind", sub_kind),
          });
}
