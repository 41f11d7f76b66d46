"""The layout of the algorithm modules, read from their sources: cpp/alg mirrors the package tree,
cpp/alg/README.md lists what each module imports, the imports keep to the allowed packages with no
circle, and every global name a module looks up is bound by its imports or its own definitions."""
import ast
import builtins
import importlib
import pathlib
import re
import sys
import tomllib

import pytest

ROOT = pathlib.Path(__file__).resolve().parents[1]
ALG = ROOT / "cpp" / "alg"
PACKAGE = ROOT / "src" / "tamarin_alg"

# ---------------------------------------------------------------------------------------
# Reading C++ sources
# ---------------------------------------------------------------------------------------

_TOKEN = re.compile(
    r"""(?P<skip>\s+|//[^\n]*|/\*.*?\*/|\#[^\n]*)
      | R"(?P<delim>[^(\s]*)\((?P<raw>.*?)\)(?P=delim)"
      | "(?P<str>(?:[^"\\\n]|\\.)*)"
      | '(?:[^'\\\n]|\\.)*'
      | (?P<id>[A-Za-z_]\w*)
      | \d[\w.']*
      | (?P<punct>::|->|.)""",
    re.VERBOSE | re.DOTALL)
_ESCAPES = {"n": "\n", "t": "\t", "r": "\r", "\\": "\\", '"': '"', "'": "'", "0": "\0"}


def tokens(text):
    """The C++ text as (kind, value) tokens: "str" (a string literal, decoded), "id", "punct" or
    "other"; comments and preprocessor lines are left out."""
    out = []
    for match in _TOKEN.finditer(text):
        if match["skip"] is not None:
            continue
        if match["raw"] is not None:
            out.append(("str", match["raw"]))
        elif match["str"] is not None:
            out.append(("str", re.sub(r"\\(.)", lambda m: _ESCAPES.get(m[1], m[0]), match["str"])))
        elif match["id"] is not None:
            out.append(("id", match["id"]))
        elif match["punct"] is not None:
            out.append(("punct", match["punct"]))
        else:
            out.append(("other", match[0]))
    return out


def text(some_tokens):
    """Tokens written back as C++ (without spaces)."""
    return "".join(f'"{value}"' if kind == "str" else value for kind, value in some_tokens)


