"""Grover search core: amplification operator, phase oracle, Grover circuit, iteration counts,
Grover adaptive search."""
import inspect

import numpy as np
import pytest

import tamarin3.core as core
import tamarin_alg.Grover as package
import tamarin_alg.plugin as plugin
from tamarin3.core import RX, QCircuit, X, Z, set_random_seed
from tamarin3.quantum_info import StateVector
from tamarin_alg.Grover import (Ashlar, Grover, GroverAdaptiveSearch, amp_operator, iter_analysis, iter_num,
                                mark_data_reflection)
from tamarin_alg.plugin import apply_QGate, hadamard_circuit
from child import MEMORY_BUDGET, run_child
from recording import watching
from simulation import unitary


# ---------------------------------------------------------------------------------------
# helpers
# ---------------------------------------------------------------------------------------

def gates(circuit):
    return [repr(g) for g in circuit.gates()]


def hadamards(n):
    h = np.array([[1, 1], [1, -1]]) / np.sqrt(2)
    m = np.eye(1)
    for _ in range(n):
        m = np.kron(h, m)
    return m


def phase_flip(n, marked):
    return np.diag([-1.0 if i in marked else 1.0 for i in range(1 << n)])


def probabilities(circuit, n):
    return np.abs(StateVector(n).evolve(circuit).ndarray()) ** 2


class Recorder:
    """Operator callables that log each call (name and the very list object) and return a
    circuit of one recognisable gate per call."""

    def __init__(self):
        self.calls = []

    def op(self, name, build=None):
        def operator(*args):
            self.calls.append((name, *args))
            if build is not None:
                return build(*args)
            c = QCircuit()
            c << RX(0, 0.01 * len(self.calls))
            return c
        return operator

    def names(self):
        return [c[0] for c in self.calls]


# ---------------------------------------------------------------------------------------
# loading and signatures
# ---------------------------------------------------------------------------------------

def test_load_binds_names_in_order_and_the_package_offers_six():
    names = [k for k in vars(Ashlar) if not k.startswith("__")]
    assert names == ["CPUQVM", "QCircuit", "QProg", "Z", "X", "H", "BARRIER", "np", *plugin.__all__,
                     "Grover", "iter_num", "iter_analysis", "amp_operator", "mark_data_reflection",
                     "GroverAdaptiveSearch"]
    for name in ["CPUQVM", "QCircuit", "QProg", "Z", "X", "H", "BARRIER"]:
        assert getattr(Ashlar, name) is getattr(core, name)
    assert Ashlar.np is np
    public = ["Grover", "GroverAdaptiveSearch", "amp_operator", "iter_num", "iter_analysis",
              "mark_data_reflection"]
    assert sorted(package.__all__) == sorted(public)
    for name in public:
        assert getattr(package, name) is getattr(Ashlar, name)
    assert [k for k in vars(Grover) if not k.startswith("__") or k == "__init__"] == ["__init__", "cir"]
    assert [k for k in vars(GroverAdaptiveSearch) if not k.startswith("__") or k == "__init__"] == [
        "__init__", "_init_circuit", "_oracle_circuit", "run", "_bin_to_int"]
    assert isinstance(vars(GroverAdaptiveSearch)["_bin_to_int"], staticmethod)


@pytest.mark.parametrize("function, parameters", [
    (amp_operator, [("q_input", None), ("q_flip", None), ("q_zero", None), ("in_operator", None),
                    ("flip_operator", None), ("zero_flip", None)]),
    (mark_data_reflection, [("qubits", None), ("mark_data", None)]),
    (iter_num, [("q_num", inspect.Parameter.empty), ("sol_num", inspect.Parameter.empty)]),
    (iter_analysis, [("q_num", inspect.Parameter.empty), ("sol_num", inspect.Parameter.empty), ("iternum", 1)]),
    (Grover.__init__, [("self", inspect.Parameter.empty), ("in_operator", None), ("flip_operator", None),
                       ("zero_flip", None), ("mark_data", None), ("amplify_operator", None)]),
    (Grover.cir, [("self", inspect.Parameter.empty), ("q_input", None), ("q_flip", None), ("q_zero", None),
                  ("iternum", 1)]),
    (GroverAdaptiveSearch.__init__, [("self", inspect.Parameter.empty), ("init_value", inspect.Parameter.empty),
                                     ("n_index", inspect.Parameter.empty), ("init_circuit", None),
                                     ("oracle_circuit", None)]),
    (GroverAdaptiveSearch.run, [("self", inspect.Parameter.empty), ("continue_times", 3),
                                ("n_value_function", None), ("value_function", None),
                                ("rotation_change", "random"), ("process_show", False)]),
])
def test_signatures(function, parameters):
    got = inspect.signature(function).parameters.values()
    assert [(p.name, p.default) for p in got] == parameters


