"""Running programs: probability dictionaries and lists, counts, sampling, seeding, errors."""
import math

import numpy as np
import pytest

from tamarin3.core import (CNOT, H, RX, RY, U3, X, CPUQVM, QCircuit, QProg, SkerryQVM, measure,
                           set_random_seed)
from tamarin3.quantum_info import StateVector

from child import MEMORY_BUDGET, run_child
from interrupt import stopped_inside


def run(prog, shots=1000, **kw):
    vm = CPUQVM(**kw)
    vm.run(prog, shots)
    return vm.result()


def ry_angle(p):
    """RY angle that gives probability p of reading 1."""
    return 2 * math.asin(math.sqrt(p))


def test_unmeasured_prob_dict_has_every_key_in_ascending_order_with_exact_floats():
    p = QProg(3)
    p << X(0) << RY(2, ry_angle(0.25))
    r = run(p)
    d = r.get_prob_dict([0, 1, 2])
    assert type(d) is dict and list(d) == [format(i, "03b") for i in range(8)]
    assert all(type(v) is float for v in d.values())
    assert d["001"] == pytest.approx(0.75) and d["101"] == pytest.approx(0.25)
    assert sum(d.values()) == pytest.approx(1)
    assert r.get_prob_dict() == d  # no argument: every qubit of the program


@pytest.mark.parametrize("qubits,key",
                         [([0, 1], "01"), ([1, 0], "10"), ([2, 0], "10"), ([0, 2], "01"), (0, "1"), ([1], "0")])
def test_key_order_last_character_is_first_listed_qubit(qubits, key):
    p = QProg(3) << X(0)
    d = run(p).get_prob_dict(qubits)
    assert d[key] == pytest.approx(1)
    assert int(key, 2) == max(range(len(d)), key=lambda i: list(d.values())[i])


def test_prob_list_is_index_ordered_and_matches_the_state():
    rng = np.random.default_rng(3)
    c = QCircuit()
    for q in range(4):
        c << U3(q, *rng.uniform(0, 3, 3))
    c << CNOT(0, 3) << CNOT(2, 1)
    amps = StateVector(4).evolve(c).ndarray()
    probs = np.abs(amps) ** 2
    r = run(QProg(4) << c)
    qubits = [3, 0, 2]
    expected = np.zeros(8)
    for x in range(16):
        expected[sum(((x >> q) & 1) << i for i, q in enumerate(qubits))] += probs[x]
    got = r.get_prob_list(qubits)
    assert type(got) is list and len(got) == 8
    np.testing.assert_allclose(got, expected, atol=1e-12)
    np.testing.assert_allclose(r.get_prob_list(), probs, atol=1e-12)


def test_qubits_beyond_the_program_read_zero_and_qprog_zero_works():
    r = run(QProg(1) << X(0))
    assert r.get_prob_dict([0, 5]) == pytest.approx({"00": 0, "01": 1, "10": 0, "11": 0})
    assert run(QProg(0)).get_prob_list([]) == [1.0]


def test_measured_counts_use_only_the_measured_cbits():
    p = QProg()
    p << X(0) << measure(0, 2)
    r = run(p, 10)
    assert r.get_counts() == {"1": 10}
    assert all(type(v) is int for v in r.get_counts().values())
    assert r.get_prob_dict() == {"1": 1.0}


def test_one_shot_gives_exactly_one_key():
    p = QProg(3) << H(0) << H(1) << H(2) << measure([0, 1, 2], [0, 1, 2])
    for seed in range(5):
        set_random_seed(seed)
        r = run(p, 1)
        assert len(r.get_counts()) == 1 and list(r.get_counts().values()) == [1]
        assert len(r.get_prob_dict()) == 1 and list(r.get_prob_dict().values()) == [1.0]
        assert len(r.get_prob_dict([0, 1, 2])) == 1


