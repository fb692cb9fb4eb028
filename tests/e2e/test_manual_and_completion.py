"""The manual page and the completion scripts work with the real tools:
man-db renders both the packaged page and the --help-man output without
warnings and lexgrog finds the packaged page's description; bash completes
partial options through the completion function, also typed in a terminal;
zsh's compinit registers the packaged completion."""
import gzip
import os
import pathlib
import re
import shlex
import shutil
import subprocess
import time

import pytest

BINARY = os.environ.get("QUILLON_BINARY", "")
PACKAGING = pathlib.Path(__file__).resolve().parents[2] / "packaging"
MANUAL = PACKAGING / "quillon.1"
BUILT_DOCS = pathlib.Path(BINARY).parent / "packaging" / "docs"
GAUGES = ["sockets_used", "tcp_inuse", "tcp_orphan", "tcp_tw", "tcp_alloc", "tcp_mem",
          "udp_inuse", "udp_mem", "raw_inuse", "frag_inuse", "frag_memory"]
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


def render(page):
    result = subprocess.run(["man", "--warnings", "-l", str(page)], capture_output=True,
                            text=True, timeout=30, env={**os.environ, "MANWIDTH": "80", "LC_ALL": "C"})
    assert result.returncode == 0, f"{page}: {result.stderr}"
    assert result.stderr == "", f"{page}: {result.stderr}"
    return result.stdout


def settings_keys():
    """The keys of the packaged settings file, nested ones as log.level."""
    keys, section = [], None
    for line in (PACKAGING / "quillon.yaml").read_text().splitlines():
        match = re.match(r"^( *)([A-Za-z_]+):", line)
        if not match:
            continue
        if not match.group(1):
            section = match.group(2)
            keys.append(section)
        else:
            keys.append(f"{section}.{match.group(2)}")
    return [k for k in keys if k != "log"]


def help_long_options():
    return re.findall(r"--([a-z_-]+)", builtin_output("--help-long"))


def test_help_long_and_settings_are_parsed():
    # Guards the two lists the manual is checked against.
    assert help_long_options() == ["help", "help-long", "help-man", "scrape_uri", "insecure",
                                   "config", "rate_limit_interval", "rate_limit_size",
                                   "use_ratelimit"]
    assert settings_keys() == ["log.level", "log.log_path", "log.max_size", "log.max_age",
                               "address", "port", "metricsPath", "scrape_uri", "insecure",
                               "extended_sockstat"]


@pytest.mark.skipif(shutil.which("man") is None, reason="man (Debian package man-db) is not installed")
def test_manual_page_covers_options_settings_and_metrics():
    pages = [MANUAL]
    if (BUILT_DOCS / "quillon.1.gz").exists():
        pages.append(BUILT_DOCS / "quillon.1.gz")
    for page in pages:
        text = render(page)
        for section in ["NAME", "SYNOPSIS", "DESCRIPTION", "OPTIONS", "SETTINGS FILE", "ENDPOINTS",
                        "METRICS", "SIGNALS", "EXIT STATUS", "LOGGING", "FILES", "EXAMPLES",
                        "SEE ALSO"]:
            assert re.search(rf"^{section}$", text, re.M), f"{page}: no section {section}"
        words = {w.rstrip(".") for w in re.findall(r"[\w.@/-]+", text)}
        missing = [f"--{o}" for o in help_long_options() if f"--{o}" not in words]
        missing += [k for k in settings_keys() if k not in words]
        missing += [f"node_sockstat_{g}" for g in GAUGES if f"node_sockstat_{g}" not in words]
        missing += [p for p in ["/metrics", "/favicon.ico", "SIGTERM", "SIGINT"] if p not in words]
        assert not missing, f"{page} lacks {missing}"


@pytest.mark.skipif(shutil.which("lexgrog") is None, reason="lexgrog (man-db) is not installed")
def test_lexgrog_finds_the_description():
    result = subprocess.run(["lexgrog", str(MANUAL)], capture_output=True, text=True, timeout=30)
    assert result.returncode == 0, result.stdout + result.stderr
    assert result.stdout == (f'{MANUAL}: "quillon - Prometheus exporter for Linux socket '
                             'statistics"\n'), result.stdout


@pytest.mark.skipif(shutil.which("man") is None, reason="man (Debian package man-db) is not installed")
def test_help_man_output_renders_without_warnings(tmp_path):
    fresh = tmp_path / "fresh.1"
    fresh.write_text(builtin_output("--help-man"))
    text = render(fresh)
    assert "NAME" in text and "OPTIONS" in text, text
    for option in VISIBLE_OPTIONS:
        assert option in text, f"{option} missing from the rendered page"
    for hidden in ["--help-long", "--completion-bash", "--completion-script-bash"]:
        # --help-long and --help-man appear in the help text of --help only.
        assert f"\n       {hidden}" not in text, f"hidden option {hidden} listed"


