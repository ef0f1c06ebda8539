"""NEP model files written from the format, and a slow NumPy reference of the
descriptor (brute-force periodic images) for the tests."""

import math
from dataclasses import dataclass, field

import numpy as np
from scipy.special import eval_legendre

SYMBOLS = {"H": 1, "He": 2, "Li": 3, "C": 6, "N": 7, "O": 8, "Si": 14, "Ge": 32, "Pu": 94}


@dataclass
class NepFile:
    """What a test model file holds, in the descriptor's own indexing."""

    version: int
    symbols: tuple
    radial_cutoffs: np.ndarray  # per type
    angular_cutoffs: np.ndarray  # per type
    n_max: tuple
    basis: tuple
    l_max: int
    flags: tuple  # six ints
    ann: tuple
    c_rad: np.ndarray = field(default=None)  # [P, n, k]
    c_ang: np.ndarray = field(default=None)  # [P, n, k]
    scale: np.ndarray = field(default=None)
    text: str = ""

    @property
    def n_types(self):
        return len(self.symbols)

    @property
    def species(self):
        return [SYMBOLS[s] for s in self.symbols]

    @property
    def blocks(self):
        return self.l_max + sum(1 for f in self.flags if f)

    @property
    def dim(self):
        return (self.n_max[0] + 1) + self.blocks * (self.n_max[1] + 1)


def network_count(version, h1, h2, dim, n_types):
    if h2 > 0:
        return (h1 * (dim + 1) + h2 * (h1 + 2)) * n_types + 1
    if version == 3:
        return h1 * (dim + 2) + 1
    if version == 4:
        return h1 * (dim + 2) * n_types + 1
    return (h1 * (dim + 2) + 1) * n_types + 1


def file_order(block):
    """[P, n, k] to the file's order [n][k][P] with P fastest."""
    return np.transpose(block, (1, 2, 0)).reshape(-1)


def make_nep_file(
    rng=None,
    version=4,
    symbols=("Si",),
    cutoffs=(5.0, 4.0),
    n_max=(1, 1),
    basis=(2, 2),
    l_max=2,
    flags=(),
    ann=(1, 0),
    zbl=False,
    extra_values=0,
    kind=None,
    values_per_line=7,
    coefficients=None,
):
    """A model file: `cutoffs` is (rc_r, rc_a) for every type or a list of one
    (rc_r, rc_a) per type (written in the per-type form); `coefficients`, when
    given, is (c_rad, c_ang, scale) in place of random values."""
    rng = rng if rng is not None else np.random.default_rng(1)
    n_types = len(symbols)
    flags = tuple(flags) + (0,) * (6 - len(flags))
    per_type = isinstance(cutoffs[0], (tuple, list))
    pairs = [tuple(c) for c in cutoffs] if per_type else [tuple(cutoffs)] * n_types
    model = NepFile(
        version=version,
        symbols=tuple(symbols),
        radial_cutoffs=np.array([p[0] for p in pairs], float),
        angular_cutoffs=np.array([p[1] for p in pairs], float),
        n_max=tuple(n_max),
        basis=tuple(basis),
        l_max=l_max,
        flags=flags,
        ann=tuple(ann),
    )
    n_pairs = n_types * n_types
    model.c_rad = rng.uniform(-1.0, 1.0, (n_pairs, n_max[0] + 1, basis[0] + 1))
    model.c_ang = rng.uniform(-1.0, 1.0, (n_pairs, n_max[1] + 1, basis[1] + 1))
    model.scale = rng.uniform(0.5, 1.5, model.dim)
    if coefficients is not None:
        model.c_rad, model.c_ang, model.scale = (np.asarray(c, float) for c in coefficients)
    network = rng.uniform(-1.0, 1.0, network_count(version, ann[0], ann[1], model.dim, n_types))
    values = np.concatenate([network, file_order(model.c_rad), file_order(model.c_ang), model.scale])
    values = np.concatenate([values, rng.uniform(-1, 1, extra_values)])

    lines = [f"{kind or f'nep{version}'} {n_types} {' '.join(symbols)}"]
    if zbl:
        lines.append("zbl 1.0 2.0")
    if per_type:
        lines.append("cutoff " + " ".join(f"{r!r} {a!r}" for r, a in pairs) + " 30 20")
    else:
        lines.append(f"cutoff {pairs[0][0]!r} {pairs[0][1]!r} 30 20")
    lines.append(f"n_max {n_max[0]} {n_max[1]}")
    lines.append(f"basis_size {basis[0]} {basis[1]}")
    lines.append("l_max " + " ".join(str(v) for v in (l_max,) + flags))
    lines.append(f"ANN {ann[0]} {ann[1]}")
    for start in range(0, len(values), values_per_line):
        lines.append(" ".join(repr(float(v)) for v in values[start : start + values_per_line]))
    model.text = "\n".join(lines) + "\n"
    return model


