"""pkhops over IPv4 and IPv6 through two routers: A -- R1 -- R2 -- B."""

import pytest

from hops_support import (A4, B4, B6, PMTU_LINE, R1A4, R1A6, R2A4, R2A6, TOO_MANY, Path, hop, masked, resume)
from netns import program


@pytest.fixture
def path(lab):
    return Path(lab)


def test_ipv4_trace_reaches_b(path):
    r = path.a.run(program("pkhops"), "-n", B4)
    assert r.returncode == 0, r
    # B answers with TTL 64, less the two routers on the way back.
    assert masked(r.stdout) == hop(1, R1A4) + hop(2, R2A4) + hop(3, B4, " reached") + resume(hops=3, back=3), r
    assert r.stderr == ""


def test_ipv6_trace_reaches_b(path):
    r = path.a.run(program("pkhops"), "-n", B6)
    assert r.returncode == 0, r
    assert masked(r.stdout) == (PMTU_LINE + hop(1, R1A6) + hop(2, R2A6) + hop(3, B6, " reached")
                                + resume(hops=3, back=1)), r
    assert r.stderr == ""
