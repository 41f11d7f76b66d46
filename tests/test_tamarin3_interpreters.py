"""tamarin3 and the algorithm modules in a subinterpreter: a clear ImportError, never a hang."""
import os
import subprocess
import sys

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