class Module:
    """What an algorithm module's source says: its name, import statements, definitions and the
    global names its functions look up."""

    # Helpers that hand a name to `.g(...)` for their caller: the helper, the position of the
    # name among its arguments, and the parameter it arrives in.
    HELPERS = {"on": (0, "gate"), "init_base": (1, "class_name")}
    # `.g(...)` of a name that comes from Python at run time: not checkable here.
    DYNAMIC = {'py::str(f["name"]).cast<std::string>().c_str()'}

    def __init__(self, source):
        self.tokens = tokens(source)
        at = self._find(("id", "TAMARIN_MODULE"), ("punct", "("))
        assert len(at) == 1, "one TAMARIN_MODULE per source"
        self.name, self.var = self.tokens[at[0] + 2][1], self.tokens[at[0] + 4][1]
        self.imports = "\n".join(self._first_string(i) for i in self._calls(self.var, "imports"))
        self.defined = {self._first_string(i) for kind in ("def", "cls", "set") for i in self._calls(self.var, kind)}
        self.defined |= {name for i in self._calls(self.var, "defs") for name in self._table_names(i)}
        self.all = None
        for i in self._calls(self.var, "set"):
            if self._first_string(i) == "__all__":
                self.all = [value for kind, value in self._argument_tokens(i)[1] if kind == "str"]
        self.lookups, self.unresolved = set(), set()
        for i in self._find(("punct", "."), ("id", "g"), ("punct", "(")):
            (argument,) = self._argument_tokens(i + 3)
            if [kind for kind, _ in argument] == ["str"]:
                self.lookups.add(argument[0][1])
            elif text(argument) not in self.DYNAMIC | {parameter for _, parameter in self.HELPERS.values()}:
                self.unresolved.add(text(argument))
        for helper, (position, _) in self.HELPERS.items():
            for i in self._find(("id", helper), ("punct", "(")):
                arguments = self._argument_tokens(i + 2)
                if len(arguments) > position and [kind for kind, _ in arguments[position]] == ["str"]:
                    self.lookups.add(arguments[position][0][1])

    def _find(self, *pattern):
        n = len(pattern)
        return [i for i in range(len(self.tokens) - n + 1) if tuple(self.tokens[i:i + n]) == pattern]

    def _calls(self, var, method):
        """Token positions just inside the parentheses of var.method(...)."""
        return [i + 4 for i in self._find(("id", var), ("punct", "."), ("id", method), ("punct", "("))]

    def _argument_tokens(self, i):
        """The arguments of the call whose parentheses open just before position i, each a list of
        tokens (adjacent string literals joined into one)."""
        arguments, current, depth = [], [], 0
        for kind, value in self.tokens[i:]:
            if kind == "punct" and value in "([{":
                depth += 1
            elif kind == "punct" and value in ")]}":
                if depth == 0:
                    break
                depth -= 1
            if kind == "punct" and value == "," and depth == 0:
                arguments.append(current)
                current = []
            elif kind == "str" and current and current[-1][0] == "str":
                current[-1] = ("str", current[-1][1] + value)
            else:
                current.append((kind, value))
        return arguments + [current]

    def _first_string(self, i):
        first = self._argument_tokens(i)[0]
        assert first and first[0][0] == "str", f"{self.name}: expected a string at token {i}"
        return first[0][1]

    def _table_names(self, i):
        """The names of the rows of a table {{"name", impl, ...}, ...} opening at position i."""
        names, depth = [], 0
        for j in range(i, len(self.tokens)):
            kind, value = self.tokens[j]
            if (kind, value) == ("punct", "{"):
                depth += 1
                if depth == 2 and self.tokens[j + 1][0] == "str":
                    names.append(self.tokens[j + 1][1])
            elif (kind, value) == ("punct", "}"):
                depth -= 1
                if depth == 0:
                    return names
        raise AssertionError(f"{self.name}: unclosed table")


# ---------------------------------------------------------------------------------------
# Imports and the rule
# ---------------------------------------------------------------------------------------

MODULE_NAMES = {"__name__", "__doc__", "__package__", "__spec__", "__loader__", "__file__", "__builtins__"}
# Distribution name -> import name, where they differ.
IMPORT_NAMES = {"scikit-learn": "sklearn"}


def dependencies():
    """The import names of the packages the distribution depends on (pyproject.toml)."""
    project = tomllib.loads((ROOT / "pyproject.toml").read_text())["project"]
    names = {re.match(r"[A-Za-z0-9_.-]+", requirement)[0] for requirement in project["dependencies"]}
    return {IMPORT_NAMES.get(name, name) for name in names}


def statements(text, package, only_imports=True):
    """The import statements of `text`, each as (module, names, star): the module it names (a
    relative one resolved against `package`), the names it binds, each mapped to what it may
    name ("m.x" for `from m import x`, None for `import a.b`), and whether it imports `*`.
    With only_imports, a statement of another kind is an error; else it is passed over (a
    package initialiser's docstring and __all__)."""
    out = []
    for node in ast.parse(text).body:
        if isinstance(node, ast.Import):
            for alias in node.names:
                out.append((alias.name, {alias.asname or alias.name.split(".")[0]: None}, False))
        elif isinstance(node, ast.ImportFrom):
            base = node.module or ""
            if node.level:
                parts = package.split(".")[: len(package.split(".")) - node.level + 1]
                base = ".".join(parts + ([node.module] if node.module else []))
            star = any(alias.name == "*" for alias in node.names)
            names = {alias.asname or alias.name: f"{base}.{alias.name}" for alias in node.names if alias.name != "*"}
            out.append((base, names, star))
        elif only_imports:
            raise AssertionError(f"not an import statement: {ast.unparse(node)!r}")
    return out


