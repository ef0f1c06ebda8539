"""build_neighbor_graph: the periodic neighbour search seen from Python."""

import os
import subprocess
import sys
import threading

import numpy as np
import pytest

import _descriptor_cpp as dc

CUTOFF_MESSAGE = "neighbor cutoff must be finite and positive"
GRAPH_SHAPES = "invalid single-structure neighbor graph shapes"
POSITIONS_SHAPES = "invalid single-structure neighbor positions"


def graph(positions, cell, cutoff, numbers=None, pbc=(1, 1, 1)):
    positions = np.asarray(positions, dtype=float).reshape(-1, 3)
    if numbers is None:
        numbers = np.full(len(positions), 14, dtype=np.int32)
    return dc.build_neighbor_graph(numbers, positions, np.asarray(cell, dtype=float), np.asarray(pbc), cutoff)


def rows(result):
    offsets = result[0]
    return [slice(offsets[i], offsets[i + 1]) for i in range(len(offsets) - 1)]


def random_cell(rng, kind):
    if kind == "cubic":
        return np.eye(3) * rng.uniform(5.0, 7.0)
    if kind == "triclinic":
        return np.eye(3) * rng.uniform(4.0, 6.0) + rng.uniform(-1.5, 1.5, (3, 3))
    if kind == "short":  # every lattice vector shorter than the cutoff
        return np.eye(3) * rng.uniform(1.6, 2.6, 3) + rng.uniform(-0.4, 0.4, (3, 3))
    if kind == "skewed":  # nearly parallel lattice vectors
        a = rng.uniform(3.5, 4.5)
        return np.array([[a, 0.0, 0.0], [0.93 * a, 0.45, 0.0], [0.9 * a, 0.3, 0.5]]) + rng.uniform(-0.02, 0.02, (3, 3))
    if kind == "thin":  # one long, two short vectors
        return np.diag([11.0, 1.9, 2.3]) + rng.uniform(-0.2, 0.2, (3, 3))
    raise ValueError(kind)


def random_structure(rng, kind, n):
    if kind == "vacuum":  # a cluster around a corner of a huge cell: far more bins than images
        cell = np.diag([400.0, 350.0, 420.0]) + rng.uniform(-5, 5, (3, 3))
        return rng.uniform(-3.0, 3.0, (n, 3)) % np.diag(cell), cell
    cell = random_cell(rng, kind)
    return rng.uniform(0.0, 1.0, (n, 3)) @ cell, cell


def brute_force(positions, cell, cutoff):
    """Every (i, j, shift) with |r_j + shift @ cell - r_i| <= cutoff, over a
    shift range generous enough for any positions (wrapped or not)."""
    frac = positions @ np.linalg.inv(cell)
    recip_norms = np.linalg.norm(np.linalg.inv(cell).T, axis=1)
    spread = np.ceil(frac.max(axis=0) - frac.min(axis=0))
    bound = (np.ceil(cutoff * recip_norms) + spread + 1).astype(int)
    grids = [np.arange(-b, b + 1) for b in bound]
    shifts = np.stack(np.meshgrid(*grids, indexing="ij"), axis=-1).reshape(-1, 3)
    translations = shifts @ cell
    found = set()
    for i, r in enumerate(positions):
        d = positions[None, :, :] + translations[:, None, :] - r  # (shifts, atoms, 3)
        s, j = np.nonzero(np.einsum("saj,saj->sa", d, d) <= cutoff * cutoff)
        found.update((i, int(jj), *map(int, shifts[ss])) for ss, jj in zip(s, j))
    return found


def entry_set(result):
    offsets, neighbors, shifts = result[0], result[1], result[2]
    centres = np.repeat(np.arange(len(offsets) - 1), np.diff(offsets))
    return {(int(i), int(j), *map(int, s)) for i, j, s in zip(centres, neighbors, shifts)}


# --- fixed small cases ----------------------------------------------------------------------------

SEVEN = [(0, 0, -1), (0, -1, 0), (-1, 0, 0), (0, 0, 0), (1, 0, 0), (0, 1, 0), (0, 0, 1)]
# With four bins just over 2 wide the positive face images share the centre's
# bins and follow it in image-list order.
AT_CUTOFF = [(0, 0, -1), (0, -1, 0), (-1, 0, 0), (0, 0, 0), (0, 0, 1), (0, 1, 0), (1, 0, 0)]


