"""Refusals for size: every MemoryError the module raises says what it could not hold and how large that would
be, and, where an input made the size absurd, which input did it. Sizes that depend on the machine (the memory
the process may use) are matched with a pattern; the limit itself is pinned in a child process whose
address space is limited."""

import json
import os
import re
import subprocess
import sys
import textwrap

import numpy as np
import pytest

import _descriptor_cpp as dc
from nep_reference import write_nep_file
from test_model_file_readers import module_env, mtp2_text, mtp4_text

# Rock salt's conventional cell, two atoms.
CELL = np.eye(3) * 5.64
POSITIONS = np.array([[0.0, 0.0, 0.0], [2.82, 2.82, 2.82]])
NUMBERS = np.array([11, 17], np.int32)
PBC = np.ones(3, np.int32)

INT32_LIMIT = "limit 2.1e9"
# The memory the process may use, which the machine decides.
MEMORY = r"limit \d\.\de\d+ bytes"


def batch(numbers=NUMBERS, positions=POSITIONS, cell=CELL):
    positions = np.asarray(positions, float)
    return (np.asarray(numbers, np.int32), positions, np.asarray(cell, float)[None], np.ones((1, 3), np.int32),
            np.array([0, len(positions)], np.int64))


def batch_of(*structures):
    numbers = np.concatenate([np.asarray(s[0], np.int32) for s in structures])
    positions = np.concatenate([np.asarray(s[1], float).reshape(-1, 3) for s in structures])
    cells = np.array([s[2] for s in structures], float)
    offsets = np.concatenate([[0], np.cumsum([len(s[0]) for s in structures])]).astype(np.int64)
    return numbers, positions, cells, np.ones((len(structures), 3), np.int32), offsets


def far(index, x):
    positions = POSITIONS.copy()
    positions[index, 0] = x
    return positions


def graph(cutoff, positions=POSITIONS, cell=CELL):
    return dc.build_neighbor_graph(np.ones(len(positions), np.int32), np.asarray(positions, float), cell, PBC, cutoff)


def ewald(b=None, **kw):
    return dc.compute_matrix(*(b or batch()), 2, "none", kind=1, **kw)


def acsf_in_a_worker():
    # The tiny cell sits between two good structures: its search fails on a worker thread of the region over
    # structures, and the error keeps its message on the way out.
    o = dc.AcsfOptions()
    o.species, o.r_cut, o.num_threads = [1], 6.0, 2
    pair = ([1, 1], [[0, 0, 0], [0.7, 0, 0]], np.eye(3) * 8)
    tiny = ([1], [[0, 0, 0]], np.eye(3) * 0.005)
    return dc.AcsfCalculator(o).compute(*batch_of(pair, tiny, pair))


def nep_calculator(tmp_path, cutoff):
    path = tmp_path / "nep.txt"
    write_nep_file(path, symbols=("Na", "Cl"), cutoffs=(cutoff, 4.0))
    o = dc.NepOptions()
    o.model_path = str(path)
    return dc.NepCalculator(o)


def mtp_calculator(tmp_path, text):
    path = tmp_path / "potential"
    path.write_text(text)
    o = dc.MtpOptions()
    o.species = [11]
    o.potential_path = str(path)
    return dc.MtpCalculator(o)


def lode(k_cutoff):
    return dc.compute_spherical_expansion(*batch(), [11, 17], kind=4, k_cutoff=k_cutoff, max_radial=1,
                                          max_angular=1)


def mbtr(n_species, geometry, local):
    return dc.compute_mbtr(*batch(numbers=[1], positions=[[0, 0, 0]]), list(range(1, n_species + 1)),
                           geometry=geometry, local=local, grid_n=2**31 - 1)


def empty_batch():
    return (np.zeros(0, np.int32), np.zeros((0, 3)), np.zeros((0, 3, 3)), np.zeros((0, 3), np.int32),
            np.zeros(1, np.int64))


def vestra(**fields):
    o = dc.VestraMlffOptions()
    o.species = [1]
    for name, value in fields.items():
        setattr(o, name, value)
    return dc.VestraMlffCalculator(o)


def dense_cube(n, side, seed=3):
    return np.random.default_rng(seed).uniform(0.0, side, (n, 3))


