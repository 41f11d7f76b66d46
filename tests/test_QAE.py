"""Amplitude estimation: the canonical estimator QAE and the iterative estimator IQAE."""
import importlib
import inspect

import numpy as np
import pytest

from tamarin3.core import CNOT, CPUQVM, QCircuit, QProg, RX, RY, SkerryQVM, X, Z, set_random_seed
from tamarin3.quantum_info import StateVector
from tamarin_alg.QAE import IQAE, QAE
from child import MEMORY_BUDGET, run_child
from recording import watching
from simulation import unitary

qae_module = importlib.import_module("tamarin_alg.QAE.QAE")


# --- preparations ---------------------------------------------------------------------

def ry_prep(amplitude, qubit=0):
    """A preparation that leaves work qubit `qubit` at 1 with probability `amplitude`."""
    angle = 2 * np.arcsin(np.sqrt(amplitude))

    def prep(q):
        c = QCircuit()
        c << RY(q[qubit], angle)
        return c

    return prep


def quarter_prep(q):
    """RY(pi/3) then CNOT: both work qubits read 11 with probability 1/4."""
    c = QCircuit()
    c << RY(q[0], np.pi / 3) << CNOT(q[0], q[1])
    return c


def skewed_prep(q):
    """Three work qubits with a different probability for every pattern of qubits 0 and 2."""
    c = QCircuit()
    c << RY(q[0], 0.9) << RY(q[1], 1.7) << RY(q[2], 0.4) << CNOT(q[1], q[2]) << RY(q[0], 0.3).control([q[2]])
    return c


def x_on(position):
    def prep(q):
        c = QCircuit()
        c << X(q[position])
        return c

    return prep


def identity_prep(q):
    return QCircuit()


def work_probabilities(prep, n):
    """Probability of each basis state (index order) that prep leaves on n work qubits."""
    sv = StateVector(n)
    sv.evolve(prep(list(range(n))))
    return np.abs(sv.ndarray()) ** 2


def pattern_probability(prep, n, res_index, target_state):
    """Probability that the distinct positions of res_index, ascending, read target_state
    as a key (its last character on the lowest position)."""
    positions = sorted({list(range(n))[r] for r in res_index})
    bits = {pos: 0 if ch == "0" else 1 for pos, ch in zip(positions, reversed(target_state))}
    p = work_probabilities(prep, n)
    return sum(p[i] for i in range(2**n) if all((i >> pos) & 1 == b for pos, b in bits.items()))


def nearest_grid_estimate(a, n_anc):
    grid = np.sin(np.arange(2**n_anc) * np.pi / 2**n_anc) ** 2
    return grid[np.argmin(np.abs(grid - a))]


# --- module -----------------------------------------------------------------------------

def test_module_binds_its_names_in_order():
    names = [k for k in vars(qae_module) if not k.startswith("__")]
    head = ["CPUQVM", "QCircuit", "QProg", "X", "H", "Z", "RX", "np", "pi", "Grover", "amp_operator", "Union", "List"]
    assert names[: len(head)] == head
    assert {"QFT", "measure_all"} <= set(names)
    assert names[-2:] == ["QAE", "IQAE"]
    grover = importlib.import_module("tamarin_alg.Grover")
    assert qae_module.amp_operator is grover.amp_operator and qae_module.Grover is grover.Grover
    assert qae_module.pi == np.pi and qae_module.np is np


def test_classes_methods_annotations_and_defaults():
    assert [k for k, v in vars(QAE).items() if callable(v)] == ["__init__", "__del__", "_Q_cir", "run"]
    assert [k for k, v in vars(IQAE).items() if callable(v)] == [
        "__init__", "__del__", "run", "_measure", "_findnextk", "_chernoff_confint"]
    assert QAE.__bases__ == (object,) and IQAE.__bases__ == (object,)
    assert QAE.__init__.__annotations__ == {
        "qnumber": "int", "res_index": "Union[int, List[int]]", "epsilon": "float", "target_state": "str"}
    assert QAE.__init__.__defaults__ == (None, 0, -1, 1e-3, "1")
    assert IQAE.__init__.__annotations__ == {"qnumber": "int", "res_index": "int", "epsilon": "float"}
    assert IQAE.__init__.__defaults__ == (None, 0, -1, 0.001)
    assert IQAE._measure.__annotations__ == {"k": "int", "n_round": "int", "return": "int"}
    assert IQAE._findnextk.__annotations__ == {
        "k_i": "int", "theta_l": "float", "theta_u": "float", "up": "bool", "return": "(int, bool)"}
    assert IQAE._chernoff_confint.__annotations__ == {"value": "float", "shots": "int", "max_rounds": "int"}
    assert list(inspect.signature(QAE._Q_cir).parameters) == ["self", "q_operator"]
    assert QAE().__del__() is None and IQAE().__del__() is None


