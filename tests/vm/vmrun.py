"""Runs a list of steps inside a small VM that boots Debian's stock kernel.

The kernel package is fetched with `apt-get download` into a cache folder and
unpacked there; nothing is installed on the host. The VM runs under qemu's
software emulation, boots the uncompressed kernel through its PVH entry, and
starts our own static init (pkvm_init.cpp), which loads the wanted modules and
walks the plan, reporting each step's status, stdout and stderr as a frame on
its second serial port.

    plan = Plan()
    plan.run("links", ["ip", "-o", "link", "show"])
    plan.read("mode", "/sys/class/net/bond0/bonding/mode")
    result = run_vm(plan, init=..., modules=["bonding", "veth"])
    result.step("links").stdout

Environment: PROBEKIT_VM_CACHE (default: build/vm-cache in the source tree).
"""

import fcntl
import gzip
import json
import lzma
import os
import re
import shutil
import struct
import subprocess
import tempfile
import time
import zlib
from dataclasses import dataclass, field
from pathlib import Path

REPO_ROOT = Path(__file__).resolve().parents[2]
META_PACKAGE = "linux-image-amd64"
DATA_FRAME = re.compile(rb"@@pkvm\t([^\t\n]*)\t([^\t\n]*)\t(\d+)\t(\d+)\t(\d+)\n")


def cannot_run(reason):
    """Skips the calling test with the reason, or fails it when
    PROBEKIT_REQUIRE_PRIVILEGE is set (as CI runs), so that a run in which
    nothing could be tested is never green."""
    import pytest

    if os.environ.get("PROBEKIT_REQUIRE_PRIVILEGE", "") not in ("", "0"):
        pytest.fail(f"{reason} (PROBEKIT_REQUIRE_PRIVILEGE is set)", pytrace=False)
    pytest.skip(reason)


class VmError(Exception):
    """The VM could not be prepared, booted, or did not finish its plan."""


def cache_dir():
    return Path(os.environ.get("PROBEKIT_VM_CACHE") or REPO_ROOT / "build" / "vm-cache")


# ---------------------------------------------------------------- kernel


def _run(cmd, **kw):
    return subprocess.run(cmd, capture_output=True, text=True, **kw)


def _apt_download(package, into):
    """apt-get download, with one `apt-get update` when the lists are stale."""
    r = _run(["apt-get", "download", package], cwd=into)
    if r.returncode != 0 and os.geteuid() == 0:
        _run(["apt-get", "update", "-qq"])
        r = _run(["apt-get", "download", package], cwd=into)
    debs = sorted(Path(into).glob(f"{package}_*.deb"))
    if r.returncode != 0 or not debs:
        raise VmError(f"apt-get download {package} failed: {r.stderr.strip() or r.stdout.strip()}")
    return debs[-1]


def _deb_field(deb, name):
    r = _run(["dpkg-deb", "-f", str(deb), name])
    if r.returncode != 0:
        raise VmError(f"dpkg-deb -f {deb}: {r.stderr.strip()}")
    return r.stdout.strip()


def _image_package(meta_deb):
    """The versioned image package that the meta package depends on."""
    for alternative in re.split(r"[,|]", _deb_field(meta_deb, "Depends")):
        name = alternative.strip().split(" ")[0]
        if name.startswith("linux-image-"):
            return name
    raise VmError(f"{meta_deb.name} names no linux-image package")


def vmlinux_from_bzimage(data):
    """The ELF kernel inside a bzImage, found through the setup header."""
    if len(data) < 0x250 or data[0x202:0x206] != b"HdrS":
        raise VmError("kernel image has no x86 setup header")
    setup_sects = data[0x1F1] or 4
    offset, length = struct.unpack_from("<II", data, 0x248)
    start = (setup_sects + 1) * 512 + offset
    payload = data[start : start + length]
    if payload.startswith(b"\xfd7zXZ\x00"):
        elf = lzma.LZMADecompressor(format=lzma.FORMAT_XZ).decompress(payload)
    elif payload.startswith(b"\x1f\x8b"):
        elf = zlib.decompressobj(16 + zlib.MAX_WBITS).decompress(payload)
    elif payload.startswith(b"\x28\xb5\x2f\xfd") and shutil.which("zstd"):
        elf = subprocess.run(["zstd", "-dc"], input=payload, capture_output=True, check=True).stdout
    else:
        raise VmError(f"kernel payload of unknown compression {payload[:6].hex()}")
    if not elf.startswith(b"\x7fELF"):
        raise VmError("kernel payload is not an ELF image")
    return elf