class Tree:
    """The package as its sources describe it: algorithm modules (name -> Module) and package
    initialisers (package name -> the text of its __init__.py)."""

    def __init__(self, modules, packages):
        self.modules, self.packages = modules, packages

    def package_of(self, name):
        return name if name in self.packages else name.rpartition(".")[0]

    def imports(self, name):
        """The statements of a module or package initialiser, with our submodules resolved."""
        if name in self.modules:
            found = statements(self.modules[name].imports, self.package_of(name))
        else:
            found = statements(self.packages[name], name, only_imports=False)
        out = []
        for module, names, star in found:
            # `from P import m` of a submodule m loads P.m (P on the way); `import M`, `from M
            # import *` and `from M import name` of another name load M itself.
            loaded = [sub for sub in names.values() if sub in self.modules or sub in self.packages]
            if star or len(loaded) < len(names):
                loaded.insert(0, module)
            out.append((loaded, set(names), module if star else None))
        return out

    def direct_imports(self, name):
        return list(dict.fromkeys(module for loaded, _, _ in self.imports(name) for module in loaded))

    def exports(self, name):
        """The names `from name import *` binds."""
        if name in self.modules:
            module = self.modules[name]
            if module.all is not None:
                return set(module.all)
            return {n for n in self.bound(name) if not n.startswith("_")}
        if name in self.packages:
            tree = ast.parse(self.packages[name])
            for node in tree.body:
                if isinstance(node, ast.Assign) and any(getattr(t, "id", None) == "__all__" for t in node.targets):
                    return set(ast.literal_eval(node.value))
            return {n for n in self.bound(name) if not n.startswith("_")}
        external = importlib.import_module(name)
        return set(getattr(external, "__all__", [n for n in dir(external) if not n.startswith("_")]))

    def bound(self, name):
        """The global names of a module once loaded: its imports' and its own definitions."""
        names = set(self.modules[name].defined) if name in self.modules else set()
        for _, bound, star in self.imports(name):
            names |= set(bound)
            if star:
                names |= self.exports(star)
        return names

    def edges(self, name):
        """Our modules and packages that loading `name` loads first: each one it imports and the
        packages above that one, less `name` and the packages it sits in."""
        own = {".".join(name.split(".")[:k]) for k in range(1, name.count(".") + 2)}
        out = []
        for module in self.direct_imports(name):
            parts = module.split(".")
            for k in range(1, len(parts) + 1):
                step = ".".join(parts[:k])
                if (step in self.modules or step in self.packages) and step not in own and step not in out:
                    out.append(step)
        return out

    def circle(self):
        """A list of names that import each other in a circle, or None."""
        state, path = {}, []

        def visit(name):
            state[name] = "open"
            path.append(name)
            for target in self.edges(name):
                if state.get(target) == "open":
                    return path[path.index(target):] + [target]
                if target not in state:
                    found = visit(target)
                    if found:
                        return found
            path.pop()
            state[name] = "done"
            return None

        for name in sorted(set(self.modules) | set(self.packages)):
            if name not in state:
                found = visit(name)
                if found:
                    return found
        return None

    def problems(self):
        """Every break of the rule, as readable lines (empty when the tree keeps it)."""
        allowed = {"tamarin3", "tamarin_alg"} | dependencies() | set(sys.stdlib_module_names)
        out = []
        for name in sorted(self.modules):
            module = self.modules[name]
            for imported in self.direct_imports(name):
                top = imported.split(".")[0]
                if top not in allowed:
                    out.append(f"{name} imports {imported}: neither the standard library, tamarin3, "
                               "tamarin_alg nor a dependency of the distribution")
                elif top == "tamarin_alg" and imported not in self.modules and imported not in self.packages:
                    out.append(f"{name} imports {imported}, which is no module of tamarin_alg")
            known = self.bound(name) | set(dir(builtins)) | MODULE_NAMES
            for missing in sorted(module.lookups - known):
                out.append(f"{name} looks up {missing!r}, which none of its imports or definitions binds")
            for expression in sorted(module.unresolved):
                out.append(f"{name} looks up .g({expression}): a name this test cannot read")
        found = self.circle()
        if found:
            out.append("circular imports: " + " -> ".join(found))
        return out


