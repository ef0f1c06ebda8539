"""From ASE structures to descriptors and a fitted linear potential, on top of the ``_descriptor_cpp`` module.

- ``batch(structures)``: the five arrays of every compute call, from ASE ``Atoms`` (or objects alike);
- ``gto_basis(n_max, l_max, r_cut)``: the GTO radial basis of ``SoapOptions`` (``alphas``, ``betas``);
- ``linear_system``, ``fit_linear``: a potential linear in a calculator's rows, fitted to energies, forces and
  stresses by least squares; ``LinearModel``, the fitted potential;
- ``LinearModelCalculator``: a ``LinearModel`` as an ASE calculator (the one name that imports ASE).

The package needs NumPy and the module; ASE only for ``LinearModelCalculator`` and for labelled structures.
docs/fitting.md walks from ASE ``Atoms`` to a fitted potential and molecular dynamics.
"""

from ._arrays import batch
from ._basis import gto_basis
from ._linear import LinearModel, fit_linear, linear_system

__all__ = ["batch", "gto_basis", "linear_system", "fit_linear", "LinearModel", "LinearModelCalculator"]


def __getattr__(name):
    # ASE is imported when its calculator is first asked for, not with the package.
    if name == "LinearModelCalculator":
        from ._ase import LinearModelCalculator

        return LinearModelCalculator
    raise AttributeError(f"module {__name__!r} has no attribute {name!r}")


def __dir__():
    return sorted(set(globals()) | {"LinearModelCalculator"})
