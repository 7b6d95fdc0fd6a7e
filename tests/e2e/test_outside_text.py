"""Text that comes from outside (a peer's node-information reply, names from
the resolver, the kernel's link names) reaches the terminal with its control
characters and its invisible and bidirectional format characters shown as
escapes; printable text and valid UTF-8 stay as they are."""

import unicodedata

import pytest

import hops_support
from netns import Line, program
from ping4_support import reply, title
from ping6_support import TITLE_B, masked, peer_lines, start_peer, statistics
from ping6_support import reply as reply6

# Retitles the window, clears the screen, returns the cursor to the start of
# the line, an 8-bit CSI (U+009B), DEL; then text that must stay.
HOSTILE_NAME = b"\x1b]0;owned\x07\x1b[2J\rok\xc2\x9b1m\x7f caf\xc3\xa9"
HOSTILE_SHOWN = "\\x1b]0;owned\\x07\\x1b[2J\\x0dok\\x9b1m\\x7f caf\u00e9"
# A right-to-left override that would show the rest of the line reversed, a
# zero-width space, an isolate and a byte order mark: each shown by its bytes.
BIDI_NAME = "a\u202eevil\u200bx\u2066y\ufeffz".encode()
BIDI_SHOWN = "a\\xe2\\x80\\xaeevil\\xe2\\x80\\x8bx\\xe2\\x81\\xa6y\\xef\\xbb\\xbfz"
# Line and paragraph separators, format characters beyond the bidirectional
# ones, fillers, tag characters and other default-ignorable ones; a variation
# selector stays with the heart it shapes.
HIDDEN = ("\u061c\u00ad\u180e\u2028\u2029\u2060\u2064\u206a\u206f\ufff9\ufffb\U000e0001\U000e0041"
          "\U000e007f\u115f\u1160\u3164\uffa0\u034f")
IGNORABLE_NAME = f"x{HIDDEN}y\u2764\ufe0f".encode()
IGNORABLE_SHOWN = "x" + "".join(f"\\x{b:02x}" for b in HIDDEN.encode()) + "y\u2764\ufe0f"
# What a hosts file can carry in a name (white space separates names there).
HOSTS_NAME = "evil\x1b]0;t\x07\x1b[2J\x7f\u009bname"
HOSTS_SHOWN = "evil\\x1b]0;t\\x07\\x1b[2J\\x7f\\x9bname"


# Default-ignorable code points outside the format category (the variation
# selectors U+FE00 to U+FE0F and U+E0100 to U+E01EF may be shown).
IGNORABLE = {0x034F, 0x115F, 0x1160, 0x17B4, 0x17B5, *range(0x180B, 0x1810), 0x2065, 0x3164, 0xFFA0,
             *range(0xFFF0, 0xFFF9), *range(0xE0000, 0xE0100), *range(0xE01F0, 0xE1000)}


def hidden(c: str) -> bool:
    return unicodedata.category(c) in ("Cc", "Cf", "Zl", "Zp") or ord(c) in IGNORABLE


def assert_no_controls(raw: bytes) -> None:
    text = raw.decode("utf-8")
    assert not [c for c in text if c != "\n" and hidden(c)], text


@pytest.mark.parametrize(
    "name, shown",
    [
        pytest.param(HOSTILE_NAME, HOSTILE_SHOWN, id="controls"),
        pytest.param(BIDI_NAME, BIDI_SHOWN, id="bidirectional-and-invisible"),
        pytest.param(IGNORABLE_NAME, IGNORABLE_SHOWN, id="separators-and-ignorables"),
    ],
)
def test_node_name_of_a_peer(line, name, shown):
    peer = start_peer(line.b, "nodeinfo", "--data", (name + b"\0\0").hex())
    # Another prober asks the same peer meanwhile.
    other = line.r.spawn(program("pkecho"), "-N", "name", "-c", "5", "-i", "0.1", Line.B6)
    r = line.a.run(program("pkecho"), "-N", "name", "-c", "1", "-i", "0.1", Line.B6)
    assert r.returncode == 0, r
    size = 16 + len(name) + 2
    assert masked(r.stdout) == (
        TITLE_B + f"Node name: {shown}\n" + f"Reply from {Line.B6}: {size} bytes, time=Tms\n"
        + statistics(Line.B6, 1, 1)
    ), r
    assert_no_controls(r.stdout_bytes)
    assert other.wait().returncode == 0
    assert len(peer_lines(peer, "query ", 6)) == 6, peer.stdout


