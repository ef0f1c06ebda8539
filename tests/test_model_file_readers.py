"""The model-file readers of MtpCalculator (MTP-2 and MTP-4) and NepCalculator as file readers: what they refuse
to open, what their messages show of bytes that are not UTF-8, the memory a large document takes, and that
other Python threads run while a calculator reads its file."""

import json
import os
import subprocess
import sys
import threading

import pytest

import _descriptor_cpp as zv

MTP2 = """MTP
version = 1.1.0
species_count = 1
radial_basis_type = RBChebyshev
min_dist = 2.0
max_dist = 5.0
radial_basis_size = SIZE
radial_funcs_count = RADIAL
radial_coeffs
0-0
COEFFS
alpha_moments_count = 2
alpha_index_basic_count = 2
alpha_index_basic = {{0, 0, 0, 0}, {0, 1, 0, 0}}
alpha_index_times_count = 0
alpha_index_times = {}
alpha_scalar_moments = 1
alpha_moment_mapping = {0}
"""


def mtp2_text(radial=1, size=2, label="0-0"):
    row = "{" + ", ".join(["0.5"] * size) + "}\n"
    return MTP2.replace("RADIAL", str(radial)).replace("SIZE", str(size)).replace("0-0", label).replace(
        "COEFFS", row * radial)


def mtp4_text(params=(0.5, -0.25, 0.0, 0.0), extra=""):
    pot = {"species_order": [0], "params": list(params),
           "radial_basis": ["RadialBasisChebyshev", {"mindist": 2.0, "maxdist": 5.0, "basis_size": 2}]}
    doc = json.dumps({"PairDescriptorPot": pot, "mtp_basis": {"is_orth": False, "basis_functions": [[0, 0]]}})
    return doc[:-1] + extra + "}"


def nep_text(network=9):
    # nep4, one type, D = 6: h1 (D + 2) + 1 network values, then 6 radial, 6 angular and 6 scale factors.
    h1 = (network - 1) // 8
    head = ["nep4 1 Si", "cutoff 5 4 30 20", "n_max 1 1", "basis_size 2 2", "l_max 2 0 0", f"ANN {h1} 0"]
    return "\n".join(head) + "\n" + "0.5\n" * (8 * h1 + 1 + 18)


def build(kind, path):
    if kind == "nep":
        opts = zv.NepOptions()
        opts.model_path = path
        return zv.NepCalculator(opts)
    opts = zv.MtpOptions()
    opts.species = [1]
    opts.potential_path = path
    return zv.MtpCalculator(opts)


def cannot_open(kind, path):
    """The reader's own message for a path it does not open: the MTP road decides the format only after opening."""
    if kind == "nep":
        return RuntimeError, "could not open NEP model: " + path
    return ValueError, f"invalid MTP-2 potential '{path}': cannot open file"


def module_env():
    env = dict(os.environ)
    module_dir = os.path.dirname(os.path.abspath(zv.__file__))
    env["PYTHONPATH"] = module_dir + (os.pathsep + env["PYTHONPATH"] if env.get("PYTHONPATH") else "")
    return env


def run_child(script, *args, timeout=30):
    """The last output line of `python -c script args` in a fresh process, as JSON; a child that blocks fails."""
    try:
        run = subprocess.run([sys.executable, "-c", script, *args], env=module_env(), capture_output=True, text=True,
                             timeout=timeout)
    except subprocess.TimeoutExpired:
        pytest.fail(f"the child did not end within {timeout} s")
    assert run.returncode == 0, run.stderr
    return json.loads(run.stdout.strip().splitlines()[-1])


# ---------------------------------------------------------------------------
# Only regular files are read, and nothing blocks before that is known
# ---------------------------------------------------------------------------