@pytest.mark.parametrize(
    "side, cutoff, shifts",
    [
        (10.0, 3.0, [(0, 0, 0)]),  # 27 images, only the centre itself
        (2.0, 2.5, SEVEN),  # face images at 2; edge images at 2*sqrt(2) stay out
        (2.0, 2.0, AT_CUTOFF),  # a distance equal to the cutoff is accepted
    ],
    ids=["lone-atom", "seven-entries", "at-cutoff"],
)
def test_single_atom_rows_in_fixed_order(side, cutoff, shifts):
    offsets, neighbors, got_shifts, vectors, squared = graph([[0, 0, 0]], np.eye(3) * side, cutoff)
    shifts = np.array(shifts, dtype=np.int32)
    np.testing.assert_array_equal(offsets, [0, len(shifts)])
    np.testing.assert_array_equal(neighbors, np.zeros(len(shifts)))
    np.testing.assert_array_equal(got_shifts, shifts)
    np.testing.assert_array_equal(vectors, side * shifts)
    np.testing.assert_array_equal(squared, np.where((shifts == 0).all(axis=1), 0.0, side * side))


def test_result_types_and_shapes():
    result = graph([[0, 0, 0], [1.0, 1.2, 0.8]], np.eye(3) * 4.0, 3.0)
    assert isinstance(result, tuple) and len(result) == 5
    assert [a.dtype for a in result] == [np.int64, np.int32, np.int32, np.float64, np.float64]
    m = len(result[1])
    assert [a.shape for a in result] == [(3,), (m,), (m, 3), (m, 3), (m,)]
    assert all(a.flags.c_contiguous and a.flags.writeable for a in result)


def test_zero_atoms():
    result = dc.build_neighbor_graph(np.zeros(0, np.int32), np.zeros((0, 3)), np.eye(3), [1, 1, 1], 2.0)
    np.testing.assert_array_equal(result[0], [0])
    assert [a.shape for a in result[1:]] == [(0,), (0, 3), (0, 3), (0,)]


def test_every_row_holds_its_centre_once_and_entries_are_consistent():
    rng = np.random.default_rng(1)
    positions, cell = random_structure(rng, "triclinic", 40)
    offsets, neighbors, shifts, vectors, squared = result = graph(positions, cell, 4.5)
    assert offsets[0] == 0 and np.all(np.diff(offsets) >= 1)
    for i, row in enumerate(rows(result)):
        self_entries = (neighbors[row] == i) & (shifts[row] == 0).all(axis=1)
        assert self_entries.sum() == 1
        assert np.all(vectors[row][self_entries] == 0.0)
    centres = np.repeat(np.arange(len(positions)), np.diff(offsets))
    expected = positions[neighbors] + shifts @ cell - positions[centres]
    np.testing.assert_allclose(vectors, expected, rtol=0, atol=1e-12)
    dx, dy, dz = vectors.T
    np.testing.assert_array_equal(squared, (dx * dx + dy * dy) + dz * dz)  # same evaluation order
    assert np.all(squared <= 4.5**2)


# --- independent references -----------------------------------------------------------------------


@pytest.mark.parametrize("kind", ["cubic", "triclinic", "short", "skewed", "thin", "vacuum"])
@pytest.mark.parametrize("seed", [0, 1])
def test_same_entries_as_brute_force(kind, seed):
    rng = np.random.default_rng(100 * seed + len(kind))
    positions, cell = random_structure(rng, kind, 12)
    cutoff = 4.0
    assert entry_set(graph(positions, cell, cutoff)) == brute_force(positions, cell, cutoff)


@pytest.mark.parametrize("kind, n_atoms", [("triclinic", 30), ("short", 20), ("skewed", 6)])
def test_same_pairs_as_ase(kind, n_atoms):
    ase_nl = pytest.importorskip("ase.neighborlist")
    rng = np.random.default_rng(7)
    positions, cell = random_structure(rng, kind, n_atoms)
    cutoff = 3.7
    i, j, shifts, dist = ase_nl.primitive_neighbor_list(
        "ijSd", (True, True, True), cell, positions, cutoff, self_interaction=False
    )
    expected = {(int(a), int(b), *map(int, s)) for a, b, s in zip(i, j, shifts)}
    result = graph(positions, cell, cutoff)
    got = entry_set(result) - {(a, a, 0, 0, 0) for a in range(len(positions))}
    assert got == expected
    # Distances agree with the reference for every pair.
    lookup = {(int(a), int(b), *map(int, s)): d for a, b, s, d in zip(i, j, shifts, dist)}
    centres = np.repeat(np.arange(len(positions)), np.diff(result[0]))
    for c, n, s, d2 in zip(centres, result[1], result[2], result[4]):
        key = (int(c), int(n), *map(int, s))
        if key in lookup:
            assert np.sqrt(d2) == pytest.approx(lookup[key], abs=1e-12)


