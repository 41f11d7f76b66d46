"""Sparse state encoding: QSpare_Code keeps the largest Walsh-Hadamard or Fourier coefficients of
the square roots of a probability list and prepares the renormalised sparse state."""
import inspect

import matplotlib

matplotlib.use("Agg")

import matplotlib.pyplot  # noqa: E402
import numpy as np  # noqa: E402
import pytest  # noqa: E402
import scipy.fft  # noqa: E402
import sympy  # noqa: E402

import tamarin3.core as core  # noqa: E402
import tamarin_alg.Brisa as package  # noqa: E402
import tamarin_alg.plugin as plugin  # noqa: E402
from tamarin3.core import H, QCircuit, QProg  # noqa: E402
from tamarin3.quantum_info import StateVector  # noqa: E402
from tamarin_alg.Brisa import Brisa, QSpare_Code  # noqa: E402
from recording import watching  # noqa: E402

N_ERROR = "n must > 0 and with class int"
MODE_ERROR = "mode only support walsh or fourier"
MODES = ["walsh", "fourier"]


# ---------------------------------------------------------------------------------------
# helpers
# ---------------------------------------------------------------------------------------

def distribution(length, seed):
    """A probability list of `length` floats without ties (seeded)."""
    p = np.random.default_rng(seed).random(length) + 0.05
    return list(p / p.sum())


def padded(prob_list):
    n = int(np.ceil(np.log2(len(prob_list))))
    return np.append(np.asarray(prob_list, dtype=float) / np.sum(prob_list), np.zeros(2 ** n - len(prob_list)))


def walsh_matrix(n_qubits):
    """The orthonormal Walsh-Hadamard matrix in natural order: (-1)^popcount(j & k) / sqrt(N)."""
    size = 1 << n_qubits
    signs = [[(-1) ** bin(j & k).count("1") for k in range(size)] for j in range(size)]
    return np.array(signs, dtype=float) / np.sqrt(size)


def reference_probabilities(prob_list, cut, mode):
    """The distribution of the renormalised state from the `cut` largest coefficients, in numpy."""
    amp = padded(prob_list) ** 0.5
    size = len(amp)
    if mode == "walsh":
        coefficients = np.array([float(c) for c in sympy.fwht(list(amp))]) / np.sqrt(size)
    else:
        coefficients = scipy.fft.fft(amp)
    kept = np.zeros_like(coefficients)
    survivors = np.argsort(np.abs(coefficients))[-cut:]
    kept[survivors] = coefficients[survivors]
    kept = kept / np.linalg.norm(kept)
    if mode == "walsh":
        state = walsh_matrix(int(np.log2(size))) @ kept
    else:
        state = np.fft.ifft(kept) * np.sqrt(size)
    return np.abs(state) ** 2


def state_of(circuit, n_qubits):
    return StateVector(n_qubits).evolve(circuit).ndarray()


def raised(exc_type, message, call):
    with pytest.raises(exc_type) as info:
        call()
    assert type(info.value) is exc_type
    assert str(info.value) == message


# ---------------------------------------------------------------------------------------
# loading and signatures
# ---------------------------------------------------------------------------------------

def test_load_binds_names_in_order_and_the_package_offers_the_class():
    names = [k for k in vars(Brisa) if not k.startswith("__")]
    assert names == ["plt", "np", "CPUQVM", "QCircuit", "QProg", "Encode", "H", "fft", "fwht",
                     *plugin.__all__, "QSpare_Code"]
    assert Brisa.plt is matplotlib.pyplot
    assert Brisa.np is np
    for name in ["CPUQVM", "QCircuit", "QProg", "Encode", "H"]:
        assert getattr(Brisa, name) is getattr(core, name)
    assert Brisa.fft is scipy.fft.fft
    assert Brisa.fwht is sympy.fwht
    for name in plugin.__all__:
        assert getattr(Brisa, name) is getattr(plugin, name)
    assert package.__all__ == ["QSpare_Code"]
    assert package.QSpare_Code is Brisa.QSpare_Code
    assert QSpare_Code.__bases__ == (object,)
    assert QSpare_Code.__doc__
    assert [k for k in vars(QSpare_Code) if not k.startswith("__") or k == "__init__"] == [
        "__init__", "select_top_n_complex_numbers", "Transform", "quantum_cir", "Quantum_Res"]


