"""Runs code in a child interpreter, so that a crash or a hang fails one test instead of the run."""
import os
import subprocess
import sys
import textwrap


def run_child(code, timeout=300):
    """Runs `code` in a fresh interpreter with this one's import path; returns its stdout.
    Fails when the child dies or exits non-zero; a hang past `timeout` seconds raises
    subprocess.TimeoutExpired."""
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(p for p in sys.path if p))
    proc = subprocess.run([sys.executable, "-c", textwrap.dedent(code)], capture_output=True, text=True,
                          timeout=timeout, env=env)
    assert proc.returncode == 0, f"the child exited with {proc.returncode}:\n{proc.stderr[-4000:]}"
    return proc.stdout


# Child code that learns the memory the guards allow (`budget` bytes) and then caps its own
# address space a little above what it uses, so that a call allocating what it was meant to
# refuse fails at once instead of filling the machine.
MEMORY_BUDGET = """
import os, resource
budget = 0.9 * os.sysconf("SC_PHYS_PAGES") * os.sysconf("SC_PAGE_SIZE")
with open("/proc/self/status") as status:
    used = next(int(line.split()[1]) * 1024 for line in status if line.startswith("VmSize:"))
resource.setrlimit(resource.RLIMIT_AS, (used + (2 << 30), resource.getrlimit(resource.RLIMIT_AS)[1]))
"""