# --- atoms outside the cell -----------------------------------------------------------------------


@pytest.mark.parametrize("kind", ["triclinic", "short", "skewed"])
def test_atoms_moved_by_lattice_vectors_keep_their_neighbours(kind):
    rng = np.random.default_rng(3)
    positions, cell = random_structure(rng, kind, 15)
    moved = positions + rng.integers(-3, 4, (len(positions), 3)) @ cell
    cutoff = 4.0

    def per_centre(pos):
        offsets, neighbors, _, vectors, squared = result = graph(pos, cell, cutoff)
        return [
            sorted(zip(neighbors[row], np.round(vectors[row], 8).tolist(), np.round(squared[row], 8)))
            for row in rows(result)
        ]

    assert per_centre(moved) == per_centre(positions)
    # Found images are the brute-force ones, shifted by each atom's move.
    assert entry_set(graph(moved, cell, cutoff)) == brute_force(moved, cell, cutoff)


def test_wrapped_positions_are_not_widened():
    # Fractional coordinates in [0, 1): the same image ranges as the plain
    # rule, visible in the fixed order of the seven-entry example.
    for corner in ([0.0, 0.0, 0.0], [1.999, 1.999, 1.999]):
        result = graph([corner], np.eye(3) * 2.0, 2.5)
        assert [tuple(s) for s in result[2]] == SEVEN


# --- checks and errors ----------------------------------------------------------------------------


@pytest.mark.parametrize(
    "numbers, positions, cell, pbc, message",
    [
        (np.zeros(4), np.zeros((4, 3)), np.eye(3), np.ones((3, 1)), GRAPH_SHAPES),
        (np.zeros(4), np.zeros((4, 3)), np.eye(3), np.ones(2), GRAPH_SHAPES),
        (np.zeros(4), np.zeros((4, 3)), np.eye(3).ravel(), np.ones(3), GRAPH_SHAPES),
        (np.zeros(4), np.zeros((4, 3)), np.eye(3)[None], np.ones(3), GRAPH_SHAPES),
        (np.zeros(4), np.zeros((4, 3)), np.zeros((3, 2)), np.ones(3), GRAPH_SHAPES),
        (np.zeros(4), np.zeros((4, 2)), np.zeros((3, 2)), np.ones(3), GRAPH_SHAPES),  # cell checked first
        (np.zeros(4), np.zeros((4, 2)), np.eye(3), np.ones(3), POSITIONS_SHAPES),
        (np.zeros(4), np.zeros(12), np.eye(3), np.ones(3), POSITIONS_SHAPES),
        (np.zeros(4), np.zeros((4, 3, 1)), np.eye(3), np.ones(3), POSITIONS_SHAPES),
        (np.zeros(5), np.zeros((4, 3)), np.eye(3), np.ones(3), POSITIONS_SHAPES),
        (np.zeros(3), np.zeros((4, 3)), np.eye(3), np.ones(3), POSITIONS_SHAPES),
    ],
)
def test_shape_checks(numbers, positions, cell, pbc, message):
    with pytest.raises(ValueError) as info:
        dc.build_neighbor_graph(numbers, positions, cell, pbc, 1.0)
    assert str(info.value) == message


def test_zero_dimensional_numbers_raise_index_error():
    with pytest.raises(IndexError, match="^invalid axis"):
        dc.build_neighbor_graph(np.int32(1), np.zeros((1, 3)), np.eye(3), np.ones(3), 1.0)


def test_numbers_give_only_the_atom_count_and_pbc_is_ignored():
    rng = np.random.default_rng(5)
    positions, cell = random_structure(rng, "triclinic", 4)
    base = dc.build_neighbor_graph(np.full(4, 8), positions, cell, [1, 1, 1], 3.0)
    for numbers, pbc in [(np.zeros((4, 2)), [1, 1, 1]), (np.full(4, -3), [0, 0, 0]), (np.arange(4), [2, -1, 0])]:
        other = dc.build_neighbor_graph(numbers, positions, cell, pbc, 3.0)
        for a, b in zip(base, other):
            np.testing.assert_array_equal(a, b)


@pytest.mark.parametrize("cutoff", [0.0, -1.0, np.nan, np.inf, -np.inf])
@pytest.mark.parametrize("n_atoms", [0, 2])
def test_bad_cutoff(cutoff, n_atoms):
    with pytest.raises(ValueError) as info:
        dc.build_neighbor_graph(np.zeros(n_atoms), np.zeros((n_atoms, 3)), np.eye(3), [1, 1, 1], cutoff)
    assert str(info.value) == CUTOFF_MESSAGE


