"""Quantum principal component analysis: the eigenvalue-filter circuits and the qpca driver."""
import inspect
import math
import re
import sys

import numpy as np
import pytest

import tamarin3.core as core
import tamarin_alg.plugin as plugin
import tamarin_alg.QPCA as package
from tamarin3.core import CNOT, CR, CPUQVM, H, QCircuit, QProg, SWAP, U1, U3, X, Y, set_random_seed
from tamarin_alg.QPCA import QPCA
from tamarin_alg.QPCA import qpca
from recording import Reads
from simulation import evolve, unitary

PI = math.pi
EMPTY = inspect.Parameter.empty


# ---------------------------------------------------------------------------------------
# helpers
# ---------------------------------------------------------------------------------------

def gates(circuit):
    return [repr(g) for g in circuit.gates()]


def basis_index(bits):
    """The basis index of {qubit: 0 or 1} (other qubits 0)."""
    return sum(bit << qubit for qubit, bit in bits.items())


def basis_outcome(circuit, n, bits):
    """The single basis state a permutation circuit maps `bits` to, as {qubit: bit}."""
    amplitudes = evolve(circuit, n, basis_index(bits))
    index = int(np.argmax(np.abs(amplitudes)))
    assert abs(amplitudes[index]) == pytest.approx(1.0)
    return {qubit: index >> qubit & 1 for qubit in range(n)}


def filter_circuit(q, m, tao, n):
    c = QCircuit()
    c << QPCA._phase_estimation_cir(q, m, tao, n) << QPCA._transition_cir(q, n) << QPCA._cnot_cir(q)
    c << QPCA._transition_reverse_cir(q, n) << QPCA._phase_estimation_reverse_cir(q, m, tao, n)
    return c


def filter_operators(m, tao, n):
    """The filter as two operators on the work register (q3, and q4 for four features):
    the part that ends with the flag at 1 and the part that ends with it at 0, every other
    qubit starting and expected to end at 0; and the weight that ends anywhere else."""
    width = 5 if n == 2 else 8
    work = [3] if n == 2 else [3, 4]
    dim = 1 << len(work)
    kept, dropped, leaked = np.zeros((dim, dim), complex), np.zeros((dim, dim), complex), 0.0
    for b in range(dim):
        amplitudes = evolve(filter_circuit(list(range(width)), m, tao, n), width,
                            basis_index({w: b >> i & 1 for i, w in enumerate(work)}))
        for index, amplitude in enumerate(amplitudes):
            w = sum((index >> qubit & 1) << i for i, qubit in enumerate(work))
            rest = index & ~sum(1 << qubit for qubit in work)
            if rest == 1:
                kept[w, b] = amplitude
            elif rest == 0:
                dropped[w, b] = amplitude
            else:
                leaked += abs(amplitude) ** 2
    return kept, dropped, leaked


class Recorder:
    """Wraps module globals so that their calls are logged and then made as usual."""

    def __init__(self, monkeypatch):
        self.calls = []
        self.monkeypatch = monkeypatch

    def wrap(self, name):
        original = getattr(QPCA, name)

        def wrapper(*args, **kwargs):
            result = original(*args, **kwargs)
            self.calls.append((name, args, result))
            return result

        self.monkeypatch.setattr(QPCA, name, wrapper)

    def names(self):
        return [c[0] for c in self.calls]

    def call(self, name):
        (found,) = [c for c in self.calls if c[0] == name]
        return found


class CountingQVM(CPUQVM):
    """A simulator that logs its creation and every run with its shot count."""
    log = []

    def __init__(self):
        super().__init__()
        CountingQVM.log.append(("new",))

    def run(self, prog, shots=1000):
        CountingQVM.log.append(("run", shots, repr(prog)))
        return super().run(prog, shots)


@pytest.fixture
def counting_qvm(monkeypatch):
    CountingQVM.log = []
    monkeypatch.setattr(QPCA, "CPUQVM", CountingQVM)
    return CountingQVM.log


def principal_projection(samples):
    centred = samples - samples.mean(axis=0)
    values, vectors = np.linalg.eigh(centred.T @ centred)
    v = vectors[:, np.argmax(values)]
    return centred @ (v if v[0] >= 0 else -v)


def explained_fraction(samples, scores):
    """The variance of the centred samples along the direction behind `scores`, over the
    variance along their principal direction (1 for classical PCA's answer)."""
    centred = samples - samples.mean(axis=0)
    scatter = centred.T @ centred
    vector = np.linalg.lstsq(centred, scores[:, 0], rcond=None)[0]
    u = vector / np.linalg.norm(vector)
    return u @ scatter @ u / np.linalg.eigvalsh(scatter)[-1]