# Builds a calculator in a fresh process, so that a constructor that blocks
# (holding the interpreter lock, which no signal then breaks) ends with the
# child and not the test run. With content, the child first writes it into
# the FIFO through a descriptor of its own that stays open: the pipe then has
# a writer and holds a document whose end never comes.
OPEN_CHILD = r"""
import json, os, sys
import _descriptor_cpp as zv

kind, path, content = sys.argv[1:4]
if content:
    fd = os.open(path, os.O_RDWR)
    os.write(fd, content.encode())
if kind == "nep":
    opts = zv.NepOptions()
    opts.model_path = path
    make = lambda: zv.NepCalculator(opts)
else:
    opts = zv.MtpOptions()
    opts.species = [1]
    opts.potential_path = path
    make = lambda: zv.MtpCalculator(opts)
try:
    make()
    print(json.dumps(["built", ""]))
except Exception as e:
    print(json.dumps([type(e).__name__, str(e)]))
"""

NOT_REGULAR = {
    "NEP FIFO without a writer": ("nep", "fifo", ""),
    "NEP FIFO holding a model": ("nep", "fifo", nep_text()),
    "MTP FIFO without a writer": ("mtp", "fifo", ""),
    "MTP FIFO holding an MTP-2 potential": ("mtp", "fifo", mtp2_text()),
    "MTP FIFO holding an MTP-4 potential": ("mtp", "fifo", mtp4_text()),
    "NEP device": ("nep", "/dev/null", ""),
    "MTP device": ("mtp", "/dev/null", ""),
    "NEP folder": ("nep", "folder", ""),
    "MTP folder": ("mtp", "folder", ""),
}


@pytest.mark.skipif(not hasattr(os, "mkfifo") or not os.path.exists("/dev/null"), reason="needs FIFOs and /dev/null")
@pytest.mark.parametrize("kind, where, content", NOT_REGULAR.values(), ids=NOT_REGULAR.keys())
def test_what_is_not_a_regular_file_is_refused_without_blocking(tmp_path, kind, where, content):
    if where == "fifo":
        path = str(tmp_path / "pipe")
        os.mkfifo(path)
    elif where == "folder":
        path = str(tmp_path)
    else:
        path = where
    error, message = cannot_open(kind, path)
    assert run_child(OPEN_CHILD, kind, path, content) == [error.__name__, message]


# ---------------------------------------------------------------------------
# Bytes that are not UTF-8 are shown escaped
# ---------------------------------------------------------------------------


@pytest.mark.parametrize(
    "name, text, detail",
    [
        ("pot.mtp", mtp2_text(label="0\xff-0"), "unexpected radial coefficient block 0\\xff-0"),
        ("pot.mtp", mtp2_text(label="0\xe9\xff-0"), "unexpected radial coefficient block 0\\xe9\\xff-0"),
        # Valid UTF-8 is shown as it is.
        ("pot.mtp", mtp2_text(label="0\u00e9-0").encode(), "unexpected radial coefficient block 0\u00e9-0"),
        (b"p\xff.mtp", "MTP\nversion = 2\n", "only MTP version 1.1.0 is supported"),
        (b"m\xffissing.mtp", None, "cannot open file"),
    ],
    ids=["label", "label with two bytes", "label in UTF-8", "path", "missing path"],
)
def test_mtp2_messages_show_undecodable_bytes_escaped(tmp_path, name, text, detail):
    path = bytes(tmp_path) + b"/" + (name if isinstance(name, bytes) else name.encode())
    if text is not None:
        with open(path, "wb") as fh:
            fh.write(text if isinstance(text, bytes) else text.encode("latin-1"))
    opts = zv.MtpOptions()
    opts.species = [1]
    opts.potential_path = path
    with pytest.raises(ValueError) as info:
        zv.MtpCalculator(opts)
    assert type(info.value) is ValueError
    shown = path.decode("latin-1").replace("\xff", "\\xff")
    assert str(info.value) == f"invalid MTP-2 potential '{shown}': {detail}"


