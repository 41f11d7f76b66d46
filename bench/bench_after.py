"""Our run right after another library's multithreaded call, against the same run after half a
second of quiet, on all cores (random layered circuit, 20 qubits, depth 10).

    PYTHONPATH=src .venv-bench/bin/python bench/bench_after.py [--repeats 8] [--n 20]

Each line runs in a process of its own, with the environment it names set before anything is
imported: the call before our run is a 1500 x 1500 numpy matrix product (OpenBLAS threads) or a
qulacs run (OpenMP threads), with their own libraries' defaults or with their worker threads
told not to spin afterwards (OPENBLAS_NUM_THREADS=1, OMP_WAIT_POLICY=passive).  Ours runs with
its default team (CPUQVM()) and with an explicit team of every core (CPUQVM(threads=cores)):
if both slow down alike, the cause is the CPUs the other library's threads hold, not our choice
of team.  Never part of the test run.
"""
import argparse
import json
import os
import statistics
import subprocess
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from bench_program import loadavg  # noqa: E402

CONDITIONS = [
    ("numpy product", {}),
    ("numpy product, OPENBLAS_NUM_THREADS=1", {"OPENBLAS_NUM_THREADS": "1"}),
    ("qulacs run", {}),
    ("qulacs run, OMP_WAIT_POLICY=passive", {"OMP_WAIT_POLICY": "passive"}),
]


def worker(args):
    import numpy as np
    from bench_sim import Ours, Qulacs, random_layers
    from tamarin3 import core
    n, ops = args.n, random_layers(args.n, 10)
    teams = {"default": core.CPUQVM(), "all cores": core.CPUQVM(threads=os.cpu_count())}
    ours = Ours()
    prog = ours.build(n, ops)
    if args.before == "numpy":
        a = np.random.default_rng(0).random((1500, 1500))

        def before():
            a @ a
    else:
        peer = Qulacs()
        circ = peer.build(n, ops)

        def before():
            peer.simulate(n, circ)
    out = {}
    for name, vm in teams.items():
        vm.run(prog, 1)
        before()
        after, quiet = [], []
        for _ in range(args.repeats):
            before()
            t = time.perf_counter()
            vm.run(prog, 1)
            after.append(time.perf_counter() - t)
            time.sleep(0.5)
            t = time.perf_counter()
            vm.run(prog, 1)
            quiet.append(time.perf_counter() - t)
        out[name] = [statistics.median(after), statistics.median(quiet)]
    print(json.dumps(out))


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--repeats", type=int, default=8)
    ap.add_argument("--n", type=int, default=20)
    ap.add_argument("--worker", action="store_true", help=argparse.SUPPRESS)
    ap.add_argument("--before", help=argparse.SUPPRESS)
    args = ap.parse_args()
    if args.worker:
        worker(args)
        return
    print(f"load average at the start: {loadavg()}")
    print("| right after | our team | after | quiet | after / quiet |\n|---|---|---|---|---|")
    for label, extra in CONDITIONS:
        env = dict(os.environ, **extra)
        env.pop("OMP_NUM_THREADS", None)
        cmd = [sys.executable, __file__, "--worker", "--before", label.split()[0], "--repeats", str(args.repeats),
               "--n", str(args.n)]
        out = subprocess.run(cmd, env=env, check=True, capture_output=True, text=True)
        for team, (after, quiet) in json.loads(out.stdout.strip().splitlines()[-1]).items():
            print(f"| {label} | {team} | {after * 1e3:.1f} ms | {quiet * 1e3:.1f} ms | {after / quiet:.2f} |",
                  flush=True)
    print(f"load average at the end: {loadavg()}")


if __name__ == "__main__":
    main()
