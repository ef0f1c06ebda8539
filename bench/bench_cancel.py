"""How long each entry takes to end after cancel() when one structure holds a
great deal of work: four atoms in a cell a few thousandths of an Angstrom
thick (hundreds of thousands of neighbours per atom), and one large cell for
LODE and the Ewald sum. Prints the seconds from cancel() to the call's end.

    python bench/bench_cancel.py [--after 1.0] [--only acsf,vestra,...]
"""

import argparse
import json
import os
import pathlib
import subprocess
import sys
import tempfile
import threading
import time

import numpy as np

import _descriptor_cpp as dc

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parent.parent / "examples"))


COPIES = 1  # structures per batch (--structures)


def repeated(numbers, positions, cell):
    n = len(numbers)
    return (np.tile(numbers, COPIES), np.tile(positions, (COPIES, 1)), np.repeat(cell[None], COPIES, 0),
            np.ones((COPIES, 3), np.int32), np.arange(COPIES + 1, dtype=np.int64) * n)


def thin(n=4, x=1e-4, numbers=(8, 12)):
    rng = np.random.default_rng(1)
    cell = np.diag([x, 5.0, 5.0])
    z = np.array([numbers[i % len(numbers)] for i in range(n)], np.int32)
    return repeated(z, rng.random((n, 3)) @ cell, cell)


def big(n=3000, density=0.05):
    rng = np.random.default_rng(2)
    cell = np.eye(3) * (n / density) ** (1 / 3)
    z = np.array([(8, 12)[i % 2] for i in range(n)], np.int32)
    return repeated(z, rng.random((n, 3)) @ cell, cell)


def calculators(tmp):
    from zentravolix import gto_basis
    import mtp as mtp_example
    import nep as nep_example

    out = {}
    o = dc.SoapOptions()
    o.species, o.species_weights, o.r_cut, o.sigma, o.n_max, o.l_max = [8, 12], [1.0, 1.0], 4.5, 0.5, 4, 4
    o.alphas, o.betas = gto_basis(4, 4, 4.5)
    out["soap"] = dc.SoapCalculator(o)
    o = dc.PolySoapOptions()
    o.species, o.rcut_hard, o.rcut_soft = [8, 12], 4.5, 4.0
    for name in ("atom_sigma_r", "atom_sigma_r_scaling", "atom_sigma_t", "atom_sigma_t_scaling",
                 "amplitude_scaling", "central_weight"):
        setattr(o, name, [0.5, 0.5] if name.startswith("atom_sigma") else [1.0, 1.0])
    o.alpha_max = [4, 4]
    out["polysoap"] = dc.PolySoapCalculator(o)
    o = dc.AcsfOptions()
    o.species, o.r_cut, o.g4_params, o.n_g4 = [8, 12], 4.5, [0.005, 1.0, 1.0], 1
    out["acsf"] = dc.AcsfCalculator(o)
    o = dc.VestraMlffOptions()
    o.species, o.r_cut = [8, 12], 4.5
    out["vestra"] = dc.VestraMlffCalculator(o)
    o = dc.MtpOptions()
    o.species, o.min_dist, o.max_dist = [8, 12], 1.0, 4.5
    out["mtp native"] = dc.MtpCalculator(o)
    path = pathlib.Path(tmp) / "p.mtp"
    path.write_text(mtp_example.made_up_mtp2_text(2))
    o = dc.MtpOptions()
    o.species, o.potential_path = [8, 12], str(path)
    out["mtp2"] = dc.MtpCalculator(o)
    path = pathlib.Path(tmp) / "p.json"
    path.write_text(json.dumps(mtp_example.made_up_mtp4_document(2)))
    o = dc.MtpOptions()
    o.species, o.potential_path = [8, 12], str(path)
    out["mtp4"] = dc.MtpCalculator(o)
    path = pathlib.Path(tmp) / "nep.txt"
    path.write_text(nep_example.made_up_nep_text(["O", "Mg"]))
    o = dc.NepOptions()
    o.model_path = str(path)
    out["nep"] = dc.NepCalculator(o)
    return out