def test_measured_statistics_follow_the_distribution():
    set_random_seed(11)
    p = QProg(2)
    p << RY(0, ry_angle(0.3)) << CNOT(0, 1) << measure([0, 1], [1, 0])
    shots = 20000
    r = run(p, shots)
    counts = r.get_counts()
    assert sum(counts.values()) == shots and set(counts) == {"00", "11"}
    assert abs(counts["11"] - 0.3 * shots) < 5 * math.sqrt(shots * 0.21)
    assert list(counts) == sorted(counts)
    freq = r.get_prob_dict([0])
    assert freq["1"] == pytest.approx(counts["11"] / shots)
    assert r.get_prob_list([0, 1]) == pytest.approx([counts["00"] / shots, 0, 0, counts["11"] / shots])


@pytest.mark.parametrize("n,shots", [(3, 100000), (14, 3000)])
def test_sampling_matches_probabilities_for_small_and_large_states(n, shots):
    # (3, many shots) draws a multinomial; (14, fewer shots than amplitudes) walks sorted uniforms.
    set_random_seed(5)
    p = QProg(n)
    p << RY(0, ry_angle(0.2)) << RY(n - 1, ry_angle(0.7)) << measure([0, n - 1], [0, 1])
    counts = run(p, shots).get_counts()
    expected = {"00": 0.8 * 0.3, "01": 0.2 * 0.3, "10": 0.8 * 0.7, "11": 0.2 * 0.7}
    for key, prob in expected.items():
        assert abs(counts.get(key, 0) - prob * shots) < 5 * math.sqrt(shots * prob * (1 - prob))


@pytest.mark.parametrize("program,keys", [
    # a measured qubit used again: per-shot trajectories
    (lambda: QProg(1) << H(0) << measure(0, 0) << H(0) << measure(0, 1), {"00", "01", "10", "11"}),
    (lambda: QProg(2) << H(0) << measure(0, 0) << CNOT(0, 1) << measure(1, 1), {"00", "11"}),
    (lambda: QProg(1) << H(0) << measure(0, 0) << X(0) << measure(0, 1), {"01", "10"}),
])
def test_mid_circuit_measurements_collapse_the_state(program, keys):
    set_random_seed(2)
    counts = run(program(), 400).get_counts()
    assert set(counts) == keys
    assert sum(counts.values()) == 400
    assert min(counts.values()) > 400 / len(keys) * 0.6


def test_runs_leave_numpys_generator_alone_and_seeding_reproduces():
    p = QProg(4) << [H(q) for q in range(4)] << measure(list(range(4)), list(range(4)))
    np.random.seed(123)
    before = np.random.get_state()
    set_random_seed(99)
    a = run(p, 500).get_counts()
    set_random_seed(99)
    b = run(p, 500).get_counts()
    c = run(p, 500).get_counts()
    after = np.random.get_state()
    assert a == b and a != c
    assert before[0] == after[0] and np.array_equal(before[1], after[1]) and before[2:] == after[2:]


def test_a_seed_whose_index_fails_raises_its_own_error():
    class Broken:
        def __index__(self):
            raise ZeroDivisionError("no index")

    with pytest.raises(ZeroDivisionError, match="no index"):
        set_random_seed(Broken())


def test_counts_of_an_unmeasured_program_sample_every_qubit():
    set_random_seed(1)
    r = run(QProg(2) << H(1), 200)
    counts = r.get_counts()
    assert sum(counts.values()) == 200 and set(counts) <= {"00", "10"}
    assert counts == r.get_counts()


def test_result_belongs_to_the_last_run_and_shots_is_a_keyword():
    vm = CPUQVM()
    with pytest.raises(RuntimeError):
        vm.result()
    vm.run(QProg(1) << X(0) << measure(0, 0), shots=3)
    vm.run(QProg(1) << measure(0, 0), shots=4)
    assert vm.result().get_counts() == {"0": 4}
    vm.run(QProg(1) << X(0))  # default shots
    assert vm.result().get_prob_dict() == {"0": 0.0, "1": 1.0}