# Sizes that do not depend on the machine: the message is exact.
EXACT = {
    # Image ranges beyond the grid's 32-bit indices, from the cutoff against the cell.
    "cutoff many cells long": (
        lambda tmp: graph(1e4),
        f"periodic images too large to hold: 8.9e10 images, 8.6e12 bytes, {INT32_LIMIT} images, for cutoff 10000"),
    "cutoff beyond 64 bits of images": (
        lambda tmp: graph(1e300, [[0, 0, 0]], np.eye(3)),
        f"periodic images too large to hold: 8.0e900 images, 7.7e902 bytes, {INT32_LIMIT} images, "
        "for cutoff 1e+300"),
    "cell thin along one axis": (
        lambda tmp: graph(1e3, [[0, 0, 0]], np.diag([1e-7, 1e4, 1e4])),
        f"periodic images too large to hold: 1.8e11 images, 1.7e13 bytes, {INT32_LIMIT} images, for cutoff 1000"),
    "search on a worker thread": (
        lambda tmp: acsf_in_a_worker(),
        f"periodic images too large to hold: 1.4e10 images, 1.3e12 bytes, {INT32_LIMIT} images, for cutoff 6"),
    # Model files whose cutoffs no cell can search, refused when they compute.
    "NEP cutoff 1e308": (
        lambda tmp: nep_calculator(tmp, 1e308).compute(*batch()),
        f"periodic images too large to hold: 8.9e922 images, 8.6e924 bytes, {INT32_LIMIT} images, "
        "for cutoff 1e+308"),
    "MTP-2 max_dist 1e5": (
        lambda tmp: mtp_calculator(tmp, mtp2_text().replace("max_dist = 5.0", "max_dist = 1e5")).compute(
            *batch(numbers=[11, 11])),
        f"periodic images too large to hold: 8.9e13 images, 8.6e15 bytes, {INT32_LIMIT} images, for cutoff 100000"),
    "MTP-4 maxdist 1e4": (
        lambda tmp: mtp_calculator(tmp, mtp4_text().replace('"maxdist": 5.0', '"maxdist": 1e4')).compute(
            *batch(numbers=[11, 11])),
        f"periodic images too large to hold: 8.9e10 images, 8.6e12 bytes, {INT32_LIMIT} images, for cutoff 10000"),
    # Atoms whose lattice shift a 32-bit field cannot hold: the atom is named.
    "atom 1e12 A from its cell": (
        lambda tmp: graph(3.0, far(1, 1e12)),
        f"lattice shift of atom 1 too large to hold: 1.8e11 cells, {INT32_LIMIT} cells"),
    "atoms 3e9 cells apart": (
        lambda tmp: graph(0.5, [[1.5e9, 0, 0], [-1.5e9, 0, 0]], np.eye(3)),
        f"lattice shifts of atoms 0 and 1 too large to hold: 3.0e9 cells, {INT32_LIMIT} cells"),
    "Ewald atom 1e12 A from its cell": (
        lambda tmp: ewald(batch(positions=far(1, 1e12)), a=0.5),
        f"lattice shift of atom 1 too large to hold: 1.8e11 cells, {INT32_LIMIT} cells"),
    # Ewald ranges that 32-bit indices cannot enumerate, with the cut-off and where it came from.
    "Ewald a 1e-200, derived cut-offs": (
        lambda tmp: ewald(a=1e-200),
        "Ewald real-space translations too large to hold: 1.7e600 translations, 4.2e601 bytes, "
        "for r_cut 3.39307e+200 from a 1e-200"),
    "Ewald w 1e-300, derived screening": (
        lambda tmp: ewald(w=1e-300),
        "Ewald real-space translations too large to hold: 4.0e151 translations, 9.5e152 bytes, "
        "for r_cut 9.6189e+50 from w 1e-300"),
    "Ewald r_cut 1e12": (
        lambda tmp: ewald(a=0.5, r_cut=1e12, g_cut=1.0),
        "Ewald real-space translations too large to hold: 4.5e34 translations, 1.1e36 bytes, for r_cut 1e+12"),
    "Ewald g_cut 1e12": (
        lambda tmp: ewald(a=0.5, r_cut=1.0, g_cut=1e12),
        "Ewald reciprocal vectors too large to hold: 5.8e36 vectors, 1.9e38 bytes, for g_cut 1e+12"),
    # Counts that overflow double range on their way are given as at least the largest double, with its bytes.
    "Ewald g_cut inf": (
        lambda tmp: ewald(a=0.5, r_cut=1.0, g_cut=np.inf),
        "Ewald reciprocal vectors too large to hold: at least 1.8e308 vectors, 5.8e309 bytes, for g_cut inf"),
    "Ewald a 1.7e308, derived g_cut": (
        lambda tmp: ewald(a=1.7e308),
        "Ewald reciprocal vectors too large to hold: at least 1.8e308 vectors, 5.8e309 bytes, "
        "for g_cut inf from a 1.7e+308"),
    "Ewald r_cut inf": (
        lambda tmp: ewald(a=0.5, r_cut=np.inf, g_cut=1.0),
        "Ewald real-space translations too large to hold: at least 1.8e308 translations, 4.3e309 bytes, "
        "for r_cut inf"),
    "Ewald a 1e-308, derived r_cut": (
        lambda tmp: ewald(a=1e-308),
        "Ewald real-space translations too large to hold: at least 1.8e308 translations, 4.3e309 bytes, "
        "for r_cut inf from a 1e-308"),
    "cutoff 1e308 on a thin cell": (
        lambda tmp: graph(1e308, [[0, 0, 0]], np.diag([1e-7, 1e4, 1e4])),
        f"periodic images too large to hold: at least 1.8e308 images, 1.7e310 bytes, {INT32_LIMIT} images, "
        "for cutoff 1e+308"),
    "LODE k_cutoff 1e308": (
        lambda tmp: dc.compute_spherical_expansion(*batch(cell=np.eye(3) * 20), [11, 17], kind=4, k_cutoff=1e308,
                                                   max_radial=1, max_angular=1),
        "LODE k vectors too large to hold: at least 1.8e308 k vectors, 1.0e310 bytes, limit 1.3e8 k vectors, "
        "for k_cutoff 1e+308"),
    # k vectors beyond what the LODE sum enumerates.
    "LODE k_cutoff 1e6": (
        lambda tmp: lode(1e6),
        "LODE k vectors too large to hold: 2.9e18 k vectors, 1.6e20 bytes, limit 1.3e8 k vectors, "
        "for k_cutoff 1e+06"),
    # Rows and results whose sizes leave 64 bits.
    "MBTR row beyond 64 bits": (
        lambda tmp: mbtr(3000, 3, False),
        "MBTR row too large to hold: 2.9e19 values, 2.3e20 bytes"),
    "MBTR result beyond 64-bit bytes": (
        lambda tmp: mbtr(2**16, 1, False),
        "result array too large to hold: 4.6e18 values, 3.7e19 bytes"),
    "row stride of an empty batch": (
        lambda tmp: dc.compute_coulomb_matrix(*empty_batch(), n_atoms_max=2**31 - 1, permutation="none"),
        "result array too large to hold: 4.6e18 values, 3.7e19 bytes"),
    "spherical expansion row": (
        lambda tmp: dc.compute_spherical_expansion(*batch(), [11, 17], max_angular=2**30, max_radial=2),
        "spherical expansion row too large to hold: 1.4e19 values, 1.1e20 bytes"),
    "Vestra-MLFF row": (
        lambda tmp: vestra(n_radial=2**31 - 1),
        "Vestra-MLFF row too large to hold: 2.3e18 values, 1.8e19 bytes"),
    "Vestra-MLFF basis tables": (
        lambda tmp: vestra(n_radial=2**31 - 1, l_max=2**31 - 1, include_angular=False),
        "Vestra-MLFF radial basis tables too large to hold: 4.6e18 values, 7.4e19 bytes"),
}


