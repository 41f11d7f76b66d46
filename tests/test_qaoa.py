"""The package's QAOA solver: p_1, QAOA(problem=H).run(...) checked against a numpy simulation."""
import types

import numpy as np
import pytest

import tamarin_alg.QAOA.spsa as spsa_module
from tamarin3.hamiltonian import PauliOperator
from tamarin_alg.QAOA import qaoa
from tamarin_alg.QAOA.qaoa import QAOA, p_1

from child import MEMORY_BUDGET, run_child
from interrupt import Stop, stop_signal_due
from simulation import diagonal


def reference_state(H, n, angles):
    """H on every qubit, then per layer e^(-i gamma H) and RX(2 beta) on every qubit."""
    p = len(angles) // 2
    d = diagonal(H, n)
    psi = np.full(1 << n, 2 ** (-n / 2), dtype=complex)
    for layer in range(p):
        psi = psi * np.exp(-1j * angles[layer] * d)
        c, s = np.cos(angles[p + layer]), np.sin(angles[p + layer])
        rx = np.array([[c, -1j * s], [-1j * s, c]])
        for q in range(n):
            psi = np.einsum("ab,ibj->iaj", rx, psi.reshape(-1, 2, 1 << q)).reshape(-1)
    return psi


PROBLEMS = [
    (PauliOperator({"Z0": 1.0}), None),
    (PauliOperator({"": 0.5, "Z0 Z1": 1.0, "Z1": -0.3}), None),
    (2 * p_1(0) - 3 * p_1(1) * p_1(0) + 1, 2),
    (PauliOperator({"Z0 Z1 Z2": 0.7, "Z0": -0.4, "Z2": 0.9, "Z1 Z3": -1.1}), 2),
    (PauliOperator({"Z1": 1.0, "Z4": 0.0}), 1),  # a zero term still adds its qubit
]


# ---------------------------------------------------------------------------------------
# p_1 and the problem
# ---------------------------------------------------------------------------------------

@pytest.mark.parametrize("q", [0, 2, np.int64(3)])
def test_p_1_is_one_where_its_qubit_is_one(q):
    op = p_1(q)
    assert isinstance(op, PauliOperator)
    n = int(q) + 2
    np.testing.assert_allclose(op.to_matrix(n), np.diag([(i >> int(q)) & 1 for i in range(1 << n)]))
    # combines with numbers and other operators
    np.testing.assert_allclose(diagonal(2 * op * p_1(0) + 1, n),
                               [2 * ((i >> int(q)) & i & 1) + 1 for i in range(1 << n)])


@pytest.mark.parametrize("q, error", [(-1, ValueError), (1.5, TypeError), ("0", TypeError)])
def test_p_1_refuses_what_is_not_a_qubit(q, error):
    with pytest.raises(error):
        p_1(q)


@pytest.mark.parametrize(
    "H, n",
    [
        (PauliOperator({"Z2": 1.0}), 3),
        (PauliOperator({"": 1.0, "Z4": 0.0}), 5),
        (PauliOperator({"": 3.0}), 0),
        (0 * p_1(6) + PauliOperator({"": 1.0}), 7),
    ],
)
def test_qubit_count_is_one_above_the_highest_qubit_of_any_term(H, n):
    model = QAOA(problem=H)
    assert model.num_qubits == n and model.problem is H


@pytest.mark.parametrize(
    "problem, error, text",
    [
        (PauliOperator({"X0": 1.0}), ValueError, "diagonal"),
        (PauliOperator({"Z0": 1.0, "Y1": 0.0}), ValueError, "diagonal"),
        (PauliOperator({"Z0": 1j}), ValueError, "real"),
        (PauliOperator({"Z0": float("inf")}), ValueError, "finite"),
        (PauliOperator({"Z0 Z1": float("nan"), "Z1": 1.0}), ValueError, "finite"),
        (PauliOperator({"": -float("inf")}), ValueError, "finite"),
        (PauliOperator("Z0") * float("inf"), ValueError, "finite"),
        (PauliOperator({"Z0": complex(0, float("nan"))}), ValueError, "finite"),
        ({"Z0": 1.0}, TypeError, "PauliOperator"),
        (None, TypeError, "PauliOperator"),
    ],
)
def test_problem_must_be_a_diagonal_operator(problem, error, text):
    with pytest.raises(error, match=text):
        QAOA(problem=problem)


# ---------------------------------------------------------------------------------------
# run
# ---------------------------------------------------------------------------------------

