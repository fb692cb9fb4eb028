"""The manual page and the bash completion generated from the binary work with
the real tools: man-db renders the page without warnings, and bash completes
partial options through the completion function."""
import gzip
import os
import pathlib
import shlex
import shutil
import subprocess

import pytest

BINARY = os.environ.get("QUILLON_BINARY", "")
VISIBLE_OPTIONS = ["--help", "--scrape_uri", "--insecure", "--config", "--rate_limit_interval",
                   "--rate_limit_size", "--use_ratelimit"]

pytestmark = pytest.mark.skipif(not os.access(BINARY, os.X_OK),
                                reason="QUILLON_BINARY does not name an executable")


def builtin_output(option):
    """Standard output of one of the parser's built-in options."""
    result = subprocess.run([BINARY, option], capture_output=True, text=True, timeout=10)
    assert result.returncode == 0, result.stderr
    assert result.stdout.strip(), f"{option} printed nothing"
    return result.stdout


def man_pages(tmp_path):
    """The page the build generated (when it did) and a fresh one."""
    fresh = tmp_path / "fresh.1"
    fresh.write_text(builtin_output("--help-man"))
    pages = [fresh]
    built = pathlib.Path(BINARY).parent / "packaging" / "docs" / "quillon.1.gz"
    if built.exists():
        pages.append(built)
    return pages


@pytest.mark.skipif(shutil.which("man") is None, reason="man (Debian package man-db) is not installed")
def test_man_page_renders_without_warnings(tmp_path):
    for page in man_pages(tmp_path):
        result = subprocess.run(["man", "--warnings", "-l", str(page)], capture_output=True,
                                text=True, timeout=30, env={**os.environ, "MANWIDTH": "80", "LC_ALL": "C"})
        assert result.returncode == 0, f"{page}: {result.stderr}"
        assert result.stderr == "", f"{page}: {result.stderr}"
        text = result.stdout
        assert "NAME" in text and "OPTIONS" in text, text
        for option in VISIBLE_OPTIONS:
            assert option in text, f"{page}: {option} missing from the rendered page"
        for hidden in ["--help-long", "--completion-bash", "--completion-script-bash"]:
            # --help-long and --help-man appear in the help text of --help only.
            assert f"\n       {hidden}" not in text, f"{page}: hidden option {hidden} listed"


def test_built_man_page_is_current():
    built = pathlib.Path(BINARY).parent / "packaging" / "docs" / "quillon.1.gz"
    if not built.exists():
        pytest.skip("the build did not generate the manual page (QUILLON_DOCS=OFF)")
    assert gzip.decompress(built.read_bytes()).decode() == builtin_output("--help-man")


def complete(script, words):
    """Runs the completion function as bash would for the command line
    `words`, the last word being the one under the cursor."""
    words = [BINARY, *words]
    program = f"""
source {shlex.quote(str(script))}
complete -p quillon
COMP_WORDS=({' '.join(shlex.quote(w) for w in words)})
COMP_CWORD={len(words) - 1}
COMP_LINE="${{COMP_WORDS[*]}}"
COMP_POINT=${{#COMP_LINE}}
_quillon_bash_autocomplete
printf '%s\\n' "${{COMPREPLY[@]}}"
"""
    result = subprocess.run(["bash", "--norc", "--noprofile", "-c", program],
                            capture_output=True, text=True, timeout=30)
    assert result.returncode == 0, result.stderr
    lines = result.stdout.splitlines()
    assert lines[0] == "complete -F _quillon_bash_autocomplete quillon", lines
    return [line for line in lines[1:] if line]


@pytest.mark.parametrize("words,want", [
    (["--con"], ["--config"]),
    (["--rate"], ["--rate_limit_interval", "--rate_limit_size"]),
    (["--use"], ["--use_ratelimit"]),
    (["--"], VISIBLE_OPTIONS),
    (["--help-"], []),  # hidden options are never offered
    (["--config"], []),  # a complete option name offers nothing more
    (["--insecure", "--s"], ["--scrape_uri"]),
])
def test_bash_completion(tmp_path, words, want):
    script = tmp_path / "quillon.bash"
    script.write_text(builtin_output("--completion-script-bash"))
    assert complete(script, words) == want


def test_built_completion_scripts_are_current():
    docs = pathlib.Path(BINARY).parent / "packaging" / "docs"
    if not docs.exists():
        pytest.skip("the build did not generate the completion scripts (QUILLON_DOCS=OFF)")
    assert (docs / "quillon.bash").read_text() == builtin_output("--completion-script-bash")
    assert (docs / "_quillon").read_text() == builtin_output("--completion-script-zsh")


@pytest.mark.parametrize("stand_in,why", [
    ("/bin/true", "printed nothing on standard output"),
    ("/bin/false", "failed (1)"),
], ids=["empty-output", "failing-binary"])
def test_generation_fails_loudly(tmp_path, stand_in, why):
    script = pathlib.Path(__file__).resolve().parents[2] / "packaging" / "generate-docs.cmake"
    result = subprocess.run(["cmake", f"-DBINARY={stand_in}", f"-DOUT={tmp_path}", "-P", str(script)],
                            capture_output=True, text=True, timeout=60)
    assert result.returncode != 0
    assert why in result.stderr, result.stderr
    assert not (tmp_path / "quillon.1.gz").exists()
