"""The `zentravolix` package: batch arrays from ASE structures, the GTO basis, the linear potential's least-squares
system and fit, and its ASE calculator, checked against ASE's numerical forces and stresses, the model's own
definition and energy conservation in molecular dynamics."""

import os
import pickle
import re
import subprocess
import sys
from types import SimpleNamespace

import numpy as np
import pytest
from scipy.integrate import simpson

import _descriptor_cpp as dc
import zentravolix
from helpers import example_env
from test_guide import guide_function

ase = pytest.importorskip("ase")
from ase import units  # noqa: E402
from ase.build import bulk  # noqa: E402
from ase.calculators.emt import EMT  # noqa: E402
from ase.calculators.fd import calculate_numerical_forces, calculate_numerical_stress  # noqa: E402
from ase.calculators.singlepoint import SinglePointCalculator  # noqa: E402
from ase.calculators.calculator import PropertyNotImplementedError  # noqa: E402
from ase.md.verlet import VelocityVerlet  # noqa: E402

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "examples"))
import _batch  # noqa: E402

REACH = 3.7169221888498383  # SOAP's neighbour list reaches r_cut + REACH * sigma


def test_importing_the_package_imports_neither_ase_nor_anything_beyond_numpy():
    code = ("import sys, zentravolix; before = {m for m in ('ase', 'scipy', 'dask') if m in sys.modules};"
            " zentravolix.LinearModelCalculator; print(sorted(before), 'ase' in sys.modules)")
    done = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, env=example_env(),
                          timeout=120)
    assert done.returncode == 0, done.stderr
    assert done.stdout.split("\n")[0] == "[] True"  # ASE comes with its calculator only


def test_every_public_name_has_a_docstring():
    for name in zentravolix.__all__:
        assert (getattr(zentravolix, name).__doc__ or "").strip(), name
    for name in ("calculator", "energies", "predict"):
        assert getattr(zentravolix.LinearModel, name).__doc__.strip(), name


# -- batch -----------------------------------------------------------------------------------------------------------


def test_batch_arrays_and_layout():
    structures = list(_batch.example_structures().values())
    numbers, positions, cells, pbc, offsets = zentravolix.batch(structures)
    assert [a.dtype for a in (numbers, positions, cells, pbc, offsets)] == [np.int32, np.float64, np.float64,
                                                                            np.int32, np.int64]
    assert offsets.tolist() == [0, 8, 71, 74]
    assert positions.shape == (74, 3) and cells.shape == (3, 3, 3) and pbc.shape == (3, 3)
    assert pbc.tolist() == [[1, 1, 1]] * 3  # the molecule is boxed and periodic
    np.testing.assert_array_equal(cells[2], np.eye(3) * 10.0)
    np.testing.assert_array_equal(positions[8:71], structures[1].positions)
    assert np.sum(numbers[8:71] == 8) == 31 and np.sum(numbers[8:71] == 12) == 32  # one O vacancy


def test_batch_of_three_gives_each_structure_its_own_rows():
    # Rows of a batch equal the rows of each structure computed alone: the offsets and cells line up.
    structures = list(_batch.example_structures().values())
    opts = dc.AcsfOptions()
    opts.species, opts.r_cut = [1, 8, 12], 4.0
    opts.g2_params, opts.n_g2 = [0.5, 2.0], 1
    calc = dc.AcsfCalculator(opts)
    together = calc.compute(*zentravolix.batch(structures), control=None)
    alone = np.concatenate([calc.compute(*zentravolix.batch([a])) for a in structures])
    np.testing.assert_allclose(together, alone, rtol=1e-13, atol=1e-13)


def test_one_atoms_is_one_structure_and_any_object_alike_will_do():
    atoms = _batch.example_structures()["MgO crystal"]
    alike = SimpleNamespace(numbers=atoms.numbers.tolist(), positions=atoms.positions.tolist(),
                            cell=atoms.cell.array.tolist(), pbc=True)
    for arrays in (zentravolix.batch(atoms), zentravolix.batch([alike]), zentravolix.batch(iter([alike]))):
        for got, want in zip(arrays, zentravolix.batch([atoms])):
            assert got.dtype == want.dtype
            np.testing.assert_array_equal(got, want)


