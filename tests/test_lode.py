"""The reciprocal-space (LODE) kind of compute_spherical_expansion, against a
slow NumPy reference: a direct sum over the whole reciprocal lattice (k and
-k), radial values by quadrature of the orthonormalised basis against
spherical Bessel functions, potential kernels from the incomplete gamma
integral by quadrature; limits, invariances and every message."""

import functools
import json
import math
import os
import subprocess
import sys

import numpy as np
import pytest
from scipy.integrate import quad
from scipy.special import spherical_jn

import _descriptor_cpp as d
from test_expansion import FIVE, TRI, batch, orthonormal_basis, real_harmonics

SPECIES = [1, 8]


def lode(b, species=SPECIES, **kw):
    return d.compute_spherical_expansion(*b, list(species), kind=4, **kw)


def kernel(p, k, dw):
    x = k * k * dw * dw / 2
    if p == 1:
        return 4 * np.pi * np.exp(-x) / (k * k)
    s = (3 - p) / 2
    upper_gamma = quad(lambda t: t ** (s - 1) * np.exp(-t), x, np.inf, limit=200, epsabs=0, epsrel=1e-13)[0]
    pp = np.pi**1.5 * (2 * dw * dw) ** s / math.gamma(p / 2)
    return pp * x ** ((p - 3) / 2) * upper_gamma


gauss_legendre = functools.lru_cache(maxsize=None)(np.polynomial.legendre.leggauss)


@functools.lru_cache(maxsize=None)
def radial_values(k, l_max, n_max, radius):
    """R[l, n](k) = integral of x^2 R_n(x) j_l(k x) over x (Gauss-Legendre)."""
    sig, weights = orthonormal_basis(n_max, radius)
    hi = 14 * sig.max()
    xs, xw = gauss_legendre(240)
    x = hi / 2 * (xs + 1)
    w = hi / 2 * xw
    g = np.array([x**n * np.exp(-x * x / (2 * sig[n] ** 2)) for n in range(n_max + 1)])
    rn = weights.T @ g
    return np.array([[np.sum(w * x * x * rn[n] * spherical_jn(l, k * x)) for n in range(n_max + 1)]
                     for l in range(l_max + 1)])


def reference(structure, species, cutoff, dw, n_max, l_max, k_cutoff, p, radius=None, centres=None):
    numbers, positions, cell = structure
    radius = cutoff if radius is None else radius
    recip = 2 * np.pi * np.linalg.inv(cell).T
    volume = abs(np.linalg.det(cell))
    reach = [int(np.ceil(k_cutoff / (2 * np.pi) * np.linalg.norm(cell[i]))) + 1 for i in range(3)]
    ks = []
    for c in np.ndindex(*(2 * e + 1 for e in reach)):
        c = np.array(c) - reach
        if not c.any():
            continue
        k = c @ recip
        if np.dot(k, k) < k_cutoff**2:
            ks.append(k)
    ks = np.array(ks)
    norms = np.linalg.norm(ks, axis=1)
    cache = {}
    radial = np.array([cache.setdefault(round(kn, 12), radial_values(kn, l_max, n_max, radius)) for kn in norms])
    ylm = real_harmonics(l_max, ks / norms[:, None])
    g = np.array([kernel(p, kn, dw) for kn in norms]) * 4 * np.pi / volume
    s, nl, nn = len(species), (l_max + 1) ** 2, n_max + 1
    out = np.zeros((len(numbers), s, s, nl, nn))
    for i in range(len(numbers)) if centres is None else centres:
        a = species.index(numbers[i])
        for t, z in enumerate(species):
            phase = np.zeros(len(ks), complex)
            for b_ in np.flatnonzero(numbers == z):
                phase += np.exp(1j * ks @ (positions[b_] - positions[i]))
            for l in range(l_max + 1):
                for m in range(-l, l + 1):
                    lm = l * l + l + m
                    total = (1j) ** (-l) * np.sum(g[:, None] * radial[:, l, :] * ylm[:, lm, None] * phase[:, None], axis=0)
                    out[i, a, t, lm] = total.real
    return out.reshape(len(numbers), -1)


# ---------------------------------------------------------------- against the reference


# A wide density puts k^2 dw^2 / 2 well above 1 (the other evaluation of E1).
@pytest.mark.parametrize("dw", [0.4, 1.1])
@pytest.mark.parametrize("p", range(1, 10))
def test_against_direct_reciprocal_sum(p, dw):
    kw = dict(cutoff=2.5, density_width=dw, max_radial=2, max_angular=3, k_cutoff=4.0, exponent=p)
    got = lode(batch(TRI), **kw)
    want = reference(TRI, SPECIES, 2.5, dw, 2, 3, 4.0, p)
    scale = np.abs(want).max()
    np.testing.assert_allclose(got, want, rtol=0, atol=1e-9 * scale)