@pytest.mark.parametrize("H, layer", PROBLEMS)
def test_result_is_the_simulated_state_at_the_returned_angles(H, layer):
    n = QAOA(problem=H).num_qubits
    probabilities, angles, energy = QAOA(problem=H).run(layer=layer)
    assert angles.shape == (2 * (layer or 1),)
    psi = reference_state(H, n, angles)
    expected = np.abs(psi) ** 2
    assert len(probabilities) == 1 << n
    for key, prob in probabilities.items():
        assert len(key) == n
        assert prob == pytest.approx(expected[int(key, 2)], abs=1e-12)
    assert energy == pytest.approx(float(expected @ diagonal(H, n)), abs=1e-12)
    values = list(probabilities.values())
    assert values == sorted(values, reverse=True)


def test_equal_probabilities_keep_ascending_key_order():
    probabilities, _, energy = QAOA(problem=PauliOperator({"": 2.0, "Z0": 0.0, "Z2": 0.0})).run()
    assert list(probabilities) == [format(i, "03b") for i in range(8)]
    assert all(p == pytest.approx(1 / 8) for p in probabilities.values())
    assert energy == pytest.approx(2.0)
    assert QAOA(problem=PauliOperator({"": -1.5})).run()[0] == {"": pytest.approx(1.0)}


@pytest.mark.parametrize(
    "H, optimum",
    [
        (PauliOperator({"Z0": 1.0}), -1.0),
        (PauliOperator({"Z0 Z1": 1.0}), -1.0),
        (3 * p_1(0) - 1, -1.0),
    ],
)
def test_one_layer_reaches_an_optimum_it_can_express(H, optimum):
    probabilities, _, energy = QAOA(problem=H).run()
    assert energy == pytest.approx(optimum, abs=1e-6)
    assert sum(probabilities[k] for k in probabilities if diagonal(H, len(k))[int(k, 2)] == optimum) == \
        pytest.approx(1.0, abs=1e-6)


def test_more_layers_do_not_lose_energy_and_find_the_minimum():
    H = PauliOperator({"Z0 Z1": 1.0, "Z1 Z2": 1.0, "Z0 Z2": 1.0, "Z2 Z3": -0.5, "Z0": 0.3, "Z3": -0.8})
    d = diagonal(H, 4)
    energies = []
    for layer in (1, 2, 3):
        probabilities, _, energy = QAOA(problem=H).run(layer=layer)
        energies.append(energy)
    assert energies[0] >= energies[1] - 1e-9 >= energies[2] - 2e-9
    assert d[int(next(iter(probabilities)), 2)] == d.min()


@pytest.mark.parametrize("scale", [2.0**-1000, 2.0**-40, 2.0**-20, 2.0**20, 2.0**40, 2.0**1000])
def test_problems_of_any_scale_are_searched_alike(scale):
    # The search's tolerances are absolute: small problems stopped at their start point, large
    # ones climbed, and 1e300 coefficients gave NaN probabilities.
    base = PauliOperator({"": 0.25, "Z0": 0.75, "Z1": -0.6, "Z0 Z1": 0.9, "Z2": 0.55, "Z1 Z2": -0.7})
    probabilities, angles, energy = QAOA(problem=base).run(layer=2)
    got, got_angles, got_energy = QAOA(problem=scale * base).run(layer=2)
    assert list(got) == list(probabilities)
    assert list(got.values()) == pytest.approx(list(probabilities.values()), abs=1e-6)
    assert got_energy / scale == pytest.approx(energy, rel=1e-6)
    assert got_angles * [scale, scale, 1, 1] == pytest.approx(angles, rel=1e-6)


def test_a_problem_whose_energy_overflows_is_refused():
    with pytest.raises(ValueError, match="^QAOA: the energy of the problem is beyond the range of a float$"):
        QAOA(problem=PauliOperator({"": -1.7e308, "Z0": 1.7e308})).run()


def test_runs_are_deterministic_and_leave_numpys_generator_alone():
    H = PROBLEMS[3][0]
    np.random.seed(11)
    before = np.random.get_state()[1].copy()
    first = QAOA(problem=H).run(layer=2)
    second = QAOA(problem=H).run(layer=2)
    assert np.array_equal(np.random.get_state()[1], before)
    assert first[0] == second[0] and np.array_equal(first[1], second[1]) and first[2] == second[2]


