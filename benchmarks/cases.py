"""What an implementation hands the runner: one :class:`Case` per workload."""


class Case:
    """One timed statement of one implementation.

    ``stmt`` is a single Python statement run once per item ``x`` of a batch; ``names`` are
    the objects it uses (bound as fast locals of the timing loop).  ``make(n)`` returns a
    batch of ``n`` items when the workload's own inputs do not fit (decoration needs fresh
    classes).  ``casts`` is false when the implementation does not apply the workload's casts
    (for instance a plain attribute assignment); ``note`` says how it was written.
    ``verify(result)`` checks what the statement returned where the workload's own check does
    not apply (a decorated class is checked by building an instance of it).
    """

    def __init__(self, stmt, names=None, note="", casts=True, make=None, verify=None):
        self.stmt = stmt
        self.names = dict(names or {})
        self.note = note
        self.casts = casts
        self.make = make
        self.verify = verify


class NotApplicable:
    """A workload that has no meaning for an implementation (a hand-written class is not decorated)."""

    def __init__(self, reason):
        self.reason = reason


class Implementation:
    """An implementation that imported: its version, and its cases keyed by workload id."""

    def __init__(self, name, version, cases, description):
        self.name = name
        self.version = version
        self.cases = cases
        self.description = description
