"""The shipped Prometheus scrape config and alerting rules pass promtool:
syntax, rule syntax, and the rule unit tests with their expected alerts."""
import pathlib
import re
import shutil
import subprocess

import pytest

PROMETHEUS_DIR = pathlib.Path(__file__).resolve().parents[2] / "packaging" / "prometheus"

pytestmark = pytest.mark.skipif(
    shutil.which("promtool") is None, reason="promtool (Debian package prometheus) is not installed")


@pytest.mark.parametrize("args", [
    ["check", "config", "prometheus.yml"],
    ["check", "rules", "quillon-alerts.yml"],
    ["test", "rules", "quillon-alerts.test.yml"],
], ids=["check-config", "check-rules", "test-rules"])
def test_promtool_accepts(args):
    result = subprocess.run(["promtool", *args], cwd=PROMETHEUS_DIR, capture_output=True,
                            text=True, timeout=120)
    assert result.returncode == 0, result.stdout + result.stderr
    assert "SUCCESS" in result.stdout + result.stderr


def test_rules_cover_every_alert_and_record_in_unit_tests():
    rules = (PROMETHEUS_DIR / "quillon-alerts.yml").read_text()
    tests = (PROMETHEUS_DIR / "quillon-alerts.test.yml").read_text()

    def named(kind):
        return [line.split(":", 1)[1].strip() for line in rules.splitlines()
                if line.strip().startswith(f"- {kind}:")]

    alerts, records = named("alert"), named("record")
    assert alerts and records, "no alerts or recording rules found in quillon-alerts.yml"
    untested = [a for a in alerts if f"alertname: {a}\n" not in tests]
    untested += [r for r in records if f"- expr: {r}\n" not in tests]
    assert not untested, f"rules without a promtool unit test: {untested}"


def test_gauge_rules_read_only_the_quillon_job():
    # Another target exposing the same names must neither fire nor feed them.
    rules = (PROMETHEUS_DIR / "quillon-alerts.yml").read_text()
    exprs = re.findall(r"(?<![:\w])node_sockstat_[a-z0-9_]+(?:\{[^}]*\})?", rules)
    assert exprs
    unscoped = [e for e in exprs if not e.endswith('{job="quillon"}')]
    assert not unscoped, unscoped
