"""The includes run one way: `module/` (the binding floor) over the families over `core/`. `core/` includes only
itself; a family includes `core/` and its own folder, and its `bind_*.cpp` files add `module/`; `module/` includes
`core/` and itself, never a family (a family reaches it only through the registration list it implements).
tests/ and fuzz/ are exempt."""

import re
from pathlib import Path

import pytest

ROOT = Path(__file__).resolve().parent.parent
SOURCES = {".cpp", ".hpp", ".h", ".cc", ".inc"}
EXEMPT = {"tests", "fuzz", "build"}
INCLUDE = re.compile(r'^[ \t]*#[ \t]*include[ \t]*"([^"]+)"', re.M)


def families(root):
    """The family folders: those the build compiles into the kernels (CMakeLists.txt), but for core."""
    text = (root / "CMakeLists.txt").read_text()
    return [d for d in re.search(r"set\(ZV_FAMILY_DIRS ([^)]*)\)", text).group(1).split() if d != "core"]


def allowed(folder, name, families_):
    """The top folders a file of `folder` named `name` may include from."""
    if folder == "core":
        return {"core"}
    if folder == "module":
        return {"core", "module"}
    if folder in families_:
        return {"core", folder, "module"} if re.fullmatch(r"bind_.*\.cpp", name) else {"core", folder}
    return None


def top_folder(root, path, target):
    """The top folder of the file an include names: from the top of the tree (as the build's include path
    finds it) or, failing that, beside the including file."""
    first = target.split("/")[0]
    if "/" in target and first not in (".", "..") and (root / first).is_dir():
        return first
    near = (path.parent / target).resolve()
    try:
        return near.relative_to(root.resolve()).parts[0]
    except ValueError:
        return None


def wrong_includes(root):
    """'file includes "target"' for every include under the checked folders of `root` that runs the wrong way."""
    families_ = families(root)
    wrong = []
    for folder in ["core", "module", *families_]:
        for path in sorted((root / folder).rglob("*")):
            if path.suffix not in SOURCES:
                continue
            permitted = allowed(folder, path.name, families_)
            for target in INCLUDE.findall(path.read_text(encoding="utf-8", errors="replace")):
                if top_folder(root, path, target) not in permitted:
                    wrong.append(f'{path.relative_to(root)} includes "{target}"')
    return wrong


def test_includes_run_one_way():
    assert wrong_includes(ROOT) == []


def test_every_folder_with_sources_is_checked_or_exempt():
    with_sources = {p.relative_to(ROOT).parts[0] for p in ROOT.rglob("*") if p.suffix in SOURCES
                    and not p.relative_to(ROOT).parts[0].startswith(("build", "."))}
    assert with_sources - EXEMPT <= {"core", "module", *families(ROOT)}


# (file, include, runs the wrong way) in a small tree of the same shape.
CASES = [
    ("core/a.hpp", "core/b.hpp", False),
    ("core/a.hpp", "b.hpp", False),
    ("core/a.cpp", "module/frame.hpp", True),
    ("core/a.cpp", "soap/kernel.hpp", True),
    ("core/a.cpp", "../module/frame.hpp", True),
    ("soap/kernel.cpp", "core/b.hpp", False),
    ("soap/kernel.cpp", "soap/kernel.hpp", False),
    ("soap/kernel.cpp", "kernel.hpp", False),
    ("soap/kernel.cpp", "acsf/kernel.hpp", True),
    ("soap/kernel.cpp", "module/frame.hpp", True),
    ("soap/kernel.hpp", "module/frame.hpp", True),
    ("soap/bind_soap.cpp", "module/frame.hpp", False),
    ("soap/bind_soap.cpp", "acsf/kernel.hpp", True),
    ("soap/sub/deep.hpp", "../kernel.hpp", False),
    ("module/frame.cpp", "core/b.hpp", False),
    ("module/frame.cpp", "module/frame.hpp", False),
    ("module/frame.cpp", "soap/kernel.hpp", True),
    ("module/frame.cpp", "tests/cpp/owned_batch.hpp", True),
    ("tests/cpp/test_a.cpp", "soap/kernel.hpp", False),
    ("fuzz/reader_fuzz.cpp", "module/frame.hpp", False),
]


@pytest.mark.parametrize("file, include, wrong", CASES)
def test_the_check_names_a_wrong_include(tmp_path, file, include, wrong):
    (tmp_path / "CMakeLists.txt").write_text("set(ZV_FAMILY_DIRS core soap acsf)\n")
    for folder in ("core", "module", "soap", "acsf", "tests/cpp", "fuzz"):
        (tmp_path / folder).mkdir(parents=True, exist_ok=True)
    for existing in ("core/b.hpp", "soap/kernel.hpp", "acsf/kernel.hpp", "module/frame.hpp"):
        (tmp_path / existing).write_text("#pragma once\n")
    source = tmp_path / file
    source.parent.mkdir(parents=True, exist_ok=True)
    source.write_text(f'#include <vector>\n\n  #  include "{include}"  // a comment\n')
    assert wrong_includes(tmp_path) == ([f'{file} includes "{include}"'] if wrong else [])