@pytest.mark.parametrize("call,error", [
    (lambda vm: vm.run(QProg() << H(60), 1), MemoryError),
    (lambda vm: vm.run(QProg(1), 0), ValueError),
    (lambda vm: vm.run(QProg(1), 1.5), TypeError),
    (lambda vm: vm.run("prog", 1), TypeError),
    (lambda vm: vm.run(QProg(2), 1).get_prob_dict([0, 0]), ValueError),
    (lambda vm: vm.run(QProg(2), 1).get_prob_dict([None]), TypeError),
    (lambda vm: vm.run(QProg(2), 1).get_prob_list(-1), ValueError),
    # tables of every key stop at 28 bits, measured or not, before building anything
    (lambda vm: vm.run(QProg(1) << [measure(0, c) for c in range(64)], 1).get_prob_list(), ValueError),
    (lambda vm: vm.run(QProg(1) << [measure(0, c) for c in range(29)], 1).get_prob_list(), ValueError),
    (lambda vm: SkerryQVM().full_amplitude_measure(QProg(29) << H(0)), ValueError),
    (lambda vm: SkerryQVM().full_amplitude_measure(QProg(1) << [measure(0, c) for c in range(29)]), ValueError),
])
def test_run_and_result_errors(call, error):
    with pytest.raises(error):
        call(CPUQVM())


def test_threaded_and_serial_runs_agree_on_a_large_state():
    rng = np.random.default_rng(0)
    n = 18  # above the threading threshold
    c = QCircuit()
    for layer in range(3):
        for q in range(n):
            c << U3(q, *rng.uniform(0, 3, 3))
        for q in range(layer % 2, n - 1, 2):
            c << CNOT(q, q + 1)
        c << RX(n - 1, 0.3).control([0, 5]) << RY(0, 1.1).control(n - 1)
    r1 = run(QProg(n) << c, 1, threads=1)
    r3 = run(QProg(n) << c, 1, threads=3)
    np.testing.assert_allclose(r1.get_state_vector(), r3.get_state_vector(), atol=1e-12)
    np.testing.assert_allclose(r1.get_prob_list([15, 3, 7]), r3.get_prob_list([15, 3, 7]), atol=1e-12)
    np.testing.assert_allclose(sum(r3.get_prob_list()), 1, atol=1e-12)


def test_more_threads_than_the_pool_serves_are_served_by_the_pool():
    vm = CPUQVM(threads=10 ** 6)
    assert vm.threads == CPUQVM(threads=10 ** 4).threads < 10 ** 4
    prog = QProg(16) << layered_circuit(16, 3)
    np.testing.assert_array_equal(vm.run(prog, 1).get_state_vector(), run(prog, 1, threads=1).get_state_vector())


def test_seeded_draws_and_tables_do_not_depend_on_the_thread_count():
    n = 18
    c = QCircuit() << [RY(q, 0.1 + 0.15 * q) for q in range(n)] << [CNOT(q, q + 1) for q in range(0, n - 1, 2)]
    measured = QProg(n) << c << measure(list(range(n)), list(range(n)))
    got = []
    for threads in (1, 3, 8):
        vm = CPUQVM(threads=threads)
        set_random_seed(9)
        many = vm.run(measured, 2 ** n + 1000).get_counts()  # more shots than amplitudes
        few = vm.run(measured, 5000).get_counts()
        r = vm.run(QProg(n) << c, 3000)
        got.append((r.get_state_vector(), many, few, r.get_counts(), r.get_prob_list([0, 5, 17]),
                    r.get_prob_list(list(range(1, 15)))))
    for g in got[1:]:
        assert np.array_equal(g[0], got[0][0])  # one state, so the same draws and sums
        assert g[1:] == got[0][1:]


