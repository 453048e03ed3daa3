import threading
import time

import numpy as np
import pytest

from velmora._ext import engine


def _rolling(x):
    return engine.calculate_rolling_weighted_quantile(x, x, 6, 60, 0.3, 54, 5)


def _hitting(x):
    return engine.find_first_hitting_time(np.arange(x.shape[0], dtype=np.int64), x, 1.0, 1)


@pytest.mark.parametrize("kernel", [_rolling, _hitting])
def test_kernels_let_other_threads_run(kernel):
    x = np.cumsum(np.random.default_rng(0).normal(size=(8640, 400)), axis=0)
    t0 = time.perf_counter()
    kernel(x)
    alone = time.perf_counter() - t0
    worker = threading.Thread(target=kernel, args=(x,))
    t0 = time.perf_counter()
    worker.start()
    time.sleep(0.005)  # the worker enters the kernel; waking up again needs the interpreter lock
    woke = time.perf_counter() - t0
    worker.join()
    assert woke < alone / 2