def spread(degrees, minor, seed, rows=40):
    """Samples with std 1 along the direction `degrees` from feature 0 and `minor` across it."""
    a = math.radians(degrees)
    rotation = np.array([[math.cos(a), -math.sin(a)], [math.sin(a), math.cos(a)]])
    return np.random.default_rng(seed).normal(size=(rows, 2)) @ np.diag([1.0, minor]) @ rotation.T + [3.0, -1.0]


# Centred samples whose scatter matrix has the eigenvectors (1, 1)/sqrt(2) (the larger
# eigenvalue) and (1, -1)/sqrt(2): the two-feature filter is built for that pair.
DIAGONAL_SPREAD = [
    np.array([[2, 1], [1, 2], [-2, -1], [-1, -2]], float),
    np.array([[3, 3], [-3, -3], [1, -1], [-1, 1]], float) + [5.0, -2.0],
    np.array([[4, 3], [3, 4], [-4, -3], [-3, -4], [0.5, 0.5], [-0.5, -0.5]], float),
]


# ---------------------------------------------------------------------------------------
# loading and signatures
# ---------------------------------------------------------------------------------------

def test_load_binds_names_in_order():
    names = [k for k in vars(QPCA) if not k.startswith("__")]
    imported = ["CPUQVM", "QCircuit", "QProg", "TOFFOLI", "SWAP", "CNOT", "U1", "U3", "CR", "I", "H", "X", "Y",
                "measure"]
    assert names == [*imported, "np", "math", "sys", *plugin.__all__, "_QMachine", "_init_cir",
                     "_phase_estimation_cir", "_transition_cir", "_cnot_cir", "_transition_reverse_cir",
                     "_phase_estimation_reverse_cir", "_measure_cir", "_preprocessing", "qpca"]
    for name in imported:
        assert getattr(QPCA, name) is getattr(core, name)
    assert QPCA.np is np and QPCA.math is math and QPCA.sys is sys
    assert package.__all__ == ["qpca"] and package.qpca is QPCA.qpca


@pytest.mark.parametrize("function, parameters", [
    (QPCA._QMachine.__init__, [("self", EMPTY), ("q_bit_count", EMPTY), ("c_bit_count", EMPTY)]),
    (QPCA._QMachine.__del__, [("self", EMPTY)]),
    (QPCA._init_cir, [("qm", EMPTY), ("state_vector", EMPTY), ("n", 2)]),
    (QPCA._phase_estimation_cir, [("q_list", EMPTY), ("m", EMPTY), ("tao", EMPTY), ("n", 2)]),
    (QPCA._transition_cir, [("q_list", EMPTY), ("n", 2)]),
    (QPCA._cnot_cir, [("q_list", EMPTY)]),
    (QPCA._transition_reverse_cir, [("q_list", EMPTY), ("n", 2)]),
    (QPCA._phase_estimation_reverse_cir, [("q_list", EMPTY), ("m", EMPTY), ("tao", EMPTY), ("n", 2)]),
    (QPCA._measure_cir, [("prog", EMPTY), ("q_list", EMPTY), ("c_list", EMPTY)]),
    (QPCA._preprocessing, [("x", EMPTY)]),
    (qpca, [("sample_A", EMPTY), ("k", EMPTY)]),
])
def test_signatures(function, parameters):
    got = inspect.signature(function).parameters.values()
    assert [(p.name, p.default) for p in got] == parameters
    assert all(p.kind is inspect.Parameter.POSITIONAL_OR_KEYWORD for p in got)
    assert function.__annotations__ == {}


def test_argument_errors_use_the_interpreter_texts():
    with pytest.raises(TypeError, match=r"^qpca\(\) takes exactly 2 positional arguments \(1 given\)$"):
        qpca(np.eye(2))
    with pytest.raises(TypeError, match=r"^_cnot_cir\(\) got an unexpected keyword argument 'n'$"):
        QPCA._cnot_cir([0, 1, 2], n=2)


@pytest.mark.parametrize("count, addresses", [(5, [0, 1, 2, 3, 4]), (8, list(range(8))), (1, [0])])
def test_qmachine_holds_a_simulator_and_the_qubit_addresses(count, addresses):
    qm = QPCA._QMachine(count, "not used")
    assert list(vars(qm)) == ["machine", "q_list"]
    assert type(qm.machine) is CPUQVM
    assert type(qm.q_list) is list and qm.q_list == addresses
    assert qm.__del__() is None
    assert QPCA._QMachine.__bases__ == (object,)


# ---------------------------------------------------------------------------------------
# circuits: structure
# ---------------------------------------------------------------------------------------

Q = list(range(8))

