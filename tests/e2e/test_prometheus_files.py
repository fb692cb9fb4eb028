"""The shipped Prometheus scrape config and rule files pass promtool: syntax,
rule syntax, and the rule unit tests with their expected alerts; every rule
reads through the one selector; and the node exporter's names, recorded by a
real Prometheus, carry the node exporter's own values for the same files."""
import json
import pathlib
import re
import shutil
import subprocess
import time

import pytest
import yaml

from conftest import prometheus_value, real_prometheus
from test_sockstat_extras import FILES, ON, SOCKSTAT

PROMETHEUS_DIR = pathlib.Path(__file__).resolve().parents[2] / "packaging" / "prometheus"
RULE_FILES = ["quillon-alerts.yml", "quillon-node-exporter-names.yml"]
NAMES = PROMETHEUS_DIR / "quillon-node-exporter-names.yml"
SELECTOR = 'job="quillon"'

pytestmark = pytest.mark.skipif(
    shutil.which("promtool") is None, reason="promtool (Debian package prometheus) is not installed")


@pytest.mark.parametrize("args", [
    ["check", "config", "prometheus.yml"],
    *[["check", "rules", name] for name in RULE_FILES],
    *[["test", "rules", name.replace(".yml", ".test.yml")] for name in RULE_FILES],
], ids=lambda args: "-".join(args))
def test_promtool_accepts(args):
    result = subprocess.run(["promtool", *args], cwd=PROMETHEUS_DIR, capture_output=True,
                            text=True, timeout=120)
    assert result.returncode == 0, result.stdout + result.stderr
    assert "SUCCESS" in result.stdout + result.stderr


@pytest.mark.parametrize("name", RULE_FILES)
def test_rules_cover_every_alert_and_record_in_unit_tests(name):
    rules = (PROMETHEUS_DIR / name).read_text()
    tests = (PROMETHEUS_DIR / name.replace(".yml", ".test.yml")).read_text()

    def named(kind):
        return [line.split(":", 1)[1].strip() for line in rules.splitlines()
                if line.strip().startswith(f"- {kind}:")]

    alerts, records = named("alert"), named("record")
    assert alerts or records, f"no alerts or recording rules found in {name}"
    untested = [a for a in alerts if f"alertname: {a}\n" not in tests]
    untested += [r for r in records if not re.search(rf"- expr: {re.escape(r)}(\{{[^}}]*\}})?\n",
                                                     tests)]
    assert not untested, f"rules without a promtool unit test: {untested}"


@pytest.mark.parametrize("name", RULE_FILES)
def test_every_rule_reads_through_the_one_selector(name):
    """Another target exposing the same names must neither fire nor feed the
    rules, and make rules RULES_SELECTOR=... must reach every read: each of
    quillon's series is read as NAME{job="quillon"...} or
    {job="quillon", __name__=~"..."}, with that exact text."""
    groups = yaml.safe_load((PROMETHEUS_DIR / name).read_text())["groups"]
    exprs = [rule["expr"] for group in groups for rule in group["rules"]]
    # A __name__ matcher's pattern is not itself a read.
    reads = [re.sub(r'__name__=~"[^"]*"', "__name__", e) for e in exprs]
    found = [m.group(0) for e in reads
             for m in re.finditer(r"(?<![:\w])(?:(?:node_sockstat|quillon)_[a-z0-9_]+|up)\b(\{[^}]*\})?", e)]
    assert found
    unscoped = [f for f in found if not f.endswith("}") or "{" + SELECTOR not in f]
    assert not unscoped, unscoped
    for selector in re.findall(r"\{[^}]*__name__[^}]*\}", "\n".join(reads)):
        assert selector.startswith("{" + SELECTOR), selector
    # Nothing else names the job, so replacing the text replaces the selector.
    text = "\n".join(exprs)
    assert len(re.findall(r"\bjob\s*=", text)) == text.count(SELECTOR)


def recorded_names():
    """{node exporter's name: quillon's name} from the rule file."""
    text = NAMES.read_text()
    pairs = re.findall(r"- record: (node_sockstat_\w+)\n\s+expr: (node_sockstat_\w+)\{" +
                       re.escape(SELECTOR) + r"\}\n", text)
    assert len(pairs) == text.count("- record:")
    return dict(pairs)


@pytest.mark.skipif(shutil.which("prometheus") is None or
                    shutil.which("prometheus-node-exporter") is None,
                    reason="prometheus and prometheus-node-exporter (scripts/install-deps)")
def test_node_exporter_names_carry_the_node_exporters_values(exporter):
    """A real Prometheus scrapes quillon (extended set on) and the node
    exporter reading the same files, with the names file loaded: every
    sockstat series the node exporter serves is there under job "quillon"
    with the node exporter's value, recorded or, for sockets_used, as served."""
    exporter.start(sockstat=SOCKSTAT, settings=ON, proc_files=FILES)
    log = open(f"{exporter.workdir}/node-exporter.log", "wb")
    peer = subprocess.Popen(
        ["nsenter", f"--net=/proc/{exporter.proc.pid}/ns/net", "prometheus-node-exporter",
         "--collector.disable-defaults", "--collector.sockstat",
         f"--path.procfs={exporter.fake_proc}", "--web.listen-address=127.0.0.1:9100"],
        stdout=log, stderr=log, stdin=subprocess.DEVNULL)
    config = ("global:\n  scrape_interval: 1s\n  evaluation_interval: 1s\n"
              "rule_files:\n  - names.yml\nscrape_configs:\n"
              "  - job_name: quillon\n    static_configs:\n      - targets: ['127.0.0.1:8080']\n"
              "  - job_name: node\n    static_configs:\n      - targets: ['127.0.0.1:9100']\n")
    try:
        with real_prometheus(exporter, config, files={"names.yml": NAMES.read_text()}) as server:
            deadline = time.time() + 60
            theirs = {}
            while time.time() < deadline and server.poll() is None:
                try:
                    names = prometheus_value(exporter, 'count({job="node", '
                                             '__name__=~"node_sockstat_.+"})')
                    if names and int(names) == 20:
                        reply = exporter.get('/api/v1/query?query=%7Bjob%3D%22node%22%2C'
                                             '__name__%3D~%22node_sockstat_.%2B%22%7D', port=9090)
                        theirs = {r["metric"]["__name__"]: r["value"][1]
                                  for r in json.loads(reply.body)["data"]["result"]}
                        ours = {n: prometheus_value(exporter, f'{n}{{job="quillon"}}')
                                for n in theirs}
                        if None not in ours.values():
                            break
                except OSError:
                    pass
                time.sleep(0.5)
            assert theirs, "Prometheus did not scrape the node exporter"
            mapping = recorded_names()
            assert sorted(mapping) + ["node_sockstat_sockets_used"] == sorted(theirs)
            assert ours == theirs
            # quillon's own names hold the same values: the records copy them.
            for recorded, source in mapping.items():
                assert prometheus_value(exporter, f'{source}{{job="quillon"}}') == theirs[recorded]
    finally:
        peer.terminate()
        peer.wait(10)
        log.close()
