"""Threads on a busy machine: single-qubit gate passes with and without other processes running.

    PYTHONPATH=src .venv-bench/bin/python bench/bench_load.py [--sizes 12 14 16 18 20 22]
        [--gates 200] [--busy 0,4,8] [--threads 1,8] [--repeats 5]

For every number of busy processes (pure-Python spin loops started here and stopped at the
end), every thread count and every width n, it times `--gates` single-qubit gates (each one
pass over the state: fusion off for us; qulacs applies its gates one by one) on tamarin3 and
on qulacs, alternating, and prints the median time per gate and the ratio ours/peer (below
1: we are faster), plus ours with all threads over ours with one (the cost or gain of
threading at that width and load).  qulacs threads with OpenMP, whose team joins at a
barrier that waits for every thread; ours hands out pieces that any running thread claims.
Each thread count runs in its own process, with OMP_NUM_THREADS set for both libraries.
Never part of the test run.
"""
import argparse
import json
import multiprocessing as mp
import os
import statistics
import subprocess
import sys
import time


def spin(stop):
    while not stop.is_set():
        for _ in range(100000):
            pass


def worker(args):
    import numpy as np
    from tamarin3 import core
    threads = int(os.environ["OMP_NUM_THREADS"])
    rng = np.random.default_rng(1)
    angles = rng.uniform(0, 6.28, (args.gates, 3))
    try:
        import qulacs
        from qulacs import gate
    except ImportError:
        qulacs = None
    rows = []
    for n in args.sizes:
        prog = core.QProg(n)
        for g in range(args.gates):
            prog << core.U3(g % n, *map(float, angles[g]))
        vm = core.CPUQVM(threads=threads, fuse=False)
        if qulacs:
            circ = qulacs.QuantumCircuit(n)
            for g in range(args.gates):
                circ.add_gate(gate.U3(g % n, *map(float, angles[g])))

        def ours():
            vm.run(prog, 1)

        def peer():
            state = qulacs.QuantumState(n)
            circ.update_quantum_state(state)

        ours()
        if qulacs:
            peer()
        t_ours, t_peer = [], []
        for _ in range(args.repeats):
            t = time.perf_counter()
            ours()
            t_ours.append(time.perf_counter() - t)
            if qulacs:
                t = time.perf_counter()
                peer()
                t_peer.append(time.perf_counter() - t)
        rows.append([n, statistics.median(t_ours) / args.gates,
                     statistics.median(t_peer) / args.gates if t_peer else None])
    print(json.dumps(rows))


def fmt(seconds):
    if seconds is None:
        return "-"
    return f"{seconds * 1e3:.2f} ms" if seconds >= 1e-3 else f"{seconds * 1e6:.1f} us"


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--sizes", type=int, nargs="+", default=[12, 14, 16, 18, 20, 22])
    ap.add_argument("--gates", type=int, default=200)
    ap.add_argument("--busy", default=f"0,{os.cpu_count() // 2},{os.cpu_count()}")
    ap.add_argument("--threads", default=f"1,{os.cpu_count()}")
    ap.add_argument("--repeats", type=int, default=5)
    ap.add_argument("--worker", action="store_true", help=argparse.SUPPRESS)
    args = ap.parse_args()
    if args.worker:
        worker(args)
        return
    thread_counts = [int(t) for t in args.threads.split(",")]
    print(f"machine: {os.cpu_count()} logical cores; load before the run {os.getloadavg()[0]:.1f}")
    print(f"time per single-qubit gate ({args.gates} gates a run, median of {args.repeats}); "
          f"ratio ours/qulacs, below 1: we are faster\n")
    for busy in [int(b) for b in args.busy.split(",")]:
        stop = mp.Event()
        spinners = [mp.Process(target=spin, args=(stop,), daemon=True) for _ in range(busy)]
        for p in spinners:
            p.start()
        try:
            time.sleep(0.5)
            results = {}
            for t in thread_counts:
                cmd = [sys.executable, __file__, "--worker", "--gates", str(args.gates),
                       "--repeats", str(args.repeats), "--sizes", *map(str, args.sizes)]
                out = subprocess.run(cmd, env=dict(os.environ, OMP_NUM_THREADS=str(t)), check=True,
                                     capture_output=True, text=True)
                results[t] = json.loads(out.stdout.strip().splitlines()[-1])
        finally:
            stop.set()
            for p in spinners:
                p.join(5)
                if p.is_alive():
                    p.terminate()
        print(f"## {busy} busy process(es)\n")
        head = "| n |" + "".join(f" ours {t}t | qulacs {t}t | ours/qulacs {t}t |" for t in thread_counts)
        lo, hi = thread_counts[0], thread_counts[-1]
        print(head + f" ours {hi}t / ours {lo}t |")
        print("|---|" + "---|---|---|" * len(thread_counts) + "---|")
        for i, n in enumerate(args.sizes):
            line = f"| {n} |"
            for t in thread_counts:
                _, a, b = results[t][i]
                line += f" {fmt(a)} | {fmt(b)} | {a / b:.2f} |" if b else f" {fmt(a)} | - | - |"
            line += f" {results[hi][i][1] / results[lo][i][1]:.2f} |"
            print(line, flush=True)
        print()


if __name__ == "__main__":
    main()