def modinfo(ko_bytes):
    """key -> list of values from a module's .modinfo section (ELF64 LE)."""
    if ko_bytes[:4] != b"\x7fELF" or ko_bytes[4] != 2:
        raise VmError("module is not a 64-bit ELF object")
    shoff = struct.unpack_from("<Q", ko_bytes, 0x28)[0]
    shentsize, shnum, shstrndx = struct.unpack_from("<HHH", ko_bytes, 0x3A)

    def section(i):
        name, _type, _flags, _addr, off, size = struct.unpack_from("<IIQQQQ", ko_bytes, shoff + i * shentsize)
        return name, off, size

    _, str_off, _ = section(shstrndx)
    for i in range(shnum):
        name, off, size = section(i)
        end = ko_bytes.index(b"\0", str_off + name)
        if ko_bytes[str_off + name : end] == b".modinfo":
            info = {}
            for entry in ko_bytes[off : off + size].split(b"\0"):
                if b"=" in entry:
                    key, value = entry.decode(errors="replace").split("=", 1)
                    info.setdefault(key, []).append(value)
            return info
    return {}


def _module_bytes(path):
    data = path.read_bytes()
    if path.name.endswith(".xz"):
        return lzma.decompress(data)
    if path.name.endswith(".zst"):
        return subprocess.run(["zstd", "-dc"], input=data, capture_output=True, check=True).stdout
    if path.name.endswith(".gz"):
        return gzip.decompress(data)
    return data


def _module_name(path):
    return path.name.split(".ko")[0].replace("-", "_")


@dataclass
class Kernel:
    package: str
    vmlinux: Path
    modules: dict  # name -> {"file": Path, "depends": [names]}

    def load_order(self, wanted):
        """Every wanted module after the modules it depends on."""
        order, seen = [], set()

        def visit(name, chain):
            if name in seen:
                return
            if name in chain:
                raise VmError(f"module dependency loop: {' -> '.join(chain + [name])}")
            if name not in self.modules:
                raise VmError(f"module {name} is not in {self.package}")
            for dep in self.modules[name]["depends"]:
                visit(dep, chain + [name])
            seen.add(name)
            order.append(name)

        for name in wanted:
            visit(name.replace("-", "_"), [])
        return order


def _prepared(kdir, wanted):
    info_path = kdir / "info.json"
    if not info_path.exists():
        return None
    info = json.loads(info_path.read_text())
    mods = {n: {"file": kdir / "modules" / f"{n}.ko", "depends": m["depends"]} for n, m in info["modules"].items()}
    kernel = Kernel(info["package"], kdir / "vmlinux", mods)
    try:
        kernel.load_order(wanted)
    except VmError:
        return None
    return kernel if kernel.vmlinux.exists() else None