FOUR_FEATURE_TABLE = [
    X(3), CR(3, 4, PI / 4), CNOT(2, 3), CR(3, 4, -PI / 4), CNOT(2, 3), CR(2, 4, PI / 4), X(3),
    Y(4).control(3), CNOT(3, 4), CNOT(2, 3), CNOT(3, 4), Y(4).control(3), CNOT(2, 3), Y(4).control(2),
    CNOT(2, 4), CR(3, 4, PI / 4), CNOT(2, 3), CR(3, 4, -PI / 4), CNOT(2, 3), CR(2, 4, PI / 4), Y(3).control(1),
    CNOT(1, 3), CNOT(4, 1), CNOT(1, 3), Y(3).control(1), CNOT(4, 1), Y(3).control(4), CNOT(4, 3),
]


def inverse_of_table_gate(g):
    return CR(*g.qubits, -g.params[0]) if g.name == "CR" else g


PE_OPEN = [H(1), H(2)]
PE_TWO = [U3(3, -PI / 2, -PI / 2, PI / 2).control(2)]
PE_BELOW = [U1(2, 5 * PI / 4), CNOT(1, 3), U1(1, PI)]
PE_IN = [U1(2, 3 * PI / 4), CNOT(1, 3)]
PE_CLOSE = [SWAP(1, 2), H(2), CR(1, 2, -PI / 2), H(1)]
REV_OPEN = [H(1), U1(2, PI / 2).control(1), H(2), SWAP(1, 2)]
REV_BELOW = [U1(1, -PI), CNOT(1, 3), U1(2, -5 * PI / 4)]
REV_IN = [CNOT(1, 3), U1(2, -3 * PI / 4)]
REV_TWO = [U3(3, -PI / 2, PI / 2, -PI / 2).control(2)]
REV_CLOSE = [H(1), H(2)]


@pytest.mark.parametrize("n, m, tao, forward, reverse", [
    # below every eigenvalue, at the smallest, inside, at the largest, above
    (2, [1.0, 3.0], 0.5, PE_TWO + PE_BELOW, REV_BELOW + REV_TWO),
    (2, [3.0, 1.0], 1.0, PE_TWO + PE_IN, REV_IN + REV_TWO),
    (2, np.array([3.0, 1.0]), 2.0, PE_TWO + PE_IN, REV_IN + REV_TWO),
    (2, [1.0, 3.0], 3.0, PE_TWO, REV_TWO),
    (2, [1.0, 3.0], 9.0, PE_TWO, REV_TWO),
    # all eigenvalues equal: below selects the first group, equal selects none
    (2, [2.0, 2.0], 1.0, PE_TWO + PE_BELOW, REV_BELOW + REV_TWO),
    (2, [2.0, 2.0], 2.0, PE_TWO, REV_TWO),
    (2, [5], 4, PE_TWO + PE_BELOW, REV_BELOW + REV_TWO),
    # four features: a fixed table that reads neither m nor tao
    (4, object(), object(), FOUR_FEATURE_TABLE,
     [inverse_of_table_gate(g) for g in reversed(FOUR_FEATURE_TABLE)]),
    # any other n: the Hadamard gates and the Fourier part only
    (3, [1.0, 3.0], 0.5, [], []),
    (2.0, [1.0, 3.0], 2.0, PE_TWO + PE_IN, REV_IN + REV_TWO),
])
def test_phase_estimation_gates(n, m, tao, forward, reverse):
    assert gates(QPCA._phase_estimation_cir(Q, m, tao, n)) == [repr(g) for g in PE_OPEN + forward + PE_CLOSE]
    assert gates(QPCA._phase_estimation_reverse_cir(Q, m, tao, n)) == [
        repr(g) for g in REV_OPEN + reverse + REV_CLOSE]


@pytest.mark.parametrize("tao, count", [(0.0, 10), (1.0, 9), (2.9, 9), (3.0, 7)])
def test_phase_estimation_gate_counts_and_default_register_case(tao, count):
    assert len(QPCA._phase_estimation_cir(Q, [3.0, 1.0], tao)) == count
    assert len(QPCA._phase_estimation_reverse_cir(Q, [3.0, 1.0], tao)) == count


def test_angles_are_formed_from_math_pi(monkeypatch):
    monkeypatch.setattr(math, "pi", 4.0)
    got = [g.params for g in QPCA._phase_estimation_cir(Q, [1, 3], 0).gates() if g.params]
    assert got == [[-2.0, -2.0, 2.0], [5.0], [4.0], [-2.0]]


