"""The Grafana dashboard: its rows group the gauges as the manual page does,
and every panel's query, with the dashboard's variables filled in as Grafana
would, runs against a real Prometheus that has scraped quillon and evaluated
the shipped rules, and returns at least one series."""
import json
import pathlib
import re
import shutil
import urllib.parse

import pytest

from conftest import poll_prometheus, real_prometheus
from test_sockstat_extras import FILES, ON, SOCKSTAT

PACKAGING = pathlib.Path(__file__).resolve().parents[2] / "packaging"
DASHBOARD = PACKAGING / "grafana" / "quillon-dashboard.json"
RULES = PACKAGING / "prometheus" / "quillon-alerts.yml"
INSTANCE = "127.0.0.1:8080"


def dashboard():
    return json.loads(DASHBOARD.read_text())


def panels_by_row():
    """[(row title, panel)] in layout order; rows may also nest their panels."""
    out, row = [], None
    for panel in dashboard()["panels"]:
        if panel["type"] == "row":
            row = panel["title"]
            out += [(row, inner) for inner in panel.get("panels", [])]
        else:
            out.append((row, panel))
    return out


def queries():
    return [(panel["title"], target["expr"]) for _, panel in panels_by_row()
            for target in panel["targets"]]


def manual_groups():
    """{metric: subsection} from the METRICS section of the manual page."""
    groups, section, group = {}, None, None
    for line in (PACKAGING / "quillon.1").read_text().splitlines():
        if line.startswith(".SH "):
            section = line[4:].strip('"')
        elif section == "METRICS" and line.startswith(".SS "):
            group = line[4:].strip('"')
        elif section == "METRICS" and line.startswith(".B node_sockstat_"):
            groups[line[3:]] = group
    return groups


def test_variables_and_datasources():
    variables = {v["name"]: v for v in dashboard()["templating"]["list"]}
    assert variables["datasource"]["type"] == "datasource"
    assert variables["datasource"]["query"] == "prometheus"
    assert variables["instance"]["type"] == "query"
    # From up, so an exporter that is down for the whole range still shows
    # on "Exporter up".
    assert variables["instance"]["definition"] == 'label_values(up{job="quillon"}, instance)'
    assert variables["instance"]["query"]["query"] == variables["instance"]["definition"]
    for title, panel in panels_by_row():
        assert panel["datasource"]["uid"] == "${datasource}", title
        for target in panel["targets"]:
            assert target["datasource"]["uid"] == "${datasource}", title
        grid = panel["gridPos"]
        assert grid["x"] + grid["w"] <= 24, title


def test_import_dialog_offers_the_data_source():
    inputs = dashboard()["__inputs"]
    assert [(i["name"], i["type"], i["pluginId"]) for i in inputs] == [
        ("DS_PROMETHEUS", "datasource", "prometheus")]
    variables = {v["name"]: v for v in dashboard()["templating"]["list"]}
    # Grafana puts the chosen data source where the input is named.
    assert variables["datasource"]["current"]["value"] == "${DS_PROMETHEUS}"


def test_memory_panels_carry_their_units():
    units = {panel["title"]: panel["fieldConfig"]["defaults"]["unit"]
             for _, panel in panels_by_row()}
    assert units["Fragment reassembly memory"] == "bytes"
    assert units["IPv6 fragment reassembly memory"] == "bytes"
    assert units["TCP socket memory against the kernel's thresholds"] == "bytes"
    assert units["TCP socket memory"] == "short"  # pages
    fragment = [p for _, p in panels_by_row() if p["title"] == "Fragment reassembly memory"][0]
    assert "Pages" not in fragment["description"] and "Bytes" in fragment["description"]


def test_fragment_memory_is_never_scaled_by_the_page_size():
    texts = [expr for _, expr in queries()] + [RULES.read_text()]
    for text in texts:
        for line in text.splitlines():
            if "node_sockstat_frag" in line:
                assert "*" not in line and "4096" not in line, line


def test_tcp_memory_is_drawn_against_its_three_thresholds():
    panel = [p for _, p in panels_by_row()
             if p["title"] == "TCP socket memory against the kernel's thresholds"][0]
    names = [re.findall(r"node_sockstat_[a-z0-9_]+", t["expr"]) for t in panel["targets"]]
    assert names == [["node_sockstat_tcp_mem_bytes"],
                     ["node_sockstat_tcp_mem_limit_min_bytes"],
                     ["node_sockstat_tcp_mem_limit_pressure_bytes"],
                     ["node_sockstat_tcp_mem_limit_max_bytes"]]


def test_every_gauge_has_a_panel_in_its_manual_group():
    groups = manual_groups()
    assert len(groups) == 29, groups
    assert {name for name, group in groups.items() if group == "IPv6"} == {
        "node_sockstat_tcp6_inuse", "node_sockstat_udp6_inuse", "node_sockstat_udplite6_inuse",
        "node_sockstat_raw6_inuse", "node_sockstat_frag6_inuse",
        "node_sockstat_frag6_memory_bytes"}
    placed = {}
    for row, panel in panels_by_row():
        for target in panel["targets"]:
            for name in re.findall(r"\b(node_sockstat_[a-z0-9_]+)\{", target["expr"]):
                placed.setdefault(name, set()).add(row)
    assert {name: {group} for name, group in groups.items()} == placed


def fill_variables(expr):
    """What Grafana sends for one selected instance: the value escaped as a
    regular expression, then for a PromQL string."""
    filled = expr.replace("$instance", re.escape(INSTANCE).replace("\\", "\\\\"))
    assert "$" not in filled, f"unknown variable in {expr}"
    return filled


def query(exporter, expr):
    reply = exporter.get("/api/v1/query?query=" + urllib.parse.quote(expr), port=9090)
    return reply.status, json.loads(reply.body) if reply.body else {}


@pytest.mark.skipif(shutil.which("prometheus") is None, reason="prometheus is not installed")
def test_every_panel_query_returns_series(exporter):
    # The extended set on, with UDP reporting its pressure, so that every
    # panel has a series to show.
    protocols = FILES["net/protocols"].replace("0   NI", "0   no")
    exporter.start(sockstat=SOCKSTAT, settings=ON,
                   proc_files={**FILES, "net/protocols": protocols})
    # The daily medians are recorded every 5 minutes in production; here
    # every second, so that the recorded series exist within the test.
    rules = RULES.read_text()
    assert "interval: 5m" in rules
    config = ("global:\n  scrape_interval: 1s\n  scrape_timeout: 1s\n"
              "  evaluation_interval: 1s\nrule_files:\n  - rules.yml\n"
              "scrape_configs:\n  - job_name: quillon\n"
              f"    static_configs:\n      - targets: ['{INSTANCE}']\n")
    with real_prometheus(exporter, config,
                         files={"rules.yml": rules.replace("interval: 5m", "interval: 1s")}) as server:
        wanted = [(title, fill_variables(expr)) for title, expr in queries()]
        answers = poll_prometheus(
            exporter, server, [expr for _, expr in wanted],
            lambda answers: all(a and a[0] == 200 and a[1]["data"]["result"]
                                for a in answers.values()),
            timeout=90, ask=query)
        for title, expr in wanted:
            answer = answers.get(expr)
            assert answer is not None, f"{title}: no answer to {expr}"
            status, body = answer
            assert status == 200 and body["status"] == "success", f"{title}: {expr}: {body}"
            assert body["data"]["result"], f"{title}: {expr} returned no series"
