"""Two builds of the simulator side by side: the same circuits timed with each build's modules,
in processes that alternate between the builds.

    .venv-bench/bin/python bench/bench_builds.py --build portable=src --build native=/tmp/native/src \
        [--rounds 3] [--threads 1,8]

Each --build names a directory holding the tamarin3 package (a development build's src/).  Per
round and thread count, every build runs in a fresh process that times the random layered
circuit and the Fourier transform at 20 and 24 qubits (best of 5, 3 at 24 qubits); the table
gives each build's best over the rounds and its ratio to the first build.  Never part of the
test run.
"""
import argparse
import json
import os
import subprocess
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from bench_program import loadavg  # noqa: E402
from bench_sim import fmt, qft_ops, random_layers  # noqa: E402

CASES = [("layered", 20), ("qft", 20), ("layered", 24), ("qft", 24)]


def worker():
    from tamarin3 import core
    threads = int(os.environ.get("OMP_NUM_THREADS", "0"))
    vm = core.CPUQVM(threads=threads or None)
    table = {"h": core.H, "cx": core.CNOT, "cp": core.CR, "swap": core.SWAP, "u3": core.U3}
    best = {}
    for name, n in CASES:
        ops = random_layers(n, 10) if name == "layered" else qft_ops(n)
        prog = core.QProg(n)
        for gate, *args in ops:
            prog << table[gate](*args)
        vm.run(prog, 1)  # warm-up
        times = []
        for _ in range(5 if n < 24 else 3):
            t = time.perf_counter()
            vm.run(prog, 1)
            times.append(time.perf_counter() - t)
        best[f"{name} {n}"] = min(times)
    print(json.dumps(best))


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--build", action="append", required=True, help="name=directory holding the tamarin3 package")
    ap.add_argument("--rounds", type=int, default=3)
    ap.add_argument("--threads", default=f"1,{os.cpu_count()}")
    ap.add_argument("--worker", action="store_true", help=argparse.SUPPRESS)
    args = ap.parse_args()
    if args.worker:
        worker()
        return
    builds = [b.split("=", 1) for b in args.build]
    print(f"load average at the start: {loadavg()}")
    for t in args.threads.split(","):
        best = {}
        for _ in range(args.rounds):
            for name, path in builds:
                env = dict(os.environ, PYTHONPATH=os.path.abspath(path), OMP_NUM_THREADS=t)
                out = subprocess.run([sys.executable, __file__, "--worker", "--build", "x=x"], env=env, check=True,
                                     capture_output=True, text=True)
                for case, s in json.loads(out.stdout.strip().splitlines()[-1]).items():
                    key = (case, name)
                    best[key] = min(best.get(key, s), s)
        first = builds[0][0]
        print(f"\n{t} thread(s)\n| case | " + " | ".join(n for n, _ in builds) + " | " +
              " | ".join(f"{n} / {first}" for n, _ in builds[1:]) + " |")
        print("|---" * (1 + 2 * len(builds) - 1) + "|")
        for name, n in CASES:
            case = f"{name} {n}"
            cells = [fmt(best[(case, b)]) for b, _ in builds]
            ratios = [f"{best[(case, b)] / best[(case, first)]:.2f}" for b, _ in builds[1:]]
            print(f"| {case} | " + " | ".join(cells + ratios) + " |", flush=True)
    print(f"\nload average at the end: {loadavg()}")


if __name__ == "__main__":
    main()