@pytest.mark.parametrize("call, message", EXACT.values(), ids=EXACT.keys())
def test_refusal_says_what_did_not_fit(tmp_path, call, message):
    with pytest.raises(MemoryError) as info:
        call(tmp_path)
    assert str(info.value) == message


# Sizes beyond the memory of any machine: the counts are exact, the limit is the machine's.
BEYOND_MEMORY = {
    "Ewald a 1e-6, derived cut-offs": (
        lambda: ewald(a=1e-6),
        "Ewald real-space translations too large to hold: 1.7e18 translations, 4.2e19 bytes, " + MEMORY +
        re.escape(", for r_cut 3.39307e+06 from a 1e-06")),
    "Ewald a 1000, derived cut-offs": (
        lambda: ewald(a=1e3),
        "Ewald reciprocal vectors too large to hold: 1.8e12 vectors, 5.8e13 bytes, " + MEMORY +
        re.escape(", for g_cut 6786.14 from a 1000")),
    # Ten thousand atoms in a 10 A cell at cutoff 100 make some 4.2e11 entries; a lower bound on them refuses
    # the search before it makes any image.
    "entries of a cutoff far beyond the cell": (
        lambda: graph(100.0, dense_cube(10000, 10.0), np.eye(3) * 10),
        r"neighbor list too large to hold: at least 3\.2e11 entries, 1\.5e13 bytes, " + MEMORY +
        ", for cutoff 100"),
}


