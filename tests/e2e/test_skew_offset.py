"""pkskew against a peer whose clock is off: B's kernel replies are dropped and
a responder (tests/helpers/skew_responder.cpp) answers with its time of day
plus an offset. Answers that are not for this run must not be measured."""

import pytest

from netns import Line, helper, program
from skew_support import DROP_KERNEL_REPLIES, answered, measured_offset, measurements

OFFSET = 1234
FOREIGN_OFFSET = 5000
DELAY_MS = 100
OTHER_B4 = "10.0.2.3"


def responder(line, *args):
    line.b.nft(DROP_KERNEL_REPLIES)
    peer = line.b.spawn(helper("skew_responder"), *args)
    peer.wait_for(r"^ready$")
    return peer


@pytest.mark.parametrize(
    "args, delta2",
    [
        pytest.param([], -OFFSET, id="timestamp"),
        # This host stamps the third entry as the reply arrives.
        pytest.param(["-o"], 0, id="option-four"),
        pytest.param(["-1"], 0, id="option-three"),
    ],
)
@pytest.mark.parametrize("offset", [OFFSET, -OFFSET])
def test_offset_is_measured(line, args, delta2, offset):
    responder(line, "--offset", str(offset))
    r = line.a.run(program("pkskew"), *args, Line.B4)
    assert r.returncode == 0, r
    assert r.stderr == "", r
    got = measurements(r.stdout, Line.B4)
    assert len(got) == 1, r
    rtt, deviation, minimum, delta1, measured_delta2 = got[0]
    # Each difference is off by its one-way delay, a part of the run's own
    # mean round trip (however loaded the machine), plus millisecond stamps.
    assert abs(delta1 - offset) <= rtt + 5, r
    assert abs(measured_delta2 - (delta2 if delta2 == 0 else -offset)) <= rtt + 5, r
    if args:
        # Round trips stay far below the offset, which a stamp read from the
        # wrong clock would add; scheduling delays of a loaded machine do not.
        assert 0 <= minimum <= rtt < OFFSET // 4 and deviation < OFFSET // 4, r


@pytest.mark.parametrize("args", [[], ["-o"]], ids=["timestamp", "option"])
@pytest.mark.parametrize(
    "responder_args",
    [
        pytest.param(["--foreign-id"], id="foreign-identifier"),
        pytest.param(["--source", OTHER_B4], id="other-source"),
    ],
)
def test_replies_not_for_this_run_are_ignored(line, args, responder_args):
    # The foreign replies come at once, the target's own 100 ms later: the
    # foreign ones must neither be measured nor end the wait for the answer.
    line.b.addr(Line.B_IF, f"{OTHER_B4}/24")
    foreign = responder(line, "--offset", str(FOREIGN_OFFSET), *responder_args)
    own = line.b.spawn(helper("skew_responder"), "--offset", str(OFFSET), "--delay", str(DELAY_MS))
    own.wait_for(r"^ready$")
    r = line.a.run(program("pkskew"), *args, Line.B4, timeout=30)
    rtt, deviation, minimum, delta1, delta2 = measured_offset(r, Line.B4, OFFSET)
    assert DELAY_MS - 5 <= minimum <= rtt < 1000, r
    assert answered(line.a, Line.B4, foreign, own) == [50, 50], (foreign.stdout, own.stdout)
