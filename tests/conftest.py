import numpy as np
import pytest


def cubic_batch(n_structures=1, atoms_per_structure=1, side=4.0, number=1):
    """A valid batch of simple cubic cells with atoms spread along the diagonal."""
    n_atoms = n_structures * atoms_per_structure
    numbers = np.full(n_atoms, number, dtype=np.int32)
    frac = (np.arange(atoms_per_structure) + 0.5) / max(atoms_per_structure, 1)
    positions = np.tile(np.outer(frac, np.ones(3)) * side, (n_structures, 1))
    cells = np.tile(np.eye(3) * side, (n_structures, 1, 1))
    pbc = np.ones((n_structures, 3), dtype=np.int32)
    offsets = np.arange(n_structures + 1, dtype=np.int64) * atoms_per_structure
    return numbers, positions, cells, pbc, offsets


@pytest.fixture
def rng():
    return np.random.default_rng(20261215)
