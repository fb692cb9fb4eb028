"""The Grafana dashboard: its rows group the gauges as the manual page does,
and every panel's query, with the dashboard's variables filled in as Grafana
would, runs against a real Prometheus that has scraped quillon and evaluated
the shipped rules, and returns at least one series; on a kernel that prints
fewer lines, no panel is left empty."""
import http.server
import json
import pathlib
import re
import shutil
import threading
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
    assert [v["name"] for v in dashboard()["templating"]["list"]] == [
        "datasource", "job", "cluster", "instance"]
    assert variables["job"]["current"]["value"] == "quillon"
    # All clusters must also match series without the label.
    assert variables["cluster"]["includeAll"] and variables["cluster"]["allValue"] == ".*"
    # From up, so an exporter that is down for the whole range still shows
    # on "Exporter up".
    assert (variables["instance"]["definition"] ==
            'label_values(up{job=~"$job", cluster=~"$cluster"}, instance)')
    for name in ("job", "cluster", "instance"):
        assert variables[name]["type"] == "query"
        assert variables[name]["query"]["query"] == variables[name]["definition"]
    # Every query reads through all three.
    for title, expr in queries():
        for selector in re.findall(r"\{[^}]*\}", expr):
            assert 'job=~"$job", cluster=~"$cluster", instance=~"$instance"' in selector, title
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
    # The per-namespace series are drawn per pod, through the recording rules
    # (test_sockets_by_pod_row_names_the_pods); the host's gauges one by one.
    groups = {name: group for name, group in manual_groups().items()
              if group != "Network namespaces"}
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
    # UDP's pressure flag, which today's kernels do not keep, is drawn beside
    # TCP's rather than alone in a panel that would always be empty.
    groups["node_sockstat_udp_memory_pressure"] = "TCP"
    assert {name: {group} for name, group in groups.items()} == placed


# Gauges that a kernel may not print at all: UDP-Lite is gone from recent
# kernels, and none keeps UDP's pressure flag today.
KERNEL_MAY_OMIT = {"node_sockstat_udplite_inuse", "node_sockstat_udplite6_inuse",
                   "node_sockstat_udp_memory_pressure"}


def test_no_panel_draws_only_what_a_kernel_may_omit():
    for _, panel in panels_by_row():
        names = {n for t in panel["targets"]
                 for n in re.findall(r"\b(node_sockstat_[a-z0-9_]+)\{", t["expr"])}
        if names & KERNEL_MAY_OMIT:
            assert names - KERNEL_MAY_OMIT, panel["title"]
            assert len(panel["targets"]) > 1 and all(
                t.get("legendFormat") for t in panel["targets"]), panel["title"]


def test_sockets_by_pod_row_names_the_pods():
    rows = [p for p in dashboard()["panels"] if p["type"] == "row"]
    (row,) = [r for r in rows if r["title"] == "Sockets by pod"]
    # Collapsed: not queried where the exporters do not serve pods.
    assert row["collapsed"] is True and row is rows[-1]
    records = set(re.findall(r"- record: (namespace_pod:\S+)", RULES.read_text()))
    drawn = []
    for panel in row["panels"]:
        (target,) = panel["targets"]
        assert target["expr"].startswith("topk(10, namespace_pod:")
        assert target["legendFormat"] == "{{namespace}}/{{pod}}"
        drawn += re.findall(r"namespace_pod:[a-z0-9_]+:sum", target["expr"])
    assert set(drawn) == records and len(drawn) == 3


def fill_variables(expr):
    """What Grafana sends for job quillon, all clusters and one selected
    instance: the value escaped as a regular expression, then for a PromQL
    string."""
    filled = expr.replace("$instance", re.escape(INSTANCE).replace("\\", "\\\\"))
    filled = filled.replace("$job", "quillon").replace("$cluster", ".*")
    assert "$" not in filled, f"unknown variable in {expr}"
    return filled


def query(exporter, expr):
    reply = exporter.get("/api/v1/query?query=" + urllib.parse.quote(expr), port=9090)
    return reply.status, json.loads(reply.body) if reply.body else {}


# What the exporter pod serves with namespace_sockstat for one pod, and what
# kube-state-metrics says of that pod: labels as scraped (honor_labels).
POD_UID = "5f0c8e3a-1b2d-4c5e-8f90-a1b2c3d4e5f6"
POD_SERIES = "".join(
    f'node_sockstat_netns_{key}{{job="quillon",instance="{INSTANCE}",uid="{POD_UID}",'
    f'container_id=""}} {value}\n'
    for key, value in [("tcp_inuse", 40), ("tcp6_inuse", 2), ("tcp_tw", 300), ("udp_inuse", 3),
                       ("udp6_inuse", 1)])
