"""The five batch arrays of the compute calls, from ASE Atoms or any structures alike."""

import numpy as np

_INT32 = np.iinfo(np.int32)


def _one_structure(s, structure):
    """numbers, positions, cell and pbc of one structure, converted and checked."""
    numbers = np.asarray(structure.numbers)
    if numbers.ndim != 1:
        raise ValueError(f"structure {s}: numbers has shape {numbers.shape}, expected (atoms,)")
    if numbers.size and numbers.dtype.kind not in "iu":
        raise TypeError(f"structure {s}: numbers must be integers, got {numbers.dtype}")
    if numbers.size and (numbers.min() < _INT32.min or numbers.max() > _INT32.max):
        outside = numbers[(numbers < _INT32.min) | (numbers > _INT32.max)][0]
        raise ValueError(f"structure {s}: atomic number {outside} does not fit in int32")
    positions = np.asarray(structure.positions, dtype=np.float64)
    if positions.shape != (len(numbers), 3):
        raise ValueError(f"structure {s}: {len(numbers)} atomic numbers but positions of shape {positions.shape},"
                         f" expected ({len(numbers)}, 3)")
    cell = np.asarray(structure.cell, dtype=np.float64)
    if cell.shape != (3, 3):
        raise ValueError(f"structure {s}: cell has shape {cell.shape}, expected (3, 3)")
    pbc = np.asarray(structure.pbc, dtype=bool)
    if pbc.shape not in ((), (3,)):
        raise ValueError(f"structure {s}: pbc has shape {pbc.shape}, expected (3,)")
    return numbers, positions, cell, np.broadcast_to(pbc, (3,))


def batch(structures):
    """The five arrays of a compute call from one structure or a sequence of them, in batch order.

    A structure is an ASE ``Atoms`` or any object with ``numbers`` (atoms,), ``positions`` (atoms, 3) in Angstrom,
    ``cell`` (3, 3, rows are the lattice vectors) and ``pbc`` (3 flags, or one for all three). One object that has
    ``numbers`` counts as one structure; anything else is iterated.

    Returns ``(numbers, positions, cells, pbc, offsets)``: int32 (atoms,), float64 (atoms, 3), float64
    (structures, 3, 3), int32 (structures, 3) and int64 (structures + 1,), where structure s is atoms
    ``offsets[s]`` to ``offsets[s + 1] - 1``. The arrays are new; the structures are not changed.

    Raises ValueError (or TypeError for atomic numbers that are not integers) naming the structure whose arrays
    do not fit together, before anything is computed, so that no atom is counted into the wrong structure.
    """
    if hasattr(structures, "numbers"):
        structures = [structures]
    parts = [_one_structure(s, structure) for s, structure in enumerate(structures)]
    counts = [len(p[0]) for p in parts]
    offsets = np.zeros(len(parts) + 1, dtype=np.int64)
    offsets[1:] = np.cumsum(counts, dtype=np.int64)
    if parts:
        numbers = np.concatenate([p[0] for p in parts]).astype(np.int32)
        positions = np.concatenate([p[1] for p in parts]).reshape(-1, 3)
    else:
        numbers, positions = np.zeros(0, np.int32), np.zeros((0, 3))
    cells = np.array([p[2] for p in parts], dtype=np.float64).reshape(-1, 3, 3)
    pbc = np.array([p[3] for p in parts], dtype=np.int32).reshape(-1, 3)
    return numbers, np.ascontiguousarray(positions), cells, pbc, offsets
