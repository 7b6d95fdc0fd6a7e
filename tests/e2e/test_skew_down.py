"""pkskew against a host that never answers: fifty waits of a second each."""

import time

from netns import Line, program
from skew_support import down


def test_silent_host_is_down_after_fifty_dots(line):
    line.r.route("blackhole", f"{Line.B4}/32")
    start = time.monotonic()
    r = line.a.run(program("pkskew"), "-o", Line.B4, timeout=90)
    elapsed = time.monotonic() - start
    assert r.returncode == 0, r
    assert r.stdout == down(Line.B4), r
    assert r.stderr == "", r
    assert 49 <= elapsed < 70, (elapsed, r)
