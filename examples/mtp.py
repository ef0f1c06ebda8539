"""Moment tensor descriptors of MgO structures and a water molecule, starting from ASE:
the calculator's own descriptor, the moments of a small MTP-2 potential file and the
contractions of a small MTP-4 (JSON) potential that this script writes itself (made-up
models, not fitted potentials)."""

import json
import pathlib
import tempfile

import numpy as np

import _descriptor_cpp as dc
import zentravolix as zv
from _batch import example_structures, main_guard, parse_args, rattled_copies, run_with_progress

SPECIES = [1, 8, 12]  # H, O, Mg


def native_options():
    opts = dc.MtpOptions()
    opts.species = SPECIES
    opts.min_dist, opts.max_dist = 0.0, 5.0  # Angstrom
    opts.radial_basis_size, opts.radial_funcs_count, opts.max_rank = 3, 2, 2
    return opts


def made_up_mtp2_text(n_species, seed=7):
    """A MADE-UP MTP-2 potential file: random radial coefficients, two radial functions,
    and moments chosen to be rotation invariant. It is not fitted to anything; it only
    shows the file layout. Row: [1, M0(f0), M0(f1), |M1(f0)|^2, M1(f0).M1(f1), M0(f0)^2]."""
    rng = np.random.default_rng(seed)
    D, R = 4, 2
    lines = ["MTP", "version = 1.1.0", "potential_name = made_up_example_not_fitted",
             f"species_count = {n_species}", "potential_tag = ", "radial_basis_type = RBChebyshev",
             "\tmin_dist = 1.0", "\tmax_dist = 5.0", f"\tradial_basis_size = {D}", f"\tradial_funcs_count = {R}",
             "\tradial_coeffs"]
    for ci in range(n_species):
        for cj in range(n_species):
            lines.append(f"\t\t{ci}-{cj}")
            for _ in range(R):
                lines.append("\t\t\t{" + ", ".join(f"{v:.6f}" for v in rng.uniform(-0.5, 0.5, D)) + "}")
    basic = [(0, 0, 0, 0), (1, 0, 0, 0),                  # moments 0, 1: rank 0 of f0, f1
             (0, 1, 0, 0), (0, 0, 1, 0), (0, 0, 0, 1),    # moments 2-4: rank-1 vector of f0
             (1, 1, 0, 0), (1, 0, 1, 0), (1, 0, 0, 1)]    # moments 5-7: rank-1 vector of f1
    times = [(2, 2, 1, 8), (3, 3, 1, 8), (4, 4, 1, 8),    # moment 8: |M1(f0)|^2
             (2, 5, 1, 9), (3, 6, 1, 9), (4, 7, 1, 9),    # moment 9: M1(f0) . M1(f1)
             (0, 0, 1, 10)]                               # moment 10: M0(f0)^2
    mapping = [0, 1, 8, 9, 10]
    rows = lambda table: "{" + ", ".join("{%d, %d, %d, %d}" % row for row in table) + "}"
    lines += ["alpha_moments_count = 11", f"alpha_index_basic_count = {len(basic)}",
              f"alpha_index_basic = {rows(basic)}", f"alpha_index_times_count = {len(times)}",
              f"alpha_index_times = {rows(times)}", f"alpha_scalar_moments = {len(mapping)}",
              "alpha_moment_mapping = {" + ", ".join(map(str, mapping)) + "}"]
    return "\n".join(lines) + "\n"


# The MTP-4 basis: [radial indices of the n tensors, then the n x n matrix row by row]
# (ranks on the diagonal, contracted index pairs off it).
MTP4_BASIS = [
    [0, 0],                # M0(f0)
    [1, 0],                # M0(f1)
    [0, 0, 1, 1, 1, 1],    # M1(f0) . M1(f0)
    [0, 1, 1, 1, 1, 1],    # M1(f0) . M1(f1)
    [1, 0, 1, 1, 1, 1],    # M1(f1) . M1(f0): the same contraction, dropped by is_orth
    [0, 0, 2, 2, 2, 2],    # M2(f0) : M2(f0)
    [0, 2],                # M2(f0) alone: not scalar, no column
]