@pytest.mark.parametrize("n, forward, reverse", [
    (2, ["X(2)", "CNOT(2, 1)"], ["CNOT(2, 1)", "X(2)"]),
    (4, ["X(2)", "TOFFOLI(1, 2, 7)", "X(2)", "CNOT(7, 1)"], ["CNOT(7, 1)", "X(2)", "TOFFOLI(1, 2, 7)", "X(2)"]),
    (3, ["X(2)"], ["X(2)"]),
])
def test_transition_gates(n, forward, reverse):
    assert gates(QPCA._transition_cir(Q, n)) == forward
    assert gates(QPCA._transition_reverse_cir(Q, n)) == reverse


def test_builders_follow_the_given_qubit_addresses():
    q = [10, 11, 12, 13, 14, 15, 16, 17]
    assert gates(QPCA._cnot_cir(q)) == ["X(11)", "X(12)", "TOFFOLI(11, 12, 10)", "X(11)", "X(12)", "X(10)"]
    assert gates(QPCA._transition_cir(q, 4))[1] == "TOFFOLI(11, 12, 17)"
    assert gates(QPCA._phase_estimation_cir(q, [1, 3], 2))[2] == repr(U3(13, -PI / 2, -PI / 2, PI / 2).control(12))


@pytest.mark.parametrize("builder, args, length", [
    (QPCA._phase_estimation_cir, ([0, 1, 2], [1, 3], 0), 3),     # q3 is the first one missing
    (QPCA._phase_estimation_cir, ([0, 1, 2, 3], [1, 3], 0, 4), 4),
    (QPCA._transition_cir, ([0, 1, 2, 3, 4, 5, 6], 4), 7),
    (QPCA._cnot_cir, ([0, 1],), 2),
])
def test_short_qubit_list_fails_with_an_index_error(builder, args, length):
    assert len(args[0]) == length
    with pytest.raises(IndexError):
        builder(*args)


def qubits_in_order(circuit):
    """The qubit addresses of the gates' texts, gate by gate and left to right: the order in which
    a call such as CNOT(q[1], q[3]) or Y(q[4]).control(q[3]) reads them (angles have a point)."""
    return [int(t) for g in gates(circuit) for t in re.findall(r"(?<![\w.-])\d+(?![\w.])", g)]


@pytest.mark.parametrize("builder, args", [
    (QPCA._phase_estimation_cir, ([1, 3], 0)),             # below-range group
    (QPCA._phase_estimation_cir, ([1, 3], 2)),             # in-range group
    (QPCA._phase_estimation_cir, (None, None, 4)),
    (QPCA._phase_estimation_reverse_cir, ([1, 3], 0)),
    (QPCA._phase_estimation_reverse_cir, ([1, 3], 2)),
    (QPCA._phase_estimation_reverse_cir, (None, None, 4)),
    (QPCA._transition_cir, (2,)),
    (QPCA._transition_cir, (4,)),
    (QPCA._transition_reverse_cir, (2,)),
    (QPCA._transition_reverse_cir, (4,)),
    (QPCA._cnot_cir, ()),
])
def test_builders_read_the_qubits_of_each_gate_left_to_right(builder, args):
    log = []
    circuit = builder(Reads(range(8), log), *args)
    assert log == qubits_in_order(circuit)


@pytest.mark.parametrize("m, tao, error", [([], 0.0, ValueError), ([1.0, 2.0], "x", TypeError)])
def test_two_feature_thresholds_that_cannot_be_compared(m, tao, error):
    with pytest.raises(error):
        QPCA._phase_estimation_cir(Q, m, tao)


# ---------------------------------------------------------------------------------------
# circuits: behaviour by simulation
# ---------------------------------------------------------------------------------------

@pytest.mark.parametrize("n, m, tao",
                         [(2, [1, 3], 0), (2, [1, 3], 2), (2, [2, 2], 2), (4, None, None), (3, None, None)])
def test_phase_estimation_reverse_undoes_it(n, m, tao):
    width = 5 if n == 2 else 8
    both = QCircuit() << QPCA._phase_estimation_cir(Q, m, tao, n) << QPCA._phase_estimation_reverse_cir(Q, m, tao, n)
    np.testing.assert_allclose(unitary(both, width), np.eye(1 << width), atol=1e-12)


@pytest.mark.parametrize("n", [2, 4])
def test_transition_reverse_undoes_it(n):
    width = 5 if n == 2 else 8
    both = QCircuit() << QPCA._transition_cir(Q, n) << QPCA._transition_reverse_cir(Q, n)
    np.testing.assert_allclose(unitary(both, width), np.eye(1 << width), atol=1e-12)


@pytest.mark.parametrize("a, b", [(0, 0), (0, 1), (1, 0), (1, 1)])
def test_transition_remaps_the_phase_register(a, b):
    got = basis_outcome(QPCA._transition_cir(Q, 2), 5, {1: a, 2: b})
    assert (got[1], got[2]) == (a ^ (1 - b), 1 - b)
    got = basis_outcome(QPCA._transition_cir(Q, 4), 8, {1: a, 2: b})
    assert (got[1], got[2], got[7]) == (a & b, b, a & (1 - b))


