"""One Ctrl-C ends every example with "cancelled" on stderr and exit status 130, without a traceback, wherever it
lands once the script's imports are done: while the copies are built, inside the long call, after it (NumPy work and
printing). The progress helper cancels the running call and waits for it, also when the call resets its control
after the Ctrl-C or when a second Ctrl-C comes during the wait.

Each script runs in a process group of its own with a hard time limit. The moment of the signal is taken from the
script's own output: stdout lines before the long call, the progress line on stderr, and a stdout pipe filled up by
the test so that the script's next print waits until the test reads it."""

import io
import os
import re
import select
import signal
import subprocess
import sys
import threading
import time

import pytest

import _descriptor_cpp as dc
from test_examples import EXAMPLES
from helpers import example_env
from test_guide import guide_function
import _batch

TESTS = os.path.dirname(os.path.abspath(__file__))
LIMIT = 120.0  # seconds for one script, signal and end included


class Running:
    """An example script in a subprocess, with unbuffered output, stderr collected by a thread and stdout read
    by the test on demand. With `hold_stdout` the test keeps a write end of the stdout pipe, to fill it later."""

    def __init__(self, path, *args, hold_stdout=False):
        env = example_env(PYTHONUNBUFFERED="1")
        self.out_r, out_w = os.pipe()
        self.proc = subprocess.Popen([sys.executable, str(path), *args], stdout=out_w, stderr=subprocess.PIPE,
                                     env=env, cwd=EXAMPLES.parent, start_new_session=True)
        self.out_w = out_w if hold_stdout else None
        if not hold_stdout:
            os.close(out_w)
        self.deadline = time.monotonic() + LIMIT
        self.out = b""
        self.err = b""
        self.err_ended = False
        self.changed = threading.Condition()
        threading.Thread(target=self._collect_stderr, daemon=True).start()

    def _collect_stderr(self):
        while chunk := os.read(self.proc.stderr.fileno(), 65536):
            with self.changed:
                self.err += chunk
                self.changed.notify_all()
        with self.changed:
            self.err_ended = True
            self.changed.notify_all()

    def left(self):
        return self.deadline - time.monotonic()

    def fail(self, what):
        self.kill()
        pytest.fail(f"{what}; stdout {self.out.decode(errors='replace')!r}, stderr {self.err.decode(errors='replace')!r}")

    def kill(self):
        try:
            os.killpg(self.proc.pid, signal.SIGKILL)
        except ProcessLookupError:
            pass
        self.proc.wait()

    def read_stdout_lines(self, count):
        """Read stdout until it holds `count` lines (and nothing more is asked of the pipe)."""
        while self.out.count(b"\n") < count:
            ready, _, _ = select.select([self.out_r], [], [], max(self.left(), 0.0))
            chunk = os.read(self.out_r, 1) if ready else b""  # one byte at a time: never past the line asked for
            if not chunk:
                self.fail(f"stdout ended or stayed silent before line {count}")
            self.out += chunk

    def fill_stdout(self):
        """Fill the stdout pipe through the test's own write end, so that the script's next write waits."""
        # A write end of its own, non-blocking: the flag belongs to an open file, and the script's must stay blocking.
        filler = os.open(f"/proc/self/fd/{self.out_w}", os.O_WRONLY | os.O_NONBLOCK)
        os.close(self.out_w)
        self.out_w = None
        for size in (4096, 1):  # a write that does not fit whole is refused: end with single bytes
            try:
                while True:
                    os.write(filler, b"#" * size)
            except BlockingIOError:
                pass
        os.close(filler)

    def wait_blocked_on_stdout(self):
        """Wait until the script's main thread waits in a write to the full stdout pipe."""
        wchan = f"/proc/{self.proc.pid}/task/{self.proc.pid}/wchan"
        while True:
            try:
                with open(wchan) as f:
                    if "pipe_write" in f.read():
                        return
            except FileNotFoundError:
                self.fail("the script ended before it printed")
            if self.left() < 0:
                self.fail("the script never waited on its full stdout")
            time.sleep(0.01)

    def wait_stderr(self, pattern):
        regex = re.compile(pattern)
        with self.changed:
            if not self.changed.wait_for(lambda: regex.search(self.err) or self.err_ended, timeout=self.left()):
                self.fail(f"no {pattern!r} on stderr in time")
            if not regex.search(self.err):
                self.fail(f"stderr ended without {pattern!r}")

    def interrupt(self, delay=0.3):
        time.sleep(delay)
        os.kill(self.proc.pid, signal.SIGINT)

    def finish(self):
        """Read stdout to its end and wait for the script; returns (status, stdout, stderr) as text."""
        if self.out_w is not None:
            os.close(self.out_w)
            self.out_w = None
        while True:
            ready, _, _ = select.select([self.out_r], [], [], max(self.left(), 0.0))
            if not ready:
                self.fail("stdout still open at the time limit")
            chunk = os.read(self.out_r, 65536)
            if not chunk:
                break
            self.out += chunk
        os.close(self.out_r)
        try:
            status = self.proc.wait(timeout=max(self.left(), 0.1))
        except subprocess.TimeoutExpired:
            self.fail("the script did not end in time")
        with self.changed:
            self.changed.wait_for(lambda: self.err_ended, timeout=10.0)
        return status, self.out.decode(errors="replace"), self.err.decode(errors="replace")


