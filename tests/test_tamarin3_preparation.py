"""Long programs: what a run holds while it prepares them, the memory guard, and signals."""
import os

import numpy as np
import pytest

from child import run_child
from tamarin3.core import CNOT, CPUQVM, CR, RY, RZ, H, QCircuit, QProg, SkerryQVM, X, Z, measure

# Child code: a circuit of `count` gates in layers of RY and CNOT on n qubits, built fast.
LAYERS = """
from tamarin3.core import CNOT, RY, QCircuit, QProg

def layers(n, count):
    layer = QCircuit()
    for i in range(n):
        layer << RY(i, 0.1 + 0.01 * i)
    for i in range(n - 1):
        layer << CNOT(i, i + 1)
    block = QCircuit() << [layer] * 100
    return QProg(n) << [block] * (count // len(block))
"""

# Child code capping the address space `room` bytes above what the child uses now.
ADDRESS_SPACE = """
import resource
def cap_address_space(room):
    with open("/proc/self/status") as status:
        used = next(int(line.split()[1]) * 1024 for line in status if line.startswith("VmSize:"))
    resource.setrlimit(resource.RLIMIT_AS, (used + room, resource.getrlimit(resource.RLIMIT_AS)[1]))
"""


def grover_like(n, iterations):
    p = QProg(n)
    for q in range(n):
        p << H(q)
    for _ in range(iterations):
        p << Z(n - 1).control(list(range(n - 1)))
        for q in range(n):
            p << H(q) << X(q)
        p << Z(n - 1).control(list(range(n - 1)))
        for q in range(n):
            p << X(q) << H(q)
    return p


def layered(n, count, seed=3):
    rng = np.random.default_rng(seed)
    p = QProg(n)
    while len(p) < count:
        for q in range(n):
            p << RY(q, rng.uniform(-3, 3)) << RZ(q, rng.uniform(-3, 3))
        for q in range(n - 1):
            p << (CNOT(q, q + 1) if rng.random() < 0.7 else CR(q, q + 1, rng.uniform(-3, 3)))
    return p


