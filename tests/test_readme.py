"""Every Python snippet of the README runs as written."""
import contextlib
import io
import pathlib
import re

import matplotlib
import pytest

matplotlib.use("Agg")  # before pyplot is imported anywhere: no snippet may block on a window

README = pathlib.Path(__file__).resolve().parents[1] / "README.md"
SNIPPETS = re.findall(r"^```python\n(.*?)^```", README.read_text(encoding="utf-8"), flags=re.S | re.M)


def test_the_readme_has_a_snippet_per_module():
    assert len(SNIPPETS) >= 13


@pytest.mark.parametrize("code", SNIPPETS, ids=[f"snippet{i}" for i in range(len(SNIPPETS))])
def test_readme_snippet_runs(code):
    out = io.StringIO()
    with contextlib.redirect_stdout(out):
        exec(compile(code, str(README), "exec"), {"__name__": "readme_snippet"})
    assert out.getvalue().strip(), "the snippet prints its answer"
