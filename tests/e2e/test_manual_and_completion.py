"""The manual page and the completions work with the real tools: man-db
renders both the packaged page and the --help-man output without warnings and
lexgrog finds the packaged page's description; the script --completion-script-
bash prints completes partial options in bash, also typed in a terminal; the
packaged completions agree with --help and, typed with Tab in a terminal,
complete options and file names in bash and zsh from the first Tab."""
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
PACKAGED_BASH = PACKAGING / "completions" / "quillon.bash"
PACKAGED_ZSH = PACKAGING / "completions" / "_quillon"
PACKAGED_CHECK_BASH = PACKAGING / "completions" / "quillon-check.bash"
PACKAGED_CHECK_ZSH = PACKAGING / "completions" / "_quillon-check"
CHECK_MANUAL = PACKAGING / "quillon-check.1"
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
                               "address", "port", "metricsPath", "web_config_file", "scrape_uri",
                               "insecure", "extended_sockstat", "exporter_metrics",
                               "namespace_sockstat", "namespace_sockstat_max"]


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
        # The service manager's side and the health series.
        missing += [w for w in ["quillon.socket", "LISTEN_FDS", "READY=1", "STOPPING=1",
                                "WatchdogSec=", "ExecStartPre=", "quillon-check",
                                "quillon_build_info", "process_open_fds",
                                "quillon_web_config_last_reload_successful"]
                    if w not in text]
        status = text[text.index("\nEXIT STATUS\n"):text.index("\nLOGGING\n")]
        missing += [w for w in ["metricsPath", "web configuration"] if w not in status]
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


def help_options():
    """[short, long, takes a value, description] of each option --help lists,
    read unwrapped."""
    result = subprocess.run([BINARY, "--help"], capture_output=True, text=True, timeout=10,
                            env={**os.environ, "COLUMNS": "1000"})
    assert result.returncode == 0, result.stderr
    options = []
    for line in result.stderr.split("Flags:\n", 1)[1].splitlines():
        match = re.match(r"^  (?:-(\w), )?\s*--([\w-]+)(=\S*)?\s*(.*)$", line)
        if match:
            options.append([match[1] or "", match[2], bool(match[3]), match[4].strip()])
        elif line.strip():
            options[-1][3] = f"{options[-1][3]} {line.strip()}".strip()
    return options


def switches(options):
    """The options that take no value and have a --no- form."""
    return [long for _, long, takes_value, _ in options if not takes_value and long != "help"]


def zsh_entries():
    """{option: (takes a value, description, action)} of the packaged _quillon."""
    entries = {}
    for line in PACKAGED_ZSH.read_text().splitlines():
        described = re.search(r"\[(.*?)\](?::[^:]*:(.*?))?'", line)
        if not described:
            continue
        # Names in braces or before "[", never those of an exclusion list.
        for name, value in re.findall(r"(--?[\w-]+)([=+]?)(?=[,}\[])", line):
            entries[name] = (bool(value), described[1], described[2] or "")
    return entries


def test_help_is_read_whole():
    # Guards the parsing the two tests below rely on.
    assert [o[:3] for o in help_options()] == [
        ["h", "help", False], ["s", "scrape_uri", True], ["", "insecure", False],
        ["c", "config", True], ["", "rate_limit_interval", True], ["", "rate_limit_size", True],
        ["", "use_ratelimit", False]]
    assert help_options()[3][3] == "Configuration file"


def test_packaged_zsh_completion_agrees_with_help():
    options, entries = help_options(), zsh_entries()
    want = {}
    for short, long, takes_value, description in options:
        for name in ([f"-{short}"] if short else []) + [f"--{long}"]:
            want[name] = (takes_value, description)
    for long in switches(options):
        want[f"--no-{long}"] = (False, entries.get(f"--no-{long}", (None, ""))[1])
    assert {name: entry[:2] for name, entry in entries.items()} == want
    # The settings file is a file name; the other values have no candidates.
    assert entries["--config"][2] == entries["-c"][2] == "_files"


def test_packaged_bash_completion_agrees_with_help():
    text = PACKAGED_BASH.read_text()
    offered = re.findall(r"--[\w-]+", " ".join(re.findall(r'options\+?="([^"]*)"', text)))
    options = help_options()
    assert sorted(offered) == sorted([f"--{o[1]}" for o in options] +
                                     [f"--no-{s}" for s in switches(options)])
    # Every option that takes a value has its case: file names or nothing.
    cases = re.findall(r"^\s*((?:--?[\w-]+(?: \| )?)+)\)$", text, re.M)
    with_value = sorted(name for case in cases for name in case.split(" | "))
    assert with_value == sorted(name for short, long, takes_value, _ in options if takes_value
                                for name in ([f"-{short}"] if short else []) + [f"--{long}"])
    assert cases[0] == "-c | --config"