def prepare_kernel(wanted, cache=None):
    """Debian's kernel and the wanted modules (with their dependencies), cached."""
    cache = Path(cache or cache_dir())
    cache.mkdir(parents=True, exist_ok=True)
    kdir = cache / "kernel"
    with open(cache / "lock", "w") as lock:
        fcntl.flock(lock, fcntl.LOCK_EX)
        kernel = _prepared(kdir, wanted)
        if kernel:
            return kernel
        work = Path(tempfile.mkdtemp(prefix="prepare-", dir=cache))
        try:
            image_deb = _apt_download(_image_package(_apt_download(META_PACKAGE, work)), work)
            root = work / "root"
            root.mkdir()
            unpack = subprocess.Popen(["dpkg-deb", "--fsys-tarfile", str(image_deb)], stdout=subprocess.PIPE)
            tar = _run(["tar", "-x", "-C", str(root), "--wildcards", "*vmlinuz*", "*.ko*"], stdin=unpack.stdout)
            unpack.stdout.close()
            if unpack.wait() != 0 or tar.returncode != 0:
                raise VmError(f"unpacking {image_deb.name} failed: {tar.stderr.strip()}")
            images = sorted(root.glob("**/vmlinuz-*"))
            if not images:
                raise VmError(f"{image_deb.name} holds no vmlinuz")
            files = {_module_name(p): p for p in root.glob("**/*.ko*")}

            new = work / "kernel"
            (new / "modules").mkdir(parents=True)
            (new / "vmlinux").write_bytes(vmlinux_from_bzimage(images[0].read_bytes()))
            modules, todo = {}, [w.replace("-", "_") for w in wanted]
            while todo:
                name = todo.pop()
                if name in modules:
                    continue
                if name not in files:
                    raise VmError(f"module {name} is not in {image_deb.name}")
                data = _module_bytes(files[name])
                deps = [d.replace("-", "_") for v in modinfo(data).get("depends", []) for d in v.split(",") if d]
                (new / "modules" / f"{name}.ko").write_bytes(data)
                modules[name] = {"depends": deps}
                todo.extend(deps)
            (new / "info.json").write_text(json.dumps({"package": image_deb.name, "modules": modules}, indent=1))
            if kdir.exists():
                shutil.rmtree(kdir)
            new.rename(kdir)
        finally:
            shutil.rmtree(work, ignore_errors=True)
        kernel = _prepared(kdir, wanted)
        if not kernel:
            raise VmError("prepared kernel cache is incomplete")
        return kernel


# ---------------------------------------------------------------- initramfs


def vm_path(path):
    """The path a host file gets inside the VM: its real directory, its own name."""
    path = Path(path)
    return Path(os.path.realpath(path.parent)) / path.name


def ldd_closure(program):
    """The shared objects a program loads, the loader included, as host paths."""
    r = _run(["ldd", str(program)])
    text = r.stdout + r.stderr
    if "not a dynamic executable" in text or "statically linked" in text:
        return []
    if r.returncode != 0:
        raise VmError(f"ldd {program}: {text.strip()}")
    libs = []
    for line in r.stdout.splitlines():
        line = line.strip()
        if "=> not found" in line:
            raise VmError(f"ldd {program}: {line}")
        m = re.match(r"(?:\S+ => )?(/\S+) \(0x", line)
        if m:
            libs.append(m.group(1))
    return libs


class Cpio:
    """An initramfs archive in the kernel's "newc" format, all owned by root."""

    def __init__(self):
        self.out = bytearray()
        self.ino = 1

    def _entry(self, name, mode, data=b""):
        name_b = name.encode() + b"\0"
        fields = [self.ino, mode, 0, 0, 1, 0, len(data), 0, 0, 0, 0, len(name_b), 0]
        self.ino += 1
        self.out += b"070701" + b"".join(b"%08x" % f for f in fields) + name_b
        self.out += b"\0" * (-(110 + len(name_b)) % 4)
        self.out += data + b"\0" * (-len(data) % 4)

    def add_tree(self, root):
        for dirpath, dirnames, filenames in os.walk(root):
            dirnames.sort()
            base = Path(dirpath)
            for name in sorted(dirnames + filenames):
                p = base / name
                rel = str(p.relative_to(root))
                st = p.lstat()
                if p.is_symlink():
                    self._entry(rel, 0o120777, os.readlink(p).encode())
                elif p.is_dir():
                    self._entry(rel, 0o040755)
                else:
                    self._entry(rel, 0o100000 | (st.st_mode & 0o7777), p.read_bytes())

    def finish(self):
        self._entry("TRAILER!!!", 0)
        return bytes(self.out)