@pytest.mark.parametrize("method, parameters", [
    (QSpare_Code.__init__, [("self", inspect.Parameter.empty), ("prob_list", None), ("cut_length", None),
                            ("mode", "walsh")]),
    (QSpare_Code.select_top_n_complex_numbers, [("self", inspect.Parameter.empty), ("arr", inspect.Parameter.empty),
                                                ("n", inspect.Parameter.empty)]),
    (QSpare_Code.Transform, [("self", inspect.Parameter.empty), ("amp", inspect.Parameter.empty)]),
    (QSpare_Code.quantum_cir, [("self", inspect.Parameter.empty), ("qubits", inspect.Parameter.empty)]),
    (QSpare_Code.Quantum_Res, [("self", inspect.Parameter.empty)]),
])
def test_signatures_without_annotations(method, parameters):
    got = inspect.signature(method).parameters.values()
    assert [(p.name, p.default) for p in got] == parameters
    assert method.__annotations__ == {}


def test_arguments_bind_by_position_or_keyword_with_the_interpreter_texts():
    by_keyword = QSpare_Code(mode="fourier", cut_length=3, prob_list=[0.5, 0.5])
    by_position = QSpare_Code([0.5, 0.5], 3, "fourier")
    assert (by_keyword.cut, by_keyword.mode) == (by_position.cut, by_position.mode) == (3, "fourier")
    with pytest.raises(TypeError, match=r"^__init__\(\) takes at most 4 positional arguments \(5 given\)$"):
        QSpare_Code([1.0], 1, "walsh", 3)
    with pytest.raises(TypeError, match=r"^__init__\(\) got an unexpected keyword argument 'cut'$"):
        QSpare_Code([1.0], cut=1)
    with pytest.raises(TypeError, match=r"^Quantum_Res\(\) takes exactly 1 positional argument \(2 given\)$"):
        by_position.Quantum_Res(1)


# ---------------------------------------------------------------------------------------
# construction
# ---------------------------------------------------------------------------------------

class FloatList(list):
    pass


@pytest.mark.parametrize("args, kwargs, prob, qubits_num, cut, mode", [
    (([0.2, 0.3, 0.5],), {}, [0.2, 0.3, 0.5, 0.0], 2, 4, "walsh"),
    (([1.0],), {}, [1.0], 0, 0, "walsh"),
    (([1.001],), {}, [1.0], 0, 0, "walsh"),        # 1.001 - 1 computes to just below 0.001
    (([0.4, 0.6],), {"mode": "fourier"}, [0.4, 0.6], 1, 2, "fourier"),
    (([1.0 / 9] * 9,), {}, [1.0 / 9] * 9 + [0.0] * 7, 4, 8, "walsh"),
    (([0.5, 0.5, 0.0],), {}, [0.5, 0.5, 0.0, 0.0], 2, 4, "walsh"),   # zeros are probabilities too
    ((np.array([0.1, 0.2, 0.3, 0.4, 0.0]), 3), {}, [0.1, 0.2, 0.3, 0.4, 0.0, 0.0, 0.0, 0.0], 3, 3, "walsh"),
    ((FloatList([0.25] * 4),), {"cut_length": "any", "mode": "Walsh"}, [0.25] * 4, 2, "any", "Walsh"),
    (([np.float64(0.3), 0.7], 3.0, None), {}, [0.3, 0.7], 1, 3.0, None),
])
def test_constructor_sets_the_attributes_in_order(args, kwargs, prob, qubits_num, cut, mode):
    given = args[0]
    before = list(given)
    code = QSpare_Code(*args, **kwargs)
    assert list(vars(code)) == ["prob", "qubits_num", "amp", "cut", "mode"]
    assert isinstance(code.prob, np.ndarray) and code.prob.dtype == np.float64
    np.testing.assert_allclose(code.prob, prob, rtol=0, atol=1e-15)
    assert type(code.qubits_num) is int and code.qubits_num == qubits_num
    assert code.amp.dtype == np.float64
    np.testing.assert_allclose(code.amp, np.sqrt(prob), rtol=0, atol=1e-15)
    assert np.isclose(np.linalg.norm(code.amp), 1.0)
    assert type(code.cut) is type(cut) and code.cut == cut
    assert code.mode == mode
    assert list(given) == before          # the caller's list is not renormalised in place