def test_radial_radius_sets_the_basis():
    kw = dict(cutoff=2.5, density_width=0.4, max_radial=2, max_angular=2, k_cutoff=3.5)
    got = lode(batch(TRI), radial_radius=3.3, **kw)
    want = reference(TRI, SPECIES, 2.5, 0.4, 2, 2, 3.5, 1, radius=3.3)
    np.testing.assert_allclose(got, want, rtol=0, atol=1e-9 * np.abs(want).max())
    assert np.array_equal(lode(batch(TRI), radial_radius=2.5, **kw), lode(batch(TRI), **kw))
    # Outside kind 4 the radius has no effect.
    e = d.compute_spherical_expansion(*batch(TRI), SPECIES, cutoff=2.5, max_radial=2, max_angular=2)
    e2 = d.compute_spherical_expansion(*batch(TRI), SPECIES, cutoff=2.5, max_radial=2, max_angular=2,
                                       radial_radius=4.0)
    assert np.array_equal(e, e2)


def test_single_species_l0_kernel_sum():
    one = (np.array([8, 8], np.int32), TRI[1][:2], TRI[2])
    dw, kc = 0.5, 3.0
    got = lode(batch(one), species=[8], cutoff=3.0, density_width=dw, max_radial=1, max_angular=0, k_cutoff=kc)
    numbers, positions, cell = one
    recip = 2 * np.pi * np.linalg.inv(cell).T
    volume = abs(np.linalg.det(cell))
    want = np.zeros((2, 2))
    for c in np.ndindex(9, 9, 9):
        c = np.array(c) - 4
        k = c @ recip
        kn = np.linalg.norm(k)
        if not c.any() or kn >= kc:
            continue
        # Over the whole lattice: half of the doubled half-space weight per vector.
        w = (4 * np.pi / volume) * 4 * np.pi * np.exp(-kn * kn * dw * dw / 2) / kn**2
        r0 = radial_values(kn, 0, 1, 3.0)[0]
        for i in range(2):
            want[i] += w * r0 / math.sqrt(4 * np.pi) * sum(np.cos(k @ (positions[b_] - positions[i])) for b_ in range(2))
    np.testing.assert_allclose(got, want, rtol=1e-9)


# ---------------------------------------------------------------- limits and invariances


def test_convergence_as_k_cutoff_grows():
    kw = dict(cutoff=2.5, density_width=1.0, max_radial=2, max_angular=2)
    values = [lode(batch(TRI), k_cutoff=kc, **kw) for kc in (3.0, 4.0, 5.0, 6.0, 7.0)]
    steps = [np.abs(b_ - a).max() for a, b_ in zip(values, values[1:])]
    assert all(later < earlier for earlier, later in zip(steps, steps[1:]))
    assert steps[-1] < 1e-6 * np.abs(values[-1]).max()


def test_independent_of_lattice_basis():
    numbers, positions, cell = TRI
    other = np.array([cell[0], cell[1] + cell[0], cell[2] - cell[1] + 2 * cell[0]])
    kw = dict(cutoff=2.5, max_radial=2, max_angular=3, k_cutoff=3.7)
    a = lode(batch(TRI), **kw)
    b_ = lode(batch((numbers, positions, other)), **kw)
    np.testing.assert_allclose(b_, a, rtol=1e-10, atol=1e-12 * np.abs(a).max())


def test_one_atom_moved_by_lattice_vector_and_blocks():
    numbers, positions, cell = FIVE
    kw = dict(cutoff=2.5, max_radial=2, max_angular=2, k_cutoff=3.0)
    a = lode(batch(FIVE), species=[1, 6, 8], **kw)
    moved = positions.copy()
    moved[3] += 2 * cell[1] - cell[2]
    np.testing.assert_allclose(lode(batch((numbers, moved, cell)), species=[1, 6, 8], **kw), a,
                               rtol=1e-10, atol=1e-12 * np.abs(a).max())
    # Only the centre's block is written, and the absent species (6) stays 0.
    c = a.reshape(5, 3, 3, 9, 3)
    for i, z in enumerate(numbers):
        centre = [1, 6, 8].index(z)
        assert not np.delete(c[i], centre, axis=0).any()
        assert not c[i, centre, 1].any()
        assert c[i, centre, 0].any() and c[i, centre, 2].any()