@pytest.mark.parametrize(
    "name, shown",
    [
        pytest.param(HOSTS_NAME, HOSTS_SHOWN, id="controls"),
        pytest.param(IGNORABLE_NAME.decode(), IGNORABLE_SHOWN, id="separators-and-ignorables"),
    ],
)
def test_reverse_name_on_echo_reply_lines(line, name, shown):
    # The hosts file answers the reverse lookup; the name server beside it
    # answers the canonical-name query.
    line.add_dns(hosts=f"{Line.B4} {name} b.test\n")
    other = line.a.spawn(program("pkecho"), "-n", "-c", "5", "-i", "0.1", Line.B4)
    r = line.a.run(program("pkecho"), "-c", "2", "-i", "0.1", "b.test")
    assert r.returncode == 0, r
    source = f"{shown} ({Line.B4})"
    assert masked(r.stdout) == (
        title(name="b.test") + reply(1, source=source) + reply(2, source=source) + statistics("b.test", 2, 2)
    ), r
    assert_no_controls(r.stdout_bytes)
    assert other.wait().returncode == 0


def test_reverse_names_on_hop_lines(lab):
    path = hops_support.Path(lab)
    lab.dns(path.a, hosts=f"{hops_support.R1A4} r1\x1b[1A\x1b[Kouter\n{hops_support.B4} {HOSTS_NAME}\n")
    other = path.a.spawn(program("pkhops"), "-n", hops_support.B4)
    r = path.a.run(program("pkhops"), hops_support.B4)
    assert r.returncode == 0, r
    assert hops_support.masked(r.stdout) == (
        hops_support.hop(1, "r1\\x1b[1A\\x1b[Kouter") + hops_support.hop(2, hops_support.R2A4)
        + hops_support.hop(3, HOSTS_SHOWN, " reached") + hops_support.resume(hops=3, back=3)
    ), r
    assert_no_controls(r.stdout_bytes)
    assert other.wait().returncode == 0


def test_link_names_in_interface_reports(lab):
    ns = lab.netns("b")
    # Link names may hold any byte but "/", ":", NUL and white space; the last
    # one is not UTF-8 and is shown byte by byte.
    names = {
        "\x1b]0;t\x07": "\\x1b]0;t\\x07",
        "e\x1b[2J\x7f": "e\\x1b[2J\\x7f",
        "c1\u009b1m": "c1\\x9b1m",
        "b\udc9b2J": "b\\x9b2J",
        "caf\u00e9": "caf\u00e9",
    }
    first, *rest = names
    ns.run("ip", "link", "add", first, "type", "veth", "peer", "name", rest[0], check=True)
    ns.run("ip", "link", "add", rest[1], "type", "veth", "peer", "name", rest[2], check=True)
    ns.run("ip", "link", "add", rest[3], "type", "veth", "peer", "name", "plain0", check=True)
    # A second reader of the same links at the same time.
    other = ns.spawn(program("pkbond"), "-a")
    r = ns.run(program("pkbond"), "-a")
    assert (r.returncode, r.stderr) == (0, ""), r
    shown = [l[len("The result of SIOCGIFFLAGS on "):].rsplit(" is ", 1)[0]
             for l in r.stdout.splitlines() if l.startswith("The result of SIOCGIFFLAGS on ")]
    assert sorted(shown) == sorted(["lo", "plain0", *names.values()]), r
    assert_no_controls(r.stdout_bytes)
    assert other.wait().stdout == r.stdout


def test_link_name_of_a_link_local_source(lab):
    h, p = lab.netns("h"), lab.netns("p")
    link = "h\x1b[2J\x7f"
    lab.veth(h, link, p, "p0")
    h.addr(link, "10.9.0.1/24")
    lab.settle()
    target = next(a for a in p.addresses("p0") if a.startswith("fe80:"))
    other = h.spawn(program("pkecho"), "-c", "5", "-i", "0.1", "-I", link, target)
    r = h.run(program("pkecho"), "-c", "1", "-I", link, target)
    assert r.returncode == 0, r
    # The title shows -I as it was typed; the reply line names the link itself.
    assert masked(r.stdout).splitlines(keepends=True)[1] == reply6(1, source=f"{target}%h\\x1b[2J\\x7f"), r
    assert other.wait().returncode == 0
