"""A potential linear in a calculator's rows: its least-squares fit to energies, forces and stresses, and its
evaluation."""

import numbers

import numpy as np

import _descriptor_cpp as dc

from ._arrays import batch

# ASE's Voigt order of a stress: xx yy zz yz xz xy.
VOIGT = (np.array([0, 1, 2, 1, 0, 0]), np.array([0, 1, 2, 2, 2, 1]))


def _calculator_of(options):
    """A new calculator of the options' family: SoapOptions gives a SoapCalculator, and so on."""
    name = type(options).__name__
    family = getattr(dc, name[: -len("Options")] + "Calculator", None) if name.endswith("Options") else None
    if family is None:
        raise TypeError(f"no calculator of the module takes {name}")
    return family(options)


def _check_per_atom_rows(options):
    if getattr(options, "inner_average", False) or getattr(options, "outer_average", False):
        raise ValueError("a linear potential needs one row per atom: set the options' inner_average and"
                         " outer_average to False")


def _species_counts(numbers, offsets, species):
    """(structures, species) atom counts; every number is one of `species` (the compute call has checked)."""
    order = np.argsort(species)
    index = order[np.searchsorted(np.asarray(species)[order], numbers)]
    owner = np.repeat(np.arange(len(offsets) - 1), np.diff(offsets))
    counts = np.zeros((len(offsets) - 1, len(species)))
    np.add.at(counts, (owner, index), 1.0)
    return counts


def _rows(calculator, arrays):
    """The rows of compute (per atom: a SOAP call says so with its averaging flags)."""
    if isinstance(calculator.options, dc.SoapOptions):
        return calculator.compute(*arrays, inner_average=False, outer_average=False)
    return calculator.compute(*arrays)


def forces_and_virials(calculator, arrays, weights):
    """Rows, forces (atoms, 3) in eV/Angstrom and virials (structures, 3, 3) in eV of the energy
    ``w . (sum of a structure's rows)``, for the five batch ``arrays``.

    This is the one place where the forces come from the calculator: from ``compute_vjp`` where the calculator
    has it (row weights ``w`` on every row), else from the summed layout of ``compute_gradients``.
    """
    if hasattr(calculator, "compute_vjp"):
        rows = _rows(calculator, arrays)
        row_weights = np.ascontiguousarray(np.broadcast_to(weights, rows.shape))
        position_grads, strain_grads = calculator.compute_vjp(*arrays, row_weights)
        return rows, -np.asarray(position_grads), -np.asarray(strain_grads)
    rows, gradients, strain = calculator.compute_gradients(*arrays, summed=True)
    return rows, -(gradients @ weights), -(strain @ weights)


def _volumes(cells):
    return np.abs(np.linalg.det(cells))


class LinearModel:
    """A potential linear in the rows of a descriptor calculator.

    The energy of a structure is ``E = sum over its atoms i of (weights . row_i + constants[species of i])``
    (eV), with row_i the row of atom i that a calculator built from ``options`` gives. Forces are -dE/dx
    (eV/Angstrom) and the stress is (1/V) dE/d strain (eV/Angstrom^3), as ASE's ``get_stress``.

    Attributes: ``options`` (read-only: a copy of the calculator's options), ``weights`` (float64, one per column
    of a row), ``species`` (the calculator's atomic numbers) and ``constants`` (float64, one per species, in that
    order). The model pickles and copies; ``fit_linear`` makes one, ``LinearModelCalculator`` runs it under ASE.
    """

    def __init__(self, options, weights, constants):
        self._calculator = _calculator_of(options)  # holds its own copy of the options
        _check_per_atom_rows(options)
        self._options = self._calculator.options
        self.species = list(self._calculator.species)
        self.weights = np.array(weights, dtype=np.float64)
        self.constants = np.array(constants, dtype=np.float64)
        width = self._calculator.feature_count
        if self.weights.shape != (width,):
            raise ValueError(f"weights has shape {self.weights.shape}, expected ({width},): one per column")
        if self.constants.shape != (len(self.species),):
            raise ValueError(f"constants has shape {self.constants.shape}, expected ({len(self.species)},):"
                             " one per species")

    def __getstate__(self):
        state = dict(self.__dict__)
        state["_calculator"] = None  # rebuilt from the options where it is needed
        return state

    def __repr__(self):
        return (f"LinearModel({type(self._options).__name__}, {len(self.weights)} weights, species {self.species},"
                f" constants {np.array2string(self.constants, precision=6)})")

    @property
    def options(self):
        """The calculator's options: a new copy (changing it changes nothing of the model; make a new model with
        the changed options instead, for example another ``num_threads``)."""
        return self.calculator().options

    def calculator(self):
        """The descriptor calculator of the model's options (built once, then reused)."""
        if self._calculator is None:
            self._calculator = _calculator_of(self._options)
        return self._calculator

    def energies(self, structures):
        """Energies (structures,) in eV of one structure or a sequence of them (see ``batch``); rows only."""
        arrays = batch(structures)
        rows = _rows(self.calculator(), arrays)
        return self._energies(rows, arrays)

    def _energies(self, rows, arrays):
        numbers, _, _, _, offsets = arrays
        per_atom = rows @ self.weights
        sums = np.zeros(len(offsets) - 1)
        np.add.at(sums, np.repeat(np.arange(len(sums)), np.diff(offsets)), per_atom)
        return sums + _species_counts(numbers, offsets, self.species) @ self.constants

    def predict(self, structures):
        """``(energies, forces, stresses)`` of one structure or a sequence of them: eV (structures,),
        eV/Angstrom (atoms, 3) in batch order, eV/Angstrom^3 (structures, 6) in Voigt order xx yy zz yz xz xy."""
        arrays = batch(structures)
        rows, forces, virials = forces_and_virials(self.calculator(), arrays, self.weights)
        stresses = -virials[:, VOIGT[0], VOIGT[1]] / _volumes(arrays[2])[:, None]
        return self._energies(rows, arrays), forces, stresses


