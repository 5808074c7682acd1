"""Every folder of the sources has one index that names each of its files: a header's "Where things are" comment,
a README.md of the folder, or README.md's Layout section for the top folders. A file added without an entry, and
an entry whose file is gone, fail here with the file and the index named."""

import re
from pathlib import Path

import pytest

ROOT = Path(__file__).resolve().parent.parent
LAYOUT = "README.md#Layout"

# folder: (its index, the patterns of the files it indexes)
CPP = ("*.cpp", "*.hpp")
INDEXES = {
    "src/glue": ("src/glue/glue.hpp", CPP),
    "src/morvane_protocol": (LAYOUT, CPP),
    "src/morvane_protocol/base_runner": ("src/morvane_protocol/base_runner/runner.hpp", CPP),
    "src/morvane_protocol/auto_annotation_task": ("src/morvane_protocol/auto_annotation_task/task.hpp", CPP),
    "src/morvane_protocol/utils": ("src/morvane_protocol/utils/README.md", CPP),
    "src/morvane_protocol/utils/video_metadata": ("src/morvane_protocol/utils/video_metadata/video_metadata.hpp", CPP),
    "src/morvane_protocol/utils/auto_annotation_task": ("src/morvane_protocol/utils/auto_annotation_task/README.md",
                                                        CPP),
    "src/morvane_protocol/utils/auto_annotation_task/concept_filter": (
        "src/morvane_protocol/utils/auto_annotation_task/concept_filter/concept_filter.hpp", CPP),
    "cmake": (LAYOUT, ("*.cmake",)),
    "scripts": (LAYOUT, ("*.sh", "*.py")),
    "bench": (LAYOUT, ("*.py",)),
    "examples": (LAYOUT, ("*.py",)),
    "tests/native": (LAYOUT, ("*.cpp",)),
}
# A file name, with or without a path; `state.hpp/.cpp` names state.hpp (and so state.cpp).
FILE_NAME = re.compile(r"(?<![\w./-])((?:[\w-]+/)*[\w-]+\.(?:cpp|hpp|cmake|sh|py))(?!\w|/\w)")


def index_text(index):
    """The part of `index` that lists files: README.md's Layout section, a header's leading comment, or a whole
    README.md."""
    if index == LAYOUT:
        text = (ROOT / "README.md").read_text()
        return re.search(r"^## Layout\n(.*?)(?=^## )", text, re.S | re.M).group(1)
    text = (ROOT / index).read_text()
    if index.endswith(".md"):
        return text
    lines = []
    for line in text.splitlines():
        if not line.startswith("//"):
            break
        lines.append(line)
    return "\n".join(lines)


def listed(name, folder, text):
    """Whether the index text names the file `name` of `folder`: by its name or by its path from any folder
    above it, or, for a source, through its header or source of the same stem (`x.hpp` lists `x.cpp` and the
    other way round)."""
    stem, suffix = name.rsplit(".", 1)
    names = {name}
    if suffix in ("cpp", "hpp"):
        names |= {f"{stem}.cpp", f"{stem}.hpp"}
    found = {m.group(1) for m in FILE_NAME.finditer(text)}
    return any(f"/{folder}/{n}".endswith("/" + f) for f in found for n in names)


def test_every_folder_has_its_index():
    src_folders = {str(p.relative_to(ROOT)) for p in (ROOT / "src").rglob("*") if p.is_dir()} - {"src"}
    assert src_folders <= set(INDEXES), f"folders without an index: {sorted(src_folders - set(INDEXES))}"


@pytest.mark.parametrize("folder", sorted(INDEXES))
def test_each_file_has_an_entry_in_its_folder_index(folder):
    index, patterns = INDEXES[folder]
    text = index_text(index)
    names = sorted({p.name for pattern in patterns for p in (ROOT / folder).glob(pattern)} - {Path(index).name})
    assert names
    missing = [n for n in names if not listed(n, folder, text)]
    assert not missing, "\n".join(f"{folder}/{n} has no entry in {index}" for n in missing)


def test_each_entry_names_a_file_that_exists():
    everything = [str(p.relative_to(ROOT)) for p in ROOT.rglob("*")
                  if p.is_file() and not {".venv", ".venv-sanitize", "build", ".git"} & set(p.parts)]
    stale = []
    for index in sorted({index for index, _ in INDEXES.values()}):
        for m in FILE_NAME.finditer(index_text(index)):
            name = m.group(1)
            if not any(p == name or p.endswith("/" + name) for p in everything):
                stale.append(f"{index} names {name}, which does not exist")
    assert not stale, "\n".join(stale)