@pytest.mark.parametrize("function, annotations", [
    (mark_data_reflection, {"qubits": "list"}),
    (Grover.cir, {"iternum": "int"}),
    (GroverAdaptiveSearch.run, {"continue_times": "int"}),
    (amp_operator, {}),
    (iter_analysis, {}),
    (GroverAdaptiveSearch.__init__, {}),
])
def test_annotations_are_kept_as_text(function, annotations):
    assert function.__annotations__ == annotations


def test_argument_errors_use_the_interpreter_texts():
    with pytest.raises(TypeError, match=r"^iter_num\(\) takes exactly 2 positional arguments \(1 given\)$"):
        iter_num(3)
    with pytest.raises(TypeError, match=r"^amp_operator\(\) got an unexpected keyword argument 'qubits'$"):
        amp_operator(qubits=[0])
    with pytest.raises(TypeError, match=r"^__init__\(\) takes at least 3 positional arguments \(2 given\)$"):
        GroverAdaptiveSearch(0)


# ---------------------------------------------------------------------------------------
# amp_operator
# ---------------------------------------------------------------------------------------

def test_amp_operator_defaults_on_three_qubits():
    qs = [0, 1, 2]
    expected = (QCircuit() << Z(2) << hadamard_circuit(qs).dagger() << apply_QGate(qs, X)
                << apply_QGate([2], Z).control([0, 1]) << apply_QGate(qs, X) << hadamard_circuit(qs))
    got = amp_operator(q_input=qs)
    assert gates(got) == gates(expected)
    # H S0 H Z_2, S0 the phase flip of all-zero: the Grover operator of "q2 = 1" up to sign.
    z_last = phase_flip(3, {i for i in range(8) if i & 4})
    np.testing.assert_allclose(unitary(got, 3), hadamards(3) @ phase_flip(3, {0}) @ hadamards(3) @ z_last,
                               atol=1e-12)


def test_amp_operator_single_qubit_is_wrapped_and_reflected_without_control():
    got = amp_operator(q_input=5)
    assert gates(got) == ["Z(5)", "H(5)", "X(5)", "Z(5)", "X(5)", "H(5)"]


def test_amp_operator_calls_each_operator_in_order_with_its_list():
    rec = Recorder()
    q_input = [0, 1, 2]
    got = amp_operator(q_input, None, None, rec.op("in"), rec.op("flip"), rec.op("zero"))
    assert rec.names() == ["in", "in", "flip", "zero"]
    assert rec.calls[0][1] is q_input and rec.calls[1][1] is q_input
    assert rec.calls[2][1] == [2]            # only the last qubit by default
    assert rec.calls[3][1] is q_input        # q_zero is q_input itself
    # oracle, inverse of the second preparation build, reflection, first preparation build
    assert gates(got) == ["RX(0, 0.03)", "RX(0, 0.02).dagger()", "RX(0, 0.04)", "RX(0, 0.01)"]


def test_amp_operator_hands_given_lists_through_unchanged():
    rec = Recorder()
    q_flip, q_zero = (1, 2), [4]
    amp_operator([0, 1], q_flip, q_zero, flip_operator=rec.op("flip"), zero_flip=rec.op("zero"))
    assert rec.calls[0][1] is q_flip and rec.calls[1][1] is q_zero   # one-element q_zero still goes to zero_flip


def test_amp_operator_custom_preparation_amplifies_its_state():
    # Preparation RY(theta) on one qubit: amplitude sin(theta/2) on |1>, the default oracle Z
    # marks |1>; k applications rotate it to sin((2k+1) theta/2).
    theta = 0.3
    prep = lambda qs: QCircuit() << core.RY(qs[0], theta)
    circuit = QCircuit() << prep([0])
    for _ in range(2):
        circuit << amp_operator([0], in_operator=prep)
    assert probabilities(circuit, 1)[1] == pytest.approx(np.sin(5 * theta / 2) ** 2)


