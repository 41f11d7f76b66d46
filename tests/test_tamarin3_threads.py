"""One result, program, machine or state shared by several Python threads."""
import pytest

from child import run_child

PRELUDE = """
import threading
import numpy as np
from tamarin3.core import CNOT, H, RY, U3, CPUQVM, QCircuit, QProg, measure
from tamarin3.quantum_info import StateVector

def together(fn, n=8):
    # fn(i) on n threads released at once; their results in thread order.
    barrier, out, errors = threading.Barrier(n), [None] * n, []
    def work(i):
        barrier.wait()
        try:
            out[i] = fn(i)
        except BaseException as e:
            errors.append(e)
    threads = [threading.Thread(target=work, args=(i,)) for i in range(n)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    if errors:
        raise errors[0]
    return out

def layered(n, seed):
    rng = np.random.default_rng(seed)
    c = QCircuit()
    for layer in range(2):
        c << [U3(q, *rng.uniform(0, 3, 3)) for q in range(n)]
        c << [CNOT(q, q + 1) for q in range(layer % 2, n - 1, 2)]
    return c
"""


def test_threads_reading_one_result_get_the_same_answers():
    run_child(PRELUDE + """
n, shots = 18, 2_000_000
prog = QProg(n) << layered(n, 1)
r = CPUQVM().run(prog, shots)
counts = together(lambda i: r.get_counts())
assert all(c == counts[0] for c in counts) and sum(counts[0].values()) == shots

# Each thread asks for other qubits, so the cached table is refilled under the others' feet.
lists = [[0, 1], [5], [17, 2, 3], [4, 8], [9, 0], [1, 16, 7], [12], [3, 14]]
expected = [CPUQVM(threads=1).run(prog, 1).get_prob_list(q) for q in lists]
for _ in range(3):
    got = together(lambda i: r.get_prob_list(lists[i]) if i % 2 else list(r.get_prob_dict(lists[i]).values()))
    for g, e in zip(got, expected):
        assert np.allclose(g, e, atol=1e-12)
""")


def test_concurrent_evolutions_of_one_state_are_serialised():
    run_child(PRELUDE + """
c = layered(16, 2)
shared = StateVector(16)
together(lambda i: [shared.evolve(c) for _ in range(5)])
serial = StateVector(16)
for _ in range(40):
    serial.evolve(c)
a = shared.ndarray()
assert abs(np.linalg.norm(a) - 1) < 1e-9
assert np.allclose(a, serial.ndarray(), atol=1e-9)
""")


def test_one_machine_and_one_program_serve_several_threads():
    run_child(PRELUDE + """
vm = CPUQVM()
progs = [QProg(16) << layered(16, seed) for seed in range(8)]
expected = [CPUQVM(threads=1).run(p, 1).get_state_vector() for p in progs]
got = together(lambda i: vm.run(progs[i], 1).get_state_vector())
for g, e in zip(got, expected):
    assert np.allclose(g, e, atol=1e-12)

# Four threads extend one program while four run it: every run sees a whole program.
prog = QProg(14) << [H(q) for q in range(14)]
def use(i):
    for _ in range(20):
        if i % 2:
            prog << RY(i, 0.1)
        else:
            assert abs(sum(vm.run(prog, 1).get_prob_list([0, 1, 2])) - 1) < 1e-9
together(use)
assert len(prog) == 14 + 4 * 20
""")


def test_one_pauli_operator_read_by_threads_while_others_add_to_it():
    run_child(PRELUDE + """
from tamarin3.hamiltonian import PauliOperator
op = PauliOperator({f"Z{q} Z{q + 1}": 1.0 for q in range(7)})
base = op.to_dict()
def use(i):
    global op
    for k in range(20):
        if i % 2:
            op += PauliOperator(f"X{k % 8}", 0.25)
        else:
            # Every read sees whole additions: the first terms as they were, a Hermitian matrix,
            # and the added weight a multiple of one addition's.
            d = op.to_dict()
            assert all(d[t] == c for t, c in base.items())
            added = sum(c for t, c in d.items() if t not in base)
            assert added.imag == 0 and (added.real / 0.25).is_integer()
            m = op.to_matrix(8)
            assert np.allclose(m, m.conj().T)
            assert len(op * op) >= 1
together(use)
assert sum(c for t, c in op.to_dict().items() if t not in base) == 4 * 20 * 0.25
""")


@pytest.mark.parametrize("work", [
    # Trajectories of a reused measured qubit: one simulation per shot, far past the exit.
    "CPUQVM(threads=1).run(QProg(12) << [H(q) for q in range(12)] << measure(0, 0) << X(0)"
    " << measure(0, 1), 10 ** 9)",
    "QAOA(PauliOperator({f'Z{i} Z{i + 1}': 1.0 for i in range(19)})).run(layer=20)",
])
def test_the_program_exits_cleanly_while_a_daemon_thread_simulates(work):
    # The daemon thread is inside its simulation when the program ends: it must not take the
    # interpreter down with it (the process aborted when the thread asked for the GIL back).
    run_child(f"""
import threading, time
from tamarin3.core import CPUQVM, QProg, H, X, measure
from tamarin3.hamiltonian import PauliOperator
from tamarin_alg.QAOA.qaoa import QAOA

started = threading.Event()

def work():
    started.set()
    {work}

threading.Thread(target=work, daemon=True).start()
started.wait()
time.sleep(0.3)
""", timeout=120)
