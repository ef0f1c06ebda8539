"""Child processes of a process that has run threaded calls.

fork() copies none of the OpenMP runtime's threads, so a forked child of a
process that has run threads computes on one thread (and says so once, as a
RuntimeWarning); its results are the parent's, bit for bit. Children started
by "spawn" or "forkserver" keep their threads. Every case runs in a process
group of its own with a hard time limit, so a hang fails one test only."""

import json
import os
import signal
import subprocess
import sys
import textwrap

import pytest

HERE = os.path.dirname(os.path.abspath(__file__))
LIMIT = 240  # seconds per case; the sanitizer pass is the slow one
NOTICE = ("RuntimeWarning: this process was forked after _descriptor_cpp had started threads, which fork does not "
          "copy: its calls run on one thread; child processes started by the multiprocessing start method "
          "'forkserver' or 'spawn' keep their threads")


def run_limited(args, timeout=LIMIT, env=None):
    """stdout of `python args`, run in a session of its own (with `env` added to the environment); on time
    out the whole group, children included, is killed and the test fails."""
    proc = subprocess.Popen([sys.executable, *args], cwd=HERE, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                            text=True, start_new_session=True, env={**os.environ, **(env or {})})
    try:
        out, err = proc.communicate(timeout=timeout)
    except subprocess.TimeoutExpired:
        os.killpg(proc.pid, signal.SIGKILL)
        proc.communicate()
        pytest.fail(f"{' '.join(args)}: no result after {timeout} s (a child hangs)")
    assert proc.returncode == 0, err
    return out


def reports(children):
    """Every child's report, grandchildren included."""
    for child in children:
        yield child
        if "grandchild" in child:
            yield from reports([child["grandchild"]])


FORKED = [
    ("pool", "fork", 0),
    ("pool", "fork", 2),
    ("direct", "os.fork", 0),
    ("direct", "os.fork", 2),
    ("busy", "os.fork", 0),
    ("busy", "fork", 2),
    ("grandchild", "os.fork", 0),
    ("grandchild", "fork", 2),
]

KEPT = [
    ("pool", "spawn", 0),
    ("pool", "forkserver", 2),
    ("direct", "spawn", 2),
    ("busy", "forkserver", 0),
    ("grandchild", "spawn", 0),
]


# The sanitizer runtime's allocator (GCC 12) takes no part in fork(): a fork
# while another thread is inside it can leave its lock held in the child,
# which then waits in its first allocation. Only the case that forks while
# another thread computes meets that; it runs in the plain builds.
ALLOCATOR_NOT_FORK_SAFE = "the sanitizer's allocator can be left locked in a child forked while another thread allocates"


def run_case(case, method, threads, env=None):
    if case == "busy" and method in ("fork", "os.fork") and os.environ.get("ZV_SANITIZED"):
        pytest.skip(ALLOCATOR_NOT_FORK_SAFE)
    out = json.loads(run_limited(["fork_cases.py", case, method, str(threads)], env=env).splitlines()[-1])
    children = list(reports(out["children"]))
    for child in children:
        assert "error" not in child, child["error"]
        # Every entry, both batches, the same bits as in the parent.
        assert child["hashes"] == out["parent"]
    if case == "busy":
        assert out["busy_inside_at_start"], "the other thread's call had ended before the child started"
    return children


@pytest.mark.parametrize("case,method,threads", FORKED, ids=["-".join(map(str, c)) for c in FORKED])
def test_forked_child_computes_on_one_thread_and_says_so_once(case, method, threads):
    children = run_case(case, method, threads)
    assert len(children) == (4 if case == "pool" else 2 if case == "grandchild" else 1)
    notices = {}
    for child in children:
        assert child["threads_after"] == child["threads_before"]
        assert all(w == NOTICE for w in child["warnings"]), child["warnings"]
        notices[child["pid"]] = notices.get(child["pid"], 0) + len(child["warnings"])
    # Once a process: a pool's worker that runs two tasks is told in the first.
    assert set(notices.values()) == {1}


@pytest.mark.parametrize("case,method,threads", KEPT, ids=["-".join(map(str, c)) for c in KEPT])
def test_spawned_and_forkserver_children_keep_their_threads(case, method, threads):
    children = run_case(case, method, threads)
    assert all(child["warnings"] == [] for child in children)
    if (os.cpu_count() or 1) > 1:
        # A process's first calls start the runtime's threads; a pool
        # worker's second task finds them there.
        firsts = {}
        for child in children:
            firsts.setdefault(child["pid"], child)
        assert all(c["threads_after"] > c["threads_before"] for c in firsts.values())


# Environments in which the runtime grants the parent fewer threads than a call asks for, or a number that
# varies from region to region: a child, which runs every share on its one thread, still gives the parent's
# bits (SOAP's averaged rows of one structure among them).
LIMITED = [
    ({"OMP_THREAD_LIMIT": "3"}, "pool", "fork"),
    ({"OMP_THREAD_LIMIT": "3"}, "direct", "os.fork"),
    ({"OMP_NUM_THREADS": "4,2"}, "direct", "os.fork"),
    ({"OMP_DYNAMIC": "true"}, "pool", "fork"),
]


@pytest.mark.parametrize("env,case,method", LIMITED,
                         ids=["-".join([*(f"{k}={v}" for k, v in c[0].items()), c[1], c[2]]) for c in LIMITED])
def test_forked_child_gives_the_parents_bits_when_the_runtime_limits_threads(env, case, method):
    assert run_case(case, method, 0, env=env)


CHILD_OF_ONE_THREAD = textwrap.dedent("""
    import json, os, warnings
    import every_entry
    calls = {}
    def acsf(t):
        return every_entry._acsf(t).compute(*every_entry.one_large_structure())
    acsf(0)
    pid = os.fork()
    if pid == 0:
        with warnings.catch_warnings(record=True) as caught:
            warnings.simplefilter("always")
            acsf(1)  # asks for one thread: nothing to say
            quiet = len(caught)
            acsf(0)
            told = len(caught) - quiet
            warnings.simplefilter("error")
            try:
                acsf(0)  # said once only
                again = "no error"
            except RuntimeWarning as e:
                again = str(e)
        print(json.dumps([quiet, told, again]), flush=True)
        os._exit(0)
    os.waitpid(pid, 0)
""")


def test_notice_comes_with_the_first_call_that_asks_for_threads():
    quiet, told, again = json.loads(run_limited(["-c", CHILD_OF_ONE_THREAD]).splitlines()[-1])
    assert (quiet, told, again) == (0, 1, "no error")


WARNINGS_AS_ERRORS = textwrap.dedent("""
    import os, warnings
    import numpy as np
    import every_entry
    import _descriptor_cpp as dc
    batch = every_entry.one_large_structure()
    every_entry._acsf(0).compute(*batch)  # threads start here
    n = int(batch[4][1])
    graph = lambda: dc.build_neighbor_graph(batch[0][:n], batch[1][:n], batch[2][0], batch[3][0], 4.5)
    ref = graph()
    pid = os.fork()
    if pid == 0:
        warnings.simplefilter("error")
        try:
            graph()
            print("no error")
        except RuntimeWarning as e:
            same = all(np.array_equal(a, b) for a, b in zip(graph(), ref))
            print("raised", same, flush=True)
        os._exit(0)
    os.waitpid(pid, 0)
""")


def test_notice_raised_as_an_error_leaves_the_next_call_working():
    assert run_limited(["-c", WARNINGS_AS_ERRORS]).split() == ["raised", "True"]