def test_amp_operator_errors():
    rec = Recorder()
    with pytest.raises(IndexError):
        amp_operator([], in_operator=rec.op("in"), flip_operator=rec.op("flip"))
    assert rec.calls == []
    with pytest.raises(IndexError):
        amp_operator([], q_flip=[0], in_operator=rec.op("in"), flip_operator=rec.op("flip"))
    assert rec.names() == ["in", "in", "flip"]

    def failing(qs):
        raise RuntimeError("oracle failed")
    rec = Recorder()
    with pytest.raises(RuntimeError, match="oracle failed"):
        amp_operator([0, 1], in_operator=rec.op("in"), flip_operator=failing, zero_flip=rec.op("zero"))
    assert rec.names() == ["in", "in"]


# ---------------------------------------------------------------------------------------
# mark_data_reflection
# ---------------------------------------------------------------------------------------

def test_mark_data_reflection_structure():
    got = mark_data_reflection([0, 1, 2], "101")
    assert gates(got) == ["BARRIER([0])", "X(1)", "BARRIER([2])", "Z(2).control([0, 1])",
                          "BARRIER([0])", "X(1)", "BARRIER([2])"]
    assert gates(mark_data_reflection([3], ["0", "1"])) == ["X(3)", "Z(3)", "X(3)", "BARRIER([3])", "Z(3)",
                                                           "BARRIER([3])"]


@pytest.mark.parametrize("n, mark_data, marked", [
    (3, "101", {5}),
    (3, "001", {1}),
    (3, ["101", "001"], {5, 1}),
    (3, ("101", "001"), {5, 1}),
    (3, ["101", "101"], set()),          # two blocks undo each other
    (3, ["110", "110", "011"], {3}),
    (3, "1101", {5}),                    # leading characters beyond the qubits are ignored
    (3, "1a0", {6}),                     # any character but "0" asks for 1
    (3, [], set()),
    (1, "0", {0}),
    (1, "1", {1}),
    (4, iter(["0000", "1111"]), {0, 15}),
])
def test_mark_data_reflection_flips_the_marked_phases(n, mark_data, marked):
    got = mark_data_reflection(list(range(n)), mark_data)
    np.testing.assert_allclose(unitary(got, n), phase_flip(n, marked), atol=1e-12)


def test_mark_data_reflection_on_other_qubits():
    # qubits [2, 0]: "01" asks qubit 2 = 1 and qubit 0 = 0, index 4; qubit 1 is untouched.
    got = mark_data_reflection([2, 0], "01")
    np.testing.assert_allclose(unitary(got, 3), phase_flip(3, {4, 6}), atol=1e-12)


class ListSubclass(list):
    pass


@pytest.mark.parametrize("qubits, type_name", [((0, 1), "tuple"), (ListSubclass([0, 1]), "ListSubclass"),
                                              (0, "int")])
def test_mark_data_reflection_requires_exactly_a_list(qubits, type_name):
    with pytest.raises(TypeError) as err:
        mark_data_reflection(qubits, iter(()))   # checked before anything else
    assert str(err.value) == f"Argument 'qubits' has incorrect type (expected list, got {type_name})"


@pytest.mark.parametrize("qubits, mark_data, error", [
    ([0, 1], None, TypeError),
    ([0, 1, 2], "01", IndexError),
    ([], "1", IndexError),
])
def test_mark_data_reflection_errors(qubits, mark_data, error):
    with pytest.raises(error):
        mark_data_reflection(qubits, mark_data)


def test_mark_data_reflection_empty_and_none():
    assert len(mark_data_reflection([], [])) == 0
    assert len(mark_data_reflection(None, [])) == 0      # None is wrapped, not refused


# ---------------------------------------------------------------------------------------
# Grover
# ---------------------------------------------------------------------------------------

@pytest.mark.parametrize("n, mark_data, iterations", [
    (2, ["11"], [0, 1, 2]),
    (3, ["101"], [0, 1, 2, 3, 5]),
    (4, ["0011", "1100"], [1, 2, 3]),
    (5, "10101", [iter_num(5, 1)]),
    (6, ["000000", "111111", "101010"], [iter_num(6, 3), 7]),
])
def test_grover_search_probability_matches_iter_analysis(n, mark_data, iterations):
    marked = [int(s, 2) for s in ([mark_data] if isinstance(mark_data, str) else mark_data)]
    g = Grover(mark_data=mark_data)
    for k in iterations:
        p = probabilities(g.cir(q_input=list(range(n)), iternum=k), n)
        expected, _ = iter_analysis(n, len(marked), k)
        assert p[marked].sum() == pytest.approx(expected, abs=1e-10)
        # the unmarked states share the rest evenly
        rest = np.delete(p, marked)
        np.testing.assert_allclose(rest, (1 - expected) / len(rest), atol=1e-10)


