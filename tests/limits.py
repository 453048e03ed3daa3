"""Time limits of the cases that run subprocesses or wait for processes to start or end. A limit catches a hang or
a leak, not a busy machine: on a machine loaded to three times its cores a case takes many times as long as alone
(one of 13 s took 88 s), so a limit is minutes, far above what any case needs; only a case that fails waits it out.
Imported by driver scripts too: nothing but numbers here."""

HANG = 900  # seconds a subprocess of a case may take before the case fails as hung
WAIT = 300  # seconds a case waits for processes or days to start or end before it fails