def test_repeated_calls_reuse_cache():
    kw = dict(cutoff=2.5, max_radial=3, max_angular=2, k_cutoff=3.0)
    a = lode(batch(TRI, FIVE), **kw)
    lode(batch(TRI), radial_radius=4.0, **kw)
    assert np.array_equal(lode(batch(TRI, FIVE), **kw), a)
    assert np.array_equal(lode(batch(TRI, FIVE), **kw), a)


# ---------------------------------------------------------------- messages


def test_exponent_messages_and_their_order():
    b = batch(TRI)
    with pytest.raises(ValueError, match="^invalid expansion descriptor parameters$"):
        lode(b, exponent=0)
    control = d.ComputeControl()
    control.reset(9)
    with pytest.raises(ValueError, match="^batch contains an atomic number outside calculator species$"):
        lode(b, species=[8], exponent=10, control=control)
    assert control.total() == 9
    # The exponent is tested after the reset.
    with pytest.raises(ValueError, match="^LODE exponent must be between 1 and 9$"):
        lode(batch(TRI, FIVE), exponent=10, control=control)
    assert control.total() == 2


def test_no_reciprocal_vectors():
    big = (TRI[0], TRI[1], TRI[2] * 3.0)
    # 2 pi / 12 is about 0.52: the small cell has vectors at 1.0, the big one none.
    assert lode(batch(TRI), k_cutoff=2.0).any()
    with pytest.raises(ValueError, match="^no LODE reciprocal vectors for the current cell and k_cutoff$"):
        lode(batch(TRI, big), k_cutoff=0.45)
    with pytest.raises(ValueError, match="^no LODE reciprocal vectors for the current cell and k_cutoff$"):
        lode(batch(TRI), k_cutoff=1.0)


def test_cube_just_above_first_shell():
    side = 5.0
    cube = (np.array([8, 1], np.int32), np.array([[0.3, 0.4, 0.5], [1.6, 2.2, 0.9]]), np.eye(3) * side)
    kc = 2 * np.pi / side * (1 + 1e-9)
    got = lode(batch(cube), cutoff=2.5, max_radial=1, max_angular=1, k_cutoff=kc)
    want = reference(cube, SPECIES, 2.5, 0.3, 1, 1, kc, 1)
    np.testing.assert_allclose(got, want, rtol=0, atol=1e-9 * np.abs(want).max())


def test_k_list_too_large_is_memory_error():
    for kc in (1e6, 1e300):
        with pytest.raises(MemoryError):
            lode(batch(TRI), k_cutoff=kc)


def test_wide_basis_needs_long_series_and_stays_finite():
    # k sigma up to about 65: the confluent series needs thousands of terms.
    kw = dict(max_radial=3, max_angular=2, radial_radius=60.0, k_cutoff=2.5)
    a = lode(batch(TRI), **kw)
    assert np.all(np.isfinite(a)) and a.any()
    q = np.linalg.qr(np.random.default_rng(5).normal(size=(3, 3)))[0]
    numbers, positions, cell = TRI
    b_ = lode(batch((numbers, positions @ q.T, cell @ q.T)), **kw)
    na = [np.linalg.norm(a.reshape(3, 2, 2, 9, 4)[:, :, :, l * l:(l + 1) ** 2], axis=3) for l in range(3)]
    nb = [np.linalg.norm(b_.reshape(3, 2, 2, 9, 4)[:, :, :, l * l:(l + 1) ** 2], axis=3) for l in range(3)]
    np.testing.assert_allclose(nb, na, rtol=1e-8, atol=1e-12 * np.abs(a).max())


def test_very_wide_basis_uses_the_large_argument_form():
    a = lode(batch(TRI), max_radial=3, max_angular=1, radial_radius=1e5, k_cutoff=2.5)
    assert np.all(np.isfinite(a)) and a.any()


# Densities so narrow or so wide that the kernel's powers of the width leave
# double range (inf, or 0 * inf) are refused with the family's numeric error,
# never returned as inf or NaN in the rows; a sound call afterwards is intact.
@pytest.mark.parametrize("dw, p", [(1e-150, 6), (1e-160, 2), (1e-170, 3), (1e-200, 9), (1e150, 9), (1e160, 2),
                                   (1e300, 3)])
@pytest.mark.parametrize("structures", [(TRI,), (TRI, FIVE)])
def test_kernel_out_of_range_is_an_error(dw, p, structures):
    kw = dict(cutoff=2.5, max_radial=2, max_angular=2)
    want = lode(batch(*structures), **kw)
    with pytest.raises(ValueError) as err:
        lode(batch(*structures), density_width=dw, exponent=p, **kw)
    assert str(err.value) == "expansion radial integral overflow"
    assert np.array_equal(lode(batch(*structures), **kw), want)