def write_nep_file(path, **kwargs):
    model = make_nep_file(**kwargs)
    path.write_text(model.text)
    return model


# ---------------------------------------------------------------------------
# Reference descriptor
# ---------------------------------------------------------------------------

# Q_lm(z), highest power first.
Q_POLY = {
    (1, 0): [1, 0], (1, 1): [1],
    (2, 0): [3, 0, -1], (2, 1): [1, 0], (2, 2): [1],
    (3, 0): [5, 0, -3, 0], (3, 1): [5, 0, -1], (3, 2): [1, 0], (3, 3): [1],
    (4, 0): [35, 0, -30, 0, 3], (4, 1): [7, 0, -3, 0], (4, 2): [7, 0, -1], (4, 3): [1, 0], (4, 4): [1],
    (5, 0): [63, 0, -70, 0, 15, 0], (5, 1): [21, 0, -14, 0, 1], (5, 2): [3, 0, -1, 0], (5, 3): [9, 0, -1],
    (5, 4): [1, 0], (5, 5): [1],
    (6, 0): [231, 0, -315, 0, 105, 0, -5], (6, 1): [33, 0, -30, 0, 5, 0], (6, 2): [33, 0, -18, 0, 1],
    (6, 3): [11, 0, -3, 0], (6, 4): [11, 0, -1], (6, 5): [1, 0], (6, 6): [1],
    (7, 0): [429, 0, -693, 0, 315, 0, -35, 0], (7, 1): [429, 0, -495, 0, 135, 0, -5],
    (7, 2): [143, 0, -110, 0, 15, 0], (7, 3): [143, 0, -66, 0, 3], (7, 4): [13, 0, -3, 0], (7, 5): [13, 0, -1],
    (7, 6): [1, 0], (7, 7): [1],
    (8, 0): [6435, 0, -12012, 0, 6930, 0, -1260, 0, 35], (8, 1): [715, 0, -1001, 0, 385, 0, -35, 0],
    (8, 2): [143, 0, -143, 0, 33, 0, -1], (8, 3): [39, 0, -26, 0, 3, 0], (8, 4): [65, 0, -26, 0, 1],
    (8, 5): [5, 0, -1, 0], (8, 6): [15, 0, -1], (8, 7): [1, 0], (8, 8): [1],
}


def components(u, l_max):
    """Angular components of unit vectors u (k x 3): degree l at columns
    l*l - 1 .. l*l + 2l - 1, ordered (l,0), (l,1,c), (l,1,s), ..."""
    x, y, z = u[:, 0], u[:, 1], u[:, 2]
    out = np.zeros((len(u), 80))
    w = (x + 1j * y)
    for l in range(1, l_max + 1):
        base = l * l - 1
        out[:, base] = np.polyval(Q_POLY[(l, 0)], z)
        for m in range(1, l + 1):
            q = np.polyval(Q_POLY[(l, m)], z)
            out[:, base + 2 * m - 1] = q * (w**m).real
            out[:, base + 2 * m] = q * (w**m).imag
    return out