def test_built_man_page_is_the_written_one():
    built = BUILT_DOCS / "quillon.1.gz"
    if not built.exists():
        pytest.skip("QUILLON_BINARY is not in a build directory")
    assert gzip.decompress(built.read_bytes()) == MANUAL.read_bytes()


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
    if not (BUILT_DOCS / "quillon.bash").exists():
        pytest.skip("the build did not generate the completion scripts (QUILLON_DOCS=OFF)")
    assert (BUILT_DOCS / "quillon.bash").read_text() == builtin_output("--completion-script-bash")
    assert (BUILT_DOCS / "_quillon").read_text() == builtin_output("--completion-script-zsh")


def zsh_script():
    """The packaged zsh completion when the build made it, else a fresh one."""
    built = BUILT_DOCS / "_quillon"
    return built.read_text() if built.exists() else builtin_output("--completion-script-zsh")


class Terminal:
    """An interactive bash in a tmux pane of its own (private server socket)."""

    def __init__(self, tmp_path, rcfile):
        self.tmux = ["tmux", "-S", str(tmp_path / "tmux.sock"), "-f", "/dev/null"]
        env = {**os.environ, "TERM": "xterm", "HOME": str(tmp_path), "HISTFILE": "/dev/null"}
        subprocess.run(self.tmux + ["new-session", "-d", "-x", "120", "-y", "20", "bash",
                                    "--noprofile", "--rcfile", str(rcfile), "-i"],
                       check=True, timeout=30, env=env)

    def __call__(self, *args):
        return subprocess.run(self.tmux + list(args), capture_output=True, text=True,
                              timeout=30, check=True).stdout

    def screen(self):
        return [line for line in self("capture-pane", "-p").splitlines() if line]

    def settled(self, want, timeout=20.0):
        """The screen once it shows want and has stopped changing."""
        deadline = time.monotonic() + timeout
        last = None
        while time.monotonic() < deadline:
            screen = self.screen()
            if screen == last and any(want in line for line in screen):
                return screen
            last = screen
            time.sleep(0.3)
        return last

    def close(self):
        subprocess.run(self.tmux + ["kill-server"], capture_output=True, timeout=30)


@pytest.mark.skipif(shutil.which("tmux") is None, reason="tmux is not installed")
def test_tab_in_a_terminal_completes_the_option(tmp_path):
    # Typed for real, so anything the program writes on standard error while
    # completing would land on the screen.
    bindir = tmp_path / "bin"
    bindir.mkdir()
    (bindir / "quillon").symlink_to(os.path.abspath(BINARY))
    script = tmp_path / "quillon.bash"
    script.write_text(builtin_output("--completion-script-bash"))
    rcfile = tmp_path / "bashrc"
    rcfile.write_text(f"PS1='$ '\nPATH={shlex.quote(str(bindir))}:$PATH\n"
                      f"source {shlex.quote(str(script))}\n")
    terminal = Terminal(tmp_path, rcfile)
    try:
        assert terminal.settled("$") == ["$"]
        terminal("send-keys", "-l", "quillon --c")
        terminal("send-keys", "Tab")
        assert terminal.settled("--config") == ["$ quillon --config"]
        # The completion ends with a space, ready for the value.
        assert terminal("display-message", "-p", "#{cursor_x},#{cursor_y}").strip() == \
            f"{len('$ quillon --config ')},0"
    finally:
        terminal.close()


@pytest.mark.skipif(shutil.which("zsh") is None, reason="zsh is not installed")
@pytest.mark.parametrize("use,want", [
    # Installed into a directory of fpath, as the package does.
    ("fpath=({dir} $fpath); autoload -U compinit; compinit -u -d {dir}/dump", "_quillon"),
    # Sourced by hand, as the script's own lines allow.
    ("source {dir}/_quillon", "_bash_complete -F _quillon_bash_autocomplete"),
], ids=["compinit", "source"])
def test_zsh_registers_the_completion(tmp_path, use, want):
    (tmp_path / "_quillon").write_text(zsh_script())
    program = use.format(dir=shlex.quote(str(tmp_path))) + "; print -r -- ${_comps[quillon]}"
    result = subprocess.run(["zsh", "-f", "-c", program], capture_output=True, text=True,
                            timeout=60, env={**os.environ, "HOME": str(tmp_path)})
    assert result.returncode == 0, result.stderr
    assert result.stdout == want + "\n", result.stdout + result.stderr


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
    assert not (tmp_path / "quillon.bash").exists()