def build_initramfs(staging, init, programs, modules, plan_text):
    """Stage the init, the programs with their libraries, the modules and the plan."""
    staging = Path(staging)
    # Merged-/usr: /lib, /bin ... are links into /usr on the host and in the VM.
    for top in ("bin", "sbin", "lib", "lib32", "lib64", "libx32"):
        host = Path("/") / top
        if host.is_symlink() and not os.readlink(host).startswith("/"):
            (staging / top).symlink_to(os.readlink(host))

    def put(host_path, vm, mode=None):
        dest = staging / str(vm).lstrip("/")
        dest.parent.mkdir(parents=True, exist_ok=True)
        shutil.copyfile(host_path, dest)
        os.chmod(dest, mode if mode is not None else (os.stat(host_path).st_mode & 0o7777))

    put(init, "/init", 0o755)
    lib_dirs = set()
    for program in programs:
        put(program, vm_path(program))
        for lib in ldd_closure(program):
            put(lib, vm_path(lib))
            lib_dirs.add(str(vm_path(lib).parent))
    (staging / "etc").mkdir(exist_ok=True)
    (staging / "etc" / "ld.so.conf").write_text("".join(d + "\n" for d in sorted(lib_dirs)))
    # Only root may chroot; the loader's built-in directories do without a cache.
    ldconfig = shutil.which("ldconfig") or "/sbin/ldconfig"
    if Path(ldconfig).exists():
        _run([ldconfig, "-X", "-r", str(staging)])
    pk = staging / "pkvm"
    (pk / "modules").mkdir(parents=True, exist_ok=True)
    for name, path in modules:
        put(path, f"/pkvm/modules/{name}.ko", 0o644)
    (pk / "plan").write_text(plan_text)
    (pk / "seed").write_bytes(os.urandom(64))
    cpio = Cpio()
    cpio.add_tree(staging)
    return cpio.finish()


# ---------------------------------------------------------------- plan and run


def _check_field(text):
    if "\t" in text or "\n" in text:
        raise ValueError(f"plan fields may not hold tabs or newlines: {text!r}")
    return text


class Plan:
    """The steps the VM's init walks, in order."""

    def __init__(self):
        self.lines = []
        self.ids = []
        self.programs = []

    def _add(self, kind, sid, *fields):
        if sid in self.ids or sid in ("boot", "end", "plan") or not sid:
            raise ValueError(f"step id {sid!r} is taken")
        self.ids.append(sid)
        self.lines.append("\t".join(_check_field(str(f)) for f in (kind, sid, *fields)))
        return sid

    def _program(self, name):
        program = name if "/" in name else shutil.which(name)
        if not program or not Path(program).exists():
            raise VmError(f"program {name} not found on the host")
        if program not in self.programs:
            self.programs.append(program)
        return str(vm_path(program))

    def run(self, sid, argv, timeout=30, env=None):
        """argv[0] is copied into the VM with its libraries; env adds variables for this step only."""
        command = [self._program(argv[0]), *argv[1:]]
        if env:
            command = [self._program("env"), *(f"{k}={v}" for k, v in env.items()), *command]
        return self._add("run", sid, int(timeout), *command)

    def read(self, sid, path):
        return self._add("read", sid, path)

    def write(self, sid, path, contents):
        escaped = contents.replace("\\", "\\\\").replace("\n", "\\n").replace("\t", "\\t")
        return self._add("write", sid, path, escaped)

    def env(self, sid, name, value):
        return self._add("env", sid, f"{name}={value}")

    def text(self, prologue=()):
        return "".join(line + "\n" for line in [*prologue, *self.lines])


@dataclass
class Step:
    id: str
    status: str
    stdout: bytes
    stderr: bytes
    seconds: float

    @property
    def exit_code(self):
        return int(self.status.split()[1]) if self.status.startswith("exit ") else None

    @property
    def out(self):
        return self.stdout.decode(errors="replace")

    @property
    def err(self):
        return self.stderr.decode(errors="replace")


@dataclass
class VmResult:
    steps: dict
    console: str
    wall_seconds: float
    boot_seconds: float
    plan_ids: list = field(default_factory=list)

    @property
    def complete(self):
        return "end" in self.steps

    @property
    def steps_seconds(self):
        return sum(s.seconds for s in self.steps.values())

    def step(self, sid):
        if sid not in self.steps:
            done = [i for i in self.plan_ids if i in self.steps]
            raise VmError(
                f"VM ended before step {sid!r} (last finished: {done[-1] if done else 'none'}); "
                f"console tail:\n{self.console[-3000:]}"
            )
        return self.steps[sid]


