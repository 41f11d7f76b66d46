"""tamarin_alg.plugin: circuit helpers and result parsers."""
import math

import numpy as np
import pytest

from tamarin3.core import CPUQVM, CNOT, H, QCircuit, QProg, X, Z
from tamarin3.quantum_info import StateVector
import tamarin_alg.plugin as plugin
from child import run_child
from tamarin_alg.plugin import (
    QFT,
    apply_QGate,
    hadamard_circuit,
    measure_all,
    parse_quantum_result_dict,
    parse_quantum_result_list,
)


def amplitudes(circuit, n):
    return StateVector(n).evolve(circuit).ndarray()


def in_list_order(state, qubits):
    """Amplitudes re-indexed so that list position i weighs 2**i."""
    out = np.zeros(2 ** len(qubits), dtype=complex)
    for index, amp in enumerate(state):
        k = sum(((index >> q) & 1) << i for i, q in enumerate(qubits))
        out[k] += amp
    return out


def prepare(qubits, value):
    c = QCircuit()
    for i, q in enumerate(qubits):
        if (value >> i) & 1:
            c << X(q)
    return c


HELPERS = [
    "hadamard_circuit",
    "apply_QGate",
    "measure_all",
    "QFT",
    "parse_quantum_result_dict",
    "parse_quantum_result_list",
]


def test_star_import_offers_exactly_the_six_helpers():
    ns = {}
    exec("from tamarin_alg.plugin import *", ns)
    assert sorted(k for k in ns if k != "__builtins__") == sorted(HELPERS)
    assert list(plugin.__all__) == HELPERS


@pytest.mark.parametrize("qubits", [[0], [0, 1, 2], [2, 0, 1], [3, 1]])
def test_qft_maps_basis_states_to_fourier_amplitudes(qubits):
    n = len(qubits)
    N = 2**n
    width = max(qubits) + 1
    for y in range(N):
        c = QCircuit()
        c << prepare(qubits, y) << QFT(qubits)
        got = in_list_order(amplitudes(c, width), qubits)
        expected = np.exp(2j * np.pi * y * np.arange(N) / N) / np.sqrt(N)
        np.testing.assert_allclose(got, expected, atol=1e-12)


@pytest.mark.parametrize("qubits", [[0, 1, 2, 3], [1, 3, 0]])
def test_qft_dagger_inverts(qubits):
    width = max(qubits) + 1
    c = QCircuit()
    c << H(0) << CNOT(0, 1) << QFT(qubits) << QFT(qubits).dagger()
    reference = QCircuit()
    reference << H(0) << CNOT(0, 1)
    np.testing.assert_allclose(amplitudes(c, width), amplitudes(reference, width), atol=1e-12)


def test_qft_angles_halve_with_every_step_of_distance_even_past_64():
    gates = QFT(list(range(70))).gates()
    rotations = [(g.qubits, g.params[0]) for g in gates if g.name == "CR"]
    assert len(rotations) == 70 * 69 // 2
    for (m, j), angle in rotations:
        assert angle == math.ldexp(math.pi, m - j)


def test_empty_qft_is_an_empty_circuit():
    c = QCircuit()
    c << X(0) << QFT([])
    np.testing.assert_allclose(amplitudes(c, 1), [0, 1])


def test_gate_layers():
    state = amplitudes(hadamard_circuit([0, 2]), 3)
    expected = np.zeros(8)
    expected[[0, 1, 4, 5]] = 0.5
    np.testing.assert_allclose(state, expected, atol=1e-12)
    # apply_QGate calls the factory once per qubit, in list order; inverse and control work
    seen = []

    def recording_x(q):
        seen.append(q)
        return X(q)

    c = apply_QGate([2, 0], recording_x)
    assert seen == [2, 0]
    np.testing.assert_allclose(np.abs(amplitudes(c, 3)) ** 2, np.eye(8)[5])
    round_trip = QCircuit()
    round_trip << c << c.dagger()
    np.testing.assert_allclose(amplitudes(round_trip, 3), np.eye(8)[0])
    layered = QCircuit()
    layered << X(1) << apply_QGate([0], X).control([1]) << apply_QGate([0], Z).control(1)
    np.testing.assert_allclose(amplitudes(layered, 2), -np.eye(4)[3])


def test_measure_all_and_counts():
    prog = QProg(3)
    q = prog.qubits()
    prog << X(q[0]) << X(q[2]) << measure_all([q[0], q[1], q[2]], [0, 1, 2])
    machine = CPUQVM()
    machine.run(prog, 20)
    assert machine.result().get_counts() == {"101": 20}
    with pytest.raises(ValueError):
        measure_all([0, 1], [0])


def test_parse_result_dict():
    probs = {"00": 0.1, "01": 0.4, "10": 0.0, "11": 0.5}
    parsed = parse_quantum_result_dict(probs, [0, 1])
    assert parsed == probs and list(parsed) == list(probs) and parsed is not probs
    top = parse_quantum_result_dict(probs, [0, 1], select_max=2)
    assert list(top.items()) == [("11", 0.5), ("01", 0.4)]
    assert parse_quantum_result_dict(probs, [0, 1], 0) == {}
    for every in (2 ** 63, 2 ** 70):  # more than any table holds: every outcome, most probable first
        assert list(parse_quantum_result_dict(probs, [0, 1], every)) == ["11", "01", "00", "10"]
    assert list(parse_quantum_result_dict(probs, [0, 1], -2 ** 70)) == list(probs)
    with pytest.raises(ValueError):
        parse_quantum_result_dict(probs, [0, 1, 2])


def test_parse_result_list():
    probs = [0.1, 0.4, 0.0, 0.5]
    parsed = parse_quantum_result_list(probs, [0, 1])
    assert parsed == probs and parsed is not probs
    assert parse_quantum_result_list(probs, [0, 1], select_max=4) is not probs
    assert np.array(parse_quantum_result_list(np.array(probs), [0, 1])).shape == (4,)
    assert parse_quantum_result_list(probs, [0, 1], select_max=2) == [0.0, 0.4, 0.0, 0.5]
    assert parse_quantum_result_list(probs, [0, 1], select_max=2 ** 64) == probs
    with pytest.raises(ValueError):
        parse_quantum_result_list(probs, [0])


def test_parse_result_dict_reads_the_items_passed_when_callbacks_change_the_dict():
    run_child("""
from tamarin_alg.plugin import parse_quantum_result_dict

class Key(str):
    def __len__(self):
        probs.clear()
        global junk
        junk = [Key("z" + str(i)) for i in range(500)]
        return 2

for _ in range(50):
    probs = {Key("1" + str(1)): 0.75}
    probs[Key("0" + str(1))] = 0.25
    parsed = parse_quantum_result_dict(probs, [0, 1], 1)
    assert parsed == {"11": 0.75}, parsed
""")


def test_parsers_survive_comparisons_that_contradict_each_other():
    run_child("""
import random
from tamarin_alg.plugin import parse_quantum_result_dict, parse_quantum_result_list

class Fickle(float):
    def __gt__(self, other):
        return random.random() < 0.5
    __lt__ = __gt__

random.seed(1)
for _ in range(200):
    probs = {format(i, "08b"): Fickle(random.random()) for i in range(256)}
    top = parse_quantum_result_dict(probs, list(range(8)), 10)
    assert len(top) == 10 and set(top) <= set(probs)
    kept = parse_quantum_result_list(list(probs.values()), list(range(8)), 10)
    assert len(kept) == 256 and sum(v != 0 for v in kept) == 10
""")