def layered_circuit(n, seed):
    rng = np.random.default_rng(seed)
    c = QCircuit()
    for layer in range(3):
        for q in range(n):
            c << U3(q, *rng.uniform(0, 3, 3))
        for q in range(layer % 2, n - 1, 2):
            c << CNOT(q, q + 1)
    return c


def test_runs_from_several_python_threads_share_the_workers_and_stay_exact():
    # Each run releases the GIL; only one of them gets the worker threads at a time, the
    # others run on their own thread: every result must still be the serial one.
    from concurrent.futures import ThreadPoolExecutor
    n = 17
    circuits = [layered_circuit(n, seed) for seed in range(4)]
    expected = [run(QProg(n) << c, 1, threads=1).get_state_vector() for c in circuits]

    def threaded(i):
        return run(QProg(n) << circuits[i % 4], 1, threads=8).get_state_vector()

    with ThreadPoolExecutor(4) as ex:
        got = list(ex.map(threaded, range(12)))
    for i, v in enumerate(got):
        np.testing.assert_allclose(v, expected[i % 4], atol=1e-12)


# Forking a process whose simulator threads exist is the point of this test.
@pytest.mark.filterwarnings("ignore:This process .* is multi-threaded:DeprecationWarning")
def test_a_forked_child_simulates_with_threads_of_its_own():
    import multiprocessing as mp
    n = 17
    c = layered_circuit(n, 7)
    expected = run(QProg(n) << c, 1, threads=1).get_prob_list([0, 5, 16])
    run(QProg(n) << c, 1, threads=4)  # the parent's workers exist before the fork
    ctx = mp.get_context("fork")
    with ctx.Pool(1) as pool:
        got = pool.apply_async(_threaded_probs, (n, 7)).get(timeout=60)
    np.testing.assert_allclose(got, expected, atol=1e-12)


def _threaded_probs(n, seed):
    return run(QProg(n) << layered_circuit(n, seed), 1, threads=4).get_prob_list([0, 5, 16])


@pytest.mark.parametrize("measured", [False, True])
def test_rare_outcomes_next_to_a_certain_one_are_drawn_at_their_rate(measured):
    # Amplitudes of 1e-8 beside one of 1 (probabilities 1e-16 below the rounding of 1): 2**60
    # shots give each about 115 counts, not none.
    prog = QProg(2) << RY(0, 2e-8) << RY(1, 2e-8)
    if measured:
        prog << measure(0, 0) << measure(1, 1)
    got = {"01": 0, "10": 0, "11": 0}
    for seed in range(10):
        set_random_seed(seed)
        counts = run(prog, 2**60).get_counts()
        assert sum(counts.values()) == 2**60
        for k in got:
            got[k] += counts.get(k, 0)
    expected = 10 * 2**60 * 1e-16
    assert all(abs(got[k] - expected) < 5 * math.sqrt(expected) for k in ("01", "10")), got
    assert got["11"] == 0


@pytest.mark.parametrize("p1", [0.0, 0.37, 1.0])
def test_skerry_stand_in_gives_exact_probabilities_of_every_key(p1):
    prog = QProg(2) << RY(1, ry_angle(p1)) << measure(1, 0)
    d = SkerryQVM().full_amplitude_measure(prog, 100)
    assert list(d) == ["0", "1"]
    assert d["1"] == pytest.approx(p1, abs=1e-12) and d["0"] == pytest.approx(1 - p1, abs=1e-12)