def parse_frames(data):
    steps, pos = {}, 0
    while True:
        m = DATA_FRAME.search(data, pos)
        if not m:
            return steps
        sid, status = m.group(1).decode(), m.group(2).decode()
        out_len, err_len = int(m.group(4)), int(m.group(5))
        start = m.end()
        if start + out_len + err_len > len(data):
            return steps
        steps[sid] = Step(
            sid,
            status,
            data[start : start + out_len],
            data[start + out_len : start + out_len + err_len],
            int(m.group(3)) / 1e9,
        )
        pos = start + out_len + err_len


def run_vm(
    plan, init, modules=(), module_params=None, timeout=300, memory="512M", cpus=2, cache=None,
    kernel_args="quiet loglevel=4 cryptomgr.notests mitigations=off rodata=off", cpu="max",
):  # fmt: skip
    """Boot once, walk the plan, power off. Raises VmError when the VM never booted."""
    init = Path(init)
    if not init.exists():
        raise VmError(f"VM init {init} is not built")
    for tool in ("qemu-system-x86_64", "dpkg-deb", "apt-get", "ldd"):
        if not shutil.which(tool):
            raise VmError(f"{tool} is not installed (scripts/setup.sh installs it)")
    kernel = prepare_kernel(list(modules), cache)
    order = kernel.load_order(list(modules))
    params = module_params or {}
    prologue = [f"insmod\tinsmod:{n}\t/pkvm/modules/{n}.ko\t{_check_field(params.get(n, ''))}" for n in order]
    # Sanitizer settings of the host run reach the programs in the VM.
    for name in ("ASAN_OPTIONS", "UBSAN_OPTIONS", "LSAN_OPTIONS"):
        if os.environ.get(name):
            prologue.append(f"env\tenv:{name}\t{name}={_check_field(os.environ[name])}")

    with tempfile.TemporaryDirectory(prefix="pkvm-") as tmp:
        tmp = Path(tmp)
        (tmp / "root").mkdir()
        initrd = build_initramfs(
            tmp / "root",
            init,
            plan.programs,
            [(n, kernel.modules[n]["file"]) for n in order],
            plan.text(prologue),
        )
        (tmp / "initrd.cpio").write_bytes(initrd)
        shutil.rmtree(tmp / "root")
        console, data = tmp / "console.log", tmp / "data.bin"
        cmd = [
            "qemu-system-x86_64",
            "-machine", "pc", "-accel", "tcg", "-cpu", cpu,
            "-smp", str(cpus), "-m", memory,
            "-nodefaults", "-no-user-config", "-display", "none", "-no-reboot",
            "-kernel", str(kernel.vmlinux), "-initrd", str(tmp / "initrd.cpio"),
            "-append", f"console=ttyS0 panic=-1 rdinit=/init {kernel_args}",
            "-serial", f"file:{console}", "-serial", f"file:{data}",
        ]  # fmt: skip
        started = time.monotonic()
        try:
            qemu = subprocess.run(cmd, capture_output=True, text=True, timeout=timeout, stdin=subprocess.DEVNULL)
            qemu_err = qemu.stderr.strip()
        except subprocess.TimeoutExpired:
            qemu_err = f"qemu still running after {timeout} s, killed"
        wall = time.monotonic() - started
        console_text = console.read_text(errors="replace") if console.exists() else ""
        steps = parse_frames(data.read_bytes() if data.exists() else b"")

    if "boot" not in steps:
        raise VmError(
            f"the VM did not boot ({kernel.package}): {qemu_err or 'no report from its init'}; "
            f"console tail:\n{console_text[-3000:]}"
        )
    boot = steps.pop("boot")
    result = VmResult(steps, console_text, wall, int(boot.out) / 1e9, [*plan.ids])
    for n in order:
        s = result.step(f"insmod:{n}")
        if s.status != "exit 0":
            raise VmError(f"loading module {n} failed: {s.err.strip()}")
    if not result.complete and qemu_err:
        result.console += f"\n[host] {qemu_err}\n"
    return result