def coupling(flag, a):
    """Coupling block `flag` of one channel's components a (80 values)."""
    a10, a11c, a11s = a[0:3]
    a20, a21c, a21s, a22c, a22s = a[3:8]
    a30, a31c, a31s, a32c, a32s, a33c, a33s = a[8:15]
    a40, a41c, a41s, a42c, a42s, a43c, a43s, a44c, a44s = a[15:24]
    if flag == 0:
        return (-0.007499480826664 * a20**3 - 0.134990654879954 * a20 * (a21c**2 + a21s**2)
                + 0.067495327439977 * a20 * (a22c**2 + a22s**2) + 0.404971964639861 * a22c * (a21s**2 - a21c**2)
                - 0.809943929279723 * a21c * a21s * a22s)
    if flag == 1:
        s = a11c**2 + a11s**2
        return 0.026596810706114 * a10**4 + 0.053193621412227 * a10**2 * s + 0.026596810706114 * s**2
    if flag == 2:
        return (0.16496130509308 * a10 * (a11c * a21c + a11s * a21s) + 0.027493550848847 * a10**2 * a20
                - 0.013746775424423 * a20 * (a11c**2 + a11s**2) + 0.04124032627327 * a22c * (a11c**2 - a11s**2)
                + 0.08248065254654 * a11c * a11s * a22s)
    if flag == 3:
        return (0.033672585398469 * a30 * (a11c * a21c + a11s * a21s)
                - 0.008418146349617 * (a11s * a22c * a31s - a11c * a22s * a31s - a11s * a22s * a31c - a11c * a22c * a31c)
                - 0.016836292699234 * a20 * (a10 * a30 + a11c * a31c + a11s * a31s)
                - 0.067345170796937 * a10 * (a21c * a31c + a21s * a31s)
                - 0.042090731748086 * (a11s * a22c * a33s - a11s * a22s * a33c + a11c * a22c * a33c + a11c * a22s * a33s)
                - 0.084181463496172 * a10 * (a22c * a32c + a22s * a32s)
                - 0.168362926992344 * (a11s * a21c * a32s - a11s * a21s * a32c + a11c * a21c * a32c + a11c * a21s * a32s))
    if flag == 4:
        return (0.321473273819474 * (a21c * a32c * a33c + a21c * a32s * a33s + a21s * a32c * a33s - a21s * a32s * a33c)
                + 0.192883964291685 * (a21c * a31c * a32c + a21s * a31c * a32s + a21c * a31s * a32s - a21s * a31s * a32c)
                - 0.12858930952779 * a30 * (a22c * a32c + a22s * a32s)
                + 0.038576792858337 * a22s * a31c * a31s
                + 0.032147327381947 * (a22s * a31s * a33c - a22c * a31s * a33s - a22s * a31c * a33s - a22c * a31c * a33c)
                - 0.026789439484956 * a20 * (a33c**2 + a33s**2)
                + 0.025717861905558 * a30 * (a21c * a31c + a21s * a31s)
                + 0.019288396429168 * a22c * (a31c**2 - a31s**2)
                + 0.009644198214584 * a20 * (a31c**2 + a31s**2)
                + 0.008572620635186 * a20 * a30**2)
    return (0.042526916784005 * (a11c * a33c * a44c + a11c * a33s * a44s - a11s * a33s * a44c + a11s * a33c * a44s)
            + 0.036451642957719 * (a10 * a31c * a41c + a10 * a31s * a41s - a11c * a32c * a41c - a11c * a32s * a41s
                                   - a11s * a32s * a41c + a11s * a32c * a41s)
            + 0.018225821478859 * (a11c * a31c * a42c - a11s * a31s * a42c + a11c * a31s * a42s + a11s * a31c * a42s)
            + 0.006075273826286 * (a11s * a33c * a42s - a11c * a33c * a42c - a11c * a33s * a42s - a11s * a33s * a42c)
            - 0.003645164295772 * a40 * (a11c * a31c + a11s * a31s)
            + 0.004860219061029 * a10 * a30 * a40
            + 0.024301095305146 * a30 * (a11c * a41c + a11s * a41s)
            + 0.072903285915437 * a10 * (a32c * a42c + a32s * a42s)
            + 0.08505383356801 * a10 * (a33c * a43c + a33s * a43s)
            + 0.25516150070403 * (a11c * a32c * a43c + a11c * a32s * a43s - a11s * a32s * a43c + a11s * a32c * a43s))


def basis_functions(r, rc, size):
    """(T_k(x) + 1) / 2 * f_c for k = 0 .. size, T_k from cos(k arccos x)."""
    fc = 0.5 * np.cos(np.pi * r / rc) + 0.5
    x = 2.0 * (r / rc - 1.0) ** 2 - 1.0
    k = np.arange(size + 1)
    t = np.cos(np.outer(np.arccos(np.clip(x, -1.0, 1.0)), k))
    return (t + 1.0) / 2.0 * fc[:, None]


def periodic_displacements(positions, cell, cutoff):
    """All displacement vectors image_j - r_i within `cutoff` of every centre:
    a list (per centre) of (neighbour index, vector)."""
    positions = np.asarray(positions, float)
    cell = np.asarray(cell, float)
    inv = np.linalg.inv(cell)
    frac = positions @ inv
    spacing = 1.0 / np.linalg.norm(inv, axis=0)
    spread = frac.max(axis=0) - frac.min(axis=0) if len(frac) else np.zeros(3)
    reach = np.ceil(cutoff / spacing + spread).astype(int) + 1
    grid = np.array(np.meshgrid(*[np.arange(-n, n + 1) for n in reach], indexing="ij")).reshape(3, -1).T
    shifts = grid @ cell
    out = []
    for i in range(len(positions)):
        v = positions[None, :, :] + shifts[:, None, :] - positions[i]
        v = v.reshape(-1, 3)
        j = np.tile(np.arange(len(positions)), len(shifts))
        d2 = np.einsum("ij,ij->i", v, v)
        keep = (d2 <= cutoff * cutoff) & (d2 > 0)
        out.append((j[keep], v[keep]))
    return out