@pytest.mark.parametrize(
    "cell, positions, message",
    [
        ([[1, 0, 0], [1, 0, 0], [0, 0, 1]], [[0, 0, 0]], "cell matrix is singular"),
        (np.diag([1.0, 1.0, 1e-15]), [[0, 0, 0]], "cell matrix is singular"),
        (np.diag([1.0, np.nan, 1.0]), [[0, 0, 0]], "cell matrix is singular"),
        (np.diag([1.0, np.inf, 1.0]), [[0, 0, 0]], "cell matrix is singular"),
        (np.eye(3), [[0, 0, 0], [0, np.nan, 0]], "positions must be finite"),
        (np.eye(3), [[np.inf, 0, 0]], "positions must be finite"),
    ],
)
def test_bad_contents(cell, positions, message):
    with pytest.raises(ValueError) as info:
        graph(positions, cell, 1.5)
    assert str(info.value) == message


@pytest.mark.parametrize(
    "cell, positions, cutoff",
    [
        (np.eye(3), [[0, 0, 0]], 1e6),  # image count beyond 32 bits
        (np.eye(3), [[0, 0, 0]], 1e12),  # an image range beyond 32 bits
        (np.eye(3), [[0, 0, 0]], 1e300),  # beyond 64 bits
        (np.diag([1e-7, 1e4, 1e4]), [[0, 0, 0]], 1e3),  # a thin cell
        (np.eye(3), [[0, 0, 0], [3e9, 0, 0]], 1.0),  # an atom far outside the cell
    ],
)
def test_image_lists_that_cannot_be_held_raise_memory_error(cell, positions, cutoff):
    with pytest.raises(MemoryError):
        graph(positions, cell, cutoff)


@pytest.mark.parametrize("cutoff", ["5", None, [1.0]])
def test_cutoff_of_the_wrong_type(cutoff):
    with pytest.raises(TypeError):
        dc.build_neighbor_graph([14], [[0, 0, 0]], np.eye(3), [1, 1, 1], cutoff)


def test_arguments_by_keyword_lists_and_other_layouts():
    rng = np.random.default_rng(9)
    positions, cell = random_structure(rng, "triclinic", 6)
    base = graph(positions, cell, 3.5)
    others = [
        dc.build_neighbor_graph(
            numbers=[14] * 6, positions=positions.tolist(), cell=cell.tolist(), pbc=[1, 1, 1], cutoff=3.5
        ),
        dc.build_neighbor_graph(np.full(6, 14.0), np.asfortranarray(positions), cell.T.copy().T, np.ones(3), 3.5),
        dc.build_neighbor_graph(np.full(6, 14), np.hstack([positions, positions])[:, :3], cell, [1, 1, 1], 3.5),
    ]
    for other in others:
        for a, b in zip(base, other):
            np.testing.assert_array_equal(a, b)


# --- threads --------------------------------------------------------------------------------------

THREAD_SCRIPT = """
import sys, numpy as np, _descriptor_cpp as dc
rng = np.random.default_rng(4)
cell = np.eye(3) * 9.0 + rng.uniform(-1, 1, (3, 3))
positions = rng.uniform(0, 1, (300, 3)) @ cell
result = dc.build_neighbor_graph(np.ones(300), positions, cell, [1, 1, 1], 5.0)
sys.stdout.buffer.write(b"".join(a.tobytes() for a in result))
"""


def test_thread_count_does_not_change_the_list():
    outputs = []
    for threads in ("1", "3", "8"):
        env = dict(os.environ, OMP_NUM_THREADS=threads)
        done = subprocess.run([sys.executable, "-c", THREAD_SCRIPT], env=env, capture_output=True, check=True)
        outputs.append(done.stdout)
    assert len(outputs[0]) > 0
    assert outputs[1] == outputs[0] and outputs[2] == outputs[0]


def test_concurrent_calls_from_python_threads():
    rng = np.random.default_rng(6)
    positions, cell = random_structure(rng, "triclinic", 200)
    expected = graph(positions, cell, 4.0)
    results = [None] * 4

    def work(k):
        results[k] = graph(positions, cell, 4.0)

    workers = [threading.Thread(target=work, args=(k,)) for k in range(4)]
    for w in workers:
        w.start()
    for w in workers:
        w.join()
    for result in results:
        for a, b in zip(expected, result):
            np.testing.assert_array_equal(a, b)
