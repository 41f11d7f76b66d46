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


TEXT = README.read_text(encoding="utf-8")
ROOT = README.parent


def test_a_measured_share_never_claims_more_than_its_count():
    # "199/200 (99.5 %)": the share is the count's, cut down, so that nothing reads as 100 %
    # that was not 200 of 200.
    shares = re.findall(r"(\d+)/(\d+) \((\d+(?:\.\d+)?) %\)", TEXT)
    assert len(shares) >= 20
    for count, total, percent in shares:
        exact = 100 * int(count) / int(total)
        assert float(percent) <= exact < float(percent) + 0.1, (count, total, percent)
    assert "100 %" not in TEXT.replace("200/200", "")


@pytest.mark.parametrize("seed, expected", [(0, []), (3, []), (5, []), (1, [[0, 0]]), (2, [[0, 0]]), (4, [[0, 0]])])
def test_a_threshold_nothing_beats_comes_back_with_the_keys_measured_at_it(seed, expected):
    import numpy as np
    import sympy as sp

    from tamarin3.core import set_random_seed
    from tamarin_alg.QUBO import QUBO_GAS_kelp

    assert "`([[0, 0]], 1.0)` for 1, 2 and 4" in " ".join(TEXT.split())
    x0, x1 = sp.symbols("x0 x1")
    np.random.seed(seed)
    set_random_seed(seed)
    assert QUBO_GAS_kelp(2 * x0 + 3 * x1 + 1).run() == (expected, 1.0)


@pytest.mark.parametrize("marked_share, probability", [(1, 1.0), (2, 0.5), (3, 0.0)])
def test_one_iteration_finds_a_key_below_the_threshold_as_the_readme_says(marked_share, probability):
    # Quarters of four keys below the threshold: near 1, 1/2, near 0 after one Grover iteration.
    from tamarin_alg.Grover import iter_analysis

    assert abs(iter_analysis(2, marked_share, 1)[0] - probability) < 1e-12


def test_the_headline_example_runs_what_the_readme_says():
    assert "(`QUBO_GAS_kelp(problem).run(continue_times=10)`" in TEXT
    assert "solver.run(continue_times=10)" in (ROOT / "examples" / "qubo_grover.py").read_text(encoding="utf-8")


def test_variables_of_an_expression_are_numbered_in_natural_order():
    import sympy as sp

    from tamarin_alg.QUBO import QuadraticBinary

    assert "x2 before x10" in TEXT
    x1, x2, x10 = sp.symbols("x1 x2 x10")
    assert list(QuadraticBinary(10 * x10 + 2 * x2 + x1).linear) == [1, 2, 10]


def test_svr_on_unscaled_targets_fits_as_the_readme_says():
    from sklearn.datasets import load_diabetes
    from sklearn.metrics import r2_score

    from tamarin_alg.QSVR import Quantum_SVR

    x, y = load_diabetes(return_X_y=True)
    x, y = x[:40], y[:40]
    raw = r2_score(y, Quantum_SVR(x, y).get_res()[0])
    scaled = r2_score(y, Quantum_SVR(x, (y - y.mean()) / y.std()).get_res()[0] * y.std() + y.mean())
    assert f"R**2 {raw:.3f}" in TEXT and f"R**2 {scaled:.3f}" in TEXT
    assert raw < 0.0 < scaled < 0.1
