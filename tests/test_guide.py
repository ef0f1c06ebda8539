"""The recipes and column layouts that the user's guide gives hold for the module."""

import _thread
import pathlib
import re
import sys
import threading

import numpy as np
import pytest

import _descriptor_cpp as dc

ROOT = pathlib.Path(__file__).resolve().parent.parent
sys.path.insert(0, str(ROOT / "examples"))
import _batch  # noqa: E402


def guide_function(page, name):
    """Define the function `name` from the first Python block of docs/`page` that holds it."""
    text = (ROOT / "docs" / page).read_text()
    for block in re.findall(r"```python\n(.*?)```", text, re.S):
        if f"def {name}(" in block:
            # the imports and function definitions of the block, not its usage lines
            kept, inside = [], False
            for line in block.splitlines():
                if line.startswith(("import ", "from ", "def ")):
                    inside = line.startswith("def ")
                    kept.append(line)
                elif inside and (line.startswith(" ") or not line.strip()):
                    kept.append(line)
                else:
                    inside = False
            scope = {}
            exec(compile("\n".join(kept), f"docs/{page}", "exec"), scope)
            return scope[name]
    raise AssertionError(f"no {name} in docs/{page}")


def test_guide_gto_recipe_is_the_example_helper():
    recipe = guide_function("soap.md", "gto_basis")
    for n_max, l_max in [(1, 0), (3, 7), (8, 20)]:
        assert recipe(n_max, l_max, 4.5) == _batch.gto_basis(n_max, l_max, 4.5)


def test_guide_to_batch_is_the_example_helper():
    to_batch = guide_function("README-draft.md", "to_batch")
    structures = list(_batch.example_structures().values())
    for ours, theirs in zip(to_batch(structures), _batch.to_batch(structures)):
        assert ours.dtype == theirs.dtype
        np.testing.assert_array_equal(ours, theirs)


def mixed_oxide():
    """An MgO supercell with a vacancy, rattled, and a stray hydrogen: three species."""
    atoms = _batch.rattled_copies(_batch.example_structures()["MgO supercell with a vacancy"], 1, stdev=0.1)[0]
    atoms.append("H")
    atoms.positions[-1] = [1.0, 1.1, 0.9]
    return _batch.to_batch([atoms])


@pytest.fixture(scope="module")
def soap_rows():
    batch = mixed_oxide()
    out = {}
    for compression in (0, 2):
        opts = dc.SoapOptions()
        opts.species, opts.species_weights = [1, 8, 12], [1.0, 0.7, 1.3]
        opts.r_cut, opts.sigma, opts.n_max, opts.l_max = 3.5, 0.6, 3, 2
        opts.alphas, opts.betas = _batch.gto_basis(3, 2, 3.5)
        opts.compression, opts.inner_average = compression, False
        out[compression] = dc.SoapCalculator(opts).compute(*batch, inner_average=False)
    return out


def test_guide_soap_mode0_index_matches_the_species_sum_layout(soap_rows):
    # Compression 2 holds, for species s, sum over s2 of p(s, s2, l, n1, n2) with n1, n2 over all pairs; the guide's
    # index of compression 0 must find every term of that sum.
    index = guide_function("soap.md", "soap_mode0_index")
    S, N, L = 3, 3, 3
    mode0, mode2 = soap_rows[0], soap_rows[2]
    assert mode0.shape[1] == (S * N) * (S * N + 1) // 2 * L and mode2.shape[1] == S * N * N * L

    def p(s1, s2, l, n1, n2):
        if s1 > s2 or (s1 == s2 and n1 > n2):  # p is symmetric under swapping (s1, n1) with (s2, n2)
            s1, s2, n1, n2 = s2, s1, n2, n1
        return mode0[:, index(s1, s2, l, n1, n2, S, N, L)]

    col = 0
    for s in range(S):
        for l in range(L):
            for n1 in range(N):
                for n2 in range(N):
                    expected = sum(p(s, s2, l, n1, n2) for s2 in range(S))
                    np.testing.assert_allclose(mode2[:, col], expected, rtol=1e-10, atol=1e-10 * abs(mode0).max())
                    col += 1
    assert np.abs(mode0).max() > 0