# --- QAE: construction -------------------------------------------------------------------

def test_qae_attributes_in_order():
    res_index = [0, 1]
    e = QAE(quarter_prep, 2, res_index, 0.01, "11")
    assert list(vars(e)) == ["operator", "epsilon", "qnumber", "machine_type", "machine", "n_anc",
                             "max_anc_qubits", "res_index", "target_state"]
    assert e.operator is quarter_prep and e.machine_type == "CPU" and isinstance(e.machine, CPUQVM)
    assert e.max_anc_qubits == 14 and e.res_index is res_index and e.target_state == "11"


@pytest.mark.parametrize("epsilon, n_anc", [
    (1e-3, 10), (0.01, 7), (1e-4, 14), (2.0**-14, 14), (1, 0), (0.5, 1), (0.3, 2)])
def test_qae_counting_qubits_from_precision(epsilon, n_anc):
    e = QAE(epsilon=epsilon)
    assert e.n_anc == n_anc and type(e.n_anc) is int
    assert e.epsilon == epsilon and type(e.epsilon) is float


@pytest.mark.parametrize("res_index, stored", [(2, [2]), ((0, 1), [(0, 1)]), (-1, [-1])])
def test_qae_wraps_a_non_list_res_index(res_index, stored):
    assert QAE(qnumber=3, res_index=res_index).res_index == stored


@pytest.mark.parametrize("kwargs, error, message", [
    ({"epsilon": 6.1e-05}, ValueError, "Require lower epsilon"),
    ({"epsilon": 2.0**-15}, ValueError, "Require lower epsilon"),
    ({"res_index": [0, 1], "target_state": "1"}, ValueError, "the length of res_index and target_state not equal"),
    ({"target_state": "11"}, ValueError, "the length of res_index and target_state not equal"),
    ({"qnumber": True}, TypeError, "Argument 'qnumber' has incorrect type (expected int, got bool)"),
    ({"qnumber": 2.0}, TypeError, "Argument 'qnumber' has incorrect type (expected int, got float)"),
    ({"target_state": None}, TypeError, "Argument 'target_state' has incorrect type (expected str, got NoneType)"),
    ({"epsilon": "0.1"}, TypeError, None),
    ({"epsilon": 0}, OverflowError, None),
    ({"epsilon": -0.1}, ValueError, None),
])
@pytest.mark.filterwarnings("ignore:divide by zero:RuntimeWarning", "ignore:invalid value:RuntimeWarning")
def test_qae_constructor_errors(kwargs, error, message):
    with pytest.raises(error) as info:
        QAE(**kwargs)
    if message is not None:
        assert str(info.value) == message


def test_qae_limit_is_checked_before_the_lengths():
    with pytest.raises(ValueError, match="Require lower epsilon"):
        QAE(epsilon=1e-5, res_index=[0, 1])


# --- QAE: the Grover operator ------------------------------------------------------------

def test_q_cir_gates_on_one_work_qubit():
    prep = ry_prep(0.3)
    e = QAE(prep, 1, 0, 0.25, "1")
    full = 2 * np.pi
    expected = QCircuit()
    expected << Z(0) << RX(0, full) << prep([0]).dagger() << Z(0).control([]) << RX(0, full).control([]) << prep([0])
    assert str(e._Q_cir([0])) == str(expected)


