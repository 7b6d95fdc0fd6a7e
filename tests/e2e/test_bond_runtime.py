"""pkbond where the threads of its run time cannot all start: it ends, with
the run-time failure when it cannot work, and never waits for threads that
nobody stops."""

import pytest

from netns import program

# Bounds that catch a hang, not a slow start.
HANG = 20.0
RUNTIME_FAILURE = "pkbond: cannot create the asynchronous run time: Resource temporarily unavailable (os error 11)\n"


@pytest.fixture
def host(lab):
    ns = lab.netns("b")
    ns.ip_batch(["link add e0 type veth peer name e1"])
    return ns


def is_sanitized(path: str) -> bool:
    with open(path, "rb") as f:
        return b"__asan_init" in f.read()


def test_task_limits_end_the_run_or_let_it_work(host):
    """An unprivileged user held to N tasks: the first threads start, a later
    one fails. The run must not wait for the started threads forever."""
    unlimited = host.run(program("pkbond"), "-a", timeout=HANG)
    assert (unlimited.returncode, unlimited.stderr) == (0, ""), unlimited
    # Leak checking at exit starts a task of its own.
    env = {"ASAN_OPTIONS": "detect_leaks=0", "PATH": "/usr/bin:/bin"}
    outcomes = []
    for tasks in range(1, 11):
        r = host.run("setpriv", "--reuid=65534", "--regid=65534", "--clear-groups",
                     "prlimit", f"--nproc={tasks}", program("pkbond"), "-a", env=env, timeout=HANG)
        if r.returncode == 101:
            assert (r.stdout, r.stderr) == ("", RUNTIME_FAILURE), r
        else:
            assert (r.returncode, r.stdout, r.stderr) == (0, unlimited.stdout, ""), r
        outcomes.append(r.returncode)
    # One task is the process itself: no worker can start.
    assert outcomes[0] == 101, outcomes


@pytest.mark.parametrize("kib", [16384, 32768, 65536])
def test_address_space_limits_end_the_run_or_let_it_work(host, kib):
    binary = program("pkbond")
    if is_sanitized(binary):
        pytest.skip("the sanitizers reserve more address space than any such limit")
    unlimited = host.run(binary, "-a", timeout=HANG)
    assert unlimited.returncode == 0, unlimited
    r = host.run("prlimit", f"--as={kib * 1024}", binary, "-a", timeout=HANG)
    if r.returncode == 101:
        assert r.stdout == "" and r.stderr.startswith("pkbond: cannot create the asynchronous run time: "), r
    else:
        assert (r.returncode, r.stdout, r.stderr) == (0, unlimited.stdout, ""), r


def test_no_room_for_a_worker_stack_is_the_run_time_failure(host):
    binary = program("pkbond")
    if is_sanitized(binary):
        pytest.skip("the sanitizers reserve more address space than any such limit")
    # A thread's stack is as large as the stack limit: it cannot fit.
    r = host.run("prlimit", f"--as={64 << 20}", f"--stack={128 << 20}", binary, "-a", timeout=HANG)
    assert (r.returncode, r.stdout, r.stderr) == (101, "", RUNTIME_FAILURE), r
