"""A stand-in example for the Ctrl-C tests: it goes through the examples' shared entry and progress helper, and its
long call runs until it is cancelled and then takes a second to end, so that a second Ctrl-C lands while the helper
waits for it. It prints what the call does on stdout."""

import pathlib
import sys
import time

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parent.parent / "examples"))
import _descriptor_cpp as dc  # noqa: E402
from _batch import main_guard, run_with_progress  # noqa: E402


def main():
    control = dc.ComputeControl()

    def call():
        control.reset(5)
        print("call started", flush=True)
        while not control.cancelled():
            time.sleep(0.01)
        print("call saw the cancel", flush=True)
        time.sleep(1.0)
        print("call ended", flush=True)
        raise dc.CancelledError("descriptor computation cancelled")

    run_with_progress("stand-in", call, control)
    print("the call returned")


if __name__ == "__main__":
    main_guard(main)
