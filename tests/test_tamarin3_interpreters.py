"""tamarin3 and the algorithm modules in a subinterpreter: a clear ImportError, never a hang."""
import json
import os
import subprocess
import sys
import textwrap

import pytest

SCRIPT = """
import sys, _testcapi
{before}
inner = '''
try:
    import {module}
    result = 'loaded'
except ImportError as e:
    result = 'ImportError: ' + str(e)
open({out!r}, 'w').write(result)
'''
_testcapi.run_in_subinterp(inner)
"""


@pytest.mark.parametrize(
    "before, module",
    [
        ("", "tamarin3.core"),                        # first loaded by the subinterpreter
        ("import tamarin3.core", "tamarin3.core"),    # already loaded by the main interpreter
        ("", "tamarin_alg.QAOA.ombrel"),              # an algorithm module that imports tamarin3
    ],
)
def test_subinterpreter_import_is_refused(tmp_path, before, module):
    testcapi = pytest.importorskip("_testcapi")
    if not hasattr(testcapi, "run_in_subinterp"):
        pytest.skip("no subinterpreters here")
    out = tmp_path / "out.txt"
    script = SCRIPT.format(before=before, module=module, out=str(out))
    subprocess.run([sys.executable, "-c", script], check=True, env=os.environ.copy(), timeout=120)
    expected = "tamarin3" if module.startswith("tamarin3") else "this module"
    assert out.read_text() == (
        f"ImportError: {expected} can only be loaded into the main interpreter of a process.")


# Each kind of subinterpreter the interpreter offers, as code that runs the string `inner` in a
# fresh one, or sets `absent` when this interpreter has no such kind.
SUBINTERPRETER_KINDS = {
    # The classic one: shares the GIL and the allocator, any extension module may be tried.
    "run_in_subinterp": """
import _testcapi
_testcapi.run_in_subinterp(inner)
""",
    "legacy": """
try:
    import _interpreters as interpreters
    interp = interpreters.create(interpreters.new_config("legacy"))
    interpreters.exec(interp, inner)
except ImportError:
    import _xxsubinterpreters as interpreters
    interp = interpreters.create(isolated=False)
    interpreters.run_string(interp, inner)
interpreters.destroy(interp)
""",
    # Its own GIL and allocator; the interpreter itself refuses modules not declared safe there.
    "isolated": """
try:
    import _interpreters as interpreters
    interp = interpreters.create(interpreters.new_config("isolated"))
    interpreters.exec(interp, inner)
except ImportError:
    import _xxsubinterpreters as interpreters
    interp = interpreters.create(isolated=True)
    interpreters.run_string(interp, inner)
interpreters.destroy(interp)
""",
    # Its own GIL, but the interpreter's own check of extension modules switched off: only the
    # modules themselves stand between it and their shared state.
    "own GIL, modules unchecked": """
settings = dict(use_main_obmalloc=True, allow_fork=True, allow_exec=True, allow_threads=True,
                allow_daemon_threads=True, check_multi_interp_extensions=False)
try:
    import _interpreters as interpreters
    interp = interpreters.create(interpreters.new_config("isolated", **settings))
    interpreters.exec(interp, inner)
    interpreters.destroy(interp)
except ImportError:
    import _testcapi
    if not hasattr(_testcapi, "run_in_subinterp_with_config"):
        raise
    _testcapi.run_in_subinterp_with_config(inner, gil=2, **settings)
""",
}

# Every extension module of both packages is created in a subinterpreter straight from its file
# (so that a package __init__ refused first hides none), then tamarin3 and a helper module are
# imported the way a user would: first before the main interpreter has loaded any of them, then
# again once it has.  The main interpreter ends by using them.
EVERY_MODULE = """
import glob, importlib, importlib.machinery, importlib.util, json, os, sys
suffix = importlib.machinery.EXTENSION_SUFFIXES[0]
modules = {{}}
for package in ("tamarin3", "tamarin_alg"):
    top = importlib.util.find_spec(package).submodule_search_locations[0]
    for path in sorted(glob.glob(os.path.join(top, "**", "*" + suffix), recursive=True)):
        relative = os.path.relpath(path, os.path.dirname(top))[:-len(suffix)]
        modules[relative.replace(os.sep, ".")] = path
INNER = '''
import importlib.util, json, sys
results = {{}}
def attempt(key, load):
    try:
        load()
        results[key] = "loaded"
    except ImportError as e:
        results[key] = "ImportError: " + str(e)
    except BaseException as e:
        results[key] = type(e).__name__ + ": " + str(e)
for name, path in %r.items():
    spec = importlib.util.spec_from_file_location(name, path)
    attempt(name, lambda: importlib.util.module_from_spec(spec))
attempt("import tamarin3", lambda: __import__("tamarin3"))
attempt("import tamarin_alg.plugin", lambda: __import__("tamarin_alg.plugin"))
open(%r, "w").write(json.dumps(results))
'''
def run_in_subinterpreter(inner):
{kind}
try:
    run_in_subinterpreter(INNER % (modules, {first!r}))
except ImportError:
    print("absent")
    sys.exit()
for name in modules:
    importlib.import_module(name)
run_in_subinterpreter(INNER % (modules, {loaded!r}))
from tamarin3.core import CPUQVM, H, QProg, measure
machine = CPUQVM()
machine.run(QProg(1) << H(0) << measure(0, 0), shots=100)
print(sorted(machine.result().get_counts()), len(modules))
"""

OURS_FIRST = "ImportError: this module can only be loaded into the main interpreter of a process."
OURS_LOADED = ("ImportError: Interpreter change detected - this module can only be loaded into one "
               "interpreter per process.")
OURS_TAMARIN3 = "ImportError: tamarin3 can only be loaded into the main interpreter of a process."


@pytest.mark.parametrize("kind", list(SUBINTERPRETER_KINDS))
def test_every_extension_module_refuses_every_kind_of_subinterpreter(tmp_path, kind):
    first, loaded = tmp_path / "first.json", tmp_path / "loaded.json"
    code = EVERY_MODULE.format(first=str(first), loaded=str(loaded),
                               kind=textwrap.indent(SUBINTERPRETER_KINDS[kind].strip(), "    "))
    proc = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, timeout=120,
                          env=os.environ.copy())
    assert proc.returncode == 0, proc.stderr[-4000:]
    if proc.stdout.strip() == "absent":
        pytest.skip(f"no {kind} subinterpreters here")
    # The main interpreter loads and runs everything after both refusals.
    counts, module_count = proc.stdout.rsplit(" ", 1)
    assert counts == "['0', '1']"
    for out, ours in ((first, OURS_FIRST), (loaded, OURS_LOADED)):
        results = json.loads(out.read_text())
        # Every module built (a sanitizer build has only some), the framework's among them.
        assert len(results) == int(module_count) + 2 and "tamarin3._tamarin3" in results
        assert any(name.startswith("tamarin_alg.") for name in results)
        for name, result in results.items():
            if name.startswith("import "):
                name = "tamarin3._tamarin3" if name == "import tamarin3" else name[len("import "):]
            expected = {OURS_TAMARIN3 if name == "tamarin3._tamarin3" else ours}
            if kind == "isolated":
                # The interpreter's own refusal of modules that do not declare themselves safe there.
                expected.add(f"ImportError: module {name} does not support loading in subinterpreters")
            assert result in expected, (out.name, name)
