"""Parameters every check accepts whose values leave double range: each entry
refuses the call with ValueError and its family's message instead of
returning inf or NaN, on every road it has (one thread or several, one
structure or several). Two non-finite values are the descriptors' own and
still come back: the inf of the Coulomb matrix of coincident atoms and the
NaN of an ACSF angular function whose negative base takes a fractional
power."""

import numpy as np
import pytest

import _descriptor_cpp as dc
import soap_reference
import test_mtp2
import test_mtp4
import test_nep
import test_polysoap
from every_entry import rock_salt
from helpers import make_batch

NA_CL = [11, 17]
CUTOFF = 4.5
# 32 atoms: enough for two threads on the roads that give each at least 16.
SALT = rock_salt((2, 2, 1))
LONE_NA = ([11], [[1.0, 1.0, 1.0]], 20.0 * np.eye(3))  # no neighbour within any cut-off used here


def soap(threads, average=(False, False), **fields):
    o = dc.SoapOptions()
    o.species, o.species_weights = NA_CL, [1.0, 1.0]
    o.r_cut, o.sigma, o.n_max, o.l_max = CUTOFF, 0.5, 3, 2
    alphas, betas = soap_reference.gto_basis(3, 2, CUTOFF)
    o.radial_basis, o.alphas, o.betas = 0, alphas.ravel().tolist(), betas.ravel().tolist()
    o.inner_average, o.outer_average = average
    o.num_threads = threads
    for name, value in fields.items():
        setattr(o, name, value)
    calc = dc.SoapCalculator(o)
    return lambda b: calc.compute(*b, inner_average=average[0], outer_average=average[1])


def grid_soap(threads, scale):
    r, w, values = soap_reference.grid_basis(3, CUTOFF)
    return soap(threads, radial_basis=1, radial_grid=r.tolist(), radial_weights=w.tolist(),
                radial_values=(values * scale).ravel().tolist())


def acsf(threads, **fields):
    o = dc.AcsfOptions()
    o.species, o.r_cut, o.num_threads = NA_CL, CUTOFF, threads
    for name, value in fields.items():
        setattr(o, name, value)
    calc = dc.AcsfCalculator(o)
    return lambda b: calc.compute(*b)


def vestra(threads):
    o = dc.VestraMlffOptions()
    o.species, o.r_cut, o.n_radial, o.l_max, o.num_threads = NA_CL, CUTOFF, 3, 2, threads
    o.normalize_radial = o.normalize_angular = o.super_vector = True
    # sqrt(1.7e308) on both unit-length blocks: the squares of the weighted
    # row sum to 3.4e308, which would scale the whole row to zeros.
    o.radial_weight = o.angular_weight = 1.7e308
    calc = dc.VestraMlffCalculator(o)
    return lambda b: calc.compute(*b)


def mbtr(**kw):
    args = dict(species=NA_CL, geometry=1, weighting=1, r_cut=CUTOFF, grid_min=0.0, grid_max=6.0, grid_n=30)
    args.update(kw)
    return lambda b: dc.compute_mbtr(*b, **args)


def lode(threads):
    # The LODE potential of a width this narrow at exponent 9 is about 1e306
    # per atom; a thousand coincident atoms add up beyond double range.
    return lambda b: dc.compute_spherical_expansion(*b, [11], cutoff=2.0, density_width=4.5e-52, max_radial=3,
                                                    max_angular=2, kind=4, k_cutoff=1.5, exponent=9,
                                                    num_threads=threads)