def entries(tmp):
    calcs = calculators(tmp)
    e = {name: (thin, (lambda c: lambda b, ctl: c.compute(*b, control=ctl))(calc)) for name, calc in calcs.items()}
    sp = [8, 12]
    acsf = calcs["acsf"]
    e.update({
        "acsf gradients": (thin, lambda b, c: acsf.compute_gradients(*b, control=c)),
        "acsf gradients summed": (thin, lambda b, c: acsf.compute_gradients(*b, control=c, summed=True)),
        "sine": (thin, lambda b, c: dc.compute_matrix(*b, n_atoms_max=4, permutation="none", kind=0, control=c)),
        "ewald": (big, lambda b, c: dc.compute_matrix(*b, n_atoms_max=3000, permutation="none", kind=1, control=c)),
        "mbtr angles local": (thin, lambda b, c: dc.compute_mbtr(*b, species=sp, geometry=3, weighting=3, r_cut=4.5,
                                                                  local=True, control=c)),
        "mbtr angles": (thin, lambda b, c: dc.compute_mbtr(*b, species=sp, geometry=3, weighting=3, r_cut=4.5,
                                                            control=c)),
        "mbtr distances": (thin, lambda b, c: dc.compute_mbtr(*b, species=sp, geometry=1, weighting=3, r_cut=4.5,
                                                               control=c)),
        "ead": (thin, lambda b, c: dc.compute_ead(*b, max_degree=3, cutoff=4.5, eta=[1.0], rs=[1.0], control=c)),
        "so3": (thin, lambda b, c: dc.compute_so_spectrum(*b, kind=0, cutoff=4.5, control=c)),
        "so4": (thin, lambda b, c: dc.compute_so_spectrum(*b, kind=1, cutoff=4.5, control=c)),
        "snap": (thin, lambda b, c: dc.compute_so_spectrum(*b, kind=2, cutoff=4.5, control=c)),
        "sorted distances": (thin, lambda b, c: dc.compute_sorted_distances(*b, species=sp, cutoff=4.5,
                                                                             max_neighbors=64, control=c)),
        "neighbor list": (thin, lambda b, c: dc.compute_neighbor_list(*b, cutoff=4.5, control=c)),
        "expansion": (thin, lambda b, c: dc.compute_spherical_expansion(*b, species=sp, cutoff=4.5, control=c)),
        "power spectrum": (thin, lambda b, c: dc.compute_spherical_expansion(*b, species=sp, cutoff=4.5, kind=3,
                                                                              control=c)),
        "lode": (big, lambda b, c: dc.compute_spherical_expansion(*b, species=sp, cutoff=4.5, kind=4, k_cutoff=4.0,
                                                                   control=c)),
        "by pair": (thin, lambda b, c: dc.compute_spherical_expansion_by_pair(*b, species=sp, cutoff=4.5,
                                                                              control=c)),
    })
    return e


def run_one(name, after, give_up):
    """One entry in this process: the line to print."""
    with tempfile.TemporaryDirectory() as tmp:
        make, call = entries(tmp)[name]
        batch = make()
        control = dc.ComputeControl()
        out = {}

        def run():
            try:
                call(batch, control)
                out["how"] = "finished"
            except dc.CancelledError:
                out["how"] = "cancelled"
            except Exception as error:  # noqa: BLE001 - reported, not raised
                out["how"] = f"{type(error).__name__}: {error}"
            out["end"] = time.perf_counter()

        start = time.perf_counter()
        worker = threading.Thread(target=run, daemon=True)
        worker.start()
        worker.join(after)
        cancel_at = time.perf_counter()
        control.cancel()
        worker.join(give_up)
        if worker.is_alive():
            return f"  {name:20s} still running {give_up:.0f} s after cancel()"
        latency = max(0.0, out["end"] - cancel_at)
        return f"  {name:20s} {latency:8.3f} s  ({out['how']}, {out['end'] - start:.2f} s in all)"


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--after", type=float, default=1.0, help="seconds before cancel() (default 1)")
    parser.add_argument("--only", default="", help="comma-separated entry names")
    parser.add_argument("--give-up", type=float, default=30.0, help="seconds to wait after cancel() (default 30)")
    parser.add_argument("--structures", type=int, default=1, help="copies of the structure in the batch")
    parser.add_argument("--child", default="", help=argparse.SUPPRESS)
    args = parser.parse_args()
    global COPIES
    COPIES = args.structures
    if args.child:
        print(run_one(args.child, args.after, args.give_up), flush=True)
        os._exit(0)  # a call that ignored the cancel may still run
    with tempfile.TemporaryDirectory() as tmp:
        names = [n for n in args.only.split(",") if n] or list(entries(tmp))
    print(f"cancel() {args.after:.1f} s after the start; seconds until the call ends; {args.structures} "
          f"structure(s) a batch (OMP_NUM_THREADS={os.environ.get('OMP_NUM_THREADS', 'unset')})")
    for name in names:
        # Each entry in a process of its own: one that ignores the cancel
        # keeps its cores busy until the process ends.
        subprocess.run([sys.executable, __file__, "--child", name, "--after", str(args.after),
                        "--give-up", str(args.give_up), "--structures", str(args.structures)], check=False)


if __name__ == "__main__":
    main()