POD_SERIES += f'kube_pod_info{{namespace="shop",pod="checkout-0",uid="{POD_UID}",node="n1"}} 1\n'


class _PodSeries(http.server.BaseHTTPRequestHandler):
    def do_GET(self):
        body = POD_SERIES.encode()
        self.send_response(200)
        self.send_header("Content-Type", "text/plain; version=0.0.4")
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)

    def log_message(self, *args):
        pass


def serve_pod_series(exporter):
    """An HTTP server of POD_SERIES on 127.0.0.1:9200 in the exporter's
    network namespace."""
    server = exporter.in_netns(http.server.HTTPServer, ("127.0.0.1", 9200), _PodSeries)
    threading.Thread(target=server.serve_forever, daemon=True).start()
    return server


# A recent kernel: no UDP-Lite lines, and UDP's pressure flag not kept (NI).
RECENT_SOCKSTAT = "".join(line + "\n" for line in SOCKSTAT.splitlines()
                          if not line.startswith("UDPLITE"))
RECENT_FILES = {**FILES, "net/sockstat6": "".join(
    line + "\n" for line in FILES["net/sockstat6"].splitlines() if not line.startswith("UDPLITE6"))}


@pytest.mark.skipif(shutil.which("prometheus") is None, reason="prometheus is not installed")
@pytest.mark.parametrize("kernel", ["every-line", "recent"])
def test_every_panel_query_returns_series(exporter, kernel):
    """every-line: every query of every panel returns series. recent: the
    kernel prints fewer lines, and still no panel is left without one."""
    if kernel == "every-line":
        # UDP reporting its pressure, so that every query has a series.
        protocols = FILES["net/protocols"].replace("0   NI", "0   no")
        exporter.start(sockstat=SOCKSTAT, settings=ON,
                       proc_files={**FILES, "net/protocols": protocols})
    else:
        assert "0   NI" in FILES["net/protocols"] and "UDPLITE" not in RECENT_SOCKSTAT
        exporter.start(sockstat=RECENT_SOCKSTAT, settings=ON, proc_files=RECENT_FILES)
    pods = serve_pod_series(exporter)
    # The daily medians are recorded every 5 minutes in production; here
    # every second, so that the recorded series exist within the test.
    rules = RULES.read_text()
    assert "interval: 5m" in rules
    config = ("global:\n  scrape_interval: 1s\n  scrape_timeout: 1s\n"
              "  evaluation_interval: 1s\nrule_files:\n  - rules.yml\n"
              "scrape_configs:\n  - job_name: quillon\n"
              f"    static_configs:\n      - targets: ['{INSTANCE}']\n"
              "  - job_name: pods\n    honor_labels: true\n"
              "    static_configs:\n      - targets: ['127.0.0.1:9200']\n")
    try:
        with real_prometheus(exporter, config, files={
                "rules.yml": rules.replace("interval: 5m", "interval: 1s")}) as server:
            panels = [(title, [fill_variables(t["expr"]) for t in panel["targets"]])
                      for _, panel in panels_by_row() for title in [panel["title"]]]

            def has_series(answers, expr):
                answer = answers.get(expr)
                return bool(answer and answer[0] == 200 and answer[1]["data"]["result"])

            def done(answers):
                if kernel == "every-line":
                    return all(has_series(answers, e) for _, exprs in panels for e in exprs)
                # Wait for every query that can answer; a panel may still lack.
                return all(any(has_series(answers, e) for e in exprs) for _, exprs in panels)

            answers = poll_prometheus(
                exporter, server, [e for _, exprs in panels for e in exprs],
                done, timeout=90, ask=query)
            for title, exprs in panels:
                for expr in exprs:
                    answer = answers.get(expr)
                    assert answer is not None, f"{title}: no answer to {expr}"
                    status, body = answer
                    assert status == 200 and body["status"] == "success", f"{title}: {expr}: {body}"
                    if kernel == "every-line":
                        assert body["data"]["result"], f"{title}: {expr} returned no series"
                assert any(has_series(answers, e) for e in exprs), f"{title}: an empty panel"
            if kernel == "recent":
                # The series the kernel does not print are absent, not 0.
                for name in KERNEL_MAY_OMIT:
                    status, body = query(exporter, f'{name}{{job="quillon"}}')
                    assert status == 200 and body["data"]["result"] == [], name
            by_pod = fill_variables('namespace_pod:node_sockstat_netns_tcp_inuse:sum'
                                    '{job=~"$job", cluster=~"$cluster", instance=~"$instance"}')
            (sample,) = answers[f"topk(10, {by_pod})"][1]["data"]["result"]
            assert sample["metric"]["pod"] == "checkout-0" and sample["value"][1] == "42"
    finally:
        pods.shutdown()
        pods.server_close()