@pytest.mark.parametrize("qnumber, res_index, target_state", [
    (1, 0, "1"),
    (1, -1, "0"),
    (2, -1, "1"),
    (2, [0, 1], "11"),
    (2, [0, 1], "10"),
    (2, [1, 0], "01"),
    (3, [0, 2], "10"),
    (3, [2, 0], "11"),   # last entry below the highest target
    (3, [1, 2, 0], "x01"),
    (3, [1, 1], "11"),   # a repeated entry names one target
])
def test_q_cir_is_the_amplification_operator(qnumber, res_index, target_state):
    """_Q_cir is -B S_0 B^dagger S_chi, B the preparation then the pattern flips, exactly
    (the sign matters once the operator is controlled)."""
    prep = {1: ry_prep(0.3), 2: quarter_prep, 3: skewed_prep}[qnumber]
    e = QAE(prep, qnumber, res_index, 0.25, target_state)
    work = list(range(qnumber))
    dim = 2**qnumber

    positions = sorted({work[r] for r in e.res_index})
    flips = np.eye(dim)
    for k, ch in enumerate(target_state):
        if ch == "0":
            flips = unitary(QCircuit() << X(positions[-1 - k]), qnumber) @ flips
    b = flips @ unitary(prep(work), qnumber)
    s_0 = np.eye(dim)
    s_0[0, 0] = -1
    s_chi = np.diag([-1.0 if all((i >> p) & 1 for p in positions) else 1.0 for i in range(dim)])
    expected = -b @ s_0 @ b.conj().T @ s_chi
    assert np.allclose(unitary(e._Q_cir(work), qnumber), expected, atol=1e-12)


def test_q_cir_wraps_a_res_index_set_later_and_calls_the_operator_twice():
    calls = []

    def prep(q):
        calls.append(q)
        return ry_prep(0.2)(q)

    e = QAE(prep, 2, 0, 0.25)
    e.res_index = 1
    work = [0, 1]
    e._Q_cir(work)
    assert e.res_index == [1]
    assert len(calls) == 2 and all(q is work for q in calls)


def test_q_cir_acts_on_the_qubits_it_is_given():
    # positions index q_operator: position 0 is qubit 3, position 1 is qubit 1
    def prep(q):
        c = QCircuit()
        c << RY(q[0], 0.7) << RY(q[1], 0.2)
        return c

    e = QAE(prep, 2, [0, 1], 0.25, "10")
    full = 2 * np.pi
    expected = QCircuit()
    expected << Z(1).control([3]) << RX(1, full) << X(3) << prep([3, 1]).dagger()
    expected << X(3) << Z(1).control([3]) << RX(1, full).control([3]) << X(3) << prep([3, 1]) << X(3)
    assert str(e._Q_cir([3, 1])) == str(expected)


# --- QAE: estimation ---------------------------------------------------------------------

def test_qae_quarter_amplitude_example():
    e = QAE(quarter_prep, 2, [0, 1], 0.01, "11")
    result = e.run()
    assert type(result) is np.float64
    assert result == pytest.approx(np.sin(21 * np.pi / 128) ** 2, abs=1e-12)
    assert result == pytest.approx(0.2429486, abs=1e-7)
    assert e.run() == result  # repeatable, attributes untouched
    assert list(vars(e)) == ["operator", "epsilon", "qnumber", "machine_type", "machine", "n_anc",
                             "max_anc_qubits", "res_index", "target_state"]


@pytest.mark.parametrize("prep, qnumber, res_index, target_state, expected", [
    (identity_prep, 1, 0, "1", 0.0),
    (identity_prep, 1, 0, "0", 1.0),
    (x_on(0), 1, 0, "1", 1.0),
    (x_on(1), 2, -1, "1", 1.0),
    (x_on(1), 2, 0, "1", 0.0),
    (x_on(1), 2, [0, 1], "10", 1.0),
    (x_on(1), 2, [1, 0], "10", 1.0),
    (x_on(0), 3, [2, 0], "01", 1.0),
])
def test_qae_deterministic_preparations(prep, qnumber, res_index, target_state, expected):
    e = QAE(prep, qnumber, res_index, 0.1, target_state)
    assert e.run() == pytest.approx(expected, abs=1e-12)