def test_batch_of_no_structures_is_empty_and_computes():
    arrays = zentravolix.batch([])
    assert [a.shape for a in arrays] == [(0,), (0, 3), (0, 3, 3), (0, 3), (1,)]
    opts = dc.AcsfOptions(species=[8], r_cut=3.0, g2_params=[0.5, 0.0], n_g2=1)
    assert dc.AcsfCalculator(opts).compute(*arrays).shape == (0, 2)


def structure(**changes):
    base = dict(numbers=[8, 12], positions=[[0.0, 0.0, 0.0], [1.0, 1.0, 1.0]], cell=np.eye(3) * 4.0, pbc=[1, 1, 1])
    base.update(changes)
    return SimpleNamespace(**base)


@pytest.mark.parametrize("bad, error, message", [
    (structure(positions=[[0.0, 0.0, 0.0]]), ValueError,
     "structure 1: 2 atomic numbers but positions of shape (1, 3), expected (2, 3)"),
    (structure(numbers=[[8, 12]]), ValueError, "structure 1: numbers has shape (1, 2), expected (atoms,)"),
    (structure(numbers=[8.0, 12.0]), TypeError, "structure 1: numbers must be integers, got float64"),
    (structure(numbers=[8, 2**32 + 1]), ValueError, "structure 1: atomic number 4294967297 does not fit in int32"),
    (structure(cell=[4.0, 4.0, 4.0]), ValueError, "structure 1: cell has shape (3,), expected (3, 3)"),
    (structure(pbc=[1, 1]), ValueError, "structure 1: pbc has shape (2,), expected (3,)"),
], ids=["positions", "numbers shape", "float numbers", "int32 range", "cell", "pbc"])
def test_batch_names_the_structure_whose_arrays_do_not_fit(bad, error, message):
    # Atoms of one structure must never be counted into another: each is checked on its own.
    with pytest.raises(error) as caught:
        zentravolix.batch([structure(), bad])
    assert str(caught.value) == message


# -- the GTO basis ---------------------------------------------------------------------------------------------------


def radial_functions(alphas, betas, n_max, l, r):
    a = np.asarray(alphas[l * n_max:(l + 1) * n_max])
    b = np.asarray(betas[l * n_max * n_max:(l + 1) * n_max * n_max]).reshape(n_max, n_max)
    primitives = r[None, :] ** l * np.exp(-a[:, None] * r[None, :] ** 2)
    return b @ primitives  # row n: sum over n' of betas[l, n, n'] r^l exp(-alpha_n' r^2)


@pytest.mark.parametrize("n_max", [1, 4, 8])
def test_gto_basis_is_orthonormal_for_every_accepted_l_max(n_max):
    r_cut = 5.0
    alphas, betas = zentravolix.gto_basis(n_max, 20, r_cut)
    assert len(alphas) == n_max * 21 and len(betas) == n_max * n_max * 21
    assert np.all(np.asarray(alphas) > 0.0)
    assert np.all(np.isfinite(betas))
    r = np.linspace(0.0, 8.0 * r_cut, 40001)
    for l in range(21):
        f = radial_functions(alphas, betas, n_max, l, r)
        gram = simpson(f[:, None, :] * f[None, :, :] * r**2, x=r, axis=-1)
        np.testing.assert_allclose(gram, np.eye(n_max), atol=1e-7, err_msg=f"l = {l}")


def test_gto_basis_prefix_is_the_basis_of_a_smaller_l_max():
    alphas, betas = zentravolix.gto_basis(6, 20, 4.0)
    small_a, small_b = zentravolix.gto_basis(6, 3, 4.0)
    assert small_a == alphas[:len(small_a)] and small_b == betas[:len(small_b)]


def test_gto_basis_gives_the_rows_of_the_guides_recipe():
    recipe = guide_function("soap.md", "gto_basis")
    rows = []
    for basis in (recipe, zentravolix.gto_basis):
        opts = dc.SoapOptions(species=[1, 8, 12], species_weights=[1.0, 0.8, 1.2], r_cut=4.5, sigma=0.5, n_max=5, l_max=6,
                              inner_average=False)
        opts.alphas, opts.betas = basis(5, 6, 4.5)
        rows.append(dc.SoapCalculator(opts).compute(*zentravolix.batch(_batch.example_structures().values()),
                                                    inner_average=False))
    assert rows[0].tobytes() == rows[1].tobytes()