@pytest.fixture
def start():
    started = []

    def run(path, *args, **kwargs):
        started.append(Running(path, *args, **kwargs))
        return started[-1]

    yield run
    for running in started:
        if running.proc.poll() is None:
            running.kill()


def assert_cancelled(status, err):
    assert "Traceback" not in err, err
    assert status == 130, err
    assert err.replace("\r", "\n").rstrip("\n").split("\n")[-1] == "cancelled", err


# A Ctrl-C raised inside a garbage-collector callback, where the interpreter can only report an exception (Dask
# has such a callback): the script must still end with it. The callback sends the signal itself and waits there, so
# the first KeyboardInterrupt is raised inside it every time.
GC_CALLBACK_SCRIPT = """
import gc, os, signal, sys, time
sys.path.insert(0, sys.argv[1])
from _batch import main_guard

armed = [True]

def callback(phase, info):
    if phase == "start" and armed[0]:
        armed[0] = False
        os.kill(os.getpid(), signal.SIGINT)
        end = time.monotonic() + 0.05
        while time.monotonic() < end:
            pass

def main():
    gc.callbacks.append(callback)
    end = time.monotonic() + 20
    while time.monotonic() < end:
        gc.collect()
        time.sleep(0.01)
    print("not cancelled", flush=True)

main_guard(main)
"""


def test_ctrl_c_inside_a_garbage_collector_callback_ends_the_script(start, tmp_path):
    script = tmp_path / "gc_callback.py"
    script.write_text(GC_CALLBACK_SCRIPT)
    status, out, err = start(script, str(EXAMPLES)).finish()
    assert_cancelled(status, err)
    assert "not cancelled" not in out


def progress(label, err):
    """(completed, total) of the last progress line drawn for `label`."""
    counts = re.findall(r"\r" + re.escape(label) + r": (\d+)/(\d+) structures", err)
    return tuple(map(int, counts[-1])) if counts else None


# script, label of its long call, stdout lines printed before the long call
LONG_CALLS = [
    ("soap.py", "SOAP per atom", 5),
    ("acsf.py", "ACSF", 4),
    ("vestra.py", "Vestra-MLFF", 4),
    ("matrix.py", "sine matrices", 6),
    ("mbtr_ead.py", "MBTR angles", 6),
    ("polysoap.py", "PolySOAP", 5),
    ("mtp.py", "MTP", 11),
    ("nep.py", "NEP", 4),
    ("expansion.py", "expansion", 10),
    ("so_spectrum.py", "SO(3)", 6),
]
IDS = [script for script, _, _ in LONG_CALLS]


def test_every_example_is_in_a_ctrl_c_table():
    scripts = {p.name for p in EXAMPLES.glob("*.py") if not p.name.startswith("_")}
    assert scripts == {script for script, _, _ in LONG_CALLS} | set(SHORT) | set(CLUSTER)


@pytest.mark.parametrize("script, label, before", LONG_CALLS, ids=IDS)
def test_ctrl_c_while_the_copies_are_built(start, script, label, before):
    # A hundred thousand copies take seconds to build: the signal lands among them, before the call.
    running = start(EXAMPLES / script, "--copies", "100000")
    running.read_stdout_lines(before)
    running.interrupt()
    status, out, err = running.finish()
    assert_cancelled(status, err)
    assert progress(label, err) is None  # the long call never began


@pytest.mark.parametrize("script, label, before", LONG_CALLS, ids=IDS)
def test_ctrl_c_inside_the_long_call_cancels_it(start, script, label, before):
    copies = 3000 if script != "mbtr_ead.py" else 300  # calls of several seconds
    running = start(EXAMPLES / script, "--copies", str(copies))
    running.read_stdout_lines(before)
    running.wait_stderr(re.escape(label).encode() + rb": \d+/%d structures" % copies)  # the call has reset
    running.interrupt()
    status, out, err = running.finish()
    assert_cancelled(status, err)
    completed, total = progress(label, err)
    assert total == copies and completed < copies