@pytest.mark.parametrize("prep, qnumber, res_index, target_state, epsilon", [
    (ry_prep(0.1), 1, 0, "1", 0.01),
    (ry_prep(0.7, qubit=1), 2, 1, "1", 0.02),
    (quarter_prep, 2, [1, 0], "11", 0.01),
    (skewed_prep, 3, [0, 2], "10", 0.01),
    (skewed_prep, 3, [2, 0], "10", 0.01),  # same targets listed high first
    (skewed_prep, 3, [2, 0], "01", 0.01),
    (skewed_prep, 3, [0, 2, 1], "001", 0.05),
])
def test_qae_estimates_the_nearest_grid_value(prep, qnumber, res_index, target_state, epsilon):
    e = QAE(prep, qnumber, res_index, epsilon, target_state)
    a = pattern_probability(prep, qnumber, e.res_index, target_state)
    assert e.run() == pytest.approx(nearest_grid_estimate(a, e.n_anc), abs=1e-12)


def test_qae_run_calls_the_operator_once_per_preparation_build():
    calls = []

    def prep(q):
        calls.append(list(q))
        return ry_prep(0.4)(q)

    e = QAE(prep, 1, 0, 0.25)  # 2 counting qubits: 3 Grover operators
    e.run()
    assert len(calls) == 2 ** (e.n_anc + 1) - 1 == 7
    assert all(q == [0] for q in calls)


class FixedProbabilities:
    """Stands in for the simulator: records how it is run and answers with fixed
    probabilities of the counting qubits."""

    def __init__(self, probabilities):
        self.probabilities, self.runs, self.read = probabilities, [], []

    def run(self, prog, *args, **kwargs):
        self.runs.append((args, kwargs))

    def result(self):
        return self

    def get_prob_dict(self, qubits):
        self.read.append(qubits)
        return dict(self.probabilities)


@pytest.mark.parametrize("probabilities, y", [
    ({"001": 0.1, "010": 0.4, "011": 0.4, "110": 0.1}, 2),   # equal highest: the smaller value
    ({"011": 0.4, "010": 0.4, "110": 0.2}, 3),                # equal highest: the first key
    ({"000": 0.2, "101": 0.5, "110": 0.3}, 5),
])
def test_qae_reads_the_most_probable_counting_value(probabilities, y):
    e = QAE(ry_prep(0.3), 1, 0, 0.125)   # 3 counting qubits, addresses 1 to 3
    e.machine = FixedProbabilities(probabilities)
    result = e.run()
    assert e.machine.runs == [((1000,), {})] and e.machine.read == [[1, 2, 3]]
    assert type(result) is np.float64 and result == np.sin(y * np.pi / 8) ** 2


@pytest.mark.parametrize("epsilon", [1, 1.5, 4])
def test_qae_run_without_counting_qubits_is_refused(epsilon):
    calls = []
    e = QAE(lambda q: calls.append(q), 1, 0, epsilon)
    with pytest.raises(ValueError):
        e.run()
    assert calls == []


@pytest.mark.parametrize("kwargs, error", [
    ({}, IndexError),                                           # no work qubit for position -1
    ({"operator_in": quarter_prep, "qnumber": 2, "res_index": 2}, IndexError),
    ({"operator_in": quarter_prep, "qnumber": 2, "res_index": (0, 1)}, TypeError),
    ({"qnumber": 1, "res_index": 0}, TypeError),                # no operator
    ({"operator_in": quarter_prep, "qnumber": 2, "res_index": [0, 0], "target_state": "00"}, IndexError),
])
def test_qae_run_errors(kwargs, error):
    e = QAE(epsilon=0.25, **kwargs)
    with pytest.raises(error):
        e.run()


@pytest.mark.parametrize("cls, args, method, expected", [
    # max_anc_qubits < n_anc, then len(res_index) != len(target_state)
    (QAE, (None, 1, 0), None, ["max_anc_qubits", "n_anc", "res_index", "target_state"]),
    # QProg(qnumber + n_anc)
    (QAE, (ry_prep(0.5), 1, 0, 0.5), "run", ["qnumber", "n_anc"]),
    # N_max from (2 / alpha) * log(pi / 4 / epsilon) / log(ratio)
    (IQAE, (None, 1, 0), None, ["alpha", "epsilon", "ratio"]),
])
def test_settings_are_read_left_to_right(cls, args, method, expected):
    log = []
    estimator = watching(cls, set(expected), log)(*args)
    if method is not None:
        log.clear()
        getattr(estimator, method)()
    assert log[:len(expected)] == expected


# --- IQAE: construction ------------------------------------------------------------------