@pytest.mark.parametrize("l_max", [0, 1, 5, 7, 13, 20])
def test_soap_accepts_the_gto_basis(l_max):
    opts = dc.SoapOptions()
    opts.species, opts.species_weights = [12], [1.0]
    opts.r_cut, opts.sigma, opts.n_max, opts.l_max = 3.0, 0.5, 3, l_max
    opts.alphas, opts.betas = zentravolix.gto_basis(opts.n_max, opts.l_max, opts.r_cut)
    numbers = np.array([12, 12], dtype=np.int32)
    positions = np.array([[0.0, 0.0, 0.0], [1.2, 1.4, 1.9]])
    cells = (np.eye(3) * 4.0)[None]
    row = dc.SoapCalculator(opts).compute(numbers, positions, cells, np.ones((1, 3), np.int32),
                                          np.array([0, 2], np.int64))
    assert row.shape == (1, 6 * (l_max + 1))
    assert np.all(np.isfinite(row)) and np.all(row[0, ::6] > 0.0)  # (p, p) entries are sums of squares


def test_soap_refuses_l_max_beyond_twenty():
    opts = dc.SoapOptions()
    opts.species, opts.species_weights = [12], [1.0]
    opts.n_max, opts.l_max = 2, 21
    opts.alphas, opts.betas = zentravolix.gto_basis(2, 21, opts.r_cut)
    with pytest.raises(ValueError, match=r"^invalid SOAP parameters"):
        dc.SoapCalculator(opts).compute(np.array([12], np.int32), np.zeros((1, 3)), (np.eye(3) * 4.0)[None],
                                        np.ones((1, 3), np.int32), np.array([0, 1], np.int64))


@pytest.mark.parametrize("args, message", [
    ((0, 3, 4.0), "gto_basis: n_max must be an integer >= 1, got 0"),
    ((2.5, 3, 4.0), "gto_basis: n_max must be an integer >= 1, got 2.5"),
    ((4, -1, 4.0), "gto_basis: l_max must be an integer >= 0, got -1"),
    ((4, 3, 0.0), "gto_basis: r_cut must be a finite number > 0, got 0.0"),
    ((4, 3, float("nan")), "gto_basis: r_cut must be a finite number > 0, got nan"),
])
def test_gto_basis_refuses_what_makes_no_basis(args, message):
    with pytest.raises(ValueError) as caught:
        zentravolix.gto_basis(*args)
    assert str(caught.value) == message


# -- the linear potential --------------------------------------------------------------------------------------------


def soap_options(r_cut=4.0, sigma=0.5, n_max=3, l_max=3, smooth=True, species=(29, 79)):
    """SOAP of one row per atom, smooth for forces when asked (weighting function 1, r0 at the list's reach)."""
    opts = dc.SoapOptions(species=list(species), species_weights=[1.0] * len(species), r_cut=r_cut, sigma=sigma,
                          n_max=n_max, l_max=l_max, inner_average=False, num_threads=1)
    opts.alphas, opts.betas = zentravolix.gto_basis(n_max, l_max, r_cut)
    if smooth:
        opts.weighting_has_function, opts.weighting_function = True, 1
        opts.weighting_r0, opts.weighting_m = r_cut + REACH * sigma, 1.0
    return opts


def acsf_options(species=(29, 79)):
    opts = dc.AcsfOptions(species=list(species), r_cut=4.5, num_threads=1)
    opts.g2_params, opts.n_g2 = [0.3, 2.4, 0.3, 3.4, 1.0, 2.6], 3
    opts.g4_params, opts.n_g4 = [0.05, 1.0, 1.0, 0.05, 2.0, -1.0], 2
    return opts


FAMILIES = {"SOAP": (soap_options, dc.SoapCalculator), "ACSF": (acsf_options, dc.AcsfCalculator)}


def copper(repeat=(2, 2, 2), gold=0.0, rattle=0.05, strain=0.01, seed=0, cubic=False):
    """fcc copper (the primitive cell is triclinic, 60 degree angles), some atoms turned to gold, strained and
    rattled."""
    rng = np.random.default_rng(seed)
    atoms = bulk("Cu", "fcc", a=3.61, cubic=cubic).repeat(repeat)
    atoms.numbers[rng.random(len(atoms)) < gold] = 79
    e = rng.uniform(-strain, strain, (3, 3))
    atoms.set_cell(atoms.cell.array @ (np.eye(3) + (e + e.T) / 2), scale_atoms=True)
    atoms.positions += rng.normal(0.0, rattle, atoms.positions.shape)
    return atoms


