"""The VM runner's own pieces that need no VM: frames, archive, modules, kernel image."""

import lzma
import os
import shutil
import struct
import subprocess
from pathlib import Path

import pytest

from vmrun import Cpio, Kernel, Plan, VmError, cannot_run, modinfo, parse_frames, vmlinux_from_bzimage


def frame(sid, status, out, err, ns=5):
    return b"@@pkvm\t%s\t%s\t%d\t%d\t%d\n" % (sid.encode(), status.encode(), ns, len(out), len(err)) + out + err


def test_frames_are_cut_by_length_not_by_content():
    # Output that itself looks like a frame header stays output.
    tricky = frame("inner", "exit 9", b"x", b"")
    data = b"noise\n" + frame("a", "exit 0", tricky + b"\r\n\0", b"oops\n") + frame("b", "errno 2", b"", b"gone\n")
    steps = parse_frames(data + frame("cut", "exit 0", b"0123456789", b"")[:-3])
    assert list(steps) == ["a", "b"]
    assert (steps["a"].status, steps["a"].stdout, steps["a"].stderr) == ("exit 0", tricky + b"\r\n\0", b"oops\n")
    assert (steps["b"].exit_code, steps["b"].err) == (None, "gone\n")
    assert steps["a"].exit_code == 0 and steps["a"].seconds == 5e-9


@pytest.mark.parametrize(
    "call",
    [
        lambda p: p.read("a\tb", "/x"),
        lambda p: p.read("id", "/x\n"),
        lambda p: p.read("boot", "/x"),
        lambda p: p.read("dup", "/y"),
    ],
)
def test_plan_refuses_ambiguous_lines(call):
    plan = Plan()
    plan.read("dup", "/x")
    with pytest.raises(ValueError):
        call(plan)


def test_plan_escapes_write_contents():
    plan = Plan()
    plan.write("w", "/f", "a\tb\nc\\d")
    assert plan.text() == "write\tw\t/f\ta\\tb\\nc\\\\d\n"


def test_cpio_archive_unpacks_with_cpio(tmp_path):
    if not shutil.which("cpio"):
        cannot_run("cpio is not installed")
    src = tmp_path / "src"
    (src / "usr" / "bin").mkdir(parents=True)
    (src / "usr" / "bin" / "tool").write_bytes(b"\x7fELF" + bytes(range(256)) * 3)
    (src / "usr" / "bin" / "tool").chmod(0o755)
    (src / "odd").write_bytes(b"a")
    (src / "bin").symlink_to("usr/bin")
    archive = Cpio()
    archive.add_tree(src)
    out = tmp_path / "out"
    out.mkdir()
    r = subprocess.run(["cpio", "-i", "-d", "--quiet", "-D", str(out)], input=archive.finish(), capture_output=True)
    assert r.returncode == 0, r.stderr
    assert (out / "usr" / "bin" / "tool").read_bytes() == (src / "usr" / "bin" / "tool").read_bytes()
    assert (out / "usr" / "bin" / "tool").stat().st_mode & 0o777 == 0o755
    assert (out / "odd").read_bytes() == b"a"
    assert os.readlink(out / "bin") == "usr/bin"


def test_modinfo_reads_the_section(tmp_path):
    if not shutil.which("gcc"):
        cannot_run("gcc is not installed")
    c = tmp_path / "m.c"
    c.write_text(
        'static const char a[] __attribute__((section(".modinfo"), used)) = "depends=tls,foo-bar";\n'
        'static const char b[] __attribute__((section(".modinfo"), used)) = "name=m";\n'
        "int other = 1;\n"
    )
    r = subprocess.run(["gcc", "-c", "-o", str(tmp_path / "m.o"), str(c)], capture_output=True, text=True)
    assert r.returncode == 0, r.stderr
    assert modinfo((tmp_path / "m.o").read_bytes()) == {"depends": ["tls,foo-bar"], "name": ["m"]}
    with pytest.raises(VmError):
        modinfo(b"not an elf at all" + bytes(64))


def kernel(deps):
    return Kernel("pkg", Path("/v"), {n: {"file": Path(n), "depends": d} for n, d in deps.items()})


@pytest.mark.parametrize(
    "deps, wanted, order",
    [
        ({"bonding": ["tls"], "tls": [], "veth": []}, ["bonding", "veth"], ["tls", "bonding", "veth"]),
        ({"a": ["b", "c"], "b": ["c"], "c": []}, ["a", "c"], ["c", "b", "a"]),
        ({"a_b": []}, ["a-b"], ["a_b"]),
        ({"a": ["b"], "b": ["a"]}, ["a"], None),
        ({"a": ["gone"]}, ["a"], None),
    ],
)
def test_modules_load_after_their_dependencies(deps, wanted, order):
    if order is None:
        with pytest.raises(VmError):
            kernel(deps).load_order(wanted)
    else:
        assert kernel(deps).load_order(wanted) == order


def bzimage(payload, setup_sects=3, offset=0x40):
    head = bytearray((setup_sects + 1) * 512)
    head[0x1F1] = setup_sects
    head[0x202:0x206] = b"HdrS"
    struct.pack_into("<II", head, 0x248, offset, len(payload))
    return bytes(head) + bytes(offset) + payload + b"trailing"


def test_vmlinux_cut_from_bzimage():
    elf = b"\x7fELF" + bytes(range(200))
    # The kernel build appends the uncompressed size after the xz stream.
    payload = lzma.compress(elf, format=lzma.FORMAT_XZ, check=lzma.CHECK_CRC32) + struct.pack("<I", len(elf))
    assert vmlinux_from_bzimage(bzimage(payload)) == elf
    for bad in (b"MZ" + bytes(0x300), bzimage(b"\x00\x01\x02\x03\x04\x05rest"), bzimage(lzma.compress(b"plain"))):
        with pytest.raises(VmError):
            vmlinux_from_bzimage(bad)
