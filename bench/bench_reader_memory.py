"""Peak memory of the model-file readers, as a multiple of the file's size.

Each file is written once; each load then runs in a fresh interpreter, which
reports how far its peak resident size rose while the calculator was built
(VmHWM of /proc/self/status: unlike ru_maxrss, which a child started by
posix_spawn inherits from the writing parent's peak, it starts afresh with the
new process image). The files:

- mtp4_ignored: an MTP-4 potential with about 57 MB of empty arrays under a key the loader ignores;
- mtp4_params: an MTP-4 potential with 10^7 entries in "params" (all kept by the model);
- nep_network: a NEP model with 10^7 network parameters (counted and skipped), ten tokens "%.8e" a line;
- nep_short: a NEP model with 10^7 network parameters written as "0", one a line (the densest text).

Run with `--check` to exit with status 1 when a load rises above GOAL times its file size.
"""

import json
import os
import resource
import subprocess
import sys
import tempfile

import numpy as np

GOAL = 4.0  # peak rise at most this many times the file size
N = 10**7


def mtp4_head(params):
    return {"PairDescriptorPot": {"species_order": [0], "params": params,
                                  "radial_basis": ["RadialBasisChebyshev",
                                                   {"mindist": 1.0, "maxdist": 5.0, "basis_size": 2}]},
            "mtp_basis": {"is_orth": False, "basis_functions": [[0, 0]]}}


def write_mtp4_ignored(path):
    doc = json.dumps(mtp4_head([0.5, 0.25, 1.0, 0.0]))
    with open(path, "w") as fh:
        fh.write(doc[:-1] + ', "notes": [')
        fh.write("[]," * (19 * 10**6))
        fh.write("[]]}")


def write_mtp4_params(path):
    values = np.random.default_rng(0).uniform(-1, 1, N)
    doc = json.dumps(mtp4_head([]))
    head, tail = doc.split('"params": []')
    with open(path, "w") as fh:
        fh.write(head + '"params": [')
        fh.write(", ".join(f"{v:.2f}" for v in values))
        fh.write("]" + tail)


def nep_header(network):
    # n_max 1 1, basis 2 2, l_max 2: D = 6, version 4 with one type: 8 h1 + 1 network parameters.
    h1 = (network - 1) // 8
    lines = ["nep4 1 Si", "cutoff 5.0 4.0 30 20", "n_max 1 1", "basis_size 2 2", "l_max 2 0 0", f"ANN {h1} 0"]
    return "\n".join(lines) + "\n", 8 * h1 + 1 + 6 + 6 + 6


def write_nep_network(path):
    head, count = nep_header(N + 1)
    values = np.random.default_rng(1).uniform(-1, 1, count)
    with open(path, "w") as fh:
        fh.write(head)
        for i in range(0, count, 10):
            fh.write(" ".join(f"{v:.8e}" for v in values[i:i + 10]) + "\n")


def write_nep_short(path):
    head, count = nep_header(N + 1)
    with open(path, "w") as fh:
        fh.write(head)
        fh.write("0\n" * count)


CASES = {"mtp4_ignored": ("mtp", write_mtp4_ignored), "mtp4_params": ("mtp", write_mtp4_params),
         "nep_network": ("nep", write_nep_network), "nep_short": ("nep", write_nep_short)}


def peak_kib():
    try:
        with open("/proc/self/status") as fh:
            for line in fh:
                if line.startswith("VmHWM:"):
                    return int(line.split()[1])
    except OSError:
        pass
    return resource.getrusage(resource.RUSAGE_SELF).ru_maxrss


def child(kind, path):
    import _descriptor_cpp as zv

    before = peak_kib()
    if kind == "mtp":
        opts = zv.MtpOptions()
        opts.species = [1]
        opts.potential_path = path
        zv.MtpCalculator(opts)
    else:
        opts = zv.NepOptions()
        opts.model_path = path
        zv.NepCalculator(opts)
    after = peak_kib()
    print(json.dumps({"rise_kib": after - before}))


def main():
    if len(sys.argv) == 4 and sys.argv[1] == "--child":
        child(sys.argv[2], sys.argv[3])
        return 0
    check = "--check" in sys.argv
    failed = False
    with tempfile.TemporaryDirectory() as tmp:
        for name, (kind, write) in CASES.items():
            path = os.path.join(tmp, name)
            write(path)
            size = os.path.getsize(path)
            out = subprocess.run([sys.executable, __file__, "--child", kind, path], capture_output=True, text=True,
                                 check=True)
            rise = json.loads(out.stdout.strip().splitlines()[-1])["rise_kib"] * 1024
            ratio = rise / size
            failed |= ratio > GOAL
            print(f"{name:14s} file {size / 1e6:7.1f} MB  peak rise {rise / 1e6:8.1f} MB  {ratio:6.2f} x file")
            os.remove(path)
    print(f"goal: at most {GOAL:g} x the file size")
    return 1 if check and failed else 0


if __name__ == "__main__":
    sys.exit(main())