def labelled(structures):
    for atoms in structures:
        atoms.calc = EMT()
    return structures


@pytest.fixture(scope="module")
def emt_data():
    """Twelve EMT-labelled Cu and Cu-Au cells of 8 atoms (triclinic) and 16 (cubic)."""
    return labelled([copper((2, 2, 2), gold=0.3 * (k % 3) / 2, seed=k) for k in range(8)]
                    + [copper((2, 1, 1), gold=0.25, seed=20 + k, cubic=True) for k in range(4)])


def made_up_model(family, seed=0):
    options = FAMILIES[family][0]()
    width = FAMILIES[family][1](options).feature_count
    rng = np.random.default_rng(seed)
    return zentravolix.LinearModel(options, rng.normal(0.0, 1.0 / np.sqrt(width), width), [-3.5, -1.2])


def own_energy(model, atoms):
    """E = sum over atoms of (w . row + constant of the species), rows from compute itself."""
    calc = FAMILIES["SOAP" if isinstance(model.options, dc.SoapOptions) else "ACSF"][1](model.options)
    kw = {"inner_average": False} if isinstance(calc, dc.SoapCalculator) else {}
    rows = calc.compute(*zentravolix.batch(atoms), **kw)
    return float(np.sum(rows @ model.weights) + sum(model.constants[model.species.index(z)] for z in atoms.numbers))


@pytest.mark.parametrize("family", FAMILIES)
def test_ase_calculator_against_numerical_forces_stress_and_its_own_energy(family, emt_data):
    model = zentravolix.fit_linear(FAMILIES[family][1](FAMILIES[family][0]()), emt_data)
    atoms = copper((2, 2, 2), gold=0.3, rattle=0.08, strain=0.02, seed=99)  # triclinic
    assert abs(atoms.cell.cellpar()[3:] - 60.0).max() > 0.3
    atoms.calc = zentravolix.LinearModelCalculator(model)
    energy, forces, stress = atoms.get_potential_energy(), atoms.get_forces(), atoms.get_stress()
    assert abs(energy - own_energy(model, atoms)) <= 1e-10 * abs(energy)
    assert np.abs(forces).max() > 0.1 and np.abs(stress).max() > 1e-3
    np.testing.assert_allclose(forces, calculate_numerical_forces(atoms, 1e-4), rtol=0, atol=1e-7)
    np.testing.assert_allclose(stress, calculate_numerical_stress(atoms, 1e-5), rtol=0, atol=1e-8)
    # the fitted model follows EMT: energies, forces and stress near the reference's
    reference = atoms.copy()
    reference.calc = EMT()
    assert abs(energy - reference.get_potential_energy()) / len(atoms) < 0.02
    assert np.abs(forces - reference.get_forces()).max() < 0.3


@pytest.mark.parametrize("family", FAMILIES)
def test_predict_of_a_batch_is_each_structure_alone(family, emt_data):
    model = made_up_model(family)
    energies, forces, stresses = model.predict(emt_data)
    first = 0
    for s, atoms in enumerate(emt_data):
        e, f, st = model.predict(atoms)
        np.testing.assert_allclose(e, energies[s:s + 1], rtol=1e-12)
        np.testing.assert_allclose(f, forces[first:first + len(atoms)], rtol=1e-10, atol=1e-12)
        np.testing.assert_allclose(st, stresses[s:s + 1], rtol=1e-10, atol=1e-14)
        first += len(atoms)
    assert model.energies(emt_data).tobytes() == energies.tobytes()  # rows alone: the same bits


def labels_of(model, structures):
    """Copies of the structures labelled by `model` through its ASE calculator."""
    out = []
    for atoms in structures:
        atoms = atoms.copy()
        atoms.calc = zentravolix.LinearModelCalculator(model)
        out.append(atoms)
    return out


