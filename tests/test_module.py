"""Module start-up, registration, ComputeControl and CancelledError."""

import importlib
import shutil
import subprocess
import sys
import textwrap

import numpy as np
import pytest

import _descriptor_cpp as dc

REGISTRATION_ORDER = [
    "CancelledError",
    "ComputeControl",
    "build_neighbor_graph",
    "compute_coulomb_matrix",
    "compute_matrix",
    "compute_mbtr",
    "compute_ead",
    "compute_so_spectrum",
    "compute_atomic_composition",
    "compute_sorted_distances",
    "compute_neighbor_list",
    "compute_spherical_expansion",
    "compute_spherical_expansion_by_pair",
    "SoapCalculator",
    "PolySoapCalculator",
    "AcsfCalculator",
    "VestraMlffCalculator",
    "MtpCalculator",
    "NepCalculator",
    "SoapOptions",
    "VestraMlffOptions",
    "PolySoapOptions",
    "AcsfOptions",
    "MtpOptions",
    "NepOptions",
]


def public_names():
    return [name for name in vars(dc) if not name.startswith("_")]


def test_docstring():
    assert dc.__doc__ == "Zentravolix periodic SOAP and ACSF CPU descriptors"


def test_registered_names_follow_the_registration_table():
    names = public_names()
    assert set(names) <= set(REGISTRATION_ORDER), set(names) - set(REGISTRATION_ORDER)
    assert names == [n for n in REGISTRATION_ORDER if n in names]
    assert names[:2] == ["CancelledError", "ComputeControl"]


def test_public_names_come_after_the_standard_attributes():
    keys = list(vars(dc))
    first_public = keys.index("CancelledError")
    assert all(k.startswith("__") for k in keys[:first_public])


def test_second_import_returns_the_cached_module():
    error_class = dc.CancelledError
    saved = sys.modules.pop("_descriptor_cpp")
    try:
        again = importlib.import_module("_descriptor_cpp")
        assert again is saved
        assert again.CancelledError is error_class
    finally:
        sys.modules["_descriptor_cpp"] = saved


def test_cancelled_error_class():
    assert issubclass(dc.CancelledError, Exception)
    assert not issubclass(dc.CancelledError, RuntimeError)
    assert dc.CancelledError.__name__ == "CancelledError"
    assert dc.CancelledError.__module__ == "_descriptor_cpp"
    assert dc.CancelledError.__doc__ is None


def test_sub_interpreters_are_refused():
    interpreters = pytest.importorskip("_interpreters")
    interp = interpreters.create()
    try:
        failure = interpreters.run_string(interp, "import _descriptor_cpp")
    finally:
        interpreters.destroy(interp)
    assert failure is not None
    assert "ImportError" in failure.type.__name__ or "ImportError" in str(failure.type)
    assert "subinterpreters" in failure.msg


def other_python():
    for candidate in ("python3.12", "python3.11"):
        path = shutil.which(candidate)
        if path and subprocess.run([path, "-c", "pass"], capture_output=True).returncode == 0:
            return path
    import glob
    import os

    root = os.path.expanduser("~/.pyenv/versions")
    for pattern in ("3.12.*/bin/python3.12", "3.11.*/bin/python3.11"):
        found = sorted(glob.glob(os.path.join(root, pattern)))
        if found:
            return found[-1]
    return None


def test_other_interpreter_version_is_refused_with_the_exact_message():
    python = other_python()
    if python is None:
        pytest.skip("no other CPython on this machine")
    script = textwrap.dedent(
        f"""
        import importlib.machinery, importlib.util, os, sys
        # Resolve functions lazily, so that the start-up's version test runs
        # before any symbol the older interpreter lacks is needed.
        sys.setdlopenflags(os.RTLD_LAZY)
        loader = importlib.machinery.ExtensionFileLoader("_descriptor_cpp", {dc.__file__!r})
        spec = importlib.util.spec_from_file_location("_descriptor_cpp", {dc.__file__!r}, loader=loader)
        try:
            importlib.util.module_from_spec(spec)
        except ImportError as e:
            print(str(e))
            sys.exit(0)
        sys.exit(1)
        """
    )
    out = subprocess.run([python, "-c", script], capture_output=True, text=True, timeout=60)
    assert out.returncode == 0, out.stderr
    version = subprocess.run([python, "-c", "import sys; print(sys.version)"], capture_output=True, text=True).stdout
    expected = (
        "Python version mismatch: module was compiled for Python 3.13, but the interpreter version is "
        f"incompatible: {version.strip()}."
    )
    assert out.stdout.strip() == expected


# ---- ComputeControl -------------------------------------------------------


def test_new_control_is_zero():
    c = dc.ComputeControl()
    assert (c.cancelled(), c.completed(), c.total()) == (False, 0, 0)


def test_reset_after_cancel():
    c = dc.ComputeControl()
    c.cancel()
    assert c.cancelled() is True
    c.reset(5)
    assert (c.cancelled(), c.completed(), c.total()) == (False, 0, 5)


@pytest.mark.parametrize(
    "value, total",
    [(-1, -1), (True, 1), (np.int64(7), 7), (2**63 - 1, 2**63 - 1), (-(2**63), -(2**63))],
)
def test_reset_accepts_integers(value, total):
    c = dc.ComputeControl()
    c.reset(value)
    assert c.total() == total
    assert type(c.total()) is int


@pytest.mark.parametrize("value", [2**63, -(2**63) - 1, 2.0, np.float64(3.0), "3", None])
def test_reset_refuses_non_integers_and_out_of_range(value):
    c = dc.ComputeControl()
    c.reset(4)
    with pytest.raises(TypeError):
        c.reset(value)
    assert c.total() == 4


def test_reset_has_no_keyword():
    with pytest.raises(TypeError):
        dc.ComputeControl().reset(total=3)


@pytest.mark.parametrize("args, kwargs", [((1,), {}), ((), {"total": 1})])
def test_constructor_takes_no_arguments(args, kwargs):
    with pytest.raises(TypeError):
        dc.ComputeControl(*args, **kwargs)


def test_methods_not_properties_and_members_in_order():
    c = dc.ComputeControl()
    assert callable(c.cancelled)
    # __init__ keeps the dictionary slot the type machinery gave it; the
    # registered members follow in their order.
    assert "__init__" in vars(dc.ComputeControl)
    members = [k for k in vars(dc.ComputeControl) if not k.startswith("__")]
    assert members == ["_pybind11_conduit_v1_", "cancel", "cancelled", "completed", "total", "reset"]


def test_instances_have_no_attribute_dictionary():
    c = dc.ComputeControl()
    with pytest.raises(AttributeError):
        c.progress = 3
    assert not hasattr(c, "__dict__")
