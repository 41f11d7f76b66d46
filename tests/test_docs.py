"""Every public callable of tamarin_alg and tamarin3 tells the user what it takes.

Walks both packages: each public function, class and public method must carry a docstring
that names every one of its parameters, and inspect.signature must read it (the signature is
what help() and IDEs show). Properties need a docstring only. Every extension module carries a
one-paragraph docstring that names the packages re-exporting it.
"""
import importlib
import importlib.machinery
import inspect
import pkgutil
import re
import types
import warnings

import pytest

import tamarin3
import tamarin_alg

from child import run_child
from documented_errors import ERRORS

def _modules():
    for package in (tamarin_alg, tamarin3):
        yield package
        for info in pkgutil.walk_packages(package.__path__, package.__name__ + "."):
            if info.name.rsplit(".", 1)[-1].startswith("_"):
                continue  # private modules: the runtime probe, the native back ends
            yield importlib.import_module(info.name)


def _extension_modules():
    # Every compiled module of both packages, private ones included, and the submodules that the
    # framework's one extension module holds.
    found = []
    for package in (tamarin_alg, tamarin3):
        for info in pkgutil.walk_packages(package.__path__, package.__name__ + "."):
            module = importlib.import_module(info.name)
            if getattr(module, "__file__", "").endswith(tuple(importlib.machinery.EXTENSION_SUFFIXES)):
                found.append(module)
                found += [v for v in vars(module).values() if isinstance(v, types.ModuleType)
                          and v.__spec__ is None and v.__name__.startswith(package.__name__ + ".")]
    return found


def _re_exporters():
    # {extension module name: the packages whose __all__ offers names defined in it}
    holders = {}
    for module in _extension_modules():
        for name, obj in vars(module).items():
            if getattr(obj, "__module__", None) == module.__name__:
                holders[id(obj)] = module
    exporters = {}
    for package in _modules():
        for name in getattr(package, "__all__", []):
            holder = holders.get(id(getattr(package, name)))
            if holder is not None and holder is not package:
                exporters.setdefault(holder.__name__, set()).add(package.__name__)
    return exporters


def _public_callables():
    for module in _modules():
        for name, obj in sorted(vars(module).items()):
            if name.startswith("_") or not callable(obj):
                continue
            if getattr(obj, "__module__", None) != module.__name__:
                continue  # imported from elsewhere: checked where it is defined
            qualname = f"{module.__name__}.{name}"
            yield qualname, obj, None
            if inspect.isclass(obj):
                for attr, member in vars(obj).items():
                    if attr.startswith("_"):
                        continue
                    if isinstance(member, property):
                        yield f"{qualname}.{attr}", member, None
                    elif callable(member) or isinstance(member, (staticmethod, classmethod)):
                        yield f"{qualname}.{attr}", getattr(obj, attr), obj


def _cases():
    for qualname, obj, owner in _public_callables():
        yield pytest.param(obj, id=qualname)


def test_both_packages_carry_the_distribution_version():
    assert re.fullmatch(r"\d+(\.\d+)+\S*", tamarin3.__version__)
    assert tamarin_alg.__version__ == tamarin3.__version__


def test_importing_the_packages_leaves_the_version_unread():
    # The package metadata is read when __version__ is: it costs more than the framework's load.
    run_child("""
import sys
import tamarin3.core, tamarin_alg.plugin
assert "importlib.metadata" not in sys.modules
""")


def test_the_walk_finds_the_modules():
    names = {qualname for qualname, _, _ in _public_callables()}
    for expected in ("tamarin_alg.Grover.Ashlar.GroverAdaptiveSearch.run", "tamarin_alg.QAOA.spsa.spsa_minimize",
                     "tamarin_alg.plugin.QFT", "tamarin3.core.QCircuit"):
        assert expected in names
    assert len(names) > 100


def test_every_extension_module_says_what_it_offers_and_who_re_exports_it():
    modules = _extension_modules()
    names = {m.__name__ for m in modules}
    assert {"tamarin_alg.plugin", "tamarin_alg.QAOA.qaoa", "tamarin_alg.Grover.Ashlar", "tamarin_alg.VQE._vqe",
            "tamarin3._tamarin3", "tamarin3.hamiltonian"} <= names
    assert len(modules) == len(names) >= 22
    exporters = _re_exporters()
    assert exporters["tamarin_alg.Grover.Ashlar"] == {"tamarin_alg.Grover"}
    assert exporters["tamarin_alg.QAOA.spsa"] == {"tamarin_alg.QAOA"}
    for module in modules:
        doc = module.__doc__
        assert doc and doc.strip(), f"{module.__name__} has no docstring"
        assert "\n\n" not in doc.strip(), f"{module.__name__}: one paragraph, please"
        for package in exporters.get(module.__name__, ()):
            assert package in doc, f"{module.__name__} does not say that {package} re-exports it"


@pytest.mark.parametrize("obj", list(_cases()))
def test_public_callable_is_documented(obj):
    if isinstance(obj, property):
        assert obj.__doc__ and obj.__doc__.strip()
        return
    doc = obj.__doc__ if inspect.isclass(obj) else inspect.getdoc(obj)
    assert doc and doc.strip(), "no docstring"
    signature = inspect.signature(obj)
    if inspect.isclass(obj) and obj.__init__.__doc__:
        doc += "\n" + obj.__init__.__doc__  # the constructor's arguments may be told there
    words = set(re.findall(r"\w+", doc))
    missing = [p for p in signature.parameters if p not in ("self", "cls") and p not in words]
    assert not missing, f"the docstring does not say what {missing} is"


def _doc_of(obj):
    return obj.__doc__ if inspect.isclass(obj) else inspect.getdoc(obj)


def _message(error):
    return f"{type(error).__name__}: {error}"


@pytest.mark.parametrize(
    "cls", [obj for qualname, obj, owner in _public_callables()
            if inspect.isclass(obj) and qualname.startswith("tamarin_alg.")],
    ids=lambda cls: cls.__qualname__)
def test_every_class_lists_its_errors(cls):
    doc = cls.__doc__
    assert "\nErrors:\n- " in doc, "no Errors list"
    assert doc.rstrip().endswith((".", ")")), "the Errors list is not the end of the help"


@pytest.mark.parametrize("section, owner, call, exception, text", ERRORS,
                         ids=[f"{row[1].__name__}-{i}" for i, row in enumerate(ERRORS)])
def test_a_documented_error_is_raised_and_findable_in_the_help(section, owner, call, exception, text):
    # A user who searches the message finds the cause in the help of the object that raises it.
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", RuntimeWarning)
        with pytest.raises(exception) as caught:
            call()
    assert text in _message(caught.value)
    doc = _doc_of(owner)
    assert "Errors:" in doc and text in doc, f"{owner.__name__}'s help does not quote {text!r}"