def repeated(n, count):
    # A short segment appended many times in a row: fused into powers, across windows.
    segment = QCircuit() << RY(0, 0.3) << CNOT(0, 1) << RZ(1, 0.7) << CNOT(1, 2) << H(2)
    return QProg(n) << [segment] * (count // 5) << H(n - 1)


@pytest.mark.parametrize("program", [
    pytest.param(lambda: layered(12, 60_000), id="layered-12"),
    pytest.param(lambda: layered(14, 40_000), id="layered-14"),
    pytest.param(lambda: grover_like(13, 800), id="grover-13"),
    pytest.param(lambda: repeated(12, 100_000), id="repeated-12"),
])
def test_programs_longer_than_a_window_of_kernels_run_as_without_fusion(program):
    # Fusion plans a window of kernels at a time: what a window leaves pending (single-qubit gates
    # waiting for a two-qubit gate, an open block, a repeated run) must not be lost at its end.
    p = program()
    n = p.num_qubits()
    fused = CPUQVM(fuse=True).run(p, 1).get_prob_list(list(range(n)))
    plain = CPUQVM(fuse=False).run(p, 1).get_prob_list(list(range(n)))
    assert np.allclose(fused, plain, rtol=0, atol=1e-10)  # 800 Grover iterations round to 5e-12


def test_exact_probabilities_of_a_long_measured_program_are_those_of_its_state():
    # Measurements at the end are left out of the preparation, window by window.
    p = layered(12, 40_000) << measure(list(range(12)), list(range(12)))
    exact = SkerryQVM().full_amplitude_measure(p)
    unmeasured = layered(12, 40_000)
    plain = CPUQVM(fuse=False).run(unmeasured, 1).get_prob_list(list(range(12)))
    assert np.allclose([exact[k] for k in sorted(exact, key=lambda k: int(k, 2))], plain, rtol=0, atol=1e-12)


def test_a_run_holds_a_small_fraction_of_its_program_beside_it():
    # 480,000 gates on 12 qubits (a 40 MB program): its run held about 950 bytes a gate more
    # (435 MB); now one window of kernels and 14 bytes a gate, under 100 MB in all.
    out = run_child(LAYERS + ADDRESS_SPACE + """
from tamarin3.core import CPUQVM
p = layers(12, 480_000)
vm = CPUQVM(fuse=True)
cap_address_space(160 << 20)
probs = vm.run(p, 1).get_prob_list([0, 1])
print(len(p) > 470_000, round(sum(probs), 9))
""", timeout=120)
    assert out == "True 1.0\n"


@pytest.mark.parametrize("limit, code, refusal", [
    # A circuit grown without end by appending: the guard refuses its next doubling.
    (1 << 30, """
from tamarin_alg.Grover import Grover
Grover(mark_data="101").cir(q_input=[0, 1, 2], iternum=2**63)
""", "a QCircuit of "),
    (1 << 30, """
from tamarin3.core import H, QCircuit
c = QCircuit() << H(0)
while True:
    c << c
""", "a QCircuit of "),
    # The preparation of a run: a window of kernels beside the state.
    (16 << 20, LAYERS + """
from tamarin3.core import CPUQVM
CPUQVM().run(layers(16, 20_000), 1)
""", "the preparation of a program of 18600 operations on 16 qubits needs "),
    # The kernels a per-shot run keeps for every shot.
    (40 << 20, LAYERS + """
from tamarin3.core import CPUQVM, H, X, measure
p = layers(12, 100_000) << H(0) << measure(0, 0) << X(0) << measure(0, 1)
CPUQVM(fuse=False).run(p, 2)
""", "the kernels of a program of 98904 operations on 12 qubits needs "),
    # A list of gates grows the circuit as much as a circuit does.
    (64 << 20, """
from tamarin3.core import H, QCircuit
QCircuit() << [H(0)] * 2_000_000
""", "a QCircuit of "),
    # Each copy of a gate or operation holds its own control list.
    (64 << 20, """
from tamarin3.core import H, QCircuit
QCircuit() << [H(0).control(range(1, 100_001))] * 1000
""", "a QCircuit of "),
    (64 << 20, """
from tamarin3.core import H, QCircuit
(QCircuit() << [H(0)] * 1000).control(range(1, 100_001))
""", "a controlled copy of a circuit of 1000 operations needs "),
    # Drawings: the text of a wide fan of CNOTs, and the cells of copies of a wide barrier
    # (which share its qubits, each drawn).
    (32 << 20, """
from tamarin3.core import CNOT, QCircuit, draw_qprog
draw_qprog(QCircuit() << [CNOT(0, k) for k in range(1, 2001)])
""", "a drawing of 2000 operations on 2001 qubits needs "),
    (64 << 20, """
from tamarin3.core import BARRIER, QCircuit, draw_qprog
draw_qprog(QCircuit() << [BARRIER(range(20_000))] * 1000)
""", "a drawing of 1000 operations needs "),
    # The texts of those copies, each listing the barrier's qubits.
    (64 << 20, """
from tamarin3.core import BARRIER, QCircuit
str(QCircuit() << [BARRIER(range(20_000))] * 1000)
""", "the text of 1000 operations needs "),
    (64 << 20, """
from tamarin3.core import BARRIER, QCircuit
repr(QCircuit() << [BARRIER(range(20_000))] * 1000)
""", "the text of 1000 operations needs "),
    # Answers: a list of gate objects, addresses from a range, an encoding's working copies.
    (48 << 20, """
from tamarin3.core import H, QCircuit
(QCircuit() << [H(0)] * 2**18).gates()
""", "a list of 262144 gates needs "),
    (64 << 20, """
from tamarin3.core import measure
measure(range(20_000_000), range(20_000_000))
""", "a list of more than "),
    (128 << 20, """
import numpy as np
from tamarin3.core import Encode
Encode().amplitude_encode(list(range(22)), np.full(2**22, 2**-11))
""", "an amplitude encoding of 22 qubits needs "),
    # A product of Pauli operators: a million distinct terms of 17 factors.
    (128 << 20, """
from tamarin3.hamiltonian import PauliOperator
a = PauliOperator({" ".join(f"X{q}" for q in range(i % 7, 30, 1 + i % 5)) + f" Z{40 + i}": 1 for i in range(1000)})
b = PauliOperator({f"Y{q} Z{q + 1} X{2000 + q}": 1 for q in range(1000)})
a * b
""", "a product of 1000 and 1000 Pauli terms needs "),
])
def test_the_memory_guard_counts_programs_and_their_preparation(limit, code, refusal):
    out = run_child(f"""
import os
os.environ["TAMARIN_TEST_MEMORY_LIMIT"] = "{limit}"
try:
""" + "".join("    " + line + "\n" for line in code.strip().splitlines()) + """
except MemoryError as e:
    print(e)
""", timeout=120)
    assert out.startswith(refusal) and "more than the memory this process may use" in out, out


@pytest.mark.parametrize("code, building", [
    ("""
from tamarin_alg.Grover import Grover
cap_address_space(1 << 30)
Grover(mark_data="101").cir(q_input=[0, 1, 2], iternum=2**63)
""", "out of memory while building a QCircuit of more than "),
    # Per-shot runs keep every kernel (280 bytes a gate without fusion): 4 M gates do not fit.
    ("""
from tamarin3.core import CPUQVM, H, X, measure
p = layers(12, 4_000_000) << H(0) << measure(0, 0) << X(0) << measure(0, 1)
cap_address_space(1 << 30)
CPUQVM(fuse=False).run(p, 2)
""", "out of memory while building a run of a program of 3999704 operations on 12 qubits"),
])
@pytest.mark.skipif(any(name in os.environ.get("LD_PRELOAD", "") for name in ("libasan", "libtsan")),
                    reason="a sanitizer's operator new ends the process when an allocation fails")
def test_a_failed_allocation_says_what_was_being_built(code, building):
    out = run_child(LAYERS + ADDRESS_SPACE + "try:\n" +
                    "".join("    " + line + "\n" for line in code.strip().splitlines()) + """
except MemoryError as e:
    print(e)
""", timeout=180)
    assert out.startswith(building) and "bad_alloc" not in out, out


def test_a_signal_stops_the_preparation_of_a_long_program():
    # 1.4 M gates on 14 qubits took seconds to prepare, deaf to Ctrl-C (7 s for 2.8 M). Now the
    # signal stops it within its 0.1 s polls; the program, the machine and a state being evolved
    # stay as they were, and both run again.
    out = run_child(LAYERS + """
import signal, time
import numpy as np
from tamarin3.core import CPUQVM, H, QProg
from tamarin3.quantum_info import StateVector

class Stop(Exception):
    pass

raised = []
def handler(signum, frame):
    raised.append(time.monotonic())
    raise Stop
signal.signal(signal.SIGALRM, handler)

p = layers(14, 1_400_000)
vm = CPUQVM()
sv = StateVector(14)
for call in (lambda: vm.run(p, 1), lambda: sv.evolve(p)):
    raised.clear()
    signal.setitimer(signal.ITIMER_REAL, 0.05)
    try:
        call()
    except Stop:
        print("stopped", time.monotonic() - raised[0] < 1.5)
    signal.setitimer(signal.ITIMER_REAL, 0)
print(len(p), np.array_equal(sv.ndarray(), StateVector(14).ndarray()))
print(np.round(vm.run(QProg(1) << H(0), 1).get_prob_list([0]), 12))
""", timeout=300)
    assert out == "stopped True\nstopped True\n1398600 True\n[0.5 0.5]\n", out
