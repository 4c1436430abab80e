"""How long this machine takes for a fixed piece of work at this moment. A time bound set for a quiet
machine is scaled by how much slower the same work runs while a test (and whatever else runs beside
it) loads the machine: the bound then speaks of the program under test, not of the machine's load."""

import statistics
import time


def work_seconds(runs: int = 5) -> float:
    """The median time of a few runs of a fixed pure-Python workload (about 10 ms on a quiet core)."""
    times = []
    for _ in range(runs):
        started = time.perf_counter()
        total = 0
        for i in range(100_000):
            total += i * i % 7
        times.append(time.perf_counter() - started)
    return statistics.median(times)


def slowdown(quiet: list[float], busy: list[float]) -> float:
    """How many times slower the machine ran in the busy phase than in the quiet one (at least 1), from
    the work_seconds taken in each."""
    return max(1.0, statistics.median(busy) / statistics.median(quiet)) if quiet and busy else 1.0