def mixed_circuit(n, seed):
    """Every gate family, with runs that the simulator fuses (single-qubit chains, gates on one
    pair, controlled-phase ladders) and others that break the runs."""
    from tamarin3.core import CR, CZ, RZ, S, SWAP, T, TOFFOLI, U1, Y, Z, Encode
    rng = np.random.default_rng(seed)
    c = QCircuit()
    for q in range(n):
        c << H(q) << RZ(q, float(rng.uniform(-3, 3))) << T(q)
    for _ in range(6 * n):
        a, b, t = (int(x) for x in rng.permutation(n)[:3])
        w = float(rng.uniform(-3, 3))
        c << [U3(a, w, -w, 2 * w), CNOT(a, b), CZ(a, b), CR(a, b, w), SWAP(a, b), RY(a, w).control(b),
              U1(a, w).control([b, t]), TOFFOLI(a, b, t), Y(a), S(b).dagger(), Z(a).control(b),
              RX(t, w)][int(rng.integers(12))]
    for j in range(n - 1):  # a QFT-style ladder
        c << CR(j, n - 1, math.pi / (1 << (n - 1 - j)))
    e = Encode()
    v = rng.normal(size=8) + 1j * rng.normal(size=8)
    e.amplitude_encode([1, n - 1, 4], v / np.linalg.norm(v))
    c << e.get_circuit().control([0]) << RY(2, 0.4).control([n - 2, 5, 3])
    return c


@pytest.mark.parametrize("n,seed", [(12, 1), (13, 2), (17, 3)])
def test_fused_and_unfused_simulation_agree(n, seed):
    c = mixed_circuit(n, seed)
    plain = run(QProg(n) << c, 1, fuse=False, threads=1).get_state_vector()
    fused = run(QProg(n) << c, 1, threads=2).get_state_vector()
    np.testing.assert_allclose(fused, plain, atol=1e-10)
    back = run(QProg(n) << c << c.dagger(), 1, threads=2).get_state_vector()
    np.testing.assert_allclose(np.abs(back[0]), 1, atol=1e-10)


def scrambler(qubits, seed):
    rng = np.random.default_rng(seed)
    c = QCircuit()
    for q in qubits:
        c << U3(q, *rng.uniform(0, 3, 3))
    for a, b in zip(qubits, qubits[1:]):
        c << CNOT(a, b)
    from tamarin3.core import Z
    return c << Z(qubits[-1]).control(qubits[:-1]) << RX(qubits[0], 2 * math.pi) << H(qubits[1])


@pytest.mark.parametrize("work,counting,tail", [(6, 8, False), (7, 8, False), (6, 8, True)])
def test_repeated_controlled_blocks_wider_than_five_qubits_match_gate_by_gate(work, counting, tail):
    # Phase-estimation shape: counting qubit i controls 2^i copies of one operator on a register
    # of 6 or 7 qubits (too wide for a fused block of gates, so the repeats become one power).
    # With `tail`, each copy also rotates its counting qubit: that qubit is then no common
    # control and the repeated block covers it too.
    w = list(range(work))
    q = scrambler(w, work)
    prog = QProg(work + counting) << [H(c) for c in range(work, work + counting)]
    for i, c in enumerate(range(work, work + counting)):
        step = QCircuit() << q.control([c])
        if tail:
            step << RY(c, 0.1 * (i + 1))
        for _ in range(2 ** i):
            prog << step
    plain = run(prog, 1, fuse=False, threads=1).get_state_vector()
    fused = run(prog, 1, threads=2).get_state_vector()
    np.testing.assert_allclose(fused, plain, atol=1e-10)


def grover_shape(n, seed):
    """Grover iterations written gate by gate: X flips around a multi-controlled Z (oracle),
    then H and X layers around another (diffusion)."""
    from tamarin3.core import Z
    rng = np.random.default_rng(seed)
    flips = [q for q in range(n) if rng.integers(2)]
    c = QCircuit() << [H(q) for q in range(n)]
    for _ in range(4):
        c << [X(q) for q in flips] << Z(n - 1).control(list(range(n - 1))) << [X(q) for q in flips]
        c << [H(q) for q in range(n)] << [X(q) for q in range(n)]
        c << Z(n - 1).control(list(range(n - 1)))
        c << [X(q) for q in range(n)] << [H(q) for q in range(n)]
    return c


