"""Signals that arrive while a call runs: whether the handler's exception stops the call itself."""
import contextlib
import functools
import io
import operator
import signal
import sys


class Stop(Exception):
    pass


@contextlib.contextmanager
def stop_signal_due(seconds=0.05):
    """SIGALRM `seconds` into the block, with a handler that raises Stop."""
    def handler(signum, frame):
        raise Stop

    old = signal.signal(signal.SIGALRM, handler)
    signal.setitimer(signal.ITIMER_REAL, seconds)
    try:
        yield
    finally:
        signal.setitimer(signal.ITIMER_REAL, 0)
        signal.signal(signal.SIGALRM, old)


def stopped_inside(call, *args, **kwargs):
    """Calls call(*args, **kwargs) under stop_signal_due(). True when Stop ended the call itself;
    False when the call ran to its end (the handler then raises only after it returned). The
    calls are recorded by a profile hook written in C (print into a buffer), so that no handler
    can run inside the recording itself; `call` must be a compiled callable (a method of a
    framework object), since Python code run under the hook would take the signal outside the
    call's own code."""
    record = io.StringIO()
    sys.setprofile(functools.partial(print, file=record))
    try:
        with stop_signal_due():
            operator.call(call, *args, **kwargs)
    except Stop:
        pass
    finally:
        sys.setprofile(None)
    return "c_exception <built-in function call>" in record.getvalue()