@pytest.mark.parametrize("args, exc_type, message", [
    ((), ValueError, "prob list should be supported"),
    ((None, 2, "fourier"), ValueError, "prob list should be supported"),
    (((0.5, 0.5),), ValueError, "prob_list should be np.ndarray or list"),
    (({0.5: 1},), ValueError, "prob_list should be np.ndarray or list"),
    (([],), ValueError, "at least one number in the prob_list "),
    ((np.array([]),), ValueError, "at least one number in the prob_list "),
    (([1, 0],), ValueError, "elements of prob_list should be float type"),
    (([True, 0.0],), ValueError, "elements of prob_list should be float type"),
    (([0.5, 0.5, 0],), ValueError, "elements of prob_list should be float type"),
    ((np.array([0.5, 0.5], dtype=np.float32),), ValueError, "elements of prob_list should be float type"),
    ((np.array([1, 0]),), ValueError, "elements of prob_list should be float type"),
    ((np.array([[0.5, 0.5]]),), ValueError, "elements of prob_list should be float type"),
    (([[0.5], [0.5]],), ValueError, "elements of prob_list should be float type"),
    (([-1.0, 1],), ValueError, "elements of prob_list should be float type"),   # element types come first
    (([-0.1, 1.1],), ValueError, "prob must > 0"),                               # before the sum check
    (([0.5, -0.25, 0.75],), ValueError, "prob must > 0"),
    (([0.999],), Warning, "sum of prob list should be 1"),
    (([0.5, 0.6],), Warning, "sum of prob list should be 1"),
    ((np.array([0.2, 0.2]),), Warning, "sum of prob list should be 1"),
    # a non-finite entry makes a non-finite sum, which is never within 0.001 of 1
    (([np.nan, -0.5, 1.5],), Warning, "sum of prob list should be 1"),
    (([0.5, np.nan, 0.5],), Warning, "sum of prob list should be 1"),
    ((np.array([0.25, 0.25, 0.5, np.nan]),), Warning, "sum of prob list should be 1"),
    (([np.inf, 0.5],), Warning, "sum of prob list should be 1"),
    (([-np.inf, 0.5],), ValueError, "prob must > 0"),
])
def test_constructor_refusals(args, exc_type, message):
    raised(exc_type, message, lambda: QSpare_Code(*args))


@pytest.mark.parametrize("prob_list, cut_length", [
    ([1.0], None),          # the default cut of a one-entry list is 0
    ([0.5, 0.5], 0),
    ([0.5, 0.5], -1),
    ([0.5, 0.5], True),
    ([0.5, 0.5], 3.0),
    ([0.5, 0.5], np.int64(2)),
])
def test_an_unusable_cut_fails_at_the_selection(prob_list, cut_length):
    code = QSpare_Code(prob_list, cut_length)
    raised(ValueError, N_ERROR, lambda: code.quantum_cir(list(range(code.qubits_num))))
    raised(ValueError, N_ERROR, code.Quantum_Res)


@pytest.mark.parametrize("mode", ["Walsh", "FOURIER", "fft", "", None])
def test_an_unknown_mode_fails_at_the_transform(mode):
    code = QSpare_Code([0.5, 0.5], 2, mode)
    raised(ValueError, MODE_ERROR, lambda: code.Transform(code.amp))
    raised(ValueError, MODE_ERROR, lambda: code.quantum_cir([0]))
    raised(ValueError, MODE_ERROR, code.Quantum_Res)


# ---------------------------------------------------------------------------------------
# top-n selection
# ---------------------------------------------------------------------------------------