def test_grover_default_oracle_marks_the_last_qubit():
    # Grover() alone: Hadamards, oracle Z on the last qubit, M = N / 2, one iteration gives 1/2.
    p = probabilities(Grover().cir(q_input=[0, 1, 2], iternum=1), 3)
    assert p[4:].sum() == pytest.approx(iter_analysis(3, 4, 1)[0]) == pytest.approx(0.5)


def test_grover_cir_calls_and_layout():
    rec = Recorder()
    q = [0, 1, 2]
    got = Grover(in_operator=rec.op("in"), flip_operator=rec.op("flip"), zero_flip=rec.op("zero")).cir(
        q_input=q, iternum=3)
    assert rec.names() == ["in", "in", "flip", "zero", "in"]
    assert all(call[1] is q for call in rec.calls)   # q_flip and q_zero default to q_input itself
    amp = ["RX(0, 0.03)", "RX(0, 0.02).dagger()", "RX(0, 0.04)", "RX(0, 0.01)"]
    assert gates(got) == ["RX(0, 0.05)"] + 3 * amp   # the last preparation build stands first


@pytest.mark.parametrize("iternum", [0, -2])
def test_grover_cir_without_iterations_still_builds_the_operator(iternum):
    rec = Recorder()
    got = Grover(in_operator=rec.op("in"), flip_operator=rec.op("flip")).cir(q_input=[0, 1], iternum=iternum)
    assert rec.names() == ["in", "in", "flip", "in"]
    assert gates(got) == ["RX(0, 0.04)"]


def test_grover_cir_of_too_many_iterations_stops_at_a_signal():
    # 2**40 copies cannot be built: the loop grew by about 300 MB a second, holding the
    # interpreter, deaf to Ctrl-C until memory ran out.
    out = run_child(MEMORY_BUDGET + """
from interrupt import Stop, stop_signal_due
from tamarin_alg.Grover import Grover
try:
    with stop_signal_due(0.2):
        Grover(mark_data="1").cir(q_input=[0], iternum=2**40)
except Stop as stop:
    print("stopped", repr(stop.__context__))
""", timeout=120)
    assert out == "stopped None\n"


@pytest.mark.parametrize("iternum", [True, 1.0, None, "1"])
def test_grover_cir_requires_exactly_an_int(iternum):
    rec = Recorder()
    with pytest.raises(TypeError) as err:
        Grover(in_operator=rec.op("in")).cir(q_input=[0, 1], iternum=iternum)
    assert str(err.value) == (f"Argument 'iternum' has incorrect type (expected int, "
                              f"got {type(iternum).__name__})")
    assert rec.calls == []


def test_grover_flip_operator_gets_whole_input_and_wins_over_mark_data():
    rec = Recorder()
    q = [0, 1, 2]
    Grover(flip_operator=rec.op("flip"), mark_data="101").cir(q_input=q)
    assert rec.calls == [("flip", q)] and rec.calls[0][1] is q
    rec = Recorder()
    amp_operator(q_input=q, flip_operator=rec.op("flip"))
    assert rec.calls == [("flip", [2])]


def test_grover_keeps_the_mark_data_object():
    mark_data = ["101"]
    g = Grover(mark_data=mark_data)
    mark_data.append("010")
    assert gates(g.flip_operator([0, 1, 2])) == gates(mark_data_reflection([0, 1, 2], ["101", "010"]))
    assert g.in_operator is hadamard_circuit and g.u_s is None and g.amplify is None
    assert Grover().flip_operator is None


def test_grover_amplify_operator_replaces_the_operator():
    rec = Recorder()
    g = Grover(flip_operator=rec.op("flip"), zero_flip=rec.op("zero"), amplify_operator=rec.op("amp"))
    got = g.cir(q_input=[0, 1], q_zero=[1, 2], iternum=2)
    assert rec.names() == ["amp"]
    assert sorted(rec.calls[0][1]) == [0, 1, 2]
    assert gates(got) == ["H(0)", "H(1)", "RX(0, 0.01)", "RX(0, 0.01)"]


