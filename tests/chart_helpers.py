"""Helpers shared by the chart tests."""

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