@pytest.mark.parametrize("arr, n, expected", [
    (np.array([3, -5, 1]), 2, np.array([3, -5, 0])),
    (np.array([3, -5, 1]), 5, np.array([3, -5, 1])),
    (np.array([3, -5, 1]), 1, np.array([0, -5, 0])),
    (np.array([1 + 1j, -2, 0.5j, 3j]), 2, np.array([0, -2, 0, 3j])),
    (np.array([0.0, 0.7, 0.0, -0.2]), 4, np.array([0.0, 0.7, 0.0, -0.2])),
    (np.array([sympy.Float(0.5), sympy.Integer(-2), sympy.Float(1.5)], dtype=object), 2,
     np.array([0, sympy.Integer(-2), sympy.Float(1.5)], dtype=object)),
])
def test_select_top_n_keeps_the_largest_magnitudes_in_place(arr, n, expected):
    before = arr.copy()
    got = QSpare_Code([1.0]).select_top_n_complex_numbers(arr, n)
    assert isinstance(got, np.ndarray) and got is not arr
    assert got.dtype == arr.dtype and got.shape == arr.shape
    assert list(got) == list(expected)
    assert list(arr) == list(before)


@pytest.mark.parametrize("arr, n", [
    (np.ones(20), 7),
    (np.array([1, -1, 1j, -1j, 0.5, -0.5, 0.5j, 2.0]), 4),
    (scipy.fft.fft(np.sqrt(np.full(8, 1 / 8)) + np.arange(8) * 0.01), 3),
    (np.random.default_rng(0).integers(-3, 4, 56).astype(float), 25),   # a stable sort keeps other ties
    (np.random.default_rng(1).integers(-3, 4, 56) * (1 + 1j), 25),
])
def test_ties_at_the_boundary_follow_numpys_default_sort(arr, n):
    got = QSpare_Code([1.0]).select_top_n_complex_numbers(arr, n)
    survivors = np.argsort(np.abs(arr))[-n:]
    expected = np.zeros_like(arr)
    expected[survivors] = arr[survivors]
    assert np.array_equal(got, expected)


@pytest.mark.parametrize("n", [0, -2, True, False, 3.0, np.int64(2), None, "2"])
def test_select_top_n_refuses_anything_but_a_positive_int(n):
    raised(ValueError, N_ERROR, lambda: QSpare_Code([1.0]).select_top_n_complex_numbers(np.array([1.0, 2.0]), n))


def test_select_top_n_needs_an_array_with_a_dtype():
    with pytest.raises(AttributeError, match="dtype"):
        QSpare_Code([1.0]).select_top_n_complex_numbers([3, -5, 1], 2)


# ---------------------------------------------------------------------------------------
# transforms
# ---------------------------------------------------------------------------------------

@pytest.mark.parametrize("prob_list", [[0.2, 0.3, 0.5], distribution(8, 1), distribution(11, 2), [1.0]])
def test_transforms_against_numpy(prob_list):
    walsh = QSpare_Code(prob_list, mode="walsh")
    coefficients = walsh.Transform(walsh.amp)
    assert coefficients.dtype == object
    assert all(isinstance(c, sympy.Basic) for c in coefficients)
    expected = walsh_matrix(walsh.qubits_num) @ walsh.amp
    np.testing.assert_allclose(coefficients.astype(float), expected, atol=1e-12)
    assert np.isclose(np.linalg.norm(coefficients.astype(float)), 1.0)

    fourier = QSpare_Code(prob_list, mode="fourier")
    coefficients = fourier.Transform(fourier.amp)
    assert coefficients.dtype == np.complex128
    np.testing.assert_allclose(coefficients, np.fft.fft(fourier.amp), atol=1e-12)
    assert np.isclose(np.linalg.norm(coefficients), np.sqrt(len(fourier.amp)))


def test_uniform_distribution_has_one_coefficient_in_either_basis():
    walsh = QSpare_Code([0.25] * 4)
    np.testing.assert_allclose(walsh.Transform(walsh.amp).astype(float), [1, 0, 0, 0], atol=1e-15)
    fourier = QSpare_Code([0.25] * 4, mode="fourier")
    np.testing.assert_allclose(fourier.Transform(fourier.amp), [2, 0, 0, 0], atol=1e-15)


def test_walsh_divisor_comes_from_the_number_of_qubits():
    code = QSpare_Code([0.25] * 4)
    np.testing.assert_allclose(code.Transform(np.array([0.6, 0.8])).astype(float), [0.7, -0.1], atol=1e-15)


