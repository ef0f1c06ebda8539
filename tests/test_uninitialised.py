"""Objects made without their constructor: `cls.__new__(cls)`, which copy and pickle call before __setstate__, and
what a refused __setstate__ leaves. Every member of every class raises a TypeError that names the class and says
how to build it, instead of reading memory that was never set (a crash, a lock that blocks for ever, garbage).
Those calls run in child processes with a time limit (tests/uninitialised_cases.py), so a regression fails its
tests instead of ending the run. __setstate__ builds only such an object: on a built one it raises."""

import copy
import json
import os
import pickle
import signal
import subprocess
import sys
import time

import pytest

import _descriptor_cpp as dc
import uninitialised_cases as cases
from test_pickling import CALCULATORS, odd_options, replaced

HERE = os.path.dirname(os.path.abspath(__file__))
LIMIT = 240  # seconds a child; the sanitizer pass is the slow one


def start_child(args):
    """`python args` with this module, started in a session of its own."""
    env = dict(os.environ)
    module_dir = os.path.dirname(os.path.abspath(dc.__file__))
    env["PYTHONPATH"] = module_dir + (os.pathsep + env["PYTHONPATH"] if env.get("PYTHONPATH") else "")
    return subprocess.Popen([sys.executable, *args], cwd=HERE, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                            text=True, start_new_session=True, env=env)


def finish_child(proc, started):
    """(return code, stdout, stderr) of a started child; LIMIT seconds after `started` the whole group is killed
    and the return code is None."""
    try:
        out, err = proc.communicate(timeout=max(1.0, started + LIMIT - time.monotonic()))
    except subprocess.TimeoutExpired:
        os.killpg(proc.pid, signal.SIGKILL)
        out, err = proc.communicate()
        return None, out, err
    return proc.returncode, out, err


def run_child(args):
    return finish_child(start_child(args), time.monotonic())


REPORTS = {}


def reports_of(name):
    """The child's report of every member of the class `name` ({(variant, member): report}) and how it ended. The
    first call starts a child for every class at once."""
    if not REPORTS:
        started = time.monotonic()
        children = {n: start_child(["uninitialised_cases.py", n]) for n in cases.CLASSES}
        for n, proc in children.items():
            code, out, err = finish_child(proc, started)
            got = {}
            for line in out.splitlines():
                report = json.loads(line)
                got[report["variant"], report["member"]] = report
            ended = "hung" if code is None else f"exit status {code}"
            REPORTS[n] = got, f"{ended}; stderr: {err[-2000:]}"
    return REPORTS[name]


def expected_message(name):
    if name == "_ModelBytes":
        return "_ModelBytes object was not initialised: it has no constructor"
    arguments = "(options)" if name in cases.CALCULATORS else "()"
    return f"{name} object was not initialised: build it with {name}{arguments}"


MEMBERS = [(name, variant, member) for name in cases.CLASSES for variant in cases.variants(name)
           for member in cases.calls(name)]


@pytest.mark.parametrize("name, variant, member", MEMBERS)
def test_every_member_of_an_unbuilt_object_raises(name, variant, member):
    got, ended = reports_of(name)
    report = got.get((variant, member))
    assert report is not None, f"the child ended before this call ({ended})"
    assert not report.get("no_call"), f"no call is known for {name}.{member}: add it to tests/uninitialised_cases.py"
    if name == "_ModelBytes" and member in ("memoryview", "__buffer__"):
        # The buffer protocol wraps every error of the buffer's owner in a BufferError.
        assert (report["type"], report["message"]) == ("BufferError", "Error getting buffer")
        assert (report["cause_type"], report["cause_message"]) == ("TypeError", expected_message(name))
    else:
        assert (report["type"], report["message"]) == ("TypeError", expected_message(name))


def test_every_class_of_the_module_is_in_the_table():
    classes = [k for k, v in vars(dc).items() if isinstance(v, type) and not issubclass(v, BaseException)]
    assert sorted(classes) == sorted(cases.CLASSES)