@pytest.mark.parametrize("script, label, before", LONG_CALLS, ids=IDS)
def test_ctrl_c_after_the_long_call(start, script, label, before):
    # The stdout pipe is full once the call ends: the script is in its NumPy work after the call or waits in the
    # print that follows it when the signal comes.
    running = start(EXAMPLES / script, "--copies", "20", hold_stdout=True)
    running.read_stdout_lines(before)
    running.fill_stdout()
    running.wait_stderr(re.escape(label).encode() + rb": 20/20 structures, [0-9.]+ s\n")
    running.interrupt()
    status, out, err = running.finish()
    assert_cancelled(status, err)
    assert progress(label, err) == (20, 20)


SHORT = ["quickstart.py", "neighbors.py", "gradients.py"]  # scripts without a long call
CLUSTER = ["dask_dataset.py"]  # its long work runs on a Dask cluster that it starts


@pytest.mark.skipif(os.environ.get("ZV_SANITIZED") is not None, reason="a Dask cluster under the sanitizer is slow")
@pytest.mark.parametrize("script", CLUSTER)
@pytest.mark.parametrize("moment", ["starting the cluster", "tasks running"])
def test_ctrl_c_ends_the_cluster_example(start, script, moment, tmp_path):
    # A terminal sends Ctrl-C to the whole process group: the cluster's workers get it too, and say nothing.
    running = start(EXAMPLES / script, "--structures", "3000", "--chunk", "10", "--output", str(tmp_path / "r.npy"))
    running.read_stdout_lines(1)
    if moment == "tasks running":
        running.read_stdout_lines(2)  # the cluster is up
        time.sleep(0.5)
    os.killpg(running.proc.pid, signal.SIGINT)
    status, out, err = running.finish()
    assert_cancelled(status, err)
    assert "rows (" not in out  # it did not run to its end


@pytest.mark.parametrize("script", SHORT)
def test_ctrl_c_while_a_script_without_a_long_call_prints(start, script):
    # stdout is full before the script starts: its first print, after the imports and the first results, waits
    running = start(EXAMPLES / script, hold_stdout=True)
    running.fill_stdout()
    running.wait_blocked_on_stdout()
    running.interrupt(delay=0.0)
    status, out, err = running.finish()
    assert_cancelled(status, err)


def test_second_ctrl_c_while_the_helper_waits_for_the_cancelled_call(start):
    # The stand-in call takes a second to end after the cancel; the second Ctrl-C comes in that second.
    running = start(os.path.join(TESTS, "ctrl_c_case.py"))
    running.read_stdout_lines(1)
    assert running.out == b"call started\n"
    running.interrupt(delay=0.0)
    running.read_stdout_lines(2)
    running.interrupt(delay=0.2)
    status, out, err = running.finish()
    assert_cancelled(status, err)
    assert out == "call started\ncall saw the cancel\ncall ended\n"  # waited for the call, went no further


# -- the progress helper in this process -----------------------------------------------------------------------------


def interrupting_call(control, then):
    """A stand-in compute call that presses Ctrl-C as soon as it runs, waits for the cancel and then does `then`."""
    import _thread

    def call():
        _thread.interrupt_main()
        end = time.monotonic() + 10.0
        while not control.cancelled() and time.monotonic() < end:
            time.sleep(0.01)
        return then()

    return call


HELPERS = {
    "examples": lambda call, control: _batch.run_with_progress("job", call, control, out=io.StringIO()),
    "guide": lambda call, control: guide_function("control.md", "run_with_progress")(call, control),
}


@pytest.mark.parametrize("helper", HELPERS)
def test_cancel_cleared_by_the_calls_reset_is_made_again(helper):
    # A compute call resets its control when it starts; a Ctrl-C that came just before must still end it.
    control = dc.ComputeControl()

    def reset_then_run_until_cancelled():
        control.reset(3)
        end = time.monotonic() + 5.0
        while time.monotonic() < end:
            if control.cancelled():
                raise dc.CancelledError("descriptor computation cancelled")
            time.sleep(0.01)
        return "ran to its end"

    begin = time.monotonic()
    with pytest.raises(dc.CancelledError, match=r"^descriptor computation cancelled$"):
        HELPERS[helper](interrupting_call(control, reset_then_run_until_cancelled), control)
    assert control.cancelled() and time.monotonic() - begin < 4.0


def test_ctrl_c_is_raised_when_the_call_ends_without_seeing_the_cancel():
    # The call returned a result all the same: the Ctrl-C is not swallowed.
    control = dc.ComputeControl()
    out = io.StringIO()
    with pytest.raises(KeyboardInterrupt):
        _batch.run_with_progress("job", interrupting_call(control, lambda: "value"), control, out=out)
    assert out.getvalue().endswith(" s\n")  # the progress line is ended