@pytest.mark.parametrize("q0", [0, 1])
@pytest.mark.parametrize("a, b", [(0, 0), (0, 1), (1, 0), (1, 1)])
def test_flag_is_set_where_the_phase_register_is_not_zero(a, b, q0):
    got = basis_outcome(QPCA._cnot_cir(Q), 3, {0: q0, 1: a, 2: b})
    assert got == {0: q0 ^ (a | b), 1: a, 2: b}


PLUS = np.array([[1, 1], [1, 1]]) / 2


@pytest.mark.parametrize("n, m, tao, passed", [
    (2, [1.0, 3.0], 0.0, np.eye(2)),        # below every eigenvalue: everything passes
    (2, [1.0, 3.0], 2.0, PLUS),             # in range: only (1, 1)/sqrt(2) passes
    (2, [2.0, 2.0], 2.0, np.eye(2)),        # no threshold group: everything passes
    (4, None, None, np.diag([0, 0, 1, 1])),  # work states 2 and 3 pass
])
def test_filter_passes_an_eigenspace_and_restores_every_other_qubit(n, m, tao, passed):
    kept, dropped, leaked = filter_operators(m, tao, n)
    assert leaked == pytest.approx(0.0, abs=1e-12)
    np.testing.assert_allclose(kept.conj().T @ kept, passed, atol=1e-12)
    np.testing.assert_allclose(dropped.conj().T @ dropped, np.eye(len(passed)) - passed, atol=1e-12)


def test_measure_cir_returns_a_new_program_of_measurements_only():
    prog = QProg()
    prog << X(0) << X(2)
    before = repr(prog)
    measurements = QPCA._measure_cir(prog, [0, 1, 2], [2, 1, 0])
    assert repr(prog) == before
    assert type(measurements) is QProg and measurements is not prog
    assert repr(measurements).splitlines()[1:] == ["  MEASURE(0 -> c2)", "  MEASURE(1 -> c1)", "  MEASURE(2 -> c0)"]
    prog << measurements << X(1)
    machine = CPUQVM()
    machine.run(QProg() << X(0) << measurements, 50)
    assert machine.result().get_counts() == {"100": 50}


def test_init_cir_runs_the_identity_on_the_first_qubit():
    class Machine:
        def __init__(self):
            self.runs = []

        def run(self, prog, shots):
            self.runs.append((repr(prog), shots))
            return "run value"

    class Holder:
        pass

    qm = Holder()
    qm.machine, qm.q_list = Machine(), [6, 2]
    assert QPCA._init_cir(qm, np.array([1.0, 0, 0, 0]), 4) == "run value"
    assert qm.machine.runs == [(repr(QProg() << core.I(6)), 1000)]
    real = QPCA._QMachine(5, 5)
    result = QPCA._init_cir(real, None)
    assert type(result) is core.QResult and result.shots == 1000


# ---------------------------------------------------------------------------------------
# preprocessing
# ---------------------------------------------------------------------------------------

def test_preprocessing_centres_and_forms_the_unscaled_scatter_matrix():
    norm_x, scatter = QPCA._preprocessing(np.array([[1, 2], [3, 4]]))
    np.testing.assert_array_equal(norm_x, [[-1, -1], [1, 1]])
    np.testing.assert_array_equal(scatter, [[2, 2], [2, 2]])
    rng = np.random.default_rng(7)
    x = rng.normal(size=(5, 3))
    norm_x, scatter = QPCA._preprocessing(x)
    np.testing.assert_allclose(norm_x, x - x.mean(axis=0))
    np.testing.assert_allclose(scatter, (x - x.mean(axis=0)).T @ (x - x.mean(axis=0)))


@pytest.mark.parametrize("x, error, message", [
    (np.zeros(3), ValueError, "not enough values to unpack (expected 2, got 1)"),
    (np.zeros((2, 2, 2)), ValueError, "too many values to unpack (expected 2)"),
    ([[1, 2], [3, 4]], AttributeError, "'list' object has no attribute 'shape'"),
])
def test_preprocessing_needs_a_two_dimensional_array(x, error, message):
    with pytest.raises(error) as info:
        QPCA._preprocessing(x)
    assert str(info.value) == message


# ---------------------------------------------------------------------------------------
# qpca
# ---------------------------------------------------------------------------------------