def phases_among_rotations(n, seed):
    """Multi-controlled phases on 3 to n qubits between single-qubit gates of every kind:
    rotations, flips, diagonal gates and pairs that cancel (H H)."""
    from tamarin3.core import RZ, S, U1
    rng = np.random.default_rng(seed)
    c = QCircuit()
    for _ in range(5):
        for q in range(n):
            c << [U3(q, *rng.uniform(0, 3, 3)), X(q), RZ(q, float(rng.uniform(-3, 3))), S(q),
                  QCircuit() << H(q) << H(q), RX(q, 0.7)][int(rng.integers(6))]
        qs = [int(x) for x in rng.permutation(n)[:int(rng.integers(3, n + 1))]]
        c << U1(qs[0], float(rng.uniform(-3, 3))).control(qs[1:])
    return c


def phases_after_known_gates(n, seed):
    """A phase on every qubit after complex rotations on all of them, and a phase on eight
    qubits after flips on some, diagonal gates on others and nothing on the rest."""
    from tamarin3.core import RZ, U1
    rng = np.random.default_rng(seed)
    c = QCircuit()
    for _ in range(2):
        c << [U3(q, *rng.uniform(0, 3, 3)) for q in range(n)]
        c << U1(0, float(rng.uniform(-3, 3))).control(list(range(1, n)))
        c << [U3(q, *rng.uniform(0, 3, 3)) for q in range(n)] << [CNOT(q, q + 1) for q in range(n - 1)]
        c << X(0) << X(2) << X(4) << RZ(1, 0.4) << RZ(3, -1.3)
        c << U1(5, float(rng.uniform(-3, 3))).control([0, 1, 2, 3, 4, 6, 7])
    return c


@pytest.mark.parametrize("shape,n,seed", [(grover_shape, 12, 1), (grover_shape, 13, 2),
                                          (phases_among_rotations, 12, 3), (phases_among_rotations, 14, 4),
                                          (phases_after_known_gates, 12, 5)])
def test_multi_controlled_phases_among_single_qubit_gates_match_gate_by_gate(shape, n, seed):
    # The fused program moves phases on all-ones registers past pending single-qubit gates.
    c = shape(n, seed)
    plain = run(QProg(n) << c, 1, fuse=False, threads=1).get_state_vector()
    for threads in (1, 4):
        fused = run(QProg(n) << c, 1, threads=threads).get_state_vector()
        np.testing.assert_allclose(fused, plain, atol=1e-10)


def test_a_signal_handler_can_stop_a_long_run():
    import signal

    class Stop(Exception):
        pass

    def handler(signum, frame):
        raise Stop

    # A measured qubit reused: one trajectory per shot, far longer than the timer.
    prog = QProg(12) << [H(q) for q in range(12)] << measure(0, 0) << X(0) << measure(0, 1)
    vm = CPUQVM(threads=1)
    old = signal.signal(signal.SIGALRM, handler)
    signal.setitimer(signal.ITIMER_REAL, 0.2)
    try:
        with pytest.raises(Stop):
            vm.run(prog, 10 ** 9)
    finally:
        signal.setitimer(signal.ITIMER_REAL, 0)
        signal.signal(signal.SIGALRM, old)
    with pytest.raises(RuntimeError):
        vm.result()  # the abandoned run left no result


def test_any_shot_count_a_64_bit_integer_holds_is_sampled():
    run_child("""
import math
from tamarin3.core import H, CPUQVM, QProg, measure, set_random_seed
set_random_seed(4)
n = 10
prog = QProg(n) << [H(q) for q in range(n)]
measured = QProg(n) << prog << measure(list(range(n)), list(range(n)))
for shots in (2 ** 59, 2 ** 62, 2 ** 63 - 1):
    for counts in (CPUQVM().run(measured, shots).get_counts(), CPUQVM().run(prog, shots).get_counts()):
        assert sum(counts.values()) == shots and len(counts) == 2 ** n
        mean, sd = shots / 2 ** n, math.sqrt(shots / 2 ** n)
        assert all(abs(c - mean) < 6 * sd for c in counts.values())
""", timeout=120)