IQAE_ATTRIBUTES = ["epsilon", "alpha", "method", "ratio", "qnumber", "res_index", "machine_type", "n_sum",
                   "machine", "qlist", "clist", "operatorA", "a_l", "a_u", "N_max", "draw"]


def test_iqae_attributes_in_order():
    e = IQAE(quarter_prep, 2, 0, 0.01)
    assert list(vars(e)) == IQAE_ATTRIBUTES
    assert (e.alpha, e.method, e.ratio, e.qnumber, e.res_index, e.machine_type, e.n_sum) == (
        0.05, "cher", 2.0, 2, 0, "CPU", 0)
    assert isinstance(e.machine, CPUQVM) and e.qlist == [0, 1] and e.clist == [0, 1]
    assert e.operatorA is quarter_prep and (e.a_l, e.a_u, e.draw) == (0, 0, False)


@pytest.mark.parametrize("epsilon, n_max",
                         [(0.001, 618.47854229), (0.01, 574.44951035), (0.05, 526.63491616), (1, None)])
@pytest.mark.filterwarnings("ignore:invalid value:RuntimeWarning")
def test_iqae_shot_limit(epsilon, n_max):
    e = IQAE(epsilon=epsilon)
    assert type(e.epsilon) is float and e.epsilon == epsilon
    if n_max is not None:
        assert e.N_max == pytest.approx(n_max, abs=5e-9)


@pytest.mark.parametrize("kwargs, error, message", [
    ({"qnumber": True}, TypeError, "Argument 'qnumber' has incorrect type (expected int, got bool)"),
    ({"res_index": 2.0}, TypeError, "Argument 'res_index' has incorrect type (expected int, got float)"),
    ({"res_index": None}, TypeError, "Argument 'res_index' has incorrect type (expected int, got NoneType)"),
    ({"epsilon": None}, TypeError, None),
    ({"epsilon": "0.1"}, TypeError, None),
    ({"epsilon": 0}, ZeroDivisionError, None),
])
def test_iqae_constructor_errors(kwargs, error, message):
    with pytest.raises(error) as info:
        IQAE(**kwargs)
    if message is not None:
        assert str(info.value) == message


# --- IQAE: next power and confidence interval -------------------------------------------

@pytest.mark.parametrize("args, expected", [
    ((0, 0, 0.25, True), (0, True)),
    ((0, 0.0625, 0.078125, True), (4, True)),
    ((0, 0.015625, 0.0234375, True), (10, False)),
    ((0, 0.015625, 0.0234375, False), (10, False)),
    ((4, 0.0625, 0.078125, True), (4, True)),   # nothing above ratio * 18: the power stays
    ((1, 0.1, 0.2, False), (1, False)),
    ((0, 1, 1.25, True), (0, True)),            # the arguments convert to float
    ((0, 0.0, 1e-20, True), (12500000000000000000, True)),   # a very narrow interval, a very large power
])
def test_findnextk_table(args, expected):
    result = IQAE()._findnextk(*args)
    assert result == expected and type(result[0]) is int and type(result[1]) is bool


def test_findnextk_keeps_the_given_orientation_object_when_no_power_is_found():
    marker = object()
    assert IQAE()._findnextk(0, 0, 0.25, marker)[1] is marker


@pytest.mark.parametrize("ratio, args, error, message", [
    (2.0, (3, 0.1, 0.1, True), ZeroDivisionError, "float division"),
    (1.0, (0, 0, 0.25, True), ValueError, "ratio must be larger than 1"),
    (0.5, (3, 0.1, 0.1, True), ValueError, "ratio must be larger than 1"),
    (2.0, (0.0, 0, 0.25, True), TypeError, "Argument 'k_i' has incorrect type (expected int, got float)"),
    (2.0, (0, "a", 0.25, True), TypeError, None),
])
def test_findnextk_errors(ratio, args, error, message):
    e = IQAE()
    e.ratio = ratio
    with pytest.raises(error) as info:
        e._findnextk(*args)
    if message is not None:
        assert str(info.value) == message


