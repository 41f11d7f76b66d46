"""The simulator engine inside a program: one thread pool per process, and results that do not
depend on the number of threads (each case runs in a child interpreter, since the pool and the
thread count are fixed per process)."""
import json
import os
import subprocess
import sys


SRC = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))


def run_child(code, **env):
    full = dict(os.environ, OPENBLAS_NUM_THREADS="1", MKL_NUM_THREADS="1", **env)
    out = subprocess.run([sys.executable, "-c", code], env=full, capture_output=True, text=True, timeout=600,
                         cwd=SRC)
    assert out.returncode == 0, out.stderr
    return json.loads(out.stdout.splitlines()[-1])


ONE_POOL = r"""
import json, os
import numpy as np
from tamarin3 import core
from tamarin3.hamiltonian import PauliOperator
from tamarin_alg.QAOA.qaoa import QAOA
from tamarin_alg.VQE import vqe_solver

n = 16
prog = core.QProg(n)
for q in range(n):
    prog << core.H(q) << core.RY(q, 0.1 * q)
for q in range(n - 1):
    prog << core.CNOT(q, q + 1)
core.CPUQVM(threads=4).run(prog, 10)
QAOA(problem=PauliOperator({"Z0 Z13": 1.0, "Z3": 0.5})).run(layer=1)
vqe_solver(np.diag([3.0, 1.0, 2.0, 0.5]), [0.3] * 8)
core.CPUQVM(threads=4).run(prog, 10)

names = [open(f"/proc/self/task/{t}/comm").read().strip() for t in os.listdir("/proc/self/task")]
loaded = sorted({line.split()[-1] for line in open("/proc/self/maps") if line.rstrip().endswith(".so")})
ours = [path for path in loaded if "/tamarin" in path]
# a module carrying its own copy of the engine would hold the pool's thread name
copies = [path for path in ours if b"tamarin-sim" in open(path, "rb").read()]
print(json.dumps({"workers": names.count("tamarin-sim"), "copies": copies,
                  "cores": [path for path in ours if path.endswith("/libtamarin_sim.so")]}))
"""


def test_one_engine_and_one_pool_after_tamarin3_qaoa_and_vqe():
    got = run_child(ONE_POOL, OMP_NUM_THREADS="4")
    assert len(got["cores"]) == 1
    assert got["copies"] == got["cores"]
    assert got["workers"] == 3  # four threads: the caller and three workers, shared by every module


SEEDED = r"""
import json
import numpy as np
from tamarin3 import core

n = 20
rng = np.random.default_rng(7)
prog = core.QProg(n)
for q in range(n):
    prog << core.H(q)
for _ in range(25):
    a, b = (int(x) for x in rng.choice(n, 2, replace=False))
    prog << core.RY(a, float(rng.uniform(0, 6.3))) << core.CNOT(a, b) << core.RZ(b, float(rng.uniform(0, 6.3)))
prog << core.measure(list(range(n)), list(range(n)))
out = {}
for shots in (1000, (1 << n) + 1000):
    core.set_random_seed(12345 + n)
    vm = core.CPUQVM()
    vm.run(prog, shots)
    counts = vm.result().get_counts()
    out[str(shots)] = sorted(counts.items())
state = core.QProg(n)
for q in range(n):
    state << core.H(q)
state << core.RZ(0, 0.3) << core.RZ(1, 0.3)
vm = core.CPUQVM(fuse=False)
vm.run(state, 1)
out["state"] = [z.hex() for c in vm.result().get_state_vector()[:: 1 << 10] for z in (c.real, c.imag)]
print(json.dumps(out))
"""


def test_seeded_measured_runs_give_the_same_counts_on_any_thread_count():
    runs = {t: run_child(SEEDED, OMP_NUM_THREADS=t) for t in ("1", "2", "8")}
    assert runs["1"] == runs["2"] == runs["8"]