@pytest.mark.parametrize("family", FAMILIES)
def test_fit_to_a_linear_models_own_labels_gives_that_model_back(family, emt_data):
    # Signs, Voigt order and volumes of the system agree with the calculator's, which agrees with ASE's differences.
    truth = made_up_model(family, seed=3)
    data = labels_of(truth, emt_data)
    fitted = zentravolix.fit_linear(FAMILIES[family][1](truth.options), data)
    energies, forces, stresses = fitted.predict(data)
    want = truth.predict(data)
    np.testing.assert_allclose(energies, want[0], rtol=0, atol=1e-8 * np.abs(want[0]).max())
    np.testing.assert_allclose(forces, want[1], rtol=0, atol=1e-8 * np.abs(want[1]).max())
    np.testing.assert_allclose(stresses, want[2], rtol=0, atol=1e-8 * np.abs(want[2]).max())
    if family == "ACSF":  # few columns, all independent: the weights themselves come back
        np.testing.assert_allclose(fitted.weights, truth.weights, rtol=1e-7, atol=1e-9)
        np.testing.assert_allclose(fitted.constants, truth.constants, rtol=1e-7)


def test_the_weights_decide_which_quantity_wins(emt_data):
    # Energies of one model, forces and stresses of another: no weights fit both, and the heavier quantity wins.
    a, b = made_up_model("ACSF", seed=1), made_up_model("ACSF", seed=2)
    data = []
    for atoms, by_a, by_b in zip(emt_data, labels_of(a, emt_data), labels_of(b, emt_data)):
        copy = atoms.copy()
        copy.calc = SinglePointCalculator(copy, energy=by_a.get_potential_energy(), forces=by_b.get_forces(),
                                          stress=by_b.get_stress())
        data.append(copy)
    calc = dc.AcsfCalculator(acsf_options())
    per_atom = np.array([len(s) for s in data])
    errors = {}
    for label, weights in (("energy", (1e4, 1e-3, 1e-3)), ("forces", (1e-4, 30.0, 1000.0))):
        model = zentravolix.fit_linear(calc, data, *weights)
        energies, forces, _ = model.predict(data)
        errors[label] = (np.abs((energies - a.predict(data)[0]) / per_atom).max(),
                         np.abs(forces - b.predict(data)[1]).max())
    assert errors["energy"][0] < 1e-4 < errors["forces"][0]
    assert errors["forces"][1] < 1e-3 < errors["energy"][1]


def test_a_quantity_of_weight_zero_is_not_read():
    # Labels without a stress, as a data set of molecules in boxes may have: stress_weight 0 fits them.
    data = []
    for atoms in labelled([copper((2, 2, 2), gold=0.25, seed=k) for k in range(4)]):
        copy = atoms.copy()
        copy.calc = SinglePointCalculator(copy, energy=atoms.get_potential_energy(), forces=atoms.get_forces())
        data.append(copy)
    calc = dc.AcsfCalculator(acsf_options())
    with pytest.raises(PropertyNotImplementedError):
        zentravolix.linear_system(calc, data)
    matrix, targets = zentravolix.linear_system(calc, data, stress_weight=0.0)
    assert matrix.shape == (4 + 3 * 32, calc.feature_count + 2) and targets.shape == (4 + 3 * 32,)
    matrix, targets = zentravolix.linear_system(calc, data, force_weight=0.0, stress_weight=0.0)
    assert matrix.shape == (4, calc.feature_count + 2)
    model = zentravolix.fit_linear(calc, data, stress_weight=0.0)
    assert np.isfinite(model.weights).all()


@pytest.mark.parametrize("change, args, error, message", [
    ({"inner_average": True}, {}, ValueError, "a linear potential needs one row per atom: set the options'"
     " inner_average and outer_average to False"),
    ({"outer_average": True}, {}, ValueError, "a linear potential needs one row per atom: set the options'"
     " inner_average and outer_average to False"),
    ({}, {"force_weight": -1.0}, ValueError, "force_weight must be a finite number >= 0, got -1.0"),
    ({}, {"stress_weight": float("inf")}, ValueError, "stress_weight must be a finite number >= 0, got inf"),
    ({}, {"energy_weight": 0.0, "force_weight": 0.0, "stress_weight": 0.0}, ValueError,
     "every quantity has weight 0: nothing to fit"),
])
def test_fit_refusals(change, args, error, message, emt_data):
    opts = soap_options()
    for name, value in change.items():
        setattr(opts, name, value)
    with pytest.raises(error) as caught:
        zentravolix.fit_linear(dc.SoapCalculator(opts), emt_data[:2], **args)
    assert str(caught.value) == message