@pytest.mark.parametrize("value, expected", [
    (0.5, (0.3284467425, 0.6715532575)),
    (0.05, (0, 0.2215532575)),
    (0.98, (0.8084467425, 1)),
])
def test_chernoff_confint_table(value, expected):
    lower, upper = IQAE()._chernoff_confint(value, 100, 9)
    assert (lower, upper) == pytest.approx(expected, abs=1e-10)
    for got, want in zip((lower, upper), expected):
        if want in (0, 1):
            assert type(got) is int


@pytest.mark.parametrize("args, message", [
    ((0.5, 100.0, 9), "Argument 'shots' has incorrect type (expected int, got float)"),
    ((0.5, 100, True), "Argument 'max_rounds' has incorrect type (expected int, got bool)"),
    (("0.5", 100, 9), None),
])
def test_chernoff_confint_type_errors(args, message):
    with pytest.raises(TypeError) as info:
        IQAE()._chernoff_confint(*args)
    if message is not None:
        assert str(info.value) == message


# --- IQAE: runs ---------------------------------------------------------------------------

def spy_rounds(estimator):
    """Record (power, shots, count) of every round, and the shots handed to every interval."""
    rounds, interval_shots = [], []
    measure, confint = estimator._measure, estimator._chernoff_confint

    def measure_spy(k, n_round):
        m = measure(k, n_round)
        rounds.append((k, n_round, m))
        return m

    def confint_spy(value, shots, max_rounds):
        interval_shots.append(shots)
        return confint(value, shots, max_rounds)

    estimator._measure = measure_spy
    estimator._chernoff_confint = confint_spy
    return rounds, interval_shots


# Powers and shots of every round for a preparation that never / always gives 1: the count
# is then exact whatever the sampling, so the whole run is fixed.
DETERMINISTIC_RUNS = {
    0.01: ([(0, 33), (0, 41), (1, 42), (5, 46), (22, 3)], 6.65779004811796e-05),
    0.001: ([(0, 49), (1, 62), (5, 70), (23, 75), (110, 7)], 2.246887247529757e-06),
}


@pytest.mark.parametrize("epsilon", [0.01, 0.001])
@pytest.mark.parametrize("always_one", [False, True])
def test_iqae_deterministic_runs(epsilon, always_one):
    schedule, width = DETERMINISTIC_RUNS[epsilon]
    prep = x_on(-1) if always_one else identity_prep
    e = IQAE(prep, 2, -1, epsilon)
    rounds, _ = spy_rounds(e)
    result = e.run()
    assert [(k, n) for k, n, _ in rounds] == schedule
    assert [m for _, _, m in rounds] == [n if always_one else 0 for _, n in schedule]
    assert e.n_sum == sum(n for _, n in schedule)
    assert type(result) is np.float64
    if always_one:
        assert (e.a_l, e.a_u) == pytest.approx((1 - width, 1.0), abs=1e-15)
    else:
        assert (e.a_l, e.a_u) == pytest.approx((0.0, width), abs=1e-15)
    assert result == pytest.approx((e.a_l + e.a_u) / 2, abs=0)
    assert e.draw is False


def test_iqae_measures_and_marks_the_qubit_at_res_index():
    """With res_index not the last qubit the oracle must mark the measured qubit: a qubit
    that is always 1 stays an eigenstate and every round reads 1."""
    e = IQAE(x_on(0), 3, 0, 0.01)
    rounds, _ = spy_rounds(e)
    assert e.run() == pytest.approx(1.0, abs=1e-4)
    assert all(m == n for _, n, m in rounds) and any(k > 0 for k, _, _ in rounds)


def test_iqae_passes_the_measured_qubit_as_the_oracle_qubit(monkeypatch):
    calls = []
    original = qae_module.amp_operator

    def spy(**kwargs):
        calls.append(kwargs)
        return original(**kwargs)

    monkeypatch.setattr(qae_module, "amp_operator", spy)
    e = IQAE(quarter_prep, 2, 0, 0.01)
    e._measure(1, 5)
    assert calls == [{"in_operator": quarter_prep, "q_input": e.qlist, "q_flip": [0]}]