class Terminal:
    """An interactive shell in a tmux pane of its own (private server socket)."""

    def __init__(self, tmp_path, command, env=None):
        self.tmux = ["tmux", "-S", str(tmp_path / "tmux.sock"), "-f", "/dev/null"]
        env = {**os.environ, "TERM": "xterm", "HOME": str(tmp_path), "HISTFILE": "/dev/null",
               **(env or {})}
        subprocess.run(self.tmux + ["new-session", "-d", "-x", "160", "-y", "20", *command],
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

    def type(self, text, tabs):
        """Types text, then presses Tab `tabs` times."""
        self("send-keys", "-l", text)
        for _ in range(tabs):
            self("send-keys", "Tab")

    def clear(self):
        """Empties the command line and the screen."""
        self("send-keys", "C-u", "C-l")
        assert self.settled("$") == ["$"]

    def close(self):
        subprocess.run(self.tmux + ["kill-server"], capture_output=True, timeout=30)


def bin_dir(tmp_path):
    """A folder on PATH whose quillon is the binary under test."""
    bindir = tmp_path / "bin"
    bindir.mkdir()
    (bindir / "quillon").symlink_to(os.path.abspath(BINARY))
    (bindir / "quillon-check").symlink_to(os.path.join(os.path.dirname(os.path.abspath(BINARY)),
                                                       "quillon-check"))
    return bindir


@pytest.mark.skipif(shutil.which("tmux") is None, reason="tmux is not installed")
def test_tab_in_a_terminal_completes_the_option(tmp_path):
    # The script the binary prints, typed for real, so anything the program
    # writes on standard error while completing would land on the screen.
    script = tmp_path / "quillon.bash"
    script.write_text(builtin_output("--completion-script-bash"))
    rcfile = tmp_path / "bashrc"
    rcfile.write_text(f"PS1='$ '\nPATH={shlex.quote(str(bin_dir(tmp_path)))}:$PATH\n"
                      f"source {shlex.quote(str(script))}\n")
    terminal = Terminal(tmp_path, ["bash", "--noprofile", "--rcfile", str(rcfile), "-i"])
    try:
        assert terminal.settled("$") == ["$"]
        terminal.type("quillon --c", tabs=1)
        assert terminal.settled("--config") == ["$ quillon --config"]
        # The completion ends with a space, ready for the value.
        assert terminal("display-message", "-p", "#{cursor_x},#{cursor_y}").strip() == \
            f"{len('$ quillon --config ')},0"
    finally:
        terminal.close()


def packaged_shell(tmp_path, shell):
    """A terminal running an interactive bash or zsh that loads the packaged
    completions (quillon's and quillon-check's) the way the shell finds the
    installed ones: bash sources the files, zsh's compinit finds _quillon and
    _quillon-check in a folder of fpath."""
    path = shlex.quote(str(bin_dir(tmp_path)))
    if shell == "bash":
        rcfile = tmp_path / "bashrc"
        rcfile.write_text(f"PS1='$ '\nPATH={path}:$PATH\n"
                          f"source {shlex.quote(str(PACKAGED_BASH))}\n"
                          f"source {shlex.quote(str(PACKAGED_CHECK_BASH))}\n")
        return Terminal(tmp_path, ["bash", "--noprofile", "--rcfile", str(rcfile), "-i"])
    functions = tmp_path / "functions"
    functions.mkdir()
    shutil.copy(PACKAGED_ZSH, functions / "_quillon")
    shutil.copy(PACKAGED_CHECK_ZSH, functions / "_quillon-check")
    zdotdir = tmp_path / "zdotdir"
    zdotdir.mkdir()
    (zdotdir / ".zshrc").write_text(
        f"PS1='$ '\nPATH={path}:$PATH\nfpath=({shlex.quote(str(functions))} $fpath)\n"
        f"autoload -U compinit\ncompinit -u -d {shlex.quote(str(zdotdir / 'dump'))}\n")
    return Terminal(tmp_path, ["zsh", "-i"], env={"ZDOTDIR": str(zdotdir)})


SHELLS = [pytest.param(shell, marks=pytest.mark.skipif(shutil.which(shell) is None,
                                                        reason=f"{shell} is not installed"))
          for shell in ["bash", "zsh"]]


@pytest.mark.skipif(shutil.which("tmux") is None, reason="tmux is not installed")
@pytest.mark.parametrize("shell", SHELLS)
def test_packaged_completion_completes_options_on_the_first_tab(tmp_path, shell):
    terminal = packaged_shell(tmp_path, shell)
    try:
        assert terminal.settled("$") == ["$"]
        terminal.type("quillon --ra", tabs=1)
        assert terminal.settled("--rate_limit_") == ["$ quillon --rate_limit_"]
        terminal.clear()
        terminal.type("quillon --use", tabs=1)
        assert terminal.settled("--use_ratelimit") == ["$ quillon --use_ratelimit"]
        terminal.clear()
        terminal.type("quillon --no-u", tabs=1)
        assert terminal.settled("--no-use_ratelimit") == ["$ quillon --no-use_ratelimit"]
    finally:
        terminal.close()


@pytest.mark.skipif(shutil.which("tmux") is None, reason="tmux is not installed")
@pytest.mark.parametrize("shell", SHELLS)
def test_quillon_check_completion_in_a_terminal(tmp_path, shell):
    folder = tmp_path / "settings"
    folder.mkdir()
    (folder / "quillon.yaml").write_text("port: 9100\n")
    terminal = packaged_shell(tmp_path, shell)
    try:
        assert terminal.settled("$") == ["$"]
        terminal.type("quillon-check --c", tabs=1)
        # zsh takes the value after "=", bash after a space.
        assert terminal.settled("--config") in (["$ quillon-check --config"],
                                                ["$ quillon-check --config="])
        terminal.clear()
        terminal.type(f"quillon-check --config {folder}/q", tabs=1)
        assert terminal.settled("quillon.yaml") == [
            f"$ quillon-check --config {folder}/quillon.yaml"]
    finally:
        terminal.close()


def test_packaged_check_completions_agree_with_its_help():
    usage = subprocess.run([os.path.join(os.path.dirname(BINARY), "quillon-check"), "--help"],
                           capture_output=True, text=True, timeout=10).stdout
    options = sorted(set(re.findall(r"(--[a-z-]+|-[a-z])\b", usage.split("\n\n", 1)[1])))
    assert options == ["--config", "--help", "-c", "-h"], usage
    bash = PACKAGED_CHECK_BASH.read_text()
    assert re.search(r'compgen -W "--help --config"', bash)
    zsh = PACKAGED_CHECK_ZSH.read_text()
    assert sorted(set(re.findall(r"(--[a-z-]+|-[a-z])\b(?=[]=+,}])", zsh))) == options


@pytest.mark.skipif(shutil.which("man") is None, reason="man (Debian package man-db) is not installed")
def test_check_manual_page_renders_and_covers_its_options():
    pages = [CHECK_MANUAL]
    if (BUILT_DOCS / "quillon-check.1.gz").exists():
        pages.append(BUILT_DOCS / "quillon-check.1.gz")
    for page in pages:
        text = render(page)
        for section in ["NAME", "SYNOPSIS", "DESCRIPTION", "OPTIONS", "EXIT STATUS", "EXAMPLES",
                        "FILES", "SEE ALSO"]:
            assert re.search(rf"^{section}$", text, re.M), f"{page}: no section {section}"
        for word in ["--config", "--help", "ExecStartPre=", "/etc/brelkit/quillon.yaml"]:
            assert word in text, f"{page} lacks {word}"


@pytest.mark.skipif(shutil.which("tmux") is None, reason="tmux is not installed")
@pytest.mark.parametrize("shell", SHELLS)
@pytest.mark.parametrize("option", ["--config ", "--config=", "-c "])
def test_packaged_completion_offers_file_names_for_the_settings(tmp_path, shell, option):
    folder = tmp_path / "settings"
    folder.mkdir()
    for name in ["alpha.yaml", "beta.yaml"]:
        (folder / name).write_text("port: 9100\n")
    prefix = f"quillon {option}{folder}/"
    terminal = packaged_shell(tmp_path, shell)
    try:
        assert terminal.settled("$") == ["$"]
        # zsh lists the candidates on the first Tab; bash, as always, on the
        # second.
        terminal.type(prefix, tabs=1 if shell == "zsh" else 2)
        screen = terminal.settled("beta.yaml")
        assert screen[0] == f"$ {prefix}", screen
        assert re.search(r"^alpha\.yaml\s+beta\.yaml$", "\n".join(screen), re.M), screen
        terminal.clear()
        terminal.type(prefix + "b", tabs=1)
        assert terminal.settled("beta.yaml") == [f"$ {prefix}beta.yaml"]
    finally:
        terminal.close()


@pytest.mark.skipif(shutil.which("zsh") is None, reason="zsh is not installed")
@pytest.mark.parametrize("use,want", [
    # The packaged completion, installed into a folder of fpath.
    ("cp {packaged} {dir}/_quillon; fpath=({dir} $fpath); autoload -U compinit; "
     "compinit -u -d {dir}/dump", "_quillon"),
    # The script --completion-script-zsh prints, sourced by hand.
    ("{binary} --completion-script-zsh > {dir}/script; source {dir}/script",
     "_bash_complete -F _quillon_bash_autocomplete"),
], ids=["compinit", "source"])
def test_zsh_registers_the_completion(tmp_path, use, want):
    program = use.format(dir=shlex.quote(str(tmp_path)), packaged=shlex.quote(str(PACKAGED_ZSH)),
                         binary=shlex.quote(BINARY)) + "; print -r -- ${_comps[quillon]}"
    result = subprocess.run(["zsh", "-f", "-c", program], capture_output=True, text=True,
                            timeout=60, env={**os.environ, "HOME": str(tmp_path)})
    assert result.returncode == 0, result.stderr
    assert result.stdout == want + "\n", result.stdout + result.stderr