def test_a_structure_without_atoms_is_refused(emt_data):
    empty = emt_data[0][:0]
    with pytest.raises(ValueError, match=r"^structure 1 has no atoms: its energy per atom is undefined$"):
        zentravolix.linear_system(dc.AcsfCalculator(acsf_options()), [emt_data[0], empty])


@pytest.mark.parametrize("weights, constants, message", [
    (np.zeros(3), [0.0, 0.0], "weights has shape (3,), expected (14,): one per column"),
    (np.zeros(14), [0.0], "constants has shape (1,), expected (2,): one per species"),
])
def test_model_checks_its_arrays(weights, constants, message):
    with pytest.raises(ValueError) as caught:
        zentravolix.LinearModel(acsf_options(), weights, constants)
    assert str(caught.value) == message


@pytest.mark.parametrize("family", FAMILIES)
def test_model_pickles_and_keeps_its_own_copy_of_the_options(family, emt_data):
    model = made_up_model(family)
    before = model.predict(emt_data[:3])
    back = pickle.loads(pickle.dumps(model))
    for got, want in zip(back.predict(emt_data[:3]), before):
        assert got.tobytes() == want.tobytes()
    options = FAMILIES[family][0]()
    copy = zentravolix.LinearModel(options, model.weights, model.constants)
    options.r_cut = 1.0
    copy.options.r_cut = 1.0
    assert copy.options.r_cut == model.options.r_cut != 1.0


class WithVjp:
    """A calculator that offers compute_vjp (made here from the sparse layout) and counts its calls."""

    def __init__(self, calc):
        self.calc, self.calls = calc, 0
        self.options, self.species, self.feature_count = calc.options, calc.species, calc.feature_count

    def compute(self, *arrays, **kw):
        return self.calc.compute(*arrays, **kw)

    def compute_vjp(self, numbers, positions, cells, pbc, offsets, row_weights, control=None):
        self.calls += 1
        _, pairs, gradients, strain = self.calc.compute_gradients(numbers, positions, cells, pbc, offsets)
        position_grads = np.zeros((len(numbers), 3))
        np.add.at(position_grads, pairs[:, 1], np.einsum("paf,pf->pa", gradients, row_weights[pairs[:, 0]]))
        owner = np.repeat(np.arange(len(offsets) - 1), np.diff(offsets))
        strain_grads = np.zeros((len(offsets) - 1, 3, 3))
        np.add.at(strain_grads, owner, np.einsum("rabf,rf->rab", strain, row_weights))
        return position_grads, strain_grads


@pytest.mark.parametrize("family", FAMILIES)
def test_forces_come_from_compute_vjp_where_the_calculator_has_it(family, emt_data):
    model = made_up_model(family)
    summed = model.predict(emt_data[:4])
    model._calculator = WithVjp(model.calculator())
    with_vjp = model.predict(emt_data[:4])
    assert model._calculator.calls == 1
    assert with_vjp[0].tobytes() == summed[0].tobytes()
    for got, want in zip(with_vjp[1:], summed[1:]):
        np.testing.assert_allclose(got, want, rtol=1e-10, atol=1e-12 * np.abs(want).max())


# -- smooth SOAP for forces ------------------------------------------------------------------------------------------


@pytest.mark.parametrize("smooth, agrees", [(False, False), (True, True)], ids=["cut Gaussians", "smooth recipe"])
def test_forces_at_a_neighbour_just_inside_the_reach(smooth, agrees):
    # Atom 1 sits 1e-4 A inside atom 0's reach: a difference step of 1e-3 A takes it out of the list and back. The
    # cut Gaussian makes the energy jump there; the smooth recipe's weight and its slope are zero at the reach.
    opts = soap_options(smooth=smooth, species=(29,))
    reach = opts.r_cut + REACH * opts.sigma
    u = np.array([0.6, 0.48, 0.64])
    positions = np.array([[0.0, 0.0, 0.0], (reach - 1e-4) * u, [1.8, 1.6, 0.3], [-1.1, 0.7, 2.0]]) + 6.0
    atoms = ase.Atoms("Cu4", positions=positions, cell=np.eye(3) * 14.0, pbc=True)
    calc = dc.SoapCalculator(opts)
    model = zentravolix.LinearModel(opts, np.random.default_rng(1).normal(0, 1, calc.feature_count), [0.0])
    atoms.calc = zentravolix.LinearModelCalculator(model)
    difference = np.abs(atoms.get_forces()[:2] - calculate_numerical_forces(atoms, 1e-3, iatoms=[0, 1])).max()
    assert (difference < 1e-5) == agrees, difference
    assert (difference > 1e-3) != agrees, difference