# ---------------------------------------------------------------- large cells


def rattled_rock_salt(reps, a=5.64, seed=3):
    """NaCl supercell of reps^3 conventional cells, every atom moved a little."""
    base = np.array([[0, 0, 0], [0.5, 0.5, 0], [0.5, 0, 0.5], [0, 0.5, 0.5]])
    frac = np.concatenate([base, base + [0.5, 0, 0]]) % 1.0
    grid = np.indices((reps,) * 3).reshape(3, -1).T
    positions = (frac[None] + grid[:, None]).reshape(-1, 3) * a
    positions += np.random.default_rng(seed).normal(scale=0.05, size=positions.shape)
    numbers = np.tile(np.array([11] * 4 + [17] * 4, np.int32), len(grid))
    return numbers, positions, np.eye(3) * a * reps


@pytest.fixture(scope="module")
def salt():
    return rattled_rock_salt(3)  # 216 atoms, 345 k vectors at k_cutoff 2


SALT_KW = dict(cutoff=5.0, density_width=1.0, max_radial=6, max_angular=3, k_cutoff=2.0)


def bits(a):
    return a.view(np.int64)


def test_large_cell_against_direct_reciprocal_sum(salt):
    got = lode(batch(salt), species=[11, 17], **SALT_KW)
    centres = [0, 5, 107, 215]
    want = reference(salt, [11, 17], 5.0, 1.0, 6, 3, 2.0, 1, centres=centres)
    np.testing.assert_allclose(got[centres], want[centres], rtol=0, atol=1e-9 * np.abs(want).max())


# One structure splits its k vectors and its atoms over the threads; a batch
# gives each structure to one thread. Every row is the same bits either way.
def test_rows_keep_their_bits_over_threads_and_batches(salt):
    species = [1, 6, 8, 11, 17]
    alone = {t: lode(batch(salt), species=species, num_threads=t, **SALT_KW) for t in (1, 2, 0)}
    assert np.count_nonzero(alone[1]) > alone[1].size // 20  # two of the 25 species blocks of a row
    together = {t: lode(batch(TRI, salt, FIVE), species=species, num_threads=t, **SALT_KW) for t in (1, 2, 0)}
    tri = lode(batch(TRI), species=species, num_threads=1, **SALT_KW)
    five = lode(batch(FIVE), species=species, num_threads=1, **SALT_KW)
    for t in (1, 2, 0):
        assert np.array_equal(bits(alone[t]), bits(alone[1])), t
        assert np.array_equal(bits(together[t][3:219]), bits(alone[1])), t
        assert np.array_equal(bits(together[t][:3]), bits(tri)), t
        assert np.array_equal(bits(together[t][219:]), bits(five)), t


MEMORY_CHILD = r"""
import json, sys
import numpy as np
import _descriptor_cpp as d
sys.path.insert(0, sys.argv[1])
from test_lode import rattled_rock_salt

def kib(field):
    with open("/proc/self/status") as status:
        return next(int(line.split()[1]) for line in status if line.startswith(field + ":"))

numbers, positions, cell = rattled_rock_salt(10)
arrays = (numbers, positions, cell[None], np.ones((1, 3), np.int32), np.array([0, len(numbers)], np.int64))
before = kib("VmRSS")
try:
    with open("/proc/self/clear_refs", "w") as f:
        f.write("5")  # the peak from here on
except OSError:
    pass
out = d.compute_spherical_expansion(*arrays, [11, 17], cutoff=5.0, density_width=1.0, max_radial=6,
                                    max_angular=4, kind=4, k_cutoff=1.0)
print(json.dumps({"extra": (kib("VmHWM") - before) * 1024, "result": out.nbytes, "finite": bool(np.isfinite(out).all()),
                  "shape": list(out.shape)}))
"""


# 8 000 atoms and 1 484 k vectors: a cosine and a sine of every pair would
# take 190 MB beside a result of 45 MB. The call's peak stays within twice
# its result and a fixed 100 MiB.
@pytest.mark.skipif(os.environ.get("ZV_SANITIZED") is not None, reason="the sanitizer's allocator changes the RSS")
def test_memory_of_a_large_cell_is_bounded_by_its_result():
    here = os.path.dirname(os.path.abspath(__file__))
    done = subprocess.run([sys.executable, "-c", MEMORY_CHILD, here], capture_output=True, text=True, timeout=120)
    assert done.returncode == 0, done.stderr
    got = json.loads(done.stdout.strip().splitlines()[-1])
    assert got["shape"] == [8000, 700] and got["finite"]
    assert got["extra"] <= 2 * got["result"] + (100 << 20), got