def test_grover_single_qubit_input():
    rec = Recorder()
    Grover(in_operator=rec.op("in"), flip_operator=rec.op("flip"), zero_flip=rec.op("zero")).cir(q_input=4)
    assert [call[1] for call in rec.calls] == [[4]] * 5


@pytest.mark.parametrize("kwargs, error", [
    (dict(q_input=(0, 1), q_zero=[2]), TypeError),                  # tuple + list in q_all
    (dict(q_input=[[0], [1]]), TypeError),                          # unhashable qubits
])
def test_grover_cir_fails_on_q_all_before_any_call(kwargs, error):
    rec = Recorder()
    with pytest.raises(error):
        Grover(in_operator=rec.op("in"), amplify_operator=rec.op("amp")).cir(**kwargs)
    assert rec.calls == []


def test_grover_mark_data_with_tuple_input_fails_in_the_oracle():
    rec = Recorder()
    with pytest.raises(TypeError, match=r"^Argument 'qubits' has incorrect type \(expected list, got tuple\)$"):
        Grover(in_operator=rec.op("in"), mark_data="11").cir(q_input=(0, 1))
    assert rec.names() == ["in", "in"]


# ---------------------------------------------------------------------------------------
# iter_num, iter_analysis
# ---------------------------------------------------------------------------------------

@pytest.mark.parametrize("q_num, sol_num, expected", [(3, 2, 1), (4, 1, 3), (10, 1, 25), (1, 4, 0), (20, 1, 804),
                                                     (2, 1, 1), (6, 3.0, 3)])
def test_iter_num(q_num, sol_num, expected):
    got = iter_num(q_num, sol_num)
    assert got == expected and type(got) is int


@pytest.mark.parametrize("sol_num, error", [(0, ZeroDivisionError), (-1, ValueError)])
def test_iter_num_errors(sol_num, error):
    with np.errstate(invalid="ignore"), pytest.raises(error):
        iter_num(3, sol_num)


@pytest.mark.parametrize("q_num, sol_num, iternum, prob, theta", [
    (3, 2, 1, 1.0, np.pi / 3),
    (3, 2, 2, 0.25, np.pi / 3),
    (2, 1, 1, 1.0, np.pi / 3),
    (3, 1, 0, 1 / 8, 2 * np.arcsin(np.sqrt(1 / 8))),
    (3, 0, 1, 0.0, 0.0),
])
def test_iter_analysis(q_num, sol_num, iternum, prob, theta):
    got = iter_analysis(q_num, sol_num, iternum)
    assert type(got) is tuple and all(type(x) is np.float64 for x in got)
    assert got == (pytest.approx(prob, abs=1e-12), pytest.approx(theta, abs=1e-12))


def test_iter_analysis_default_and_invalid():
    assert iter_analysis(3, 2) == iter_analysis(3, 2, 1)
    with np.errstate(invalid="ignore"):
        prob, theta = iter_analysis(1, 4)
    assert np.isnan(prob) and np.isnan(theta)


# ---------------------------------------------------------------------------------------
# GroverAdaptiveSearch
# ---------------------------------------------------------------------------------------

class ScriptedMachine:
    """Stands in for the simulator: logs every run and answers with the next scripted key."""

    def __init__(self, keys, log):
        self.keys, self.log, self.programs = list(keys), log, []

    def run(self, prog, shots):
        self.log.append(("run", shots))
        self.programs.append(prog)
        self.key = self.keys.pop(0)

    def result(self):
        key = self.key

        class Result:
            def get_prob_dict(self):
                return {key: 1.0}
        return Result()


@pytest.fixture
def scripted(monkeypatch):
    """scripted(keys) installs a scripted machine for the next run; returns (machine, log)."""
    def install(keys):
        log = []
        machine = ScriptedMachine(keys, log)
        made = []
        monkeypatch.setattr(Ashlar, "CPUQVM", lambda: made.append(1) or machine)
        machine.made = made
        return machine, log
    return install


def logged(log, name, result=None):
    def f(*args):
        log.append((name, *args))
        return result(*args) if callable(result) else result
    return f


def table_value(table, log=None):
    def value(key):
        if log is not None:
            log.append(("value", key))
        return table[key]
    return value


