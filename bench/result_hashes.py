"""Hashes of the result bytes of every compute entry, for telling whether two builds give the same bits.

    python bench/result_hashes.py --out new.json            # the module on sys.path (PYTHONPATH first)
    PYTHONPATH=/path/to/old/build python bench/result_hashes.py --out old.json
    python bench/result_hashes.py --compare old.json new.json

Every entry of tests/every_entry.py, with a few more variants (SOAP's grid basis and outer average,
PolySOAP's compressions, every expansion kind, MBTR's geometries, the gradient layouts), runs on three
batches: one structure of 128 atoms, a batch of varied cells (cubic, triclinic, cells smaller than the
cut-off, a structure of one atom) and one structure of 1 152 atoms; each at 1 and at 8 threads (the
entries without a thread count of their own through OMP_NUM_THREADS, in a child process per count).
"""

import argparse
import hashlib
import json
import os
import subprocess
import sys
import tempfile

import numpy as np

HERE = os.path.dirname(os.path.abspath(__file__))
TESTS = os.path.join(os.path.dirname(HERE), "tests")


def batches():
    sys.path.insert(0, TESTS)
    import every_entry as ee

    rng = np.random.default_rng(5)
    varied = []
    for cells in [(2, 2, 2), (1, 1, 1), (1, 2, 3)]:
        varied.append(ee.rock_salt(cells, seed=len(varied)))
    # a triclinic cell of 16 atoms
    n, p, c = ee.rock_salt((1, 1, 2), seed=9)
    shear = np.array([[1.0, 0.0, 0.0], [0.3, 1.0, 0.0], [-0.2, 0.25, 1.0]])
    varied.append((n, p @ shear, c @ shear))
    # one atom in a cell smaller than the cut-off
    varied.append((np.array([11], np.int32), rng.uniform(0, 3.0, (1, 3)), np.diag([3.0, 3.2, 3.4])))
    return {
        "one structure": ee.one_large_structure(),
        "varied cells": ee.batch_of(varied),
        "1152 atoms": ee.batch_of([ee.rock_salt((4, 4, 9), seed=3)]),
    }


def more_entries(dc, models, t):
    """Variants beyond every_entry's table."""
    import every_entry as ee
    import soap_reference

    def soap(**kw):
        o = dc.SoapOptions()
        o.species, o.species_weights = ee.SPECIES, [1.0, 0.7]
        o.r_cut, o.sigma, o.n_max, o.l_max, o.num_threads = ee.CUTOFF, 0.5, 4, 3, t
        o.radial_basis, (o.alphas, o.betas) = 0, models["soap_basis"]
        for k, v in kw.items():
            setattr(o, k, v)
        return dc.SoapCalculator(o)

    r, w, values = soap_reference.grid_basis(4, ee.CUTOFF)
    grid = dict(radial_basis=1, radial_grid=list(r), radial_weights=list(w), radial_values=list(values.ravel()))
    out = {}
    for name, kw in {
        "SOAP grid": dict(grid, inner_average=False),
        "SOAP grid compression 1": dict(grid, inner_average=False, compression=1),
        "SOAP compression 3": dict(inner_average=False, compression=3),
        "SOAP outer average": dict(inner_average=False, outer_average=True),
        "SOAP weighting 1": dict(inner_average=False, weighting_has_function=True, weighting_function=1,
                                 weighting_r0=ee.CUTOFF, weighting_c=1.0, weighting_m=2.0),
    }.items():
        calc = soap(**kw)
        ia, oa = calc.options.inner_average, calc.options.outer_average
        out[name] = lambda b, c=calc, ia=ia, oa=oa: c.compute(*b, inner_average=ia, outer_average=oa)
        out[name + " gradients"] = lambda b, c=calc: c.compute_gradients(*b)
        out[name + " gradients summed"] = lambda b, c=calc: c.compute_gradients(*b, summed=True)
    for mode in ("trivial", "1_1", "2_0"):
        o = ee._polysoap(t).options
        o.compression = mode
        calc = dc.PolySoapCalculator(o)
        out[f"PolySOAP compression {mode}"] = lambda b, c=calc: c.compute(*b)
    for kind in range(4):
        out[f"spherical expansion kind {kind}"] = lambda b, k=kind: dc.compute_spherical_expansion(
            *b, ee.SPECIES, cutoff=ee.CUTOFF, max_radial=4, max_angular=3, kind=k, num_threads=t)
    for exponent in (1, 2, 6):
        out[f"LODE exponent {exponent}"] = lambda b, e=exponent: dc.compute_spherical_expansion(
            *b, ee.SPECIES, cutoff=ee.CUTOFF, density_width=1.0, max_radial=3, max_angular=2, kind=4,
            k_cutoff=2.5, exponent=e, num_threads=t)
    for geometry in (0, 2):
        out[f"MBTR geometry {geometry}"] = lambda b, g=geometry: dc.compute_mbtr(
            *b, species=ee.SPECIES, geometry=g, weighting=1, scale=0.5, r_cut=ee.CUTOFF, grid_n=30)
    out["SO(4) bispectrum"] = lambda b: dc.compute_so_spectrum(*b, kind=1, l_max=2, cutoff=ee.CUTOFF)
    return out


def digest(value):
    h = hashlib.sha256()
    items = value if isinstance(value, tuple) else (value,)
    for item in items:
        a = np.ascontiguousarray(item)
        h.update(str(a.dtype).encode() + str(a.shape).encode())
        h.update(a.tobytes())
    return h.hexdigest()[:24]


def run_child(threads, folder):
    """In this process: every entry on every batch at one thread count."""
    sys.path.insert(0, TESTS)
    import _descriptor_cpp as dc
    import every_entry as ee

    models = ee.write_models(folder)
    calls = ee.entries(models, num_threads=threads)
    calls.update(more_entries(dc, models, threads))
    out = {}
    for case, b in batches().items():
        for name, call in calls.items():
            try:
                out[f"{case} | {name}"] = digest(call(b))
            except Exception as error:  # the refusal is part of the result
                out[f"{case} | {name}"] = f"{type(error).__name__}: {error}"
    return out


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--out")
    ap.add_argument("--compare", nargs=2)
    ap.add_argument("--child", type=int, help=argparse.SUPPRESS)
    args = ap.parse_args()
    if args.compare:
        a, b = (json.load(open(p)) for p in args.compare)
        keys = sorted(set(a) | set(b))
        diff = [k for k in keys if a.get(k) != b.get(k)]
        for k in diff:
            print(f"differs: {k}: {a.get(k)} | {b.get(k)}")
        print(f"{len(keys) - len(diff)} of {len(keys)} results the same")
        sys.exit(1 if diff else 0)
    if args.child is not None:
        with tempfile.TemporaryDirectory() as folder:
            json.dump(run_child(args.child, folder), sys.stdout)
        return
    results = {}
    for threads in (1, 8):
        env = dict(os.environ, OMP_NUM_THREADS=str(threads))
        text = subprocess.run([sys.executable, __file__, "--child", str(threads)], env=env, check=True,
                              capture_output=True, text=True).stdout
        results.update({f"{threads} threads | {k}": v for k, v in json.loads(text).items()})
    with open(args.out, "w") as f:
        json.dump(results, f, indent=1, sort_keys=True)
    print(f"{len(results)} results written to {args.out}")


if __name__ == "__main__":
    main()