def test_guide_acsf_blocks_by_pair_identity():
    # G5 with eta ~ 0, zeta 1, lambda 0 is the sum over pairs {j, k} of fc_j fc_k: the product of the G1 of two
    # species (a != b), or (G1^2 - sum of fc^2) / 2 within one species. G1 and fc come from the neighbour graph.
    batch = mixed_oxide()
    species = [1, 8, 12]
    opts = dc.AcsfOptions()
    opts.species, opts.r_cut = species, 3.2
    opts.g3_params, opts.n_g3 = [0.0], 1  # G3 with kappa 0 repeats G1
    opts.g5_params, opts.n_g5 = [1e-300, 1.0, 0.0], 1
    calc = dc.AcsfCalculator(opts)
    rows = calc.compute(*batch)
    S, R, A = 3, 1 + opts.n_g2 + opts.n_g3, opts.n_g4 + opts.n_g5
    assert calc.feature_count == S * R + S * (S + 1) // 2 * A

    numbers, positions, cells = batch[0], batch[1], batch[2]
    offsets, neighbors, _, _, d2 = dc.build_neighbor_graph(numbers, positions, cells[0], batch[3][0], opts.r_cut)
    radial = rows[:, :S * R].reshape(-1, S, R)
    np.testing.assert_array_equal(radial[:, :, 0], radial[:, :, 1])
    for i in range(len(numbers)):
        row = slice(offsets[i], offsets[i + 1])
        keep = d2[row] > 0
        r = np.sqrt(d2[row][keep])
        fc = 0.5 * (np.cos(np.pi * r / opts.r_cut) + 1.0)
        kinds = np.array([species.index(z) for z in numbers[neighbors[row][keep]]])
        g1 = np.array([fc[kinds == s].sum() for s in range(S)])
        squares = np.array([(fc[kinds == s] ** 2).sum() for s in range(S)])
        np.testing.assert_allclose(radial[i, :, 0], g1, rtol=1e-12, atol=1e-14)
        for a in range(S):
            for b in range(a, S):
                start = S * R + (a + b * (b + 1) // 2) * A
                expected = g1[a] * g1[b] if a != b else (g1[a] ** 2 - squares[a]) / 2
                np.testing.assert_allclose(rows[i, start], expected, rtol=1e-10, atol=1e-12)
    assert rows[:, S * R:].max() > 0


def test_guide_vestra_triangle_unpacking_by_the_degree_zero_identity():
    # With the self terms kept, the degree-0 angular block is sqrt(8 pi^2) times the outer product of the radial
    # block with itself; unpacked as the guide says, channel for channel.
    batch = mixed_oxide()
    opts = dc.VestraMlffOptions()
    opts.species, opts.r_cut, opts.n_radial, opts.l_max = [1, 8, 12], 3.5, 3, 2
    opts.exclude_self_interaction = False
    calc = dc.VestraMlffCalculator(opts)
    rows = calc.compute(*batch)
    counts, S = calc.radial_counts, len(opts.species)
    col = S * counts[0]
    radial = rows[:, :col]
    blocks = {}
    for l, n in enumerate(counts):
        K = S * n
        tri = rows[:, col:col + K * (K + 1) // 2]
        full = np.zeros((len(rows), K, K))
        iu = np.triu_indices(K)
        full[:, iu[0], iu[1]] = tri
        full[:, iu[1], iu[0]] = tri
        blocks[l] = full
        col += K * (K + 1) // 2
    assert col == calc.feature_count
    expected = np.sqrt(8 * np.pi**2) * radial[:, :, None] * radial[:, None, :]
    np.testing.assert_allclose(blocks[0], expected, rtol=1e-10, atol=1e-12)
    # higher degrees are symmetric positive semi-definite Gram matrices
    for l in (1, 2):
        assert np.all(np.linalg.eigvalsh(blocks[l]) > -1e-9 * np.abs(blocks[l]).max())


def test_guide_progress_helper_cancels_on_ctrl_c():
    # the helper of examples/_batch.py has the same test in test_examples.py
    helper = guide_function("control.md", "run_with_progress")
    control = dc.ComputeControl()
    started = threading.Event()

    def call():
        # stands for a compute call: it runs until the control is cancelled
        started.set()
        while not control.cancelled():
            threading.Event().wait(0.01)
        raise dc.CancelledError("descriptor computation cancelled")

    def press_ctrl_c():
        started.wait()
        _thread.interrupt_main()

    threading.Thread(target=press_ctrl_c, daemon=True).start()
    with pytest.raises(dc.CancelledError, match=r"^descriptor computation cancelled$"):
        helper(call, control)
    assert control.cancelled()
