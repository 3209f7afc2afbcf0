"""Timing and memory measurement.

A statement is compiled into a loop over a batch of items, its names bound as fast locals,
and timed with ``time.perf_counter_ns`` around the whole loop, the way ``timeit`` does it.
Inputs that the statement consumes (a dict the model adopts, a class that is decorated) are
made fresh for every batch, outside the timed region.  The garbage collector is disabled
while a batch runs and a collection runs between samples.  After a warm-up, the number of
operations per sample is calibrated (1, 2, 5, 10, 20, ... as ``timeit``'s autorange) so
that a sample lasts about ``target_ns``; the samples are then repeated and summarised.
"""

import gc
import statistics
import time
import tracemalloc

TIMER = time.perf_counter_ns

_LOOP = """\
def inner(_batch, _timer{params}):
    _t0 = _timer()
    for x in _batch:
{body}
    return _timer() - _t0
"""

_FILL = """\
def fill(_batch, _out{params}):
    i = 0
    for x in _batch:
        _out[i] = {expr}
        i += 1
"""

_ONE = """\
def one(x{params}):
    return {expr}
"""


def _compile(template, label, names, **fields):
    order = sorted(names)
    params = "".join(", " + name for name in order)
    code = compile(template.format(params=params, **fields), "<benchmark %s>" % label, "exec")
    scope = {}
    exec(code, scope)
    function = scope[template.split("(", 1)[0][4:]]
    values = [names[name] for name in order]
    return function, values


def loop(stmt, names, unroll=1):
    """Return ``run(batch) -> ns``: the time of running ``stmt`` ``unroll`` times per item."""
    body = "\n".join("        " + stmt for _ in range(unroll))
    inner, values = _compile(_LOOP, stmt, names, body=body)

    def run(batch):
        return inner(batch, TIMER, *values)

    return run


def evaluate(expr, names):
    """Return ``one(x)``: the value of the expression ``expr`` for one item."""
    one, values = _compile(_ONE, expr, names, expr=expr)
    return lambda x: one(x, *values)


class Settings:
    def __init__(self, quick=False, repeat=None, target_ms=None):
        self.quick = quick
        self.repeat = repeat or (3 if quick else 11)
        self.target_ns = int((target_ms if target_ms is not None else (2 if quick else 25)) * 1e6)
        self.calibrate_ns = self.target_ns // 10
        self.max_ops = 2000000
        self.memory_n = 2000 if quick else 20000


class Result:
    """Per-operation times in ns of the samples of one row."""

    def __init__(self, samples, ops, cpu_shares=()):
        self.samples = samples
        self.ops = ops
        self.cpu_shares = [share for share in cpu_shares if share is not None]
        self.retaken = 0
        ordered = sorted(samples)
        self.median = statistics.median(ordered)
        self.min = ordered[0]
        self.max = ordered[-1]
        if len(ordered) >= 4:
            quartiles = _quartiles(ordered)
            self.q1, self.q3 = quartiles
        else:
            self.q1, self.q3 = self.min, self.max

    @property
    def spread(self):
        """Interquartile range of the samples relative to the median (0.01 is 1 %)."""
        return (self.q3 - self.q1) / self.median if self.median else 0.0

    @property
    def range(self):
        """Whole range of the samples relative to the median."""
        return (self.max - self.min) / self.median if self.median else 0.0

    def as_json(self):
        return {
            "median_ns": self.median,
            "min_ns": self.min,
            "max_ns": self.max,
            "q1_ns": self.q1,
            "q3_ns": self.q3,
            "spread": self.spread,
            "range": self.range,
            "ops_per_sample": self.ops,
            "samples_ns": self.samples,
            "cpu_share_min": min(self.cpu_shares) if self.cpu_shares else None,
            "cpu_shares": self.cpu_shares,
            "samples_retaken": self.retaken,
        }


def _quartiles(ordered):
    half = len(ordered) // 2
    low = ordered[:half]
    high = ordered[half + (len(ordered) % 2) :]
    return statistics.median(low), statistics.median(high)


_CPU = getattr(time, "thread_time_ns", None)


class _Share:
    """CPU time over wall time around the timed batches: well below 1 when the process was descheduled."""

    def __init__(self):
        self.cpu = 0
        self.wall = 0

    @property
    def value(self):
        return self.cpu / self.wall if self.wall and _CPU is not None else None


def _timed(run, make, ops, chunk, share=None, gc_on=False):
    total = 0
    done = 0
    while done < ops:
        batch = make(min(chunk, ops - done))
        if not gc_on:
            gc.disable()
        try:
            if share is not None and _CPU is not None:
                cpu0, wall0 = _CPU(), TIMER()
                total += run(batch)
                share.cpu += _CPU() - cpu0
                share.wall += TIMER() - wall0
            else:
                total += run(batch)
        finally:
            gc.enable()
        done += len(batch)
        del batch
    return total


def measure(run, make, settings, chunk=2000, unroll=1, fixed_ops=None, gc_on=False):
    """Time ``run`` over batches from ``make``; return a :class:`Result` in ns per operation.

    ``fixed_ops`` gives every sample that many operations instead of calibrating (a whole table);
    ``gc_on`` leaves the collector running while timing.
    """
    _timed(run, make, min(chunk, 50), chunk, gc_on=gc_on)
    gc.collect()
    if fixed_ops:
        return _samples(run, make, settings, fixed_ops, chunk, unroll, gc_on)
    steps = (1, 2, 5)
    scale = 1
    index = 0
    while True:
        ops = steps[index] * scale
        elapsed = _timed(run, make, ops, chunk, gc_on=gc_on)
        if elapsed >= settings.calibrate_ns or ops >= settings.max_ops:
            break
        index += 1
        if index == len(steps):
            index = 0
            scale *= 10
    per_op = elapsed / ops
    ops = max(1, min(settings.max_ops, int(settings.target_ns / per_op) if per_op else settings.max_ops))
    return _samples(run, make, settings, ops, chunk, unroll, gc_on)


QUIET = 0.9
RETRIES = 3


def _samples(run, make, settings, ops, chunk, unroll, gc_on=False):
    """Take the samples; one during which the process was descheduled is taken again (a few times)."""
    samples = []
    shares = []
    retaken = 0
    for _ in range(settings.repeat):
        for attempt in range(RETRIES + 1):
            gc.collect()
            share = _Share()
            sample = _timed(run, make, ops, chunk, share, gc_on) / (ops * unroll)
            if share.value is None or share.value >= QUIET or attempt == RETRIES:
                break
            retaken += 1
        samples.append(sample)
        shares.append(share.value)
    gc.collect()
    result = Result(samples, ops * unroll, shares)
    result.retaken = retaken
    return result


def retained_bytes(expr, names, make, n, repeat=3):
    """Median bytes retained per object built by ``expr`` from ``n`` fresh items.

    The baseline is taken before the inputs are made, so a dict that an object adopts counts
    for that object while inputs that are only read are freed again before the reading.
    """
    fill, values = _compile(_FILL, expr, names, expr=expr)
    warm = [None] * 8
    fill(make(8), warm, *values)
    del warm
    results = []
    for _ in range(repeat):
        out = [None] * n
        gc.collect()
        tracemalloc.start()
        try:
            before = tracemalloc.get_traced_memory()[0]
            batch = make(n)
            fill(batch, out, *values)
            del batch
            gc.collect()
            after = tracemalloc.get_traced_memory()[0]
        finally:
            tracemalloc.stop()
        del out
        results.append((after - before) / n)
    return statistics.median(results)