@pytest.mark.parametrize("samples, k", [
    (DIAGONAL_SPREAD[0], 3), (DIAGONAL_SPREAD[0], 0), (DIAGONAL_SPREAD[0], None), (DIAGONAL_SPREAD[0], "1"),
    (DIAGONAL_SPREAD[0], 2.5),
    (np.eye(4), 3), (np.eye(4), 4),
])
def test_unsupported_k_prints_and_exits_before_any_simulator(samples, k, capsys, counting_qvm):
    with pytest.raises(SystemExit) as info:
        qpca(samples, k)
    assert info.value.code is None
    assert capsys.readouterr().out == "The K Error!\n"
    assert counting_qvm == []


@pytest.mark.parametrize("features, k", [(3, 1), (3, 7), (1, 1), (5, 2)])
def test_feature_counts_other_than_two_and_four_fail_in_reshape(features, k, capsys, counting_qvm):
    samples = np.arange(6.0 * features).reshape(6, features) ** 2
    with pytest.raises(ValueError, match="reshape"):
        qpca(samples, k)
    assert capsys.readouterr().out == "" and counting_qvm == []


@pytest.mark.parametrize("k, tao_of", [(1, lambda eig: sum(eig) / 2), (2, lambda eig: min(eig) - 1)])
def test_two_features_order_of_effects(k, tao_of, monkeypatch, counting_qvm, capsys):
    rec = Recorder(monkeypatch)
    for name in ["_QMachine", "_init_cir", "_phase_estimation_cir", "_transition_cir", "_cnot_cir",
                 "_transition_reverse_cir", "_phase_estimation_reverse_cir", "_measure_cir"]:
        rec.wrap(name)
    samples = DIAGONAL_SPREAD[2]
    random_state = np.random.get_state()
    qpca(samples, k)

    assert rec.names() == ["_QMachine", "_init_cir", "_phase_estimation_cir", "_transition_cir", "_cnot_cir",
                           "_transition_reverse_cir", "_phase_estimation_reverse_cir", "_measure_cir"]
    _, machine_args, qm = rec.call("_QMachine")
    assert machine_args == (5, 5)
    scatter = QPCA._preprocessing(samples)[1]
    eig = np.linalg.eig(scatter)[0]
    _, (init_qm, state_vector, n), _ = rec.call("_init_cir")
    assert init_qm is qm and n == 2
    np.testing.assert_allclose(state_vector, scatter.ravel() / np.linalg.norm(scatter))
    _, (q_list, m, tao, n), _ = rec.call("_phase_estimation_cir")
    assert q_list == [0, 1, 2, 3, 4] and n == 2
    np.testing.assert_array_equal(m, eig)
    assert tao == pytest.approx(tao_of(eig))
    assert rec.call("_phase_estimation_reverse_cir")[1][1:] == (m, tao, n)
    _, (prog, q_list, c_list), _ = rec.call("_measure_cir")
    assert type(prog) is QProg and q_list == c_list == [0, 1, 2, 3, 4]

    # one simulator; the preparatory run, then the filter with every qubit measured
    assert [entry[:2] for entry in counting_qvm] == [("new",), ("run", 1000), ("run", 8192)]
    assert counting_qvm[1][2].splitlines()[1:] == ["  I(0)"]
    main = counting_qvm[2][2].splitlines()
    assert main[1].startswith("  ENCODE([3, 4], 4 amplitudes)")
    assert main[-5:] == [f"  MEASURE({q} -> c{q})" for q in range(5)]
    assert capsys.readouterr().out == ""
    assert all((a == b).all() if isinstance(a, np.ndarray) else a == b
               for a, b in zip(random_state, np.random.get_state()))


def test_the_driver_looks_up_get_prob_dict_before_it_reads_the_qubit_list(monkeypatch):
    log = []

    class Holder(QPCA._QMachine):
        @property
        def q_list(self):
            log.append("q_list")
            return self._q_list

        @q_list.setter
        def q_list(self, value):
            self._q_list = value

    class Result:
        def __init__(self, result):
            self._result = result

        def __getattr__(self, name):
            log.append(name)
            return getattr(self._result, name)

    class Machine(CPUQVM):
        def result(self):
            return Result(super().result())

    monkeypatch.setattr(QPCA, "_QMachine", Holder)
    monkeypatch.setattr(QPCA, "CPUQVM", Machine)
    qpca(DIAGONAL_SPREAD[0], 1)
    assert log[-2:] == ["get_prob_dict", "q_list"]


@pytest.mark.parametrize("samples", [
    *DIAGONAL_SPREAD,
    # anti-correlated: the filter drops their principal vector (1, -1)/sqrt(2), so they are
    # loaded mirrored; before, none of them kept an outcome or they read the minor vector
    np.array([[1, -1], [-1, 1], [2, -2], [-2, 2]], float),
    *[x * [1.0, -1.0] for x in DIAGONAL_SPREAD],
])
def test_k1_projects_on_the_principal_vector_the_filter_is_built_for(samples):
    set_random_seed(11)
    data = qpca(samples, 1)
    assert type(data) is np.ndarray and data.dtype == float and data.shape == (len(samples), 1)
    np.testing.assert_allclose(data[:, 0], principal_projection(samples), atol=0.03 * np.abs(samples).max())