def test_transcript_line_for_line(scripted, capsys):
    scripted(["00", "10", "10", "01", "11"])
    gas = GroverAdaptiveSearch(0, 2)
    result = gas.run(3, lambda t: 0, table_value({"00": 0, "10": -1, "01": 4, "11": 2}), process_show=True)
    assert capsys.readouterr().out.splitlines() == [
        "======searching 1 ,rotation = 1 ======",
        "minimum Key Again:  00",
        "minimum Value No Change:  0",
        "======searching 2 ,rotation = 1 ======",
        "Current minimum Key:  10",
        "Current minimum Value:  -1",
        "======searching 1 ,rotation = 1 ======",
        "minimum Key Again:  10",
        "minimum Value No Change:  -1",
        "======searching 2 ,rotation = 1 ======",
        "======searching 3 ,rotation = 1 ======",
        "rotations:  5",
    ]
    assert result == ([[0, 1]], -1)
    assert gas._current_min == -1 and gas.n_value == 0


def test_run_call_order_per_search(scripted):
    machine, log = scripted(["01", "11"])
    init = logged(log, "init", lambda q, t: hadamard_circuit(q[:2]))
    oracle = logged(log, "oracle", lambda q, t: QCircuit() << Z(q[-1]))
    gas = GroverAdaptiveSearch(5, 2, init, oracle)
    result = gas.run(continue_times=1, n_value_function=logged(log, "n_value", 1),
                     value_function=table_value({"01": 3, "11": 7}, log))
    q = [0, 1, 2]
    assert log == [("n_value", 5), ("init", q, 5), ("init", q, 5), ("oracle", q, 5), ("init", q, 5),
                   ("run", 1), ("value", "01"),
                   ("n_value", 3), ("init", q, 3), ("init", q, 3), ("oracle", q, 3), ("init", q, 3),
                   ("run", 1), ("value", "11")]
    assert result == ([[1, 0]], 3) and machine.made == [1]
    # the program: preparation, one amplification round (oracle on every qubit, reflection on
    # the index qubits only), then index qubit i into classical bit i
    prep = lambda qs: hadamard_circuit(qs[:2])
    expected = (core.QProg() << prep(q) << amp_operator(q, q, q[:2], prep, lambda qs: Z(qs[-1]))
                << plugin.measure_all([0, 1], [0, 1]))
    assert repr(machine.programs[0]) == repr(expected)


def test_run_program_is_a_grover_search_of_the_oracle(scripted):
    # With an oracle of marked index states and no value register, the program run is the
    # Grover search circuit of those states, measured; two of eight states after one
    # iteration are found with certainty (iter_analysis(3, 2, 1) is 1).
    machine, _ = scripted(["011"])
    marked = ["011", "110"]
    gas = GroverAdaptiveSearch(0, 3, oracle_circuit=lambda q, t: mark_data_reflection(q, marked))
    gas.run(1, lambda t: 0, lambda k: 1)
    expected = core.QProg() << Grover(mark_data=marked).cir(q_input=[0, 1, 2]) << plugin.measure_all([0, 1, 2],
                                                                                                    [0, 1, 2])
    assert repr(machine.programs[0]) == repr(expected)
    sim = core.CPUQVM()
    sim.run(machine.programs[0], 200)
    assert set(sim.result().get_counts()) <= set(marked)


@pytest.mark.parametrize("continue_times", [3.0, True, None])
def test_run_requires_exactly_an_int(scripted, continue_times):
    machine, log = scripted([])
    with pytest.raises(TypeError) as err:
        GroverAdaptiveSearch(0, 2).run(continue_times, logged(log, "n_value", 0), logged(log, "value", 0))
    assert str(err.value) == (f"Argument 'continue_times' has incorrect type (expected int, "
                              f"got {type(continue_times).__name__})")
    assert log == [] and machine.made == []


def test_run_unknown_rotation_change(scripted):
    machine, log = scripted([])
    gas = GroverAdaptiveSearch(0, 2)
    with pytest.raises(NameError, match=r"^Method not recognized$"):
        gas.run(rotation_change="linear", n_value_function=logged(log, "n_value", 2),
                value_function=logged(log, "value", 0), process_show=True)
    assert log == [("n_value", 0)] and gas.n_value == 2 and gas._current_min == 0 and machine.made == [1]