@pytest.mark.parametrize("call, pattern", BEYOND_MEMORY.values(), ids=BEYOND_MEMORY.keys())
def test_refusal_beyond_memory_gives_the_limit(call, pattern):
    with pytest.raises(MemoryError) as info:
        call()
    assert re.fullmatch(pattern, str(info.value)), str(info.value)


BCC_FE = (np.array([26, 26], np.int32), np.array([[0.0, 0.0, 0.0], [1.435, 1.435, 1.435]]), np.eye(3) * 2.87)
FE_IMAGES = f"periodic images too large to hold: 6.8e923 images, 6.5e925 bytes, {INT32_LIMIT} images, for cutoff 1e+308"


@pytest.mark.parametrize("kw", [dict(kind=3, twojmax=40), dict(kind=2, l_max=20), dict(kind=0, n_max=9)],
                         ids=["SNAP-like twojmax 40", "SO(4) l_max 20", "SO(3) n_max 9"])
def test_so_spectrum_bounds_its_search_before_its_tables(kw):
    # The tables of the largest orders take seconds to build, and those of kind 0 with n_max 9 refuse their
    # radial overlap: a search that cannot be held is refused before either, as at once as in every family.
    with pytest.raises(MemoryError) as info:
        dc.compute_so_spectrum(*batch(*BCC_FE), cutoff=1e308, **kw)
    assert str(info.value) == FE_IMAGES
    with pytest.raises(ValueError, match="^radial overlap matrix is singular, lower n_max$"):
        dc.compute_so_spectrum(*batch(*BCC_FE), kind=0, n_max=9)


def test_derived_ewald_cut_offs_of_a_tiny_a_are_refused_and_given_ones_are_not():
    # With r_cut and g_cut given, a tiny a asks for nothing absurd: the matrix is computed, or refused for the
    # values it would hold.
    assert np.isfinite(ewald(a=1e-3, r_cut=5.0, g_cut=2.0)).all()
    with pytest.raises(ValueError, match="^Ewald sum parameters give non-finite descriptors$"):
        ewald(a=1e-200, r_cut=5.0, g_cut=2.0)
    with pytest.raises(MemoryError, match="from a 1e-200$"):
        ewald(a=1e-200)


# ---------------------------------------------------------------------------
# Limits of the machine, pinned by a child whose address space is limited
# ---------------------------------------------------------------------------

LIMITED_CHILD = r"""
import json, mmap, resource, sys
import numpy as np
import _descriptor_cpp as dc

LIMIT = 4 << 30
cell = np.eye(3) * 5.64
b = (np.array([11, 17], np.int32), np.array([[0, 0, 0], [2.82, 2.82, 2.82]]), cell[None], np.ones((1, 3), np.int32),
     np.array([0, 2], np.int64))
dense = np.random.default_rng(3).uniform(0.0, 10.0, (1000, 3))
sparse = np.random.default_rng(4).uniform(0.0, 10.0, (300, 3))

def graph(cutoff, positions, side):
    return dc.build_neighbor_graph(np.ones(len(positions), np.int32), positions, np.eye(3) * side, [1, 1, 1], cutoff)

def acsf(positions, threads, cutoff):
    o = dc.AcsfOptions()
    o.species, o.r_cut, o.num_threads = [1], cutoff, threads
    return dc.AcsfCalculator(o).compute(np.ones(len(positions), np.int32), positions, (np.eye(3) * 10)[None],
                                        np.ones((1, 3), np.int32), np.array([0, len(positions)], np.int64))

# Threads and their arenas exist before the limit is set.
graph(3.0, dense, 10.0)
resource.setrlimit(resource.RLIMIT_AS, (LIMIT, resource.getrlimit(resource.RLIMIT_AS)[1]))
cases = {
    "ewald": lambda: dc.compute_matrix(*b, 2, "none", kind=1, a=1e-3),
    "images": lambda: graph(178.0, np.zeros((1, 3)), 1.0),
    "entries": lambda: graph(32.0, dense, 10.0),
    "entries serial": lambda: acsf(dense, 1, 32.0),
}
ballast = None
def with_ballast(call):
    # Everything but 300 MB of the address space taken: sizes that the limit holds fail when they are allocated.
    global ballast
    with open("/proc/self/status") as fh:
        size = next(int(line.split()[1]) * 1024 for line in fh if line.startswith("VmSize:"))
    ballast = mmap.mmap(-1, LIMIT - size - (300 << 20))  # address space, never touched
    try:
        return call()
    finally:
        ballast.close()
cases["images allocated"] = lambda: with_ballast(lambda: graph(123.5, np.zeros((1, 3)), 1.0))
# build_neighbor_graph writes its entries into its result arrays, whose own MemoryError names their size; a
# calculator's list is the module's own.
cases["entries allocated"] = lambda: with_ballast(lambda: acsf(sparse, 0, 40.0))
out = {}
for name, call in cases.items():
    try:
        call()
        out[name] = "no error"
    except MemoryError as error:
        out[name] = str(error)
print(json.dumps(out))
"""