def test_walsh_transform_reads_the_mode_then_transforms_then_reads_the_qubit_count(monkeypatch):
    log = []

    def fwht(amp):
        log.append("fwht")
        return sympy.fwht(amp)

    monkeypatch.setattr(Brisa, "fwht", fwht)
    code = watching(QSpare_Code, ("mode", "qubits_num"), log)([0.25] * 4)
    log.clear()
    code.Transform(code.amp)
    assert log == ["mode", "fwht", "qubits_num"]


# ---------------------------------------------------------------------------------------
# circuit and simulation
# ---------------------------------------------------------------------------------------

@pytest.mark.parametrize("mode", MODES)
@pytest.mark.parametrize("prob_list, cut_length", [
    ([1.0], 1),
    ([0.2, 0.3, 0.5], None),            # the default cut 4 keeps all four coefficients
    (distribution(2, 3), None),
    (distribution(5, 4), 8),
    (distribution(8, 5), 20),
    (distribution(13, 6), 16),
])
def test_every_coefficient_retained_gives_the_amplitudes_back(prob_list, cut_length, mode):
    code = QSpare_Code(prob_list, cut_length, mode)
    n = code.qubits_num
    np.testing.assert_allclose(state_of(code.quantum_cir(list(range(n))), n), code.amp, atol=1e-10)
    result = code.Quantum_Res()
    assert type(result) is list and len(result) == 2 ** n
    np.testing.assert_allclose(result, padded(prob_list), atol=1e-10)


@pytest.mark.parametrize("mode", MODES)
@pytest.mark.parametrize("prob_list, cut_length", [
    ([0.25] * 4, 1),
    (distribution(4, 7), 1),
    (distribution(8, 8), None),         # default cut 6 of 8
    (distribution(8, 9), 3),            # an odd cut may split a conjugate Fourier pair
    (distribution(16, 10), 5),
    (distribution(30, 11), 9),
])
def test_fewer_coefficients_give_the_renormalised_approximation(prob_list, cut_length, mode):
    code = QSpare_Code(prob_list, cut_length, mode)
    expected = reference_probabilities(prob_list, code.cut, mode)
    result = code.Quantum_Res()
    np.testing.assert_allclose(result, expected, atol=1e-10)
    assert np.isclose(sum(result), 1.0)
    assert code.Quantum_Res() == result          # a fresh simulator each call, the same answer


@pytest.mark.parametrize("mode", MODES)
def test_circuit_acts_on_the_given_qubits_in_list_order(mode):
    prob_list = distribution(8, 12)
    code = QSpare_Code(prob_list, 5, mode)
    qubits = [3, 0, 2]                      # position i weighs 2**i; qubit 1 stays untouched
    circuit = code.quantum_cir(qubits)

    encoder = core.Encode()
    encoder.amplitude_encode(qubits, np.ones(8) / np.sqrt(8))
    expected = QCircuit() << encoder.get_circuit()
    if mode == "walsh":
        for q in qubits:
            expected << H(q)
    else:
        expected << plugin.QFT(qubits)
    assert [repr(g) for g in circuit.gates()] == [repr(g) for g in expected.gates()]

    machine = core.CPUQVM()
    prog = QProg(4)
    prog << circuit
    machine.run(prog, 1000)
    np.testing.assert_allclose(machine.result().get_prob_list(qubits), reference_probabilities(prob_list, 5, mode),
                               atol=1e-10)
    np.testing.assert_allclose(machine.result().get_prob_list([1]), [1.0, 0.0], atol=1e-12)