def made_up_mtp4_document(n_species, seed=11):
    """A MADE-UP MTP-4 potential: random radial coefficients for two radial functions of
    four Chebyshev basis values, 1 to 5 A, and the basis MTP4_BASIS with is_orth set. It is
    not fitted to anything; it only shows the document layout.
    Row: [M0(f0), M0(f1), |M1(f0)|^2, M2(f0):M2(f0), M1(f0).M1(f1)]."""
    rng = np.random.default_rng(seed)
    D, R, columns = 4, 2, 6  # columns before the is_orth drop: an upper bound is enough
    params = rng.uniform(-0.5, 0.5, n_species * n_species * R * D + columns + n_species)
    return {
        "PairDescriptorPot": {
            "species_order": list(range(n_species)),
            "params": [round(float(v), 6) for v in params],
            "hypers": [1.0],
            "radial_basis": ["RadialBasisChebyshev", {"mindist": 1.0, "maxdist": 5.0, "basis_size": D}],
        },
        "mtp_basis": {"is_orth": True, "basis_functions": MTP4_BASIS},
    }


def rotated(atoms, angle, axis):
    copy = atoms.copy()
    copy.rotate(angle, axis, center="COP")
    return copy


def main():
    args = parse_args(__doc__)
    structures = example_structures()
    batch = zv.batch(list(structures.values()))

    native = dc.MtpCalculator(native_options())
    rows = native.compute(*batch)
    t = len(SPECIES) * 2 * 3  # species x radial functions x Chebyshev polynomials
    print(f"MTP own descriptor, 0 to 5 A, rank 2: {native.feature_count} features"
          f" ({t} channels x 2 values, then {3 * t * (t + 1) // 2} contractions)")
    start = 0
    for name, atoms in structures.items():
        block = rows[start:start + len(atoms)]
        start += len(atoms)
        print(f"  {name:30s} atom 0 ({atoms[0].symbol:2s}): |row| = {np.linalg.norm(block[0]):.6f}")

    with tempfile.TemporaryDirectory() as folder:
        path = pathlib.Path(folder) / "made_up.mtp"
        path.write_text(made_up_mtp2_text(len(SPECIES)))
        opts = dc.MtpOptions()
        opts.species, opts.potential_path = SPECIES, str(path)
        from_file = dc.MtpCalculator(opts)  # the file is read here; it may be removed afterwards
    print(f"made-up {from_file.official_format} potential: {from_file.official_radial_basis_type},"
          f" {from_file.official_min_dist} to {from_file.official_max_dist} A,"
          f" mapping {from_file.official_alpha_moment_mapping}: {from_file.feature_count} features")
    water = structures["H2O in a 10 A box"]
    row = from_file.compute(*zv.batch([water]))[0]
    turned = from_file.compute(*zv.batch([rotated(water, 70.0, (1.0, 2.0, 0.5))]))[0]
    print(f"  H2O oxygen row {np.array2string(row, precision=6)}")
    print(f"  the same after rotating the molecule: largest relative change"
          f" {np.abs(turned - row).max() / np.abs(row).max():.0e}")

    with tempfile.TemporaryDirectory() as folder:
        path = pathlib.Path(folder) / "made_up_mtp4.json"
        path.write_text(json.dumps(made_up_mtp4_document(len(SPECIES)), indent=1))
        opts = dc.MtpOptions()
        opts.species, opts.potential_path = SPECIES, str(path)
        mtp4 = dc.MtpCalculator(opts)
    print(f"made-up {mtp4.official_format} potential: {mtp4.official_radial_basis_type},"
          f" {mtp4.official_min_dist} to {mtp4.official_max_dist} A,"
          f" {mtp4.official_radial_funcs_count} radial functions of {mtp4.official_radial_basis_size} basis values:"
          f" {mtp4.feature_count} features ({6 - mtp4.feature_count} of 6 scalar contractions dropped as dependent)")
    row = mtp4.compute(*zv.batch([water]))[0]
    turned = mtp4.compute(*zv.batch([rotated(water, 70.0, (1.0, 2.0, 0.5))]))[0]
    print(f"  H2O oxygen row {np.array2string(row, precision=6)}")
    print(f"  the same after rotating the molecule: largest relative change"
          f" {np.abs(turned - row).max() / np.abs(row).max():.0e}")

    copies = rattled_copies(structures["MgO supercell with a vacancy"], args.copies)
    long_batch = zv.batch(copies)
    control = dc.ComputeControl()
    result = run_with_progress("MTP", lambda: native.compute(*long_batch, control=control), control)
    print(f"MTP of {len(copies)} rattled supercells: shape {result.shape}")


if __name__ == "__main__":
    main_guard(main)