def test_k1_result_rows_are_dot_products_with_one_two_element_vector():
    set_random_seed(5)
    samples = np.array([[3.0, 1.0], [-1.0, 2.5], [0.5, -2.0], [-2.5, -1.5], [0.0, 0.0]])
    data = qpca(samples, 1)
    centred = samples - samples.mean(axis=0)
    vector, *_ = np.linalg.lstsq(centred, data[:, 0], rcond=None)
    np.testing.assert_allclose(centred @ vector, data[:, 0], atol=1e-12)
    assert (vector > 0).all()


class FixedResultQVM:
    """A simulator stand-in whose runs read back the probability dictionary `prob`."""
    prob = {}

    def run(self, prog, shots):
        return None

    def result(self):
        return self

    def get_prob_dict(self, qubits):
        assert qubits == [0, 1, 2, 3, 4]
        return dict(FixedResultQVM.prob)


MIRRORED = DIAGONAL_SPREAD[1] * [1.0, -1.0]   # a negative off-diagonal scatter entry


@pytest.mark.parametrize("samples, prob, vector", [
    # element i is the fourth root of the kept outcome with row = column = i over the sum of
    # every kept outcome, each rounded to four places
    (DIAGONAL_SPREAD[1], {"11111": 0.123456, "00000": 0.2, "00011": 0.3, "01001": 0.05, "00001": 0.1, "11001": 0.40004},
     [(0.1 / 0.9735) ** 0.25, (0.4 / 0.9735) ** 0.25]),
    # an outcome never observed counts 0: the first and last kept ones are not read in its place
    (DIAGONAL_SPREAD[1], {"00001": 0.3, "10000": 0.7}, [1.0, 0.0]),
    (DIAGONAL_SPREAD[1], {"00011": 0.00004, "00001": 0.5}, [1.0, 0.0]),
    (DIAGONAL_SPREAD[1], {"10001": 0.2, "11001": 0.2}, [0.0, 0.5 ** 0.25]),
    # samples loaded mirrored get the sign of their second element back
    (MIRRORED, {"00001": 0.25, "01001": 0.25, "10001": 0.25, "11001": 0.25}, [0.5 ** 0.5, -0.5 ** 0.5]),
])
def test_k1_reads_each_element_from_its_diagonal_outcome(samples, prob, vector, monkeypatch):
    FixedResultQVM.prob = prob
    monkeypatch.setattr(QPCA, "CPUQVM", FixedResultQVM)
    data = qpca(samples, 1)
    centred = samples - samples.mean(axis=0)
    assert data.shape == (4, 1)
    np.testing.assert_allclose(data, centred @ np.array(vector).reshape(2, 1), rtol=1e-12, atol=1e-15)


@pytest.mark.parametrize("k", [1.0, True, np.int64(1)])
def test_k_compares_by_value(k):
    set_random_seed(2)
    assert qpca(DIAGONAL_SPREAD[0], k).shape == (4, 1)


def test_equal_eigenvalues_build_no_threshold_group(monkeypatch):
    rec = Recorder(monkeypatch)
    rec.wrap("_phase_estimation_cir")
    samples = np.array([[1, 0], [-1, 0], [0, 1], [0, -1]])
    data = qpca(samples, 1)
    _, (_, m, tao, _), circuit = rec.call("_phase_estimation_cir")
    assert tao == 2.0 and list(m) == [2.0, 2.0] and len(circuit) == 7
    assert data.shape == (4, 1)


@pytest.mark.parametrize("samples", [DIAGONAL_SPREAD[1], np.array([[1, 5], [2, 3], [7, 1]])])
def test_k2_keeps_both_dimensions_of_two_features(samples, counting_qvm):
    data = qpca(samples, 2)
    np.testing.assert_allclose(data, samples - samples.mean(axis=0))
    assert [entry[:2] for entry in counting_qvm] == [("new",), ("run", 1000), ("run", 8192)]


@pytest.mark.filterwarnings("ignore:divide by zero:RuntimeWarning", "ignore:invalid value:RuntimeWarning")
@pytest.mark.parametrize("k, columns", [(1, 1), (2, 2)])
def test_identical_samples_project_to_zero(k, columns):
    data = qpca(np.array([[2.0, -1.0]] * 3), k)
    np.testing.assert_array_equal(data, np.zeros((3, columns)))