def test_quantum_res_effects_in_order(monkeypatch):
    log = []

    class Result:
        def get_prob_list(self, qubits):
            log.append(("get_prob_list", qubits))
            return real_machine.result().get_prob_list(qubits)

    class Machine:
        def run(self, prog, *args, **kwargs):
            log.append(("run", type(prog).__name__, args, kwargs))
            return real_machine.run(prog, *args, **kwargs)

        def result(self):
            log.append(("result",))
            return Result()

    def make_machine():
        log.append(("CPUQVM",))
        return Machine()

    def make_prog(*args):
        log.append(("QProg", args))
        return core.QProg(*args)

    answer = object()

    def parse(*args, **kwargs):
        log.append(("parse", args[1], kwargs))
        log.append(("parsed", args[0]))
        return answer

    class Recording(QSpare_Code):
        def quantum_cir(self, qubits):
            log.append(("quantum_cir", qubits))
            return super().quantum_cir(qubits)

    real_machine = core.CPUQVM()
    monkeypatch.setattr(Brisa, "CPUQVM", make_machine)
    monkeypatch.setattr(Brisa, "QProg", make_prog)
    monkeypatch.setattr(Brisa, "parse_quantum_result_list", parse)
    code = Recording([0.2, 0.3, 0.5], mode="fourier")
    assert code.Quantum_Res() is answer
    assert log[:5] == [("CPUQVM",), ("QProg", (2,)), ("quantum_cir", [0, 1]),
                       ("run", "QProg", (1000,), {}), ("result",)]
    assert log[5] == ("get_prob_list", [0, 1])
    assert log[6] == ("parse", [0, 1], {"select_max": -1})
    np.testing.assert_allclose(log[7][1], [0.2, 0.3, 0.5, 0.0], atol=1e-10)


def test_methods_and_attributes_are_reached_through_the_object():
    calls = []

    class Sparse(QSpare_Code):
        def Transform(self, amp):
            calls.append(("Transform", amp))
            return np.array([0.0, 0.0, 3.0, 4.0])

        def select_top_n_complex_numbers(self, arr, n):
            calls.append(("select", list(arr), n))
            return super().select_top_n_complex_numbers(arr, n)

    code = Sparse([0.25] * 4, 1, "fourier")
    code.amp = "marker"
    code.mode = "walsh"        # set after construction: quantum_cir reads it at call time
    circuit = code.quantum_cir([0, 1])
    assert calls == [("Transform", "marker"), ("select", [0.0, 0.0, 3.0, 4.0], 1)]
    # The single kept Walsh coefficient (index 3) under a Hadamard layer: a uniform state.
    np.testing.assert_allclose(np.abs(state_of(circuit, 2)) ** 2, [0.25] * 4, atol=1e-12)
    np.testing.assert_allclose(state_of(circuit, 2), [0.5, -0.5, -0.5, 0.5], atol=1e-12)


class RecordingNumpy:
    """numpy as the module sees it, with array, sum, append and linalg.norm calls logged."""

    def __init__(self, log):
        self.log = log
        self.linalg = self

    def __getattr__(self, name):
        return getattr(np, name)

    def _logged(name):
        def call(self, *args, **kwargs):
            self.log.append(name)
            return getattr(np.linalg if name == "norm" else np, name)(*args, **kwargs)
        return call

    array, sum, append, norm = _logged("array"), _logged("sum"), _logged("append"), _logged("norm")


def logged_code(log):
    names = {"prob", "qubits_num", "select_top_n_complex_numbers", "Transform", "amp", "cut"}
    return watching(QSpare_Code, names, log)


def build(cls, log):
    cls([0.2, 0.3, 0.5])


def circuit(cls, log):
    code = cls([0.25] * 4, mode="fourier")
    log.clear()
    code.quantum_cir([0, 1])


@pytest.mark.parametrize("run, reads", [
    # the sum check; np.array(p) / np.sum(np.array(p)); np.append(self.prob, np.array([0] *
    # (2 ** self.qubits_num - len(self.prob)))) reads prob before qubits_num
    (build, ["sum", "array", "array", "sum", "prob", "prob", "qubits_num", "prob", "array", "append",
             "prob", "qubits_num"]),
    # select_top_n_complex_numbers(Transform(amp), cut): Transform is looked up before amp is read;
    # np.array(spare_sel) comes before its norm
    (circuit, ["select_top_n_complex_numbers", "Transform", "amp", "array", "cut", "array", "array", "norm"]),
])
def test_reads_and_calls_go_left_to_right(monkeypatch, run, reads):
    log = []
    monkeypatch.setattr(Brisa, "np", RecordingNumpy(log))
    run(logged_code(log), log)
    assert log == reads