@pytest.mark.parametrize("amplitude, res_index, qnumber", [(0.25, 0, 1), (0.1, 0, 2), (0.9, -1, 2), (0.5, 1, 3)])
def test_iqae_seeded_runs_land_near_the_amplitude(amplitude, res_index, qnumber):
    """A guard against wrong circuits, not an accuracy claim (bench/ measures that): the
    typical seeded run lands within epsilon of a."""
    position = list(range(qnumber))[res_index]
    errors = []
    for seed in range(20):
        set_random_seed(seed)
        e = IQAE(ry_prep(amplitude, position), qnumber, res_index, 0.01)
        result = e.run()
        assert e.a_l <= result <= e.a_u
        errors.append(abs(result - amplitude))
    assert np.median(errors) <= 0.01


def test_iqae_seeded_run_is_reproducible():
    results = []
    for _ in range(2):
        set_random_seed(7)
        results.append(IQAE(quarter_prep, 2, -1, 0.001).run())
    assert results[0] == results[1]


def test_iqae_skerry_stand_in():
    e = IQAE(ry_prep(0.1), 1, 0, 0.001)
    e.machine_type = "Skerry"
    e.machine = SkerryQVM()
    rounds, _ = spy_rounds(e)
    result = e.run()
    assert e.a_l <= 0.1 <= e.a_u and abs(result - 0.1) <= 0.001
    # the count is the exact probability of 1 times the shots, truncated
    assert rounds[0] == (0, 49, int(0.1 * 49))


def test_iqae_second_run_continues_the_shot_total_but_counts_its_own_shots():
    e = IQAE(quarter_prep, 2, -1, 0.01)
    rounds, interval_shots = spy_rounds(e)
    e.run()
    first_total = e.n_sum
    assert interval_shots[0] == 33
    del rounds[:], interval_shots[:]
    e.run()
    assert e.n_sum == first_total + sum(n for _, n, _ in rounds)
    # Handed the earlier runs' total, the first rounds' intervals were far too narrow for their
    # shots: a reused object then returned answers up to 0.3 off at epsilon 0.01.
    assert interval_shots[0] == 33


def test_iqae_run_of_a_reused_object_matches_a_fresh_one():
    reused = IQAE(quarter_prep, 2, -1, 0.01)
    reused.run()
    set_random_seed(7)
    fresh = IQAE(quarter_prep, 2, -1, 0.01)
    expected = (fresh.run(), fresh.a_l, fresh.a_u)
    set_random_seed(7)
    assert (reused.run(), reused.a_l, reused.a_u) == expected


def test_iqae_pools_only_the_later_rounds_of_a_repeated_power():
    """A round whose power differs from the one before enters alone and resets the sums, so
    the next round of that power starts its own pool; the interval is handed the capped total
    of every shot so far; and a run ends after 20 rounds."""
    theta = np.arcsin(np.sqrt(0.03)) / (2 * np.pi)   # first half turn for every power used
    powers = [0, 0, 1, 1, 1, 3]                      # then 3 for the remaining rounds
    rounds, estimates, interval_shots = [], [], []
    e = IQAE(quarter_prep, 2, -1, 0.001)
    confint = e._chernoff_confint

    def findnextk(k_i, theta_l, theta_u, up):
        return powers[min(len(rounds), len(powers) - 1)], True

    def measure(k, n_round):
        count = int(n_round * np.sin(np.pi * (4 * k + 2) * theta) ** 2)
        rounds.append((k, n_round, count))
        return count

    def confint_spy(value, shots, max_rounds):
        estimates.append(value)
        interval_shots.append(shots)
        return confint(value, shots, max_rounds)

    e._findnextk, e._measure, e._chernoff_confint = findnextk, measure, confint_spy
    e.run()
    assert len(rounds) == 20
    n = [r[1] for r in rounds]
    c = [r[2] for r in rounds]
    assert estimates[:7] == [c[0] / n[0], (c[0] + c[1]) / (n[0] + n[1]), c[2] / n[2], c[3] / n[3],
                             (c[3] + c[4]) / (n[3] + n[4]), c[5] / n[5], c[6] / n[6]]
    assert interval_shots == [min(sum(n[: i + 1]), int(e.N_max)) for i in range(20)]


def test_iqae_draw_prints_the_first_program_only(capsys):
    e = IQAE(quarter_prep, 2, -1, 0.01)
    e.draw = True
    e.run()
    expected = QProg()
    expected << quarter_prep([0, 1])
    assert capsys.readouterr().out == str(expected) + "\n"
    assert e.draw is False


