"""docs/architecture.md is a map: every file, folder and code name it shows in
backticks must still be there, so the map fails the tests the day the code
moves away from it."""

import os
import re

import pytest

ROOT = os.path.abspath(os.path.join(os.path.dirname(__file__), "..", ".."))
MAP = os.path.join(ROOT, "docs", "architecture.md")
SOURCE_DIRS = ("src", "tests", "bench", "scripts", "packaging", "deploy", "cmake")

# A path (a slash, or a file name with an extension the tree uses).
PATH = re.compile(r"^[\w./*{},-]+/[\w./*{},-]*$|^[\w.-]+\.(?:cpp|h|py|md|yaml|yml|c|lua|cmake)$")
# A code name: Name, name(), Type::member, Type::member().
SYMBOL = re.compile(r"^(?:[A-Za-z_]\w*::)*[A-Za-z_]\w*(?:\(\))?$")


def spans(text):
    # Fenced blocks are pictures, not names.
    text = re.sub(r"```.*?```", "", text, flags=re.S)
    return re.findall(r"`([^`\n]+)`", text)


def expand(path):
    """`platform/http/worker.{h,cpp}` names two files."""
    m = re.search(r"\{([^}]*)\}", path)
    if not m:
        return [path]
    return [out for alt in m.group(1).split(",")
            for out in expand(path[:m.start()] + alt + path[m.end():])]


def file_names():
    names = set()
    for top in (*SOURCE_DIRS, "docs"):
        for _, _, files in os.walk(os.path.join(ROOT, top)):
            names.update(files)
    return names


def path_exists(path, names):
    """A path from the top or from src/; a bare file name (a table of one
    folder's files) anywhere in the tree."""
    for candidate in expand(path.rstrip("/")):
        if "*" in candidate:
            continue  # a pattern, such as tests/unit/*_test.cpp
        if "/" not in candidate:
            if candidate not in names:
                return False
            continue
        here = [os.path.join(ROOT, candidate), os.path.join(ROOT, "src", candidate)]
        if not any(os.path.exists(p) for p in here):
            return False
    return True


def source_words():
    words = set()
    for top in SOURCE_DIRS:
        for folder, _, files in os.walk(os.path.join(ROOT, top)):
            if "node_modules" in folder or "/corpus" in folder:
                continue
            for name in files:
                if not name.endswith((".cpp", ".h", ".c", ".py", ".cmake", ".txt", ".proto")):
                    continue
                with open(os.path.join(folder, name), errors="replace") as f:
                    words.update(re.findall(r"[A-Za-z_]\w*", f.read()))
    return words


def names_in_map():
    with open(MAP) as f:
        found = spans(f.read())
    paths = sorted({s for s in found if PATH.match(s)})
    symbols = sorted({s for s in found if SYMBOL.match(s) and not PATH.match(s)})
    return paths, symbols


def missing_symbols(symbols, words):
    missing = []
    for symbol in symbols:
        parts = symbol.removesuffix("()").split("::")
        if not all(part in words for part in parts):
            missing.append(symbol)
    return missing


def test_map_is_short_enough_to_read():
    with open(MAP) as f:
        assert sum(1 for _ in f) <= 260, "the map grew into a diary: move decisions to docs/decisions/"


def test_every_path_in_the_map_exists():
    paths, _ = names_in_map()
    assert paths, "the map names no files"
    names = file_names()
    assert [p for p in paths if not path_exists(p, names)] == []


def test_every_code_name_in_the_map_exists():
    _, symbols = names_in_map()
    assert symbols, "the map names no code"
    assert missing_symbols(symbols, source_words()) == []


@pytest.mark.parametrize("symbol,present", [
    ("Worker::Adopt", True),      # both parts in the source
    ("Worker::Teleport", False),  # a member that was renamed away
    ("NoSuchRoom()", False),
])
def test_the_check_sees_a_name_that_is_gone(symbol, present):
    words = {"Worker", "Adopt"}
    assert (missing_symbols([symbol], words) == []) is present