LIMIT = r"limit 4\.3e9 bytes"


@pytest.fixture(scope="module")
def limited():
    if os.environ.get("ZV_SANITIZED") is not None:
        pytest.skip("the sanitizer reserves the address space")
    if not os.path.exists("/proc/self/status"):
        pytest.skip("needs /proc/self/status")
    run = subprocess.run([sys.executable, "-c", LIMITED_CHILD], env=module_env(), capture_output=True, text=True,
                         timeout=120)
    assert run.returncode == 0, run.stderr
    return json.loads(run.stdout.strip().splitlines()[-1])


LIMITED = {
    "ewald": "Ewald real-space translations too large to hold: 1.7e9 translations, 4.2e10 bytes, " + LIMIT +
             re.escape(", for r_cut 3393.07 from a 0.001"),
    # The images of the reach box, counted before any is made: 357^3 of them, while the lower bound known from
    # the cell alone stays just within the limit.
    "images": r"periodic images too large to hold: 4\.5e7 images, 4\.4e9 bytes, " + LIMIT + r", for cutoff 178",
    # Some 1.4e8 entries, of which the bound guarantees 5.3e7: the counting pass stops once they pass the
    # limit's 8.9e7 entries of 48 bytes.
    "entries": r"neighbor list too large to hold: at least (8\.9|9\.\d)e7 entries, 4\.\de9 bytes, " + LIMIT,
    "entries serial": r"neighbor list too large to hold: at least (8\.9|9\.\d)e7 entries, 4\.\de9 bytes, " + LIMIT,
    # Sizes within the limit whose allocation fails: named as well, without a limit.
    "images allocated": r"periodic images too large to hold: 1\.5e7 images, 1\.4e9 bytes, for cutoff 123\.5",
    "entries allocated": r"neighbor list too large to hold: \d\.\de7 entries, \d\.\de9 bytes",
}


@pytest.mark.parametrize("name", LIMITED)
def test_refusal_under_a_memory_limit(limited, name):
    assert re.fullmatch(LIMITED[name], limited[name]), limited[name]


# ---------------------------------------------------------------------------
# Gradients under a memory limit: refused where compute is, with compute's message, and for the scratch the
# call's threads hold beside the result
# ---------------------------------------------------------------------------

