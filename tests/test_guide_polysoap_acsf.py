"""What docs/polysoap.md says of the overlap refusal and docs/acsf.md of the cost of the angular functions holds for
the calls: the widths the PolySOAP page lists as refused are those refused, what it says always passes passes, and the
ACSF page's one-atom cases have the neighbour counts it gives and are computed, not refused."""

import pathlib
import re

import numpy as np
import pytest

import _descriptor_cpp as dc

DOCS = pathlib.Path(__file__).resolve().parent.parent / "docs"
SINGULAR = r"^radial overlap matrix is singular, lower max_radial$"


def page(name):
    return " ".join((DOCS / name).read_text().split())  # one line: sentences may wrap anywhere


# -- PolySOAP: the overlap refusal ---------------------------------------------------------------------------------


def polysoap(alpha_max, width, basis=1, rcut=5.0):
    o = dc.PolySoapOptions()
    o.species, o.alpha_max = [8, 12], [alpha_max] * 2
    o.atom_sigma_r, o.atom_sigma_r_scaling = [width] * 2, [0.0] * 2
    o.atom_sigma_t, o.atom_sigma_t_scaling = [0.5] * 2, [0.0] * 2
    o.amplitude_scaling, o.central_weight = [1.0] * 2, [1.0] * 2
    o.rcut_hard = o.rcut_soft = rcut
    o.l_max, o.basis = 0, basis
    return dc.PolySoapCalculator(o)


PAIR = (np.array([8, 12], np.int32), np.array([[0.0, 0.0, 0.0], [1.5, 1.6, 1.7]]), (np.eye(3) * 10.0)[None],
        np.ones((1, 3), np.int32), np.array([0, 2], np.int64))


def refused(calc):
    try:
        calc.compute(*PAIR)
    except ValueError as error:
        assert re.match(SINGULAR, str(error)), str(error)
        return True
    return False


def test_polysoap_page_lists_the_widths_refused_at_eleven_functions():
    text = page("polysoap.md")
    assert "widen `atom_sigma_r`" not in text  # widening is no remedy
    found = re.search(r"`rcut_hard` 5, `atom_sigma_r` from 0\.05 to 3\.0 in steps of 0\.05 is refused at "
                      r"([0-9., and]+?) and passes at every other width", text)
    assert found, "the page gives the widths refused at alpha_max 11"
    listed = [float(v) for v in re.split(r", | and ", found.group(1))]
    widths = np.round(np.arange(1, 61) * 0.05, 2)
    assert [float(w) for w in widths if refused(polysoap(11, float(w)))] == listed
    with pytest.raises(ValueError, match=SINGULAR):  # the exact message, on its own
        polysoap(11, 0.5).compute(*PAIR)


def test_what_the_polysoap_page_says_always_passes_passes():
    assert "What always passes: `alpha_max` 10 or fewer with `basis` 1" in page("polysoap.md")
    # Only the ratio width / rcut_hard enters the overlap: a wide span of ratios, densest where the smallest
    # eigenvalue at ten functions is least (near 0.2), under three cut-offs.
    ratios = np.concatenate([np.geomspace(2e-4, 100.0, 30), np.linspace(0.19, 0.215, 26)])
    for rcut in (1.0, 2.3, 5.0):
        assert not [r for r in ratios if refused(polysoap(10, float(r * rcut), rcut=rcut))], rcut
    # fewer functions, at the ratio that is hardest for ten
    assert not [m for m in range(2, 10) if refused(polysoap(m, 0.2025 * 5.0))]
    # without the central function the overlap does not depend on the widths
    assert not [w for w in (0.05, 0.5, 1.0, 3.0) if refused(polysoap(10, w, basis=0))]


# -- ACSF: angular cost ---------------------------------------------------------------------------------------------


def one_atom(r_cut, edge=3.0):
    return (np.array([1], np.int32), np.zeros((1, 3)), (np.eye(3) * edge)[None], np.ones((1, 3), np.int32),
            np.array([0, 1], np.int64))


def neighbours(r_cut):
    batch = one_atom(r_cut)
    _, _, _, vectors, d2 = dc.build_neighbor_graph(batch[0], batch[1], batch[2][0], batch[3][0], r_cut)
    return vectors[d2 > 0.0]  # not the atom itself


def test_acsf_page_states_the_quadratic_cost_its_counts_and_the_cancel():
    text = page("acsf.md")
    cost = text[text.index("## Cost"):text.index("## Row layout")]
    assert "square of the neighbour count" in cost and "computed, not refused" in cost
    assert "[control.md](control.md#a-progress-line-from-a-thread)" in cost and "`cancel()`" in cost
    # the neighbour counts of the one-atom cube of edge 3 that the page gives
    for r_cut, count in [(20, 1236), (30, 4168), (40, 9842)]:
        assert f"| {r_cut} | {count} |" in cost
        assert len(neighbours(float(r_cut))) == count
    assert "`r_cut` 60 (33,400 neighbours)" in cost and round(len(neighbours(60.0)), -2) == 33400
    assert "`r_cut` 200 (1.24 million)" in cost and round(len(neighbours(200.0)), -4) == 1240000


def test_angular_function_of_many_neighbours_is_computed_not_refused():
    # One atom with 1236 neighbour images: G4 over its 763,000 pairs, against the sum written out in NumPy.
    r_cut, (eta, zeta, lam) = 20.0, (1e-4, 1.0, 1.0)
    o = dc.AcsfOptions()
    o.species, o.r_cut = [1], r_cut
    o.g4_params, o.n_g4 = [eta, zeta, lam], 1
    row = dc.AcsfCalculator(o).compute(*one_atom(r_cut))
    v = neighbours(r_cut)
    r = np.linalg.norm(v, axis=1)
    fc = lambda d: np.where(d <= r_cut, (np.cos(np.pi * d / r_cut) + 1.0) / 2.0, 0.0)  # noqa: E731
    j, k = np.triu_indices(len(v), 1)
    r_jk = np.linalg.norm(v[j] - v[k], axis=1)
    cos = np.einsum("ij,ij->i", v[j], v[k]) / (r[j] * r[k])
    g4 = np.sum(2.0 * ((1.0 + lam * cos) / 2.0) ** zeta * np.exp(-eta * (r[j] ** 2 + r[k] ** 2 + r_jk ** 2))
                * fc(r[j]) * fc(r[k]) * fc(r_jk))
    assert row.shape == (1, 2)
    np.testing.assert_allclose(row[0], [fc(r).sum(), g4], rtol=1e-10)
