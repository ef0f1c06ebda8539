"""Every compute entry of the module, each as a call on one batch of Na/Cl
structures with small but realistic parameters: the calculators (SOAP per
atom and averaged, PolySOAP, ACSF, Vestra-MLFF, MTP from its options, from an
MTP-2 file and from an MTP-4 document, NEP; per-atom SOAP and ACSF also
through their gradients in both layouts), the module functions and
build_neighbor_graph (on the batch's first structure).

Used by tests that must reach every entry the same way (child processes,
for one). The model files are written into a folder the caller gives."""

import json
import os

import numpy as np

import _descriptor_cpp as dc

SPECIES = [11, 17]
CUTOFF = 4.5


def rock_salt(cells=(2, 2, 4), a=5.64, rattle=0.05, seed=0):
    """A rattled Na/Cl rock-salt supercell of 8 atoms per conventional cell."""
    base = np.array([[0, 0, 0], [0, .5, .5], [.5, 0, .5], [.5, .5, 0]])
    frac = np.concatenate([base, base + [.5, 0, 0]])
    numbers = np.repeat([11, 17], 4)
    grid = np.array([(i, j, k) for i in range(cells[0]) for j in range(cells[1]) for k in range(cells[2])])
    positions = ((grid[:, None, :] + frac[None]) * a).reshape(-1, 3)
    positions += np.random.default_rng(seed).normal(0.0, rattle, positions.shape)
    return np.tile(numbers, len(grid)).astype(np.int32), positions, np.diag(np.array(cells, float) * a)


def batch_of(structures):
    numbers = np.concatenate([s[0] for s in structures]).astype(np.int32)
    positions = np.ascontiguousarray(np.concatenate([s[1] for s in structures]))
    cells = np.array([s[2] for s in structures], float)
    pbc = np.ones((len(structures), 3), np.int32)
    offsets = np.concatenate([[0], np.cumsum([len(s[0]) for s in structures])]).astype(np.int64)
    return numbers, positions, cells, pbc, offsets


def one_large_structure():
    """128 atoms in one cell: enough atoms for every thread of a 8-core machine."""
    return batch_of([rock_salt()])


def several_structures():
    """Three structures of 64 atoms, for the roads that split structures."""
    return batch_of([rock_salt((2, 2, 2), seed=s) for s in range(3)])


def _soap(num_threads, average, basis):
    o = dc.SoapOptions()
    o.species, o.species_weights = SPECIES, [1.0, 1.0]
    o.r_cut, o.sigma, o.n_max, o.l_max = CUTOFF, 0.5, 4, 3
    o.radial_basis, (o.alphas, o.betas) = 0, basis
    o.inner_average, o.outer_average, o.num_threads = average, False, num_threads
    return dc.SoapCalculator(o)


def _polysoap(num_threads):
    o = dc.PolySoapOptions()
    o.species, o.alpha_max, o.l_max = SPECIES, [3, 3], 3
    o.atom_sigma_r, o.atom_sigma_r_scaling = [0.5, 0.5], [0.05, 0.05]
    o.atom_sigma_t, o.atom_sigma_t_scaling = [0.5, 0.5], [0.05, 0.05]
    o.amplitude_scaling, o.central_weight = [1.0, 1.0], [1.0, 1.0]
    o.rcut_hard, o.rcut_soft, o.num_threads = CUTOFF, CUTOFF - 1.0, num_threads
    return dc.PolySoapCalculator(o)


def _acsf(num_threads):
    o = dc.AcsfOptions()
    o.species, o.r_cut = SPECIES, CUTOFF
    o.g2_params, o.n_g2 = [0.5, 2.0, 1.0, 3.0], 2
    o.g4_params, o.n_g4 = [0.005, 1.0, 1.0], 1
    o.num_threads = num_threads
    return dc.AcsfCalculator(o)


def _vestra(num_threads):
    o = dc.VestraMlffOptions()
    o.species, o.r_cut, o.n_radial, o.l_max, o.num_threads = SPECIES, CUTOFF, 4, 2, num_threads
    return dc.VestraMlffCalculator(o)


def _mtp(num_threads, path=""):
    o = dc.MtpOptions()
    o.species, o.num_threads = SPECIES, num_threads
    if path:
        o.potential_path = path
    else:
        o.min_dist, o.max_dist = 0.0, CUTOFF
        o.radial_basis_size, o.radial_funcs_count, o.max_rank = 3, 2, 2
    return dc.MtpCalculator(o)