GRADIENT_CHILD = r"""
import json, mmap, resource
import numpy as np
import _descriptor_cpp as dc

LIMIT = 3 << 30

def acsf(n_species, n_g2, r_cut=5.0):
    o = dc.AcsfOptions()
    o.species, o.r_cut, o.num_threads = list(range(1, n_species + 1)), r_cut, 1
    o.g2_params, o.n_g2 = [x for k in range(n_g2) for x in (0.1 + 1e-4 * k, 0.0)], n_g2
    return dc.AcsfCalculator(o)

def batch(*structures):
    numbers = np.concatenate([np.arange(len(p), dtype=np.int32) % 100 + 1 for p, _ in structures])
    offsets = np.cumsum([0] + [len(p) for p, _ in structures]).astype(np.int64)
    return (numbers, np.concatenate([p for p, _ in structures]), np.array([np.eye(3) * s for _, s in structures]),
            np.ones((len(structures), 3), np.int32), offsets)

def atoms(n, side):
    return np.random.default_rng(3).uniform(0.0, side, (n, 3)), side

def error_of(call):
    try:
        call()
        return "no error"
    except Exception as error:
        return f"{type(error).__name__}: {error}"

def with_ballast(call, room):
    # All but `room` bytes of the address space taken: a size the limit holds fails when it is allocated.
    with open("/proc/self/status") as fh:
        size = next(int(line.split()[1]) * 1024 for line in fh if line.startswith("VmSize:"))
    ballast = mmap.mmap(-1, LIMIT - size - room)  # address space, never touched
    try:
        return error_of(call)
    finally:
        ballast.close()

wide = acsf(100, 1000)                 # 100 100 columns
far = acsf(100, 1000, r_cut=40.0)
widest = acsf(200, 5000)               # 1 000 200 columns
mid = acsf(100, 500)                   # 50 100 columns
resource.setrlimit(resource.RLIMIT_AS, (LIMIT, resource.getrlimit(resource.RLIMIT_AS)[1]))
same = {
    # Rows beyond the limit (3.4e9 bytes of compute's result).
    "rows": (wide, batch(atoms(4200, 160.0))),
    # A batch whose summed gradients (3.2e9 bytes) fit no better than the search of its thin cell.
    "images": (wide, batch(atoms(1000, 100.0), atoms(1, 0.005))),
    "entries": (far, batch(atoms(1000, 10.0), atoms(1, 10.0))),
}
out = {}
for name, (calc, b) in same.items():
    out[name] = {"compute": error_of(lambda: calc.compute(*b)),
                 "sparse": error_of(lambda: calc.compute_gradients(*b)),
                 "summed": error_of(lambda: calc.compute_gradients(*b, summed=True))}
# 64 atoms of rows a million columns wide: the summed result (2.1e9 bytes) fits, with the partial sums of a block
# of centres (1.5e9 bytes more) it does not.
out["scratch"] = error_of(lambda: widest.compute_gradients(*batch(atoms(64, 8.0)), summed=True))
out["allocated"] = with_ballast(lambda: mid.compute_gradients(*batch(atoms(64, 8.0)), summed=True), 150 << 20)
print(json.dumps(out))
"""


@pytest.fixture(scope="module")
def limited_gradients():
    if os.environ.get("ZV_SANITIZED") is not None:
        pytest.skip("the sanitizer reserves the address space")
    if not os.path.exists("/proc/self/status"):
        pytest.skip("needs /proc/self/status")
    run = subprocess.run([sys.executable, "-c", GRADIENT_CHILD], env=module_env(), capture_output=True, text=True,
                         timeout=120)
    assert run.returncode == 0, run.stderr
    return json.loads(run.stdout.strip().splitlines()[-1])


SAME_FIRST = {
    "rows": "MemoryError: result array too large to hold: 4.2e8 values, 3.4e9 bytes, limit 3.2e9 bytes",
    "images": "MemoryError: periodic images too large to hold: 8.0e9 images, 7.7e11 bytes, limit 2.1e9 images, "
              "for cutoff 5",
    "entries": r"MemoryError: neighbor list too large to hold: at least \d\.\de8 entries, \d\.\de9 bytes, "
               r"limit 3\.2e9 bytes, for cutoff 40",
}


@pytest.mark.parametrize("name", SAME_FIRST)
def test_gradients_are_refused_first_with_the_message_of_compute(limited_gradients, name):
    got = limited_gradients[name]
    assert re.fullmatch(SAME_FIRST[name], got["compute"]), got["compute"]
    assert got["sparse"] == got["compute"] and got["summed"] == got["compute"], got


def test_gradient_refusal_counts_the_scratch_of_the_call(limited_gradients):
    got = limited_gradients["scratch"]
    match = re.fullmatch(r"MemoryError: gradients too large to hold: (\d\.\de8) values, \d\.\de9 bytes, "
                         r"limit 3\.2e9 bytes", got)
    assert match, got
    # Beyond the result's own 265 rows of 1 000 200 values, which fit the limit.
    assert 265 * 1000200 * 1.3 < float(match.group(1)) < 265 * 1000200 * 2.5


def test_gradient_allocation_that_fails_within_the_limit_is_named(limited_gradients):
    got = limited_gradients["allocated"]
    assert re.fullmatch(r"MemoryError: [a-zA-Z ]+ too large to hold: \d\.\de\d values, \d\.\de\d bytes", got), got