def test_md_with_the_smooth_recipe_conserves_the_energy():
    # NVE molecular dynamics of 32 Cu atoms from 600 K, 600 steps of 0.5 fs, under a SOAP model fitted to EMT on
    # four structures. Without the recipe, images crossing the reach make the total energy jump, by up to 1.7e-3
    # meV/atom in a step here (0.022 meV/atom away from the start at most); with it, 8e-5 and 0.004, as under EMT.
    opts = soap_options(r_cut=4.0, n_max=4, l_max=3, species=(29,))
    train = labelled([copper((2, 2, 2), rattle=0.1, strain=0.02, seed=40 + k, cubic=True) for k in range(4)])
    model = zentravolix.fit_linear(dc.SoapCalculator(opts), train)
    atoms = bulk("Cu", "fcc", a=3.61, cubic=True).repeat((2, 2, 2))
    atoms.calc = zentravolix.LinearModelCalculator(model)
    rng = np.random.default_rng(5)
    masses = atoms.get_masses()
    atoms.set_momenta(rng.normal(size=(len(atoms), 3)) * np.sqrt(masses * units.kB * 600.0)[:, None])
    atoms.set_momenta(atoms.get_momenta() - masses[:, None] * atoms.get_momenta().sum(0) / masses.sum())
    dynamics = VelocityVerlet(atoms, timestep=0.5 * units.fs)
    energies = [atoms.get_total_energy()]
    for _ in range(600):
        dynamics.run(1)
        energies.append(atoms.get_total_energy())
    per_atom = (np.array(energies) - energies[0]) / len(atoms) * 1000.0  # meV/atom
    assert atoms.get_temperature() > 150.0  # the atoms did move
    assert np.abs(np.diff(per_atom)).max() < 5e-4
    assert np.abs(per_atom).max() < 0.01


# -- the guide's pages -----------------------------------------------------------------------------------------------

ROOT = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..")
NUMBER = re.compile(r"[-+]?\d+(?:\.\d+)?(?:e[-+]?\d+)?")


def assert_printed_as_shown(printed, shown, where):
    """The lines printed are those the page shows: the same words, numbers within 10 % (or 0.005)."""
    printed, shown = printed.strip().splitlines(), shown.strip().splitlines()
    assert len(printed) == len(shown), (where, printed, shown)
    for got, want in zip(printed, shown):
        assert NUMBER.sub("#", got) == NUMBER.sub("#", want), (where, got, want)
        got_numbers = [float(v) for v in NUMBER.findall(got)]
        want_numbers = [float(v) for v in NUMBER.findall(want)]
        np.testing.assert_allclose(got_numbers, want_numbers, rtol=0.1, atol=0.005, err_msg=f"{where}: {got}")


def test_the_fitting_guide_runs_and_prints_what_it_shows(capsys):
    # docs/fitting.md is one script: its blocks run in order, and each output block is what the code before it
    # printed.
    with open(os.path.join(ROOT, "docs", "fitting.md")) as page:
        blocks = re.findall(r"```(python|text)\n(.*?)```", page.read(), re.S)
    assert [kind for kind, _ in blocks].count("text") >= 5
    scope = {}
    for k, (kind, body) in enumerate(blocks):
        if kind == "python":
            exec(compile(body, f"docs/fitting.md, block {k}", "exec"), scope)
        else:
            assert_printed_as_shown(capsys.readouterr().out, body, f"docs/fitting.md, block {k}")


def test_the_readmes_first_lines_use_the_package():
    with open(os.path.join(ROOT, "README.md")) as readme:
        text = readme.read()
    assert text.splitlines()[2:4] == [
        "    ./dev.sh example    # fresh machine: set up, build, install and run examples/quickstart.py",
        "    ./dev.sh test       # fresh machine: set up, build, install and run the whole test suite (C++ and"
        " Python)"]
    first = re.findall(r"```python\n(.*?)```", text, re.S)[0]
    scope = {}
    exec(compile(first, "README.md", "exec"), scope)
    assert scope["rows"].shape == (4, 50)  # as its comment says