def source_tree():
    modules = {}
    for path in sorted(ALG.rglob("*.cpp")):
        relative = path.relative_to(ALG).with_suffix("")
        modules[".".join(("tamarin_alg",) + relative.parts)] = Module(path.read_text())
    packages = {}
    for init in sorted(PACKAGE.rglob("__init__.py")):
        relative = init.parent.relative_to(PACKAGE.parent)
        packages[".".join(relative.parts)] = init.read_text()
    return Tree(modules, packages)


@pytest.fixture(scope="module")
def tree():
    return source_tree()


# ---------------------------------------------------------------------------------------
# The tree
# ---------------------------------------------------------------------------------------

def test_each_source_is_named_and_placed_as_its_module(tree):
    stubs = {".".join(p.relative_to(PACKAGE.parent).with_suffix("").parts) for p in PACKAGE.rglob("*.pyi")}
    assert {stub for stub in stubs if not stub.endswith(".__init__")} <= set(tree.modules)
    for name, module in tree.modules.items():
        package, _, stem = name.rpartition(".")
        assert module.name == stem, f"{name}: the source defines TAMARIN_MODULE({module.name}, ...)"
        assert package in tree.packages, f"{name}: src/{package.replace('.', '/')} is no package"


def test_cmake_builds_every_source_by_its_path():
    listed = re.findall(r"^tamarin_alg_module\((\S+?)(?:\s[^)]*)?\)", (ALG / "CMakeLists.txt").read_text(), re.M)
    assert sorted(listed) == sorted(str(p.relative_to(ALG).with_suffix("")) for p in ALG.rglob("*.cpp"))


def test_readme_lists_what_each_module_imports(tree):
    rows = re.findall(r"^\| `(tamarin_alg[\w.]*)` \| (.*) \|$", (ALG / "README.md").read_text(), re.M)
    listed = {name: set(re.findall(r"`([\w.]+)`", imports)) for name, imports in rows}
    assert listed == {name: set(tree.direct_imports(name)) for name in tree.modules}


def test_modules_keep_the_import_rule_and_look_up_only_what_they_bind(tree):
    assert tree.problems() == []


def test_no_algorithm_source_includes_a_header_of_the_bindings():
    for path in ALG.rglob("*.cpp"):
        assert not re.search(r'#include\s*[<"]tamarin3/', path.read_text()), path


# ---------------------------------------------------------------------------------------
# The checker finds what it is for (sources made up for the purpose)
# ---------------------------------------------------------------------------------------

TOY = """
// f.g("Ghost") in a comment, and in a text below, is no look-up.
py::object area(rt::Params<"r">& f) {{ return f.g("np").attr("pi") * f.g("{looked_up}")(f["r"]); }}
py::object build(rt::Params<"q">& f) {{
    return rt::call({{f.g("QCircuit")}}) << f.g("hadamard_circuit")(f["q"]) << f.g("len")(f["q"]);
}}
TAMARIN_MODULE(Toy, m, "A module made up for the test; f.g(\\"Ghost\\")") {{
    m.imports(
        "import numpy as np\\n"
        "from tamarin3.core import QCircuit\\n"
        "from ..plugin import *\\n"
        "{extra}");
    m.defs({{
        {{"area", area, "pi times square(r)."}},
        {{"build", build}},
    }});
    m.cls("Shape", {{}}, "A class.", {{{{"square", area}}}});
}}
"""
PLUGIN = 'TAMARIN_MODULE(plugin, m) { m.imports("import math"); m.set("__all__", py::make_tuple("hadamard_circuit")); }'
OTHER = 'TAMARIN_MODULE(Other, m) {{ m.imports("{imports}"); m.def("helper", helper); }}'


