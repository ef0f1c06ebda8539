"""Shared helpers of the examples: ASE structures, a progress line with cancel
on Ctrl-C and the entry that ends a script with "cancelled" and status 130 on
Ctrl-C. The five batch arrays and the SOAP GTO basis come from the package
(`zentravolix.batch`, `zentravolix.gto_basis`)."""

import _thread
import argparse
import signal
import sys
import threading
import time

import numpy as np
from ase.build import bulk, molecule

import _descriptor_cpp as dc


def example_structures():
    """Three fully periodic structures: an MgO rock-salt crystal (8 atoms), a
    2 x 2 x 2 MgO supercell with one oxygen vacancy (63 atoms) and a water
    molecule in a 10 Angstrom box."""
    crystal = bulk("MgO", "rocksalt", a=4.21, cubic=True)
    vacancy = crystal.repeat((2, 2, 2))
    del vacancy[[atom.index for atom in vacancy if atom.symbol == "O"][0]]
    water = molecule("H2O")
    water.set_cell([10.0, 10.0, 10.0])
    water.center()
    water.pbc = True  # the module takes fully periodic structures only
    return {"MgO crystal": crystal, "MgO supercell with a vacancy": vacancy, "H2O in a 10 A box": water}


def rattled_copies(atoms, count, stdev=0.05, seed=1):
    """`count` copies of `atoms` with every position displaced at random (Angstrom)."""
    rng = np.random.default_rng(seed)
    copies = []
    for _ in range(count):
        copy = atoms.copy()
        copy.positions += rng.normal(0.0, stdev, copy.positions.shape)
        copies.append(copy)
    return copies


def run_with_progress(label, call, control, out=sys.stderr):
    """Run `call()` in a worker thread and draw `label: completed/total` on one
    terminal line by polling `control`; Ctrl-C cancels the computation and waits
    for the worker to end. Returns the call's result; re-raises its error
    (CancelledError after a Ctrl-C), or the KeyboardInterrupt itself when the call
    ended without seeing the cancel."""
    done = {}
    gate = threading.Lock()
    state = {"stopped": False, "running": False}

    def work():
        with gate:
            if state["stopped"]:  # the Ctrl-C came before the call began
                return
            state["running"] = True
        try:
            done["result"] = call()
        except BaseException as error:  # handed to the main thread
            done["error"] = error

    worker = threading.Thread(target=work, daemon=True)
    start = time.monotonic()

    def draw(end=""):
        # one write, so that a Ctrl-C leaves the last line either ended or still open
        out.write(f"\r{label}: {control.completed()}/{control.total()} structures, "
                  f"{time.monotonic() - start:.1f} s{end}")
        out.flush()

    interrupted = None
    try:
        worker.start()
        while worker.is_alive():
            draw()
            worker.join(0.1)
        draw("\n")
    except KeyboardInterrupt as error:
        interrupted = error
        with gate:
            state["stopped"] = True
            running = state["running"]
        # A compute call resets its control when it starts, which clears a cancel
        # made just before: cancel again until the worker has ended.
        while running and worker.is_alive():
            control.cancel()
            worker.join(0.05)
        draw("\n")
    if "error" in done:
        raise done["error"]
    if interrupted is not None:
        raise interrupted
    return done["result"]


def parse_args(description):
    parser = argparse.ArgumentParser(description=description)
    parser.add_argument("--copies", type=int, default=200,
                        help="rattled copies of the supercell in the long call (default 200)")
    return parser.parse_args()


def _first_ctrl_c(signum, frame):
    # Later presses are ignored: the first one is being handled (the running call
    # cancelled and waited for) and ends the script.
    signal.signal(signal.SIGINT, signal.SIG_IGN)
    raise KeyboardInterrupt


# Set once a Ctrl-C was raised where the interpreter could only report it,
# until main_guard has it.
_lost_ctrl_c = threading.Event()


def _deliver_lost_ctrl_c():
    # Raised again every 10 ms while it is not had: a delivery that lands in
    # such code once more is lost again, and one that finds the first handler
    # gone (Ctrl-C ignored, as once it has been raised) does nothing.
    while _lost_ctrl_c.is_set():
        time.sleep(0.01)
        _thread.interrupt_main()  # runs _first_ctrl_c in the main thread


def _raise_lost_ctrl_c_again(unraisable):
    # A Ctrl-C that lands in code whose errors the interpreter can only report
    # (a garbage-collector callback, such as Dask's, or a finaliser) would be
    # printed there and lost, and the script would go on: it is raised in the
    # main thread again, from another thread, until it lands outside such code.
    if issubclass(unraisable.exc_type, KeyboardInterrupt) and threading.current_thread() is threading.main_thread():
        signal.signal(signal.SIGINT, _first_ctrl_c)
        if not _lost_ctrl_c.is_set():
            _lost_ctrl_c.set()
            threading.Thread(target=_deliver_lost_ctrl_c, daemon=True).start()
        return
    sys.__unraisablehook__(unraisable)


def main_guard(main):
    """Run `main` so that one Ctrl-C, wherever it lands, ends the script with
    "cancelled" on stderr and exit status 130, without a traceback: the first
    Ctrl-C raises KeyboardInterrupt in the main thread (run_with_progress turns it
    into a cancel of the running call and waits for it), later ones are ignored."""
    signal.signal(signal.SIGINT, _first_ctrl_c)
    sys.unraisablehook = _raise_lost_ctrl_c_again
    try:
        main()
        # signal.signal runs a pending handler before it changes the handler, so a
        # Ctrl-C that came during main's last statement still ends the script here.
        signal.signal(signal.SIGINT, signal.SIG_IGN)
    except (KeyboardInterrupt, dc.CancelledError):
        _lost_ctrl_c.clear()
        print("cancelled", file=sys.stderr)
        sys.exit(130)
