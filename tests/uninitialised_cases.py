"""Members of objects made without their constructor: run as a script, one class a run.

    python tests/uninitialised_cases.py CLASS

For each way of making such an object (VARIANTS of the class: `cls.__new__(cls)` alone, or followed by a refused
__setstate__), every member's call (calls(cls)) is tried in turn and reported as one JSON line as soon as it
returns: the member, the exception's type and message and those of its cause. A call that crashes or hangs the
process ends the report there, so the parent can name it.
"""

import copy
import json
import pathlib
import pickle
import sys
import tempfile

import numpy as np

import _descriptor_cpp as dc

# Two atoms in a cubic cell of 5 Å.
BATCH = (np.array([1, 8], np.int32), np.array([[0.5, 0.5, 0.5], [1.5, 1.2, 1.0]]), np.eye(3)[None] * 5.0,
         np.ones((1, 3), np.int32), np.array([0, 2], np.int64))

METHOD_ARGS = {
    "close": (), "closed": (), "compute": BATCH, "compute_gradients": BATCH, "__getstate__": (), "__copy__": (),
    "__deepcopy__": ({},), "__reduce_ex__": (5,), "cancel": (), "cancelled": (), "completed": (), "total": (),
    "reset": (3,), "__buffer__": (0,),
}
# Not members that reach the object's value: its class's text, the two calls that build it (tested apart), the
# binding library's hook for other extension modules (it takes a C++ type record no Python code has) and the
# release of a buffer, which needs a buffer this object gave.
SKIPPED = {"__doc__", "__module__", "__init__", "__setstate__", "_pybind11_conduit_v1_", "__release_buffer__"}

CALCULATORS = ["SoapCalculator", "PolySoapCalculator", "AcsfCalculator", "VestraMlffCalculator", "MtpCalculator",
               "NepCalculator"]
OPTIONS = ["SoapOptions", "PolySoapOptions", "AcsfOptions", "VestraMlffOptions", "MtpOptions", "NepOptions"]
CLASSES = CALCULATORS + OPTIONS + ["ComputeControl", "_ModelBytes"]


def made_by_new(cls):
    return cls.__new__(cls)


def after_a_refused_state(cls):
    obj = cls.__new__(cls)
    try:
        obj.__setstate__((1,))
    except ValueError:
        return obj
    raise AssertionError(f"{cls.__name__} took the state (1,)")


def variants(name):
    """The ways an object of the class `name` is left unbuilt."""
    if name in ("ComputeControl", "_ModelBytes"):
        return {"new": made_by_new}
    return {"new": made_by_new, "refused state": after_a_refused_state}


# Built calculators of every class, for the calls that take a control (filled by main).
LIVE = {}


def build_live_calculators(folder):
    """A built calculator of every class (the control is refused before the calculator is used)."""
    from nep_reference import make_nep_file

    nep = folder / "nep.txt"
    nep.write_text(make_nep_file(symbols=("H", "O")).text)
    for calc in (dc.SoapCalculator(dc.SoapOptions()), dc.PolySoapCalculator(dc.PolySoapOptions()),
                 dc.AcsfCalculator(dc.AcsfOptions()), dc.VestraMlffCalculator(dc.VestraMlffOptions(species=[1])),
                 dc.MtpCalculator(dc.MtpOptions()), dc.NepCalculator(dc.NepOptions(model_path=str(nep)))):
        LIVE[type(calc).__name__] = calc


def control_calls():
    """Every entry that takes a control, one per binding file at least: the calculators' compute and
    compute_gradients and some module functions."""
    out = {}
    for name in CALCULATORS:
        for method in ("compute", "compute_gradients"):
            if hasattr(getattr(dc, name), method):
                out[f"control= of {name}.{method}"] = (
                    lambda c, n=name, m=method: getattr(LIVE[n], m)(*BATCH, control=c))
    functions = {
        "compute_atomic_composition": {"species": [1, 8]},
        "compute_coulomb_matrix": {"n_atoms_max": 2, "permutation": "none"},
        "compute_mbtr": {"species": [1, 8]},
        "compute_ead": {"eta": [1.0], "rs": [1.0]},
        "compute_so_spectrum": {},
    }
    for function, kwargs in functions.items():
        out[f"control= of {function}"] = lambda c, f=function, k=kwargs: getattr(dc, f)(*BATCH, control=c, **k)
    return out


def calls(name):
    """Label of each member's call on an object of the class `name`, and the call (None where none is known,
    which the parent refuses)."""
    cls = getattr(dc, name)
    out = {}
    for member, value in vars(cls).items():
        if member in SKIPPED:
            continue
        if isinstance(value, property):
            out[member] = lambda o, m=member: getattr(o, m)
            if value.fset is not None:
                default = getattr(cls(), member)
                out[member + " ="] = lambda o, m=member, v=default: setattr(o, m, v)
        elif member in METHOD_ARGS:
            out[member] = lambda o, m=member: getattr(o, m)(*METHOD_ARGS[m])
        else:
            out[member] = None
    if name == "_ModelBytes":
        out["memoryview"] = memoryview
        out["pickle 0"] = lambda o: pickle.dumps(o, protocol=0)
        return out
    for protocol in range(pickle.HIGHEST_PROTOCOL + 1):
        out[f"pickle {protocol}"] = lambda o, p=protocol: pickle.dumps(o, protocol=p)
    out["copy.copy"] = copy.copy
    out["copy.deepcopy"] = copy.deepcopy
    if name == "ComputeControl":
        out.update(control_calls())
    return out


def main(name, folder):
    cls = getattr(dc, name)
    if name == "ComputeControl":
        build_live_calculators(folder)
    for variant, make in variants(name).items():
        for member, call in calls(name).items():
            report = {"variant": variant, "member": member}
            if call is None:
                report["no_call"] = True
            else:
                try:
                    call(make(cls))
                    report["type"] = None
                except BaseException as error:  # reported to the parent
                    cause = error.__cause__
                    report.update(type=type(error).__name__, message=str(error),
                                  cause_type=type(cause).__name__ if cause else None,
                                  cause_message=str(cause) if cause else None)
            print(json.dumps(report), flush=True)


if __name__ == "__main__":
    with tempfile.TemporaryDirectory() as folder:
        main(sys.argv[1], pathlib.Path(folder))