def reference_rows(model, numbers, positions, cell, with_addition_theorem=False):
    """Descriptor rows of one structure, straight from the formulas."""
    type_of = {z: t for t, z in enumerate(model.species)}
    types = np.array([type_of[int(z)] for z in numbers], int)
    n_types = model.n_types
    (n_r, n_a), (b_r, b_a), l_max = model.n_max, model.basis, model.l_max
    cutoff = max(model.radial_cutoffs.max(), model.angular_cutoffs.max())
    rows = np.zeros((len(numbers), model.dim))
    for i, (j, v) in enumerate(periodic_displacements(positions, cell, cutoff)):
        r = np.linalg.norm(v, axis=1)
        pair = types[i] * n_types + types[j]
        rho = (model.radial_cutoffs[types[i]] + model.radial_cutoffs[types[j]]) / 2
        alpha = (model.angular_cutoffs[types[i]] + model.angular_cutoffs[types[j]]) / 2
        q = np.zeros(n_r + 1)
        sel = r < rho
        if sel.any():
            phi = basis_functions(r[sel], rho[sel], b_r)
            q = np.einsum("enk,ek->n", model.c_rad[pair[sel]], phi)
        blocks = np.zeros((model.blocks, n_a + 1))
        sel = (r < alpha) & (l_max > 0)
        if sel.any():
            phi = basis_functions(r[sel], alpha[sel], b_a)
            g = np.einsum("enk,ek->en", model.c_ang[pair[sel]], phi)  # neighbour x channel
            u = v[sel] / r[sel, None]
            a = g.T @ components(u, l_max)  # channel x 80
            for l in range(1, l_max + 1):
                if with_addition_theorem:
                    # sum over m of |sum_j g_j Y_lm(u_j)|^2 = (2l+1)/(4 pi) sum_jk g_j g_k P_l(u_j . u_k)
                    p = eval_legendre(l, np.clip(u @ u.T, -1.0, 1.0))
                    blocks[l - 1] = (2 * l + 1) / (4 * math.pi) * np.einsum("jn,jk,kn->n", g, p, g)
                else:
                    blocks[l - 1] = sum(
                        w * a[:, l * l - 1 + c] ** 2 for c, w in enumerate(_weights_by_column(l))
                    )
            b = l_max
            for flag in range(6):
                if model.flags[flag]:
                    blocks[b] = [coupling(flag, a[n]) for n in range(n_a + 1)]
                    b += 1
        rows[i] = np.concatenate([q, blocks.reshape(-1)]) * model.scale
    return rows


# Normalisation of the real harmonics: (2l+1)/(4 pi) for m = 0, and for m > 0
# the cos and sin parts each carry (2l+1)/(2 pi) (l-m)!/(l+m)!, both times the
# square of the factor that turns Q_lm into the associated Legendre function.
def _weights_by_column(l):
    out = [(2 * l + 1) / (4 * math.pi) * _q_factor(l, 0) ** 2]
    for m in range(1, l + 1):
        w = (2 * l + 1) / (2 * math.pi) * math.factorial(l - m) / math.factorial(l + m) * _q_factor(l, m) ** 2
        out += [w, w]
    return out


def _q_factor(l, m):
    """P_l^m(z) / ((1 - z^2)^(m/2) Q_lm(z)), a constant."""
    from scipy.special import lpmv

    z = np.array([0.1234, 0.3141, 0.5772, 0.7071])
    q = np.polyval(Q_POLY[(l, m)], z)
    best = np.argmax(np.abs(q))
    return abs(lpmv(m, l, z[best])) / ((1 - z[best] ** 2) ** (m / 2) * abs(q[best]))


def seed_corpus():
    """Small model files for the reader's fuzz target: (name, text, the
    exception the reader raises or None)."""
    rng = np.random.default_rng(7)
    seeds = [
        ("nep3_one_type", make_nep_file(rng, version=3, ann=(2, 0)).text, None),
        ("nep4_two_types_zbl", make_nep_file(rng, symbols=("Si", "O"), zbl=True, l_max=4, flags=(1, 1)).text, None),
        ("nep4_two_layers", make_nep_file(rng, symbols=("C", "H"), ann=(2, 2), n_max=(2, 1), basis=(3, 2)).text, None),
        ("nep5_per_type", make_nep_file(rng, version=5, symbols=("Si", "Ge", "O"),
                                        cutoffs=[(5.0, 4.0), (4.0, 3.0), (3.5, 3.5)], l_max=3,
                                        flags=(1, 1, 1, 1, 1, 1)).text, None),
        ("nep4_l_max_8", make_nep_file(rng, l_max=8, n_max=(0, 0), basis=(1, 1), values_per_line=1).text, None),
    ]
    good = seeds[1][1]
    seeds += [
        ("truncated", good[: len(good) // 2], ValueError),
        ("bad_token", good.replace("n_max 1 1", "n_max 1 x"), ValueError),
        ("comments", "# c\n" + good.replace("\n", " # c\n\n"), None),
    ]
    return seeds
