"""Grover search: find one marked key among 2**n with the Grover search core."""
from tamarin3.core import CPUQVM, QProg
from tamarin_alg.Grover import Grover, iter_analysis, iter_num

n = 8
marked = "10110101"                       # the last character belongs to qubit 0
qubits = QProg(n).qubits()

k = iter_num(n, 1)                        # floor(pi/4 * sqrt(2**n)) iterations
circuit = Grover(mark_data=marked).cir(q_input=qubits, iternum=k)

machine = CPUQVM()
machine.run(QProg() << circuit, 1)
probs = machine.result().get_prob_dict(qubits)
key = max(probs, key=probs.get)

print(f"{k} Grover iterations over {2 ** n} keys")
print(f"found key {key} with probability {probs[key]:.4f} "
      f"(expected {iter_analysis(n, 1, k)[0]:.4f})")