COINCIDENT = ([11] * 1000, np.zeros((1000, 3)), 5.0 * np.eye(3))
# Two atoms half a cut-off of 1e-15 apart: the SO(3) radial normalisation of
# the highest functions, cutoff^(2n + 7), underflows.
CLOSE_PAIR = ([11, 11], [[1.0, 1.0, 1.0], [1.0 + 5e-16, 1.0, 1.0]], 5.0 * np.eye(3))
EAD_PAIR = ([1, 8], [[1.0, 1.0, 1.0], [1.15, 1.0, 1.0]], 30.0 * np.eye(3))
O_PAIR = ([8, 8], [[1.0, 1.0, 1.0], [2.2, 1.4, 0.7]], 9.0 * np.eye(3))
LONE_O = ([8], [[1.0, 1.0, 1.0]], 9.0 * np.eye(3))
H_PAIR = ([1, 1], [[1.0, 1.0, 1.0], [1.0, 2.5, 1.0]], 20.0 * np.eye(3))
LONE_H = ([1], [[1.0, 1.0, 1.0]], 20.0 * np.eye(3))
SI_PAIR = ([14, 14], [[1.0, 1.0, 1.0], [2.2, 1.9, 1.4]], 20.0 * np.eye(3))
LONE_SI = ([14], [[1.0, 1.0, 1.0]], 20.0 * np.eye(3))


def mtp2(tmp_path, threads):
    text = test_mtp2.potential_text(test_mtp2.OVERFLOW_POTENTIALS["scaling"])
    calc = test_mtp2.calculator(test_mtp2.write(tmp_path, text), [1], num_threads=threads)
    return lambda b: calc.compute(*b)


def mtp4(tmp_path, threads):
    calc = test_mtp4.calculator(tmp_path, test_mtp4.OVERFLOW_DOCUMENTS["params"], num_threads=threads)
    return lambda b: calc.compute(*b)


def nep(tmp_path, threads):
    _, path = test_nep.write_model(tmp_path, cutoffs=(4.0, 4.0), n_max=(1, 1), basis=(2, 2), l_max=4, flags=(1, 1),
                                   coefficients=test_nep.overflow_coefficients("angular"))
    calc = test_nep.calculator(path, threads)
    return lambda b: calc.compute(*b)


def polysoap(threads):
    calc = dc.PolySoapCalculator(test_polysoap.make_options(central_weight=[1e300, 1e300], num_threads=threads))
    return lambda b: calc.compute(*b)


SOAP_MESSAGE = "SOAP parameters give non-finite descriptors"
ACSF_MESSAGE = "ACSF parameters give non-finite descriptors"
MBTR_MESSAGE = "MBTR parameters give non-finite descriptors"
SO_MESSAGE = "SO spectrum parameters give non-finite descriptors"

