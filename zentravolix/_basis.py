"""The GTO radial basis of SOAP (radial_basis 0): exponents and orthonormalisation."""

import numbers
from math import isfinite, lgamma

import numpy as np


def gto_basis(n_max, l_max, r_cut):
    """``(alphas, betas)`` for ``SoapOptions`` with ``radial_basis`` 0, as lists of floats.

    Function n of every degree l has the exponent ``alpha_n = ln(1000) / r_n**2``, ``r_n = r_cut (n + 1) / n_max``:
    its Gaussian falls to 1/1000 at r_n. ``betas`` makes the n_max functions of each degree orthonormal with weight
    r**2 on [0, inf): the primitives ``r**l exp(-alpha r**2)`` are scaled to unit norm, and their overlap matrix
    is taken to the power -1/2, which stays well conditioned up to l_max 20. ``alphas[l*n_max + n]`` and
    ``betas[l*n_max*n_max + n*n_max + n2]`` follow the layout of ``SoapOptions``; the lists of a smaller l_max are
    the first entries of those of a larger one. The values are those of the recipe in docs/soap.md, to the bit.

    n_max must be an integer >= 1, l_max an integer >= 0 and r_cut a finite number > 0 (ValueError otherwise).
    """
    for name, value, least in (("n_max", n_max, 1), ("l_max", l_max, 0)):
        if isinstance(value, bool) or not isinstance(value, numbers.Integral) or value < least:
            raise ValueError(f"gto_basis: {name} must be an integer >= {least}, got {value!r}")
    if isinstance(r_cut, bool) or not isinstance(r_cut, numbers.Real) or not isfinite(r_cut) or r_cut <= 0:
        raise ValueError(f"gto_basis: r_cut must be a finite number > 0, got {r_cut!r}")
    n_max, l_max, r_cut = int(n_max), int(l_max), float(r_cut)
    r_n = r_cut * np.arange(1, n_max + 1) / n_max
    alpha = np.log(1000.0) / r_n**2
    a_sum = alpha[:, None] + alpha[None, :]
    alphas, betas = [], []
    for l in range(l_max + 1):
        # overlap of r^l exp(-a r^2) and r^l exp(-b r^2): Gamma(l + 3/2) / (2 (a + b)^(l + 3/2)), in logarithms
        log_s = lgamma(l + 1.5) - np.log(2.0) - (l + 1.5) * np.log(a_sum)
        log_d = 0.5 * np.diag(log_s)  # log of each primitive's norm
        overlap = np.exp(log_s - log_d[:, None] - log_d[None, :])  # of the unit-norm primitives
        w, v = np.linalg.eigh(overlap)
        inv_sqrt = (v / np.sqrt(w)) @ v.T
        alphas.extend(alpha.tolist())
        betas.extend((inv_sqrt * np.exp(-log_d)[None, :]).ravel().tolist())  # N^(-1/2) D^(-1)
    return alphas, betas
