"""Grover search for one marked key among 2**n, on the tamarin3 framework."""
import math

from tamarin3.core import CPUQVM, QCircuit, QProg, H, X, Z

n = 6
marked = "101101"  # the last character belongs to qubit 0

prog = QProg(n)
q = prog.qubits()


def flip_marked():
    """Phase -1 on the marked basis state."""
    c = QCircuit()
    zeros = [q[i] for i in range(n) if marked[-1 - i] == "0"]
    for qubit in zeros:
        c << X(qubit)
    c << Z(q[-1]).control(q[:-1])
    for qubit in zeros:
        c << X(qubit)
    return c


def diffusion():
    """Reflection about the uniform superposition."""
    c = QCircuit()
    for qubit in q:
        c << H(qubit) << X(qubit)
    c << Z(q[-1]).control(q[:-1])
    for qubit in q:
        c << X(qubit) << H(qubit)
    return c


iterations = math.floor(math.pi / 4 * math.sqrt(2**n))
for qubit in q:
    prog << H(qubit)
for _ in range(iterations):
    prog << flip_marked() << diffusion()

machine = CPUQVM()
machine.run(prog, 1000)
probs = machine.result().get_prob_dict(q)
best = max(probs, key=probs.get)
print(f"{iterations} Grover iterations on {n} qubits")
print(f"most probable key: {best} (probability {probs[best]:.4f}); marked key: {marked}")