# name: (entry(tmp_path, threads), overflowing structure, structure that fits, message, takes num_threads)
CASES = {
    # The weight c of the centre's own image, squared by the spectrum.
    "SOAP weighting_c": (lambda t, n: soap(n, weighting_has_function=True, weighting_function=1,
                                           weighting_c=1e160), SALT, None, SOAP_MESSAGE, True),
    "SOAP power-law weighting": (lambda t, n: soap(n, weighting_has_function=True, weighting_function=2,
                                                   weighting_c=1e160, weighting_d=1.0), SALT, None,
                                 SOAP_MESSAGE, True),
    "SOAP inner average": (lambda t, n: soap(n, (True, False), weighting_has_function=True, weighting_function=1,
                                             weighting_c=1e160), SALT, None, SOAP_MESSAGE, True),
    "SOAP outer average": (lambda t, n: soap(n, (False, True), weighting_has_function=True,
                                             weighting_function=3, weighting_c=1e160), SALT, None,
                           SOAP_MESSAGE, True),
    "SOAP GTO basis": (lambda t, n: soap(n, betas=(soap_reference.gto_basis(3, 2, CUTOFF)[1] * 1e160)
                                         .ravel().tolist()), SALT, None, SOAP_MESSAGE, True),
    "SOAP tabulated basis": (lambda t, n: grid_soap(n, 1e160), SALT, None, SOAP_MESSAGE, True),
    # cos(kappa r) of an infinite argument: NaN in a G3 column.
    "ACSF G3 kappa": (lambda t, n: acsf(n, g3_params=[1e308], n_g3=1), SALT, LONE_NA, ACSF_MESSAGE,
                      True),
    "ACSF G4 lambda": (lambda t, n: acsf(n, g4_params=[0.01, 2.0, 1e200], n_g4=1), SALT, LONE_NA,
                       ACSF_MESSAGE, True),
    "ACSF G5 zeta": (lambda t, n: acsf(n, g5_params=[0.01, 1e300, 3.0], n_g5=1), SALT, LONE_NA,
                     ACSF_MESSAGE, True),
    # An integer zeta of 2: a negative base squared, never NaN, and 1e200 squared overflows.
    "ACSF G4 negative lambda": (lambda t, n: acsf(n, g4_params=[0.01, 2.0, -1e200], n_g4=1), SALT,
                                LONE_NA, ACSF_MESSAGE, True),
    "Vestra-MLFF super vector": (lambda t, n: vestra(n), SALT, LONE_NA,
                                 "Vestra-MLFF parameters give non-finite descriptors", True),
    "MBTR negative scale": (lambda t, n: mbtr(scale=-200.0), SALT, LONE_NA, MBTR_MESSAGE, False),
    "MBTR negative scale local": (lambda t, n: mbtr(scale=-200.0, local=True), SALT, LONE_NA, MBTR_MESSAGE,
                                  False),
    "MBTR negative scale angles": (lambda t, n: mbtr(geometry=3, scale=-200.0, grid_max=180.0), SALT, LONE_NA,
                                   MBTR_MESSAGE, False),
    "MBTR negative scale local cosines": (lambda t, n: mbtr(geometry=4, scale=-200.0, local=True, grid_min=-1.0,
                                                            grid_max=1.0), SALT, LONE_NA, MBTR_MESSAGE, False),
    # (r / r_cut)^sharpness beyond double range: 0.63^-2000 for the nearest Na-Cl pairs.
    "MBTR negative sharpness": (lambda t, n: mbtr(geometry=2, weighting=3, sharpness=-2000.0, grid_max=1.0),
                                SALT, LONE_NA, MBTR_MESSAGE, False),
    "MBTR negative sharpness local": (lambda t, n: mbtr(geometry=1, weighting=3, sharpness=-2000.0, local=True),
                                      SALT, LONE_NA, MBTR_MESSAGE, False),
    "MBTR negative sharpness angles": (lambda t, n: mbtr(geometry=3, weighting=3, sharpness=-2000.0,
                                                         grid_max=180.0), SALT, LONE_NA, MBTR_MESSAGE, False),
    # Finite values near 1e195 whose squares would scale the row to zeros.
    "MBTR norm of large values": (lambda t, n: mbtr(scale=-150.0, normalization=1), SALT, LONE_NA,
                                  MBTR_MESSAGE, False),
    "SO(3) close pair": (lambda t, n: lambda b: dc.compute_so_spectrum(*b, kind=0, n_max=8, l_max=3,
                                                                       cutoff=1e-15),
                         CLOSE_PAIR, LONE_NA, SO_MESSAGE, False),
    "LODE": (lambda t, n: lode(n), COINCIDENT, LONE_NA, "expansion parameters give non-finite descriptors", True),
    # The families that already refused such rows, one case each.
    "SO(4)": (lambda t, n: lambda b: dc.compute_so_spectrum(*b, kind=2, l_max=3, cutoff=3.0, weight_scale=1e110),
              O_PAIR, LONE_O, SO_MESSAGE, False),
    "SNAP-like": (lambda t, n: lambda b: dc.compute_so_spectrum(*b, kind=3, twojmax=2, cutoff=3.0,
                                                                weight_scale=-1e110),
                  O_PAIR, LONE_O, SO_MESSAGE, False),
    "EAD": (lambda t, n: lambda b: dc.compute_ead(*b, max_degree=120, cutoff=0.2, eta=[0.4], rs=[0.3]), EAD_PAIR,
            LONE_O, "EAD parameters give non-finite descriptors", False),
    "Ewald sum matrix": (lambda t, n: lambda b: dc.compute_matrix(*b, n_atoms_max=32, kind=1, accuracy=1e-4,
                                                                  permutation="none", a=1e307, r_cut=5.0, g_cut=1.0),
                         SALT, None, "Ewald sum parameters give non-finite descriptors", False),
    "PolySOAP": (lambda t, n: polysoap(n), test_polysoap.FIVE, None, "PolySOAP parameters give non-finite features",
                 True),
    "MTP-2": (mtp2, H_PAIR, LONE_H, "MTP potential gives non-finite descriptors", True),
    "MTP-4": (mtp4, H_PAIR, LONE_H, "MTP potential gives non-finite descriptors", True),
    "NEP": (nep, SI_PAIR, LONE_SI, "NEP model gives non-finite descriptors", True),
}


