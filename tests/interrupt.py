"""Whether a signal handler's exception stops a call while the call is still running."""
import functools
import io
import operator
import signal
import sys


class Stop(Exception):
    pass


def stopped_inside(call, *args, **kwargs):
    """Calls call(*args, **kwargs) with SIGALRM due 50 ms later and a handler that raises Stop.
    True when Stop ended the call itself; False when the call ran to its end (the handler then
    raises only after it returned). The calls are recorded by a profile hook written in C
    (print into a buffer), so that no handler can run inside the recording itself; `call` must
    be a compiled callable (a method of a framework object), since Python code run under the
    hook would take the signal outside the call's own code."""
    record = io.StringIO()

    def handler(signum, frame):
        raise Stop

    old = signal.signal(signal.SIGALRM, handler)
    sys.setprofile(functools.partial(print, file=record))
    signal.setitimer(signal.ITIMER_REAL, 0.05)
    try:
        operator.call(call, *args, **kwargs)
    except Stop:
        pass
    finally:
        sys.setprofile(None)
        signal.setitimer(signal.ITIMER_REAL, 0)
        signal.signal(signal.SIGALRM, old)
    return "c_exception <built-in function call>" in record.getvalue()