@pytest.mark.parametrize("prob", [{"00000": 1.0}, {"00000": 0.99996, "00001": 0.00004}])
def test_nothing_passing_the_filter_is_a_clear_error(prob, monkeypatch):
    FixedResultQVM.prob = prob
    monkeypatch.setattr(QPCA, "CPUQVM", FixedResultQVM)
    with pytest.raises(RuntimeError,
                       match="^no measured outcome passed the eigenvalue filter: there is no vector to read$"):
        qpca(DIAGONAL_SPREAD[0], 1)
    assert qpca(DIAGONAL_SPREAD[0], 2).shape == (4, 2)


# The filter is exact at 45 degrees (and along a feature without spread across it); elsewhere
# its direction is approximate.  Before, samples at -20 degrees kept half of the principal
# variance, and samples along one feature with a little spread across it a 45-degree turn in
# about half the draws.
@pytest.mark.parametrize("degrees, minor, at_least", [
    (-45, 0.2, 0.99), (-45, 0.05, 0.99), (45, 0.05, 0.99),
    (-20, 0.2, 0.94), (20, 0.2, 0.94), (-70, 0.2, 0.94), (110, 0.2, 0.94),
    (0, 0.05, 0.97), (90, 0.05, 0.97), (180, 0.02, 0.97),
    (0, 0.5, 0.83), (30, 1.0, 0.85),
])
@pytest.mark.parametrize("seed", [0, 1, 2])
def test_k1_direction_follows_the_samples_whatever_their_orientation(degrees, minor, at_least, seed):
    samples = spread(degrees, minor, seed)
    set_random_seed(seed)
    assert explained_fraction(samples, qpca(samples, 1)) >= at_least


# (The unit-norm scatter vector handed to the preparatory run under- or overflows at these
# scales, with numpy's warning; the loading scales before it normalises.)
@pytest.mark.filterwarnings("ignore:overflow encountered:RuntimeWarning", "ignore:divide by zero:RuntimeWarning",
                            "ignore:invalid value:RuntimeWarning")
@pytest.mark.parametrize("scale", [1e-100, 1e100, 1e150])
def test_k1_scores_scale_with_the_samples(scale):
    samples = spread(-30, 0.3, 4, rows=6)
    set_random_seed(3)
    want = qpca(samples, 1)
    set_random_seed(3)
    np.testing.assert_allclose(qpca(samples * scale, 1), want * scale, rtol=1e-9)


NOT_FINITE = "sample_A must hold finite numbers (it holds NaN or infinity)"


@pytest.mark.parametrize("samples, message", [
    (np.array([[1.0, np.nan], [2.0, 3.0], [0.0, 1.0]]), NOT_FINITE),
    (np.array([[1.0, 2.0], [-np.inf, 3.0], [0.0, 1.0]]), NOT_FINITE),
    (np.full((3, 4), np.inf), NOT_FINITE),
    (np.zeros((0, 2)), "sample_A holds no samples"),
    (np.array([[1j, 2.0], [3.0, 5.0], [0.0, 0.0]]), "sample_A must hold real numbers"),
    (np.array([[1e160, 1.0], [-1e160, 2.0], [0.0, 3.0]]), "sample_A is too large: its scatter matrix overflows"),
    (np.array([[1e-200, 0.0], [0.0, 1e-200], [-1e-200, 0.0]]),
     "sample_A varies too little: its scatter matrix underflows to zero"),
])
@pytest.mark.filterwarnings("ignore:overflow encountered:RuntimeWarning")
@pytest.mark.parametrize("k", [1, 2])
def test_samples_without_principal_components_are_refused_before_any_simulator(samples, message, k, capsys,
                                                                                counting_qvm):
    with pytest.raises(ValueError) as info:
        qpca(samples, k)
    assert str(info.value) == message
    assert counting_qvm == [] and capsys.readouterr().out == ""


# Four features: the fixed filter passes work states 2 and 3 (features 2 and 3) whatever the
# samples, so its answer is not their principal components: samples spread along features 0
# and 1 got back feature 3's column.
@pytest.mark.parametrize("spreads", [[3.0, 2.0, 0.3, 0.3], [0.3, 0.3, 3.0, 2.0], [1.0, 1.0, 1.0, 1.0]])
@pytest.mark.parametrize("k", [1, 2, 1.0])
def test_four_features_are_refused_before_any_simulator(spreads, k, capsys, counting_qvm):
    samples = np.random.default_rng(5).normal(size=(12, 4)) * spreads
    with pytest.raises(ValueError, match="^qpca does not support four features: the four-feature filter passes "
                                         "features 2 and 3 whatever the samples, so what it keeps is not their "
                                         "principal components$"):
        qpca(samples, k)
    assert counting_qvm == [] and capsys.readouterr().out == ""