def _labels(structures, want_forces, want_stresses):
    """Energies, forces and Voigt stresses that the structures' own calculators give (ASE's methods)."""
    energies = np.array([s.get_potential_energy() for s in structures], dtype=np.float64)
    forces = (np.concatenate([np.asarray(s.get_forces(), dtype=np.float64).reshape(-1, 3) for s in structures])
              if want_forces else None)
    stresses = (np.array([np.asarray(s.get_stress(voigt=True), dtype=np.float64) for s in structures])
                .reshape(-1, 6) if want_stresses else None)
    return energies, forces, stresses


def _weight(name, value):
    if isinstance(value, bool) or not isinstance(value, numbers.Real) or not np.isfinite(value) or value < 0:
        raise ValueError(f"{name} must be a finite number >= 0, got {value!r}")
    return float(value)


def linear_system(calculator, structures, energy_weight=1000.0, force_weight=30.0, stress_weight=1000.0):
    """The least-squares system ``(matrix, targets)`` of a ``LinearModel`` of ``calculator``'s rows, fitted to
    the energies, forces and stresses that labelled structures' calculators give (ASE ``Atoms`` whose
    ``get_potential_energy``, ``get_forces`` and ``get_stress`` answer, such as those of ASE's EMT or a file read
    with its labels).

    The unknowns are the model's weights (one per column of a row), then its constants (one per species of the
    calculator, in its order). The rows of ``matrix`` and ``targets``, each multiplied by its quantity's weight:
    - one per structure: its energy per atom, eV/atom;
    - three per atom (x, y, z, atoms in batch order): the forces, eV/Angstrom;
    - six per structure (xx yy zz yz xz xy): the stress, eV/Angstrom^3.
    A weight is the inverse of the error that counts as much as another quantity's error at its own weight;
    a quantity whose weight is 0 is neither read from the structures nor put into the system. The rows and their
    gradients come from one ``compute_gradients(..., summed=True)`` call over every structure: the matrix holds
    (structures + 3 atoms + 6 structures) x (columns + species) values, plus the call's (3 + 9/atoms) x columns per
    atom.
    """
    energy_weight = _weight("energy_weight", energy_weight)
    force_weight = _weight("force_weight", force_weight)
    stress_weight = _weight("stress_weight", stress_weight)
    _check_per_atom_rows(calculator.options)
    structures = [structures] if hasattr(structures, "numbers") else list(structures)
    arrays = batch(structures)
    numbers, _, cells, _, offsets = arrays
    atoms_in = np.diff(offsets)
    if np.any(atoms_in == 0):
        raise ValueError(f"structure {int(np.argmax(atoms_in == 0))} has no atoms: its energy per atom is undefined")
    energies, forces, stresses = _labels(structures, force_weight > 0, stress_weight > 0)
    rows, gradients, strain = calculator.compute_gradients(*arrays, summed=True)
    if rows.shape[0] != len(numbers):
        raise ValueError(f"a linear potential needs one row per atom, got {rows.shape[0]} rows for {len(numbers)}"
                         " atoms")
    width, n_species = rows.shape[1], len(calculator.species)
    counts = _species_counts(numbers, offsets, list(calculator.species))
    owner = np.repeat(np.arange(len(atoms_in)), atoms_in)
    sums = np.zeros((len(atoms_in), width))
    np.add.at(sums, owner, rows)
    blocks, targets = [], []
    if energy_weight > 0:
        blocks.append(energy_weight * np.hstack([sums, counts]) / atoms_in[:, None])
        targets.append(energy_weight * energies / atoms_in)
    if force_weight > 0:
        # F = -dE/dx: the weights' columns are minus the gradients; the constants give no force.
        blocks.append(force_weight * np.hstack([-gradients.reshape(-1, width), np.zeros((3 * len(numbers), n_species))]))
        targets.append(force_weight * forces.ravel())
    if stress_weight > 0:
        voigt = strain[:, VOIGT[0], VOIGT[1], :] / _volumes(cells)[:, None, None]
        blocks.append(stress_weight * np.hstack([voigt.reshape(-1, width), np.zeros((6 * len(atoms_in), n_species))]))
        targets.append(stress_weight * stresses.ravel())
    if not blocks:
        raise ValueError("every quantity has weight 0: nothing to fit")
    return np.vstack(blocks), np.concatenate(targets)


def fit_linear(calculator, structures, energy_weight=1000.0, force_weight=30.0, stress_weight=1000.0):
    """A ``LinearModel`` of ``calculator``'s rows fitted to labelled structures: ``linear_system`` solved in the
    least-squares sense (NumPy's ``lstsq`` on the columns scaled to unit length, which takes the smallest solution
    where columns depend on each other).

    The calculator must make one row per atom and have ``compute_gradients`` (SOAP and ACSF); the model keeps a
    copy of its options. See ``linear_system`` for the weights of the quantities and the memory the fit takes.
    """
    matrix, targets = linear_system(calculator, structures, energy_weight, force_weight, stress_weight)
    width = calculator.feature_count
    # Columns scaled to unit length first: the rows' columns and the species counts differ by orders of magnitude,
    # and where columns depend on each other the smallest solution of the scaled system leaves no column a huge
    # weight that others cancel.
    scale = np.sqrt(np.einsum("ij,ij->j", matrix, matrix))
    scale[scale == 0.0] = 1.0
    solution = np.linalg.lstsq(matrix / scale, targets, rcond=None)[0] / scale
    return LinearModel(calculator.options, solution[:width], solution[width:])
