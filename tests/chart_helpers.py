"""Helpers shared by the chart tests."""

import contextlib
import threading


def lock_is_free(lock):
    """The lock is re-entrant, so only another thread can tell whether it is held."""
    result = []

    def probe():
        got = lock.acquire(blocking=False)
        result.append(got)
        if got:
            lock.release()

    t = threading.Thread(target=probe)
    t.start()
    t.join()
    return result[0]


@contextlib.contextmanager
def lock_held_elsewhere(lock):
    """Another thread holds the lock for the whole block, so any call that waits for it hangs."""
    held, release = threading.Event(), threading.Event()

    def holder():
        with lock:
            held.set()
            release.wait(10)

    t = threading.Thread(target=holder)
    t.start()
    held.wait(10)
    try:
        yield
    finally:
        release.set()
        t.join()