def test_counts_follow_the_binomial_law():
    # Each key of a uniform 20-qubit state is counted Binomial(shots, 2^-20) times: the spread of
    # the 2^20 counts must match that law's probabilities, tails and all.
    from scipy import stats
    set_random_seed(1)
    n, shots = 20, 9 << 20
    counts = run(QProg(n) << [H(q) for q in range(n)], shots).get_counts()
    observed = np.bincount(np.fromiter(counts.values(), int), minlength=60)[:60]
    observed[0] += 2 ** n - len(counts)
    expected = 2 ** n * stats.binom.pmf(np.arange(60), shots, 2.0 ** -n)
    keep = expected >= 20
    chi2 = ((observed[keep] - expected[keep]) ** 2 / expected[keep]).sum()
    assert chi2 < 60  # 24 degrees of freedom


@pytest.mark.parametrize("shots,p", [(2 ** 50, 0.5), (2 ** 46, 0.3), (2 ** 58, 0.01)])
def test_huge_shot_counts_keep_the_binomial_spread(shots, p):
    set_random_seed(2)
    prog = QProg(1) << RY(0, ry_angle(p)) << measure(0, 0)
    vm = CPUQVM()
    z = np.array([vm.run(prog, shots).get_counts().get("1", 0) for _ in range(2000)], float)
    z = (z - shots * p) / math.sqrt(shots * p * (1 - p))
    assert abs(z.mean()) < 0.12 and abs(z.var() - 1) < 0.15


def test_a_signal_handler_can_stop_sampling():
    # 2^62 shots over 2^20 keys: seconds of drawing, all of it after the run.
    run_child("""
import signal
from tamarin3.core import H, CPUQVM, QProg

class Stop(Exception):
    pass

def handler(signum, frame):
    raise Stop

r = CPUQVM().run(QProg(20) << [H(q) for q in range(20)], 2 ** 62)
signal.signal(signal.SIGALRM, handler)
signal.setitimer(signal.ITIMER_REAL, 0.2)
try:
    r.get_counts()
except Stop:
    pass
else:
    raise AssertionError("sampling ran to its end")
""", timeout=120)


@pytest.mark.parametrize("measured,call", [
    (False, lambda r, prog: (r.get_prob_dict,)),
    (False, lambda r, prog: (r.get_prob_list,)),
    (False, lambda r, prog: (SkerryQVM().full_amplitude_measure, prog)),
    (True, lambda r, prog: (r.get_counts,)),
    (True, lambda r, prog: (r.get_prob_dict,)),
])
def test_a_signal_handler_can_stop_the_filling_of_a_large_table(measured, call):
    # 2^22 keys: seconds of building the Python table after the simulation and the draws.
    n = 22
    prog = QProg(n) << [H(q) for q in range(n)]
    if measured:
        prog << measure(list(range(n)), list(range(n)))
    r = CPUQVM().run(prog, 2 ** n)
    assert stopped_inside(*call(r, prog))


def test_calls_that_would_not_fit_are_refused_before_allocating():
    # n qubits: one state fits the budget, two do not; k bits: the 2^k entries of a probability
    # dict do not fit either (their state is one qubit: the others read 0).
    run_child("""
import math
from tamarin3.core import H, X, CPUQVM, QProg, measure
""" + MEMORY_BUDGET + """
n = int(math.log2(budget / 16))
k = min(k for k in range(29) if (144 + k) * 2 ** k > budget)
calls = [
    lambda: CPUQVM().run(QProg(n) << H(0) << measure(0, 0) << X(0) << measure(0, 1), 1),
    lambda: CPUQVM().run(QProg(1) << H(0), 1).get_prob_dict(list(range(k))),
]
for call in calls:
    try:
        call()
    except MemoryError as e:
        assert "machine's memory" in str(e), e
    else:
        raise AssertionError("not refused")
""")