@pytest.mark.parametrize(
    "kwargs, error",
    [
        ({"layer": 0}, ValueError),
        ({"layer": -2}, ValueError),
        ({"layer": True}, TypeError),
        ({"layer": 1.0}, TypeError),
        ({"loss_type": "shots"}, ValueError),
        ({"optimize_type": None}, ValueError),
        ({"optimizer": "no such method"}, ValueError),
    ],
)
def test_run_refuses_bad_arguments(kwargs, error):
    with pytest.raises(error):
        QAOA(problem=PauliOperator({"Z0": 1.0})).run(**kwargs)


def test_a_state_too_large_to_simulate_is_refused():
    with pytest.raises(MemoryError):
        QAOA(problem=PauliOperator({"Z60": 1.0})).run()


def test_a_run_whose_answer_would_not_fit_is_refused_before_allocating():
    # One state of n qubits fits; the run's tables and the dict of every key do not.
    run_child("""
import math
from tamarin3.hamiltonian import PauliOperator
from tamarin_alg.QAOA.qaoa import QAOA
""" + MEMORY_BUDGET + """
n = int(math.log2(budget / 16))
try:
    QAOA(problem=PauliOperator({"Z%d" % (n - 1): 1.0})).run()
except MemoryError as e:
    assert "machine's memory" in str(e), e
else:
    raise AssertionError("not refused")
""")


def test_a_signal_handler_stops_the_search_for_a_start_point():
    # 20 qubits: the start grid's 128 simulations take seconds before any Python code runs; a
    # signal must stop the grid itself (the handler called straight from this frame), not wait
    # for the Python code that comes after it.
    import traceback
    H = PauliOperator({f"Z{i} Z{i + 1}": 1.0 for i in range(19)})
    with pytest.raises(Stop) as stop, stop_signal_due():
        QAOA(problem=H).run()
    assert traceback.extract_tb(stop.tb)[-2].filename == __file__


# ---------------------------------------------------------------------------------------
# optimisers
# ---------------------------------------------------------------------------------------

def test_scipy_methods_receive_the_exact_loss_and_the_options(monkeypatch):
    H = PROBLEMS[1][0]
    calls = []

    def fake_minimize(loss, x0, method=None, options=None):
        calls.append((method, options, len(x0)))
        psi = reference_state(H, 2, x0)
        assert loss(x0) == pytest.approx(float(np.abs(psi) ** 2 @ diagonal(H, 2)), abs=1e-12)
        assert loss(list(x0)) == loss(x0)
        return types.SimpleNamespace(x=x0)

    monkeypatch.setattr(qaoa, "minimize", fake_minimize)
    _, angles, _ = QAOA(problem=H).run(layer=3, optimizer="Powell", optimizer_option={"maxiter": 4})
    assert calls and all(c[:2] == ("Powell", {"maxiter": 4}) for c in calls)
    assert calls[-1][2] == 6 and angles.shape == (6,)


def test_an_optimiser_returning_the_wrong_number_of_angles_is_reported(monkeypatch):
    monkeypatch.setattr(qaoa, "minimize", lambda loss, x0, **kw: types.SimpleNamespace(x=x0[:1]))
    with pytest.raises(ValueError, match="expected 2 angles"):
        QAOA(problem=PauliOperator({"Z0": 1.0})).run()


def test_spsa_is_called_with_the_options_as_keywords(monkeypatch):
    calls = []

    def fake_spsa(func, x0, **options):
        calls.append(options)
        assert isinstance(func(x0), float)
        return x0

    monkeypatch.setattr(spsa_module, "spsa_minimize", fake_spsa)
    monkeypatch.setattr(qaoa, "minimize", None)  # must not be used
    QAOA(problem=PauliOperator({"Z0": 1.0})).run(optimizer="SPSA", optimizer_option={"maxiter": 7, "a": 0.2})
    QAOA(problem=PauliOperator({"Z0": 1.0})).run(optimizer="SPSA")
    assert calls == [{"maxiter": 7, "a": 0.2}, {}]


@pytest.mark.parametrize("optimizer", ["SPSA", "COBYLA", "Nelder-Mead", "L-BFGS-B", "BFGS"])
def test_real_optimisers_run_to_a_valid_result(optimizer):
    np.random.seed(3)
    H = 2 * p_1(0) - 3 * p_1(1) * p_1(0) + 1
    probabilities, angles, energy = QAOA(problem=H).run(optimizer=optimizer, optimizer_option={"maxiter": 60})
    assert sum(probabilities.values()) == pytest.approx(1.0)
    assert diagonal(H, 2).min() <= energy <= diagonal(H, 2).max()
    psi = reference_state(H, 2, angles)
    assert energy == pytest.approx(float(np.abs(psi) ** 2 @ diagonal(H, 2)), abs=1e-12)