def test_mtp4_potential_at_an_undecodable_path(tmp_path):
    # The path is opened byte for byte; the MTP-4 messages name no file bytes.
    path = bytes(tmp_path) + b"/p\xff.json"
    with open(path, "w") as fh:
        fh.write(mtp4_text())
    opts = zv.MtpOptions()
    opts.species = [1]
    opts.potential_path = path
    assert zv.MtpCalculator(opts).official_format == "MTP-4"
    with open(path, "w") as fh:
        fh.write(mtp4_text(params=[0.5]))
    with pytest.raises(ValueError) as info:
        zv.MtpCalculator(opts)
    assert str(info.value) == "MTP-4 params is shorter than the parsed descriptor basis"


# ---------------------------------------------------------------------------
# Memory: a large document costs about its size
# ---------------------------------------------------------------------------

# Builds a calculator from `path` in a fresh process whose address space may
# grow by at most LIMIT bytes past what it holds after the import.
MEMORY_CHILD = r"""
import json, resource, sys
import _descriptor_cpp as zv

kind, path, limit = sys.argv[1], sys.argv[2], int(sys.argv[3])
with open("/proc/self/status") as fh:
    size = next(int(line.split()[1]) * 1024 for line in fh if line.startswith("VmSize:"))
resource.setrlimit(resource.RLIMIT_AS, (size + limit, resource.getrlimit(resource.RLIMIT_AS)[1]))
if kind == "nep":
    opts = zv.NepOptions()
    opts.model_path = path
    calc = zv.NepCalculator(opts)
else:
    opts = zv.MtpOptions()
    opts.species = [1]
    opts.potential_path = path
    calc = zv.MtpCalculator(opts)
print(json.dumps(calc.feature_count))
"""


@pytest.mark.skipif(os.environ.get("ZV_SANITIZED") is not None, reason="the sanitizer reserves the address space")
@pytest.mark.skipif(not os.path.exists("/proc/self/status"), reason="needs /proc/self/status")
@pytest.mark.parametrize(
    "kind, text, columns",
    [
        # 40 MB of empty arrays under a key the loader ignores.
        ("mtp", mtp4_text(extra=', "notes": [' + "[]," * (13 * 10**6) + "[]]"), 1),
        # 40 MB of network parameters, "0.5" one a line.
        ("nep", nep_text(network=10**7 + 1), 6),
    ],
    ids=["MTP-4 ignored arrays", "NEP network parameters"],
)
def test_a_large_document_is_read_in_a_small_multiple_of_its_size(tmp_path, kind, text, columns):
    path = tmp_path / "model"
    path.write_text(text)
    assert os.path.getsize(path) > 35 * 10**6
    # Room for the text and its copy in the file layer's hands, and far below the 20 to 70 times the size that a
    # tree of the document, or a table of its tokens, would take.
    assert run_child(MEMORY_CHILD, kind, str(path), str(600 * 2**20)) == columns


# ---------------------------------------------------------------------------
# The interpreter lock is given up while the file is read
# ---------------------------------------------------------------------------

BIG = {
    "NEP": ("nep", lambda: nep_text(network=3 * 10**6 + 1), 6),
    "MTP-2": ("mtp", lambda: mtp2_text(radial=64, size=2**16), 2),
    "MTP-4": ("mtp", lambda: mtp4_text(params=[0.5] * (3 * 10**6)), 1),
}


@pytest.mark.parametrize("kind, make_text, columns", BIG.values(), ids=BIG.keys())
def test_other_threads_run_while_the_file_is_read(tmp_path, kind, make_text, columns):
    path = tmp_path / "model"
    path.write_text(make_text())
    phase = ["before"]
    seen = []
    go = threading.Event()

    def other():
        go.wait()
        seen.append(phase[0])

    # With a long switch interval the interpreter never takes the lock from
    # the main thread on its own: once `go` is set, the other thread runs
    # only when the main thread gives the lock up, which the constructor does
    # while it reads (a read of well over a tenth of a second).
    interval = sys.getswitchinterval()
    sys.setswitchinterval(30.0)
    try:
        thread = threading.Thread(target=other)
        thread.start()
        go.set()
        phase[0] = "reading"
        calc = build(kind, str(path))
        phase[0] = "built"
        thread.join()
    finally:
        sys.setswitchinterval(interval)
    assert seen == ["reading"]
    assert calc.feature_count == columns