@pytest.mark.parametrize("rotation_change, n_index, searches, counts", [
    ("increase", 4, 8, [1, 1, 1, 2, 3, 4, 4, 4]),
    ("increase", 2, 6, [1, 1, 1, 2, 2, 2]),
    ("increase", 6, 9, [1, 1, 1, 2, 3, 4, 5, 7, 8]),
    ("random", 2, 6, [1] * 6),
    ("random", 3, 8, [1] * 8),
])
def test_iteration_count_growth(scripted, capsys, rotation_change, n_index, searches, counts):
    scripted(["0" * n_index] * searches)
    GroverAdaptiveSearch(0, n_index).run(searches, lambda t: 0, lambda k: 1, rotation_change, True)
    lines = [l for l in capsys.readouterr().out.splitlines() if l.startswith("======searching")]
    assert lines == [f"======searching {i + 1} ,rotation = {c} ======" for i, c in enumerate(counts)]


def test_random_counts_come_from_numpys_generator(scripted, capsys):
    n_index, searches = 6, 12
    scripted(["0" * n_index] * searches)
    np.random.seed(7)
    GroverAdaptiveSearch(0, n_index).run(searches, lambda t: 0, lambda k: 1, "random", True)
    got = [int(l.split()[-2]) for l in capsys.readouterr().out.splitlines() if l.startswith("======")]
    np.random.seed(7)
    expected, m = [], 1
    for _ in range(searches):
        expected.append(1 if m < 2 else np.random.randint(low=1, high=m))
        m = min(m * 1.34, 2 ** (n_index / 2))
    assert got == expected and max(got) == 7   # drawn up to int(cap) - 1 = 7


@pytest.mark.parametrize("n_index, continue_times, keys, values, searches, result", [
    (2, 3, ["01", "10", "11"], {"01": 1, "10": 2, "11": 3}, 3, ([], 0)),
    (1, 5, ["0", "1"], {"0": 1, "1": 2}, 2, ([], 0)),               # every key measured
    (1, 5, ["0", "0", "1"], {"0": 1, "1": 2}, 3, ([], 0)),
    (2, 0, ["11"], {"11": 4}, 1, ([], 0)),
    (2, 1, ["11"], {"11": 4}, 1, ([], 0)),
    # an improvement that measures the last key still starts a new cycle
    (1, 5, ["0", "1", "1"], {"0": 1, "1": -1}, 3, ([[1]], -1)),
    # keys at the threshold join once; an improvement replaces them
    (2, 2, ["01", "01", "10"], {"01": 0, "10": 0}, 2, ([[1, 0]], 0)),
    (2, 2, ["01", "11", "10", "10"], {"01": 0, "11": -2, "10": 5}, 4, ([[1, 1]], -2)),
])
def test_run_stop_rules(scripted, n_index, continue_times, keys, values, searches, result):
    machine, log = scripted(keys)
    gas = GroverAdaptiveSearch(0, n_index)
    assert gas.run(continue_times, lambda t: 0, table_value(values)) == result
    assert log.count(("run", 1)) == searches
    assert gas._current_min == result[1]


def test_run_several_keys_at_the_minimum(scripted):
    scripted(["01", "10", "01", "11"])
    opt_xs, value = GroverAdaptiveSearch(0, 2).run(4, lambda t: 0, table_value({"01": 0, "10": 0, "11": 0}))
    assert sorted(opt_xs) == [[0, 1], [1, 0], [1, 1]] and value == 0
    assert all(type(b) is int for xs in opt_xs for b in xs)


def test_second_run_starts_from_the_first_minimum(scripted):
    scripted(["10", "00", "00", "00"])
    gas = GroverAdaptiveSearch(3, 2)
    assert gas.run(1, lambda t: 0, table_value({"10": -4, "00": 1})) == ([[0, 1]], -4)
    _, log = scripted(["00"])
    assert gas.run(1, logged(log, "n_value", 0), table_value({"00": 1})) == ([], -4)
    assert log[0] == ("n_value", -4)


@pytest.mark.parametrize("values, error", [
    ({"0": "x"}, TypeError),        # cannot subtract the threshold
    ({"0": 1j}, TypeError),         # cannot compare with 0
])
def test_run_value_errors_come_from_the_interpreter(scripted, values, error):
    scripted(["0"])
    with pytest.raises(error):
        GroverAdaptiveSearch(0, 1).run(3, lambda t: 0, table_value(values))


@pytest.mark.parametrize("missing", ["n_value_function", "value_function"])
def test_run_requires_the_threshold_callables(scripted, missing):
    scripted(["0"])
    kwargs = dict(n_value_function=lambda t: 0, value_function=lambda k: 1)
    del kwargs[missing]
    with pytest.raises(TypeError, match="'NoneType' object is not callable"):
        GroverAdaptiveSearch(0, 1).run(**kwargs)


