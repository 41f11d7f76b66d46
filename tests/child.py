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