def write_models(folder):
    """The MTP-2, MTP-4 and NEP files the entries read, and the SOAP basis;
    returns their paths and the basis. The test helpers that make them are
    imported here only, so a child process that computes needs none of them."""
    import soap_reference
    import test_mtp2
    import test_mtp4
    from nep_reference import make_nep_file

    rng = np.random.default_rng(21)
    mtp2 = os.path.join(folder, "pot.mtp")
    with open(mtp2, "w") as f:
        f.write(test_mtp2.potential_text(test_mtp2.invariant_potential(rng, S=2, hi=CUTOFF)))
    mtp4 = os.path.join(folder, "pot.json")
    with open(mtp4, "w") as f:
        json.dump(test_mtp4.document([test_mtp4.B0, test_mtp4.B1, test_mtp4.DOT00, test_mtp4.M2M2], S=2), f)
    nep = os.path.join(folder, "nep.txt")
    with open(nep, "w") as f:
        f.write(make_nep_file(rng, version=4, symbols=("Na", "Cl"), cutoffs=(CUTOFF, 4.0), n_max=(3, 2),
                              basis=(5, 4), l_max=4, flags=(1, 1)).text)
    alphas, betas = soap_reference.gto_basis(4, 3, CUTOFF)
    return {"mtp2": mtp2, "mtp4": mtp4, "nep": nep, "soap_basis": (alphas.ravel().tolist(), betas.ravel().tolist())}


def entries(models, num_threads=0):
    """name -> call(batch) for every entry; `models` from write_models. Entries
    without a thread count of their own run on the runtime's default team."""
    t = num_threads
    nep_options = dc.NepOptions()
    nep_options.model_path, nep_options.num_threads = models["nep"], t
    calcs = {
        "SoapCalculator": _soap(t, False, models["soap_basis"]),
        "SoapCalculator averaged": _soap(t, True, models["soap_basis"]),
        "PolySoapCalculator": _polysoap(t),
        "AcsfCalculator": _acsf(t),
        "VestraMlffCalculator": _vestra(t),
        "MtpCalculator": _mtp(t),
        "MtpCalculator MTP-2": _mtp(t, models["mtp2"]),
        "MtpCalculator MTP-4": _mtp(t, models["mtp4"]),
        "NepCalculator": dc.NepCalculator(nep_options),
    }
    out = {name: (lambda b, c=calc: c.compute(*b)) for name, calc in calcs.items()}
    # The SOAP call's averaging flags must agree with the options'.
    out["SoapCalculator"] = lambda b, c=calcs["SoapCalculator"]: c.compute(*b, inner_average=False)
    out["SoapCalculator gradients"] = lambda b, c=calcs["SoapCalculator"]: c.compute_gradients(*b)
    out["SoapCalculator gradients summed"] = lambda b, c=calcs["SoapCalculator"]: c.compute_gradients(*b, summed=True)
    out["AcsfCalculator gradients"] = lambda b, c=calcs["AcsfCalculator"]: c.compute_gradients(*b)
    out["AcsfCalculator gradients summed"] = lambda b, c=calcs["AcsfCalculator"]: c.compute_gradients(*b, summed=True)

    def graph(b):
        n = int(b[4][1])
        return dc.build_neighbor_graph(b[0][:n], b[1][:n], b[2][0], b[3][0], CUTOFF)

    def n_max(b):
        return int(np.diff(b[4]).max())

    out.update({
        "build_neighbor_graph": graph,
        "compute_coulomb_matrix": lambda b: dc.compute_coulomb_matrix(*b, n_atoms_max=n_max(b),
                                                                      permutation="sorted_l2"),
        "compute_matrix sine": lambda b: dc.compute_matrix(*b, n_atoms_max=n_max(b), permutation="none", kind=0),
        "compute_matrix Ewald": lambda b: dc.compute_matrix(*b, n_atoms_max=n_max(b), permutation="none", kind=1,
                                                            accuracy=1e-4),
        "compute_mbtr": lambda b: dc.compute_mbtr(*b, species=SPECIES, geometry=1, weighting=1, scale=0.5,
                                                  r_cut=CUTOFF, grid_n=40),
        "compute_ead": lambda b: dc.compute_ead(*b, max_degree=2, cutoff=CUTOFF, eta=[0.5, 2.0], rs=[0.0, 2.5]),
        "compute_so_spectrum SO(3)": lambda b: dc.compute_so_spectrum(*b, kind=0, n_max=3, l_max=3,
                                                                      cutoff=CUTOFF),
        "compute_so_spectrum SO(4)": lambda b: dc.compute_so_spectrum(*b, kind=2, l_max=2, cutoff=CUTOFF),
        "compute_atomic_composition": lambda b: dc.compute_atomic_composition(*b, SPECIES),
        "compute_sorted_distances": lambda b: dc.compute_sorted_distances(*b, SPECIES, CUTOFF, 40,
                                                                          num_threads=t),
        "compute_neighbor_list": lambda b: dc.compute_neighbor_list(*b, CUTOFF),
        "compute_spherical_expansion": lambda b: dc.compute_spherical_expansion(
            *b, SPECIES, cutoff=CUTOFF, max_radial=4, max_angular=3, num_threads=t),
        "compute_spherical_expansion LODE": lambda b: dc.compute_spherical_expansion(
            *b, SPECIES, cutoff=CUTOFF, density_width=1.0, max_radial=3, max_angular=2, kind=4, k_cutoff=1.5,
            num_threads=t),
        "compute_spherical_expansion_by_pair": lambda b: dc.compute_spherical_expansion_by_pair(
            *b, SPECIES, cutoff=CUTOFF, max_radial=3, max_angular=2, num_threads=t),
    })
    return out