def toy_tree(looked_up="area", extra="from typing import List", other="import math"):
    modules = {
        "tamarin_alg.plugin": Module(PLUGIN),
        "tamarin_alg.Toy.Toy": Module(TOY.format(looked_up=looked_up, extra=extra)),
        "tamarin_alg.Other.Other": Module(OTHER.format(imports=other)),
    }
    packages = {"tamarin_alg": "", "tamarin_alg.Toy": "from .Toy import area\n",
                "tamarin_alg.Other": "from .Other import helper\n"}
    return Tree(modules, packages)


@pytest.mark.parametrize(
    "change, problem",
    [
        pytest.param({}, None, id="sound"),
        pytest.param({"looked_up": "np"}, None, id="an import alias"),
        pytest.param({"looked_up": "Shape"}, None, id="a class of its own"),
        pytest.param({"extra": "from tamarin_alg.Other import helper as square", "looked_up": "square"}, None,
                     id="a sibling function"),
        pytest.param({"extra": "from tamarin_alg.Other import *", "looked_up": "helper"}, None,
                     id="a sibling package star"),
        pytest.param({"looked_up": "square"}, "tamarin_alg.Toy.Toy looks up 'square', which none of its imports",
                     id="a method is no global"),
        pytest.param({"looked_up": "Nonesuch"}, "tamarin_alg.Toy.Toy looks up 'Nonesuch', which none",
                     id="an unknown name"),
        pytest.param({"looked_up": "math"}, "tamarin_alg.Toy.Toy looks up 'math'",
                     id="a name plugin imports but does not export"),
        pytest.param({"extra": "import requests"}, "tamarin_alg.Toy.Toy imports requests: neither",
                     id="a package the distribution does not depend on"),
        pytest.param({"extra": "from tamarin_alg.Nowhere import x"},
                     "tamarin_alg.Toy.Toy imports tamarin_alg.Nowhere, which", id="a sibling that does not exist"),
        pytest.param({"other": "from tamarin_alg.Toy import area"}, None, id="a sibling importing it"),
        pytest.param({"other": "from tamarin_alg.Toy import area", "extra": "from ..Other import helper"},
                     "circular imports: tamarin_alg.Other -> tamarin_alg.Other.Other -> tamarin_alg.Toy -> "
                     "tamarin_alg.Toy.Toy -> tamarin_alg.Other", id="a circle"),
    ],
)
def test_checker_reports_a_planted_fault(change, problem):
    problems = toy_tree(**change).problems()
    if problem is None:
        assert problems == []
    else:
        assert len(problems) == 1 and problems[0].startswith(problem), problems


def test_checker_reads_names_handed_through_helpers_and_refuses_other_variable_look_ups():
    source = """
    py::object on(const char* gate) { return f_.g(gate); }
    py::object circuit(rt::Params<"">& f) { return g.on("CNOT") << g.on("Nonesuch"); }
    py::object other(rt::Params<"name">& f) { return f.g(name); }
    TAMARIN_MODULE(Toy, m) { m.imports("from tamarin3.core import CNOT"); m.def("circuit", circuit); }
    """
    tree = Tree({"tamarin_alg.Toy": Module(source)}, {"tamarin_alg": ""})
    assert tree.modules["tamarin_alg.Toy"].lookups == {"CNOT", "Nonesuch"}
    assert tree.problems() == [
        "tamarin_alg.Toy looks up 'Nonesuch', which none of its imports or definitions binds",
        "tamarin_alg.Toy looks up .g(name): a name this test cannot read",
    ]