def test_run_reads_the_search_methods_left_to_right(scripted, monkeypatch):
    # Grover(in_operator=self._init_circuit, flip_operator=self._oracle_circuit).cir(...,
    # q_zero=q_index_value[:self.n_index], ...): the methods left to right, then `cir`, then the
    # slice of its argument.
    _, log = scripted(["11"])

    Watched = watching(GroverAdaptiveSearch, ("n_index", "_init_circuit", "_oracle_circuit"), log)
    monkeypatch.setattr(Ashlar, "Grover", watching(Grover, {"cir"}, log))
    Watched(0, 2, lambda q, t: hadamard_circuit(q[:2]), lambda q, t: Z(q[-1])).run(1, lambda t: 1, lambda k: 1)
    assert log[:log.index(("run", 1))] == ["n_index", "n_index", "_init_circuit", "_oracle_circuit", "cir",
                                           "n_index", "n_index", "n_index"]


def test_default_preparation_and_oracle():
    gas = GroverAdaptiveSearch(0, 2)
    assert gates(gas._init_circuit([0, 1, 2, 3])) == ["H(0)", "H(1)"]
    assert repr(gas._oracle_circuit([0, 1, 2, 3])) == "Z(3)"
    log = []
    gas = GroverAdaptiveSearch(0, 2, logged(log, "init", "c"), logged(log, "oracle", "o"))
    gas._current_min = -7
    q = [0, 1]
    assert gas._init_circuit(q) == "c" and gas._oracle_circuit(q) == "o"
    assert log == [("init", q, -7), ("oracle", q, -7)]


def test_adaptive_search_finds_the_minimum_by_simulation():
    # An oracle that marks, by phase, every index state below the threshold; no value register.
    values = [5, 3, -2, 7, 0, 4, -1, 6]
    keys = [format(i, "03b") for i in range(8)]

    def oracle(qubits, current_min):
        return mark_data_reflection(qubits, [k for k, v in zip(keys, values) if v < current_min])

    np.random.seed(3)
    set_random_seed(11)
    gas = GroverAdaptiveSearch(1, 3, oracle_circuit=oracle)
    opt_xs, minimum = gas.run(10, lambda t: 0, lambda key: values[int(key, 2)])
    assert minimum == -2 and opt_xs == [[0, 1, 0]] and gas._current_min == -2


def test_adaptive_search_refuses_a_negative_value_register():
    # The program shrank below the index qubits, and one-character keys came back as the answer.
    gas = GroverAdaptiveSearch(0.0, 2)
    with pytest.raises(ValueError, match="n_value_function returned -1: the value register needs"):
        gas.run(3, lambda t: -1, lambda key: 0)
    assert gas.n_value == -1


def test_adaptive_search_over_too_many_index_qubits_is_refused_by_the_program_size():
    # 2**n_index, wanted only to tell when every key was measured, took hours for n_index 2**40.
    out = run_child(MEMORY_BUDGET + """
from tamarin_alg.Grover import GroverAdaptiveSearch
try:
    GroverAdaptiveSearch(0, 2**40).run(3, lambda t: 1, lambda key: 0)
except ValueError as err:
    print(err)
""", timeout=120)
    assert out.startswith("QProg(n): n must be at most")


@pytest.mark.parametrize("bits, expected", [("101", -3.0), ("011", 3), ("1", -1.0), ("0", 0), ("1000", -8.0)])
def test_bin_to_int(bits, expected):
    got = GroverAdaptiveSearch._bin_to_int(bits)
    assert got == expected and type(got) is type(expected)


def test_bin_to_int_empty():
    with pytest.raises(ValueError):
        GroverAdaptiveSearch._bin_to_int("")


class StartsWithOne:
    """A stand-in for a bit string that starts with "1" and has no length."""

    def startswith(self, prefix):
        return True


@pytest.mark.parametrize("bin_value, error, message", [
    ("1" + "2" * 1100, ValueError, "invalid literal for int"),    # not the overflow of 2.0 ** 1101
    (StartsWithOne(), TypeError, "explicit base"),               # int() comes before len()
], ids=["bad-digits", "no-length"])
def test_bin_to_int_converts_before_it_forms_the_power(bin_value, error, message):
    with pytest.raises(error, match=message):
        GroverAdaptiveSearch._bin_to_int(bin_value)