# The two reproductions of the fault as it was found (each crashed the interpreter), and an object of a Python
# subclass (whose compute blocked for ever).
CHILD_CASES = [
    ('o = dc.NepOptions.__new__(dc.NepOptions)\nshow(lambda: setattr(o, "model_path", "x"))',
     ["TypeError: NepOptions object was not initialised: build it with NepOptions()"]),
    ("c = dc.NepCalculator.__new__(dc.NepCalculator)\nshow(lambda: c.__setstate__((1,)))\n"
     "show(lambda: c.feature_count)",
     ["ValueError: NepCalculator state must hold 4 items, not 1",
      "TypeError: NepCalculator object was not initialised: build it with NepCalculator(options)"]),
    ("class Mine(dc.AcsfCalculator):\n    pass\nm = Mine.__new__(Mine)\n"
     "from uninitialised_cases import BATCH\nshow(lambda: m.compute(*BATCH))\nshow(lambda: m.feature_count)",
     ["TypeError: AcsfCalculator object was not initialised: build it with AcsfCalculator(options)"] * 2),
]
PRELUDE = """import _descriptor_cpp as dc
def show(call):
    try:
        call()
        print("no error")
    except Exception as error:
        print(f"{type(error).__name__}: {error}")
"""


@pytest.mark.parametrize("code, lines", CHILD_CASES)
def test_unbuilt_objects_in_a_child_raise(code, lines):
    status, out, err = run_child(["-c", PRELUDE + code])
    assert status == 0, err[-2000:]
    assert out.splitlines() == lines


# -- __setstate__ --------------------------------------------------------------------------------------------------


BUILT = {"SoapCalculator": "soap_atoms", "PolySoapCalculator": "polysoap", "AcsfCalculator": "acsf",
         "VestraMlffCalculator": "vestra", "MtpCalculator": "mtp4", "NepCalculator": "nep"}


def built(name, folder):
    """A built object of the class `name`, and another state of its class."""
    if name in cases.OPTIONS:
        cls = getattr(dc, name)
        return cls(), odd_options(cls).__getstate__()
    calc = CALCULATORS[BUILT[name]][0](folder)
    return calc, replaced(calc.__getstate__(), 2, True)


STATEFUL = cases.CALCULATORS + cases.OPTIONS


@pytest.mark.parametrize("name", STATEFUL)
def test_setstate_of_a_built_object_is_refused_and_changes_nothing(name, tmp_path):
    obj, other = built(name, tmp_path)
    before = pickle.dumps(obj.__getstate__())
    with pytest.raises(TypeError) as info:
        obj.__setstate__(other)
    assert str(info.value) == (f"{name} object is already initialised: __setstate__ builds only an object made by"
                               " __new__")
    assert pickle.dumps(obj.__getstate__()) == before
    # its own state is refused too
    with pytest.raises(TypeError, match=r"already initialised"):
        obj.__setstate__(obj.__getstate__())


@pytest.mark.parametrize("name", STATEFUL)
def test_a_refused_state_leaves_an_object_that_a_good_state_builds(name, tmp_path):
    obj, _ = built(name, tmp_path)
    cls = type(obj)
    made = cls.__new__(cls)
    for refused in [(1,), (9,) + obj.__getstate__()[1:], None]:
        with pytest.raises((TypeError, ValueError), match=rf"^(unsupported )?{name} state"):
            made.__setstate__(refused)
    made.__setstate__(obj.__getstate__())
    assert pickle.dumps(made.__getstate__()) == pickle.dumps(obj.__getstate__())
    if name in cases.CALCULATORS:
        kwargs = CALCULATORS[BUILT[name]][1]
        assert made.compute(*cases.BATCH, **kwargs).tobytes() == obj.compute(*cases.BATCH, **kwargs).tobytes()
        assert copy.copy(made).feature_count == obj.feature_count
