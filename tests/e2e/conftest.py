"""Fixtures shared by the end-to-end tests (see netns.py for the API).

lab   an empty Lab: build namespaces, veths, bridges, DNS servers; all removed afterwards
line  a Lab holding the A -- R -- B topology (netns.Line), links up, neighbours pinned

Both skip the test, with the reason, when this process may not create
network namespaces (not root, or CAP_NET_ADMIN / CAP_SYS_ADMIN missing); with
PROBEKIT_REQUIRE_PRIVILEGE=1 (as CI runs) they fail it with the reason instead.
"""

import signal

import pytest

from netns import Lab, Line, cannot_run, privilege_problem

# A shell without job control starts background jobs with SIGINT ignored, and
# programs inherit that through exec: the Ctrl-C tests need it delivered.
if signal.getsignal(signal.SIGINT) == signal.SIG_IGN:
    signal.signal(signal.SIGINT, signal.default_int_handler)


@pytest.fixture
def lab():
    reason = privilege_problem()
    if reason:
        cannot_run(reason)
    with Lab() as the_lab:
        yield the_lab


@pytest.fixture
def line(lab):
    return Line(lab)
