"""Every Python snippet of the README runs as written."""
import contextlib
import io
import pathlib
import re

import matplotlib
import pytest

from documented_errors import ERRORS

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


def _module_sections():
    """{module: text} of every '### ... (`tamarin_alg.X`)' section of the README."""
    text = README.read_text(encoding="utf-8")
    parts = re.split(r"^### ", text, flags=re.M)[1:]
    sections = {}
    for part in parts:
        found = re.match(r"[^\n]*\(`(tamarin_alg\.\w+)`\)", part)
        if found:
            sections[found.group(1)] = part.split("\n## ", 1)[0]
    return sections


SECTIONS = _module_sections()


def test_every_module_section_lists_its_errors():
    assert len(SECTIONS) == 14
    missing = [module for module, text in SECTIONS.items() if "\n- Errors (search for the message)" not in text]
    assert not missing


@pytest.mark.parametrize("section, owner, call, exception, text", ERRORS,
                         ids=[f"{row[1].__name__}-{i}" for i, row in enumerate(ERRORS)])
def test_a_documented_error_is_quoted_in_its_module_section(section, owner, call, exception, text):
    # Unbroken, so that a search of the file for the message finds it.
    assert text in SECTIONS[section]
