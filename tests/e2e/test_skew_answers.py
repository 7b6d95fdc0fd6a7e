"""Which answers pkskew measures: B's kernel replies are dropped and
tests/helpers/skew_responder.cpp answers with its clock 1234 ms ahead, while a
second responder answers every request with another identifier and a clock
5000 ms ahead, or a second pkskew measures beside. Only the current request's
well-formed answer may give a sample; a spoilt one ends its attempt without
one and the run goes on."""

import pytest

from netns import Line, helper, program
from skew_support import DROP_KERNEL_REPLIES, answered, measured_offset

OFFSET = 1234
FOREIGN_OFFSET = 5000


def responders(line, *arg_lists):
    line.b.nft(DROP_KERNEL_REPLIES)
    peers = []
    for args in arg_lists:
        peer = line.b.spawn(helper("skew_responder"), *args)
        peer.wait_for(r"^ready$")
        peers.append(peer)
    return peers


@pytest.mark.parametrize("args", [[], ["-o"]], ids=["timestamp", "option"])
def test_a_duplicate_does_not_stand_in_for_the_next_attempts_answer(line, args):
    # Every answer is followed by a copy whose times are 10 s later; a copy
    # taken for the next attempt's answer would pull the mean up by 5 s.
    responders(line, ["--offset", str(OFFSET), "--duplicate", "10000"])
    second = line.a.spawn(program("pkskew"), *args, Line.B4)
    measured_offset(line.a.run(program("pkskew"), *args, Line.B4), Line.B4, OFFSET)
    measured_offset(second.wait(), Line.B4, OFFSET)


@pytest.mark.parametrize("fault", ["long", "short"])
def test_a_malformed_answer_ends_only_its_attempt(line, fault):
    # Answers to odd sequence numbers are 24 or 12 bytes instead of 20.
    peers = responders(line, ["--offset", str(OFFSET), "--odd", fault],
                       ["--offset", str(FOREIGN_OFFSET), "--foreign-id"])
    measured_offset(line.a.run(program("pkskew"), Line.B4, timeout=20), Line.B4, OFFSET)
    assert answered(line.a, Line.B4, peers[0]) == [50], peers[0].stdout


@pytest.mark.parametrize("fault", ["flag1", "unstamped"])
@pytest.mark.parametrize("args", [["-o"], ["-1"]], ids=["option-four", "option-three"])
def test_an_option_without_the_targets_stamp_gives_no_sample(line, args, fault):
    # Answers to odd sequence numbers carry an option with timestamps and
    # addresses, or one the responder left unstamped: no clock in either.
    responders(line, ["--offset", str(OFFSET), "--odd", fault], ["--offset", str(FOREIGN_OFFSET), "--foreign-id"])
    measured_offset(line.a.run(program("pkskew"), *args, Line.B4), Line.B4, OFFSET)


@pytest.mark.parametrize("args", [[], ["-o"], ["-1"]], ids=["timestamp", "option-four", "option-three"])
def test_an_answer_with_a_bad_icmp_checksum_is_dropped(line, args):
    # Ahead of every answer comes a copy whose times are 5 s later and whose
    # ICMP checksum is wrong: taken for the answer, it would move the first
    # difference by 5 s. A second peer answers with another identifier.
    peers = responders(line, ["--offset", str(OFFSET), "--damaged", "5000"],
                       ["--offset", str(FOREIGN_OFFSET), "--foreign-id"])
    rtt, deviation, minimum, delta1, delta2 = measured_offset(line.a.run(program("pkskew"), *args, Line.B4),
                                                              Line.B4, OFFSET)
    # The copy neither ends nor stretches a wait: every attempt is answered.
    assert rtt < 1000, (rtt, deviation, minimum)
    assert answered(line.a, Line.B4, peers[0]) == [50], peers[0].stdout