def roads(threaded):
    layouts = ["one structure", "several structures"]
    return [(t, layout) for t in ([1, 2] if threaded else [None]) for layout in layouts]


PARAMS = [
    pytest.param(name, threads, layout, id=f"{name}-{layout}" + ("" if threads is None else f"-threads={threads}"))
    for name, case in CASES.items()
    for threads, layout in roads(case[4])
]


@pytest.mark.parametrize("name, threads, layout", PARAMS)
def test_values_beyond_double_range_raise_the_familys_message(tmp_path, name, threads, layout):
    make, overflowing, fits, message, _ = CASES[name]
    entry = make(tmp_path, 0 if threads is None else threads)
    # Several structures: the overflowing one last, after ones that fit where
    # the case has them, so the whole batch is refused for one structure.
    structures = [overflowing] if layout == "one structure" else [fits or overflowing] * 2 + [overflowing]
    with pytest.raises(Exception) as info:
        entry(make_batch(structures))
    assert type(info.value) is ValueError and str(info.value) == message
    if fits is not None:
        # The entry stays usable, and rows that fit come back finite.
        assert np.all(np.isfinite(entry(make_batch([fits] * 2))))


def test_acsf_nan_of_a_negative_base_to_a_fractional_power_is_returned():
    # zeta 1.5 and lambda -2 make (1 + lambda cos)/2 negative for every angle
    # with cos above 1/2: that function's column is NaN, by its definition,
    # and every other column stays finite.
    entry = acsf(1, g2_params=[0.5, 2.0], n_g2=1, g4_params=[0.01, 1.0, 1.0, 0.01, 1.5, -2.0], n_g4=2)
    rows = entry(make_batch([SALT]))
    # Two species of two radial columns, then three species pairs of the two G4 functions.
    radial, angular = rows[:, :4], rows[:, 4:].reshape(len(rows), 3, 2)
    assert np.isnan(angular[:, :, 1]).any()
    assert np.isfinite(radial).all() and np.isfinite(angular[:, :, 0]).all()
    assert not np.isinf(rows).any()


@pytest.mark.parametrize("entry", ["compute_coulomb_matrix", "compute_matrix"])
def test_coulomb_matrix_of_coincident_atoms_is_returned_infinite(entry):
    structure = ([8, 1, 1], [[1.0, 1.0, 1.0], [1.0, 1.0, 1.0], [2.0, 1.0, 1.0]], 6.0 * np.eye(3))
    kw = dict(n_atoms_max=3, permutation="none")
    if entry == "compute_matrix":
        kw["kind"] = 2
    rows = getattr(dc, entry)(*make_batch([structure]), **kw)
    matrix = rows.reshape(3, 3)
    assert np.isinf(matrix[0, 1]) and np.isinf(matrix[1, 0])
    assert np.isfinite(np.delete(matrix.ravel(), [1, 3])).all()