def test_iqae_clop_prints_and_refuses(capsys):
    e = IQAE(quarter_prep, 2, -1, 0.01)
    e.method = "clop"
    with pytest.raises(NotImplementedError):
        e.run()
    assert capsys.readouterr().out == "未完成\n"
    assert e.n_sum == 0 and (e.a_l, e.a_u) == (0, 0)


def test_iqae_unknown_method_is_refused(capsys):
    e = IQAE(quarter_prep, 2, -1, 0.01)
    e.method = "wilson"
    with pytest.raises(ValueError):
        e.run()
    assert capsys.readouterr().out == "" and e.n_sum == 0


class FakeMachine:
    def __init__(self, counts):
        self.counts = counts

    def run(self, prog, shots):
        self.shots = shots

    def result(self):
        return self

    def get_counts(self):
        return self.counts


@pytest.mark.parametrize("counts, expected", [({"0": 5}, 0), ({"0": 2, "1": 3}, 3), ({}, 0)])
def test_measure_reads_the_count_of_one(counts, expected):
    e = IQAE(quarter_prep, 2, -1, 0.01)
    e.machine = FakeMachine(counts)
    assert e._measure(0, 5) == expected and e.machine.shots == 5


@pytest.mark.parametrize("setup, call, error, message", [
    (lambda e: setattr(e, "machine", FakeMachine({"1": 2.0})), (0, 5), TypeError, "Expected int, got float"),
    (lambda e: setattr(e, "machine_type", "GPU"), (0, 5), UnboundLocalError,
     "local variable 'm' referenced before assignment"),
    (lambda e: None, (1.0, 5), TypeError, "Argument 'k' has incorrect type (expected int, got float)"),
    (lambda e: None, (1, None), TypeError, "Argument 'n_round' has incorrect type (expected int, got NoneType)"),
    (lambda e: setattr(e, "res_index", 2), (0, 5), IndexError, None),
])
def test_measure_errors(setup, call, error, message):
    e = IQAE(quarter_prep, 2, -1, 0.01)
    setup(e)
    with pytest.raises(error) as info:
        e._measure(*call)
    if message is not None:
        assert str(info.value) == message


def test_measure_on_skerry_without_key_one():
    class NoOne:
        def full_amplitude_measure(self, prog, shots):
            return {"0": 1.0}

    e = IQAE(quarter_prep, 2, -1, 0.01)
    e.machine_type, e.machine = "Skerry", NoOne()
    with pytest.raises(KeyError):
        e._measure(0, 5)


@pytest.mark.parametrize("kwargs, error, n_sum", [
    ({"qnumber": 1}, TypeError, 49),                   # no operator: fails in the first round
    ({"operator_in": quarter_prep}, IndexError, 49),   # no qubit
])
def test_iqae_run_errors_keep_the_shots_counted(kwargs, error, n_sum):
    e = IQAE(**kwargs)
    with pytest.raises(error):
        e.run()
    assert e.n_sum == n_sum and (e.a_l, e.a_u) == (0, 0)


@pytest.mark.parametrize("settings", [
    {"epsilon": 0, "ratio": "x"},    # log(pi / 8 / epsilon) before log(ratio)
    {"N_max": 0, "alpha": "x"},      # 2 / N_max before log(2 * rounds_m / alpha)
])
def test_iqae_run_fails_on_the_left_operand_first(settings):
    e = IQAE(quarter_prep, 2, -1, 0.01)
    for name, value in settings.items():
        setattr(e, name, value)
    with pytest.raises(ZeroDivisionError):
        e.run()
    assert e.n_sum == 0


def test_a_round_of_too_many_powers_stops_at_a_signal():
    # A tiny epsilon asks for powers in the millions; appending 2**40 copies held the
    # interpreter, deaf to Ctrl-C, until memory ran out.
    out = run_child(MEMORY_BUDGET + """
from interrupt import Stop, stop_signal_due
from tamarin3.core import QCircuit, RY
from tamarin_alg.QAE import IQAE
iqae = IQAE(lambda q: QCircuit() << RY(q[0], 1.0), 1, 0, 0.01)
try:
    with stop_signal_due(0.2):
        iqae._measure(2**40, 10)
except Stop as stop:
    print("stopped", repr(stop.__context__))
""", timeout=120)
    assert out == "stopped None\n"
