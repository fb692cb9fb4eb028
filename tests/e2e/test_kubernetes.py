"""deploy/kubernetes: schema-valid objects, the settings a node exporter needs,
settings the real binary accepts, and scrape jobs and PodMonitors that find
the pods; the HTTPS overlay (secure/) changes only what TLS needs, the pods
overlay (pods/) only hostPID and one setting; the operator's objects
(operator/) are the packaged rules and dashboard, rendered."""
import base64
import importlib.machinery
import importlib.util
import http.client
import json
import os
import pathlib
import shutil
import ssl
import subprocess
import types

import pytest
import yaml

from conftest import wait_for
from webtls import Pki, https_get

ROOT = pathlib.Path(__file__).resolve().parents[2]
KUBERNETES = ROOT / "deploy" / "kubernetes"
BASE = KUBERNETES / "base"
SECURE = KUBERNETES / "secure"
PODS = KUBERNETES / "pods"
OPERATOR = KUBERNETES / "operator"
SECURE_OPERATOR = SECURE / "operator"
PACKAGING = ROOT / "packaging"
# A folder holding node_modules with the pinned kubernetes-models
# (make test-image installs it from tests/e2e/kubernetes_schema).
SCHEMA_DIR = os.environ.get("QUILLON_KUBE_SCHEMA")
VALIDATE = pathlib.Path(__file__).resolve().parent / "kubernetes_schema" / "validate.js"


def kustomization():
    return yaml.safe_load((BASE / "kustomization.yaml").read_text())


def generated_config_maps(kust):
    for generator in kust.get("configMapGenerator", []):
        yield {"apiVersion": "v1", "kind": "ConfigMap",
               "metadata": {"name": generator["name"], "namespace": kust["namespace"]},
               "data": {pathlib.Path(f).name: (BASE / f).read_text()
                        for f in generator["files"]}}


def objects_from_files():
    """The kustomization's objects, without kustomize: its resources and the
    ConfigMaps its generators make (less the name's hash suffix)."""
    kust = kustomization()
    objects = [doc for name in kust["resources"]
               for doc in yaml.safe_load_all((BASE / name).read_text()) if doc]
    return objects + list(generated_config_maps(kust))


def one(objects, kind):
    found = [o for o in objects if o["kind"] == kind]
    assert len(found) == 1, kind
    return found[0]


# Kubernetes' field for an object's desired state.
STATE = "spec"


@pytest.fixture(scope="module")
def objects():
    return objects_from_files()


@pytest.fixture(scope="module")
def pod(objects):
    return one(objects, "DaemonSet")[STATE]["template"]


def rendered(folder=KUBERNETES):
    if shutil.which("kubectl") is None:
        pytest.skip("kubectl (with its built-in kustomize) is not installed")
    result = subprocess.run(["kubectl", "kustomize", str(folder)],
                            capture_output=True, text=True, timeout=120)
    assert result.returncode == 0, result.stderr
    objects = [doc for doc in yaml.safe_load_all(result.stdout) if doc]
    # kustomize wraps a Secret's base64 at 70 columns; the API server's
    # decoder skips the line breaks, the schema's "byte" format does not.
    for obj in objects:
        if obj["kind"] == "Secret":
            obj["data"] = {k: "".join(v.split()) for k, v in obj.get("data", {}).items()}
    return objects


def pod_monitors():
    """The PodMonitors of the operator's kustomizations, plain and HTTPS
    (kept out of the base: applying them needs the operator's CRDs)."""
    return [one(rendered(folder), "PodMonitor") for folder in (OPERATOR, SECURE_OPERATOR)]


def render_module():
    loader = importlib.machinery.SourceFileLoader("render", str(ROOT / "deploy" / "render"))
    module_spec = importlib.util.spec_from_loader("render", loader)
    module = importlib.util.module_from_spec(module_spec)
    loader.exec_module(module)
    return module


def validate(objects):
    if not SCHEMA_DIR:
        pytest.skip("QUILLON_KUBE_SCHEMA is not set: run make test-image")
    return subprocess.run(["node", str(VALIDATE)], input=json.dumps(objects),
                          capture_output=True, text=True, timeout=120,
                          env={**os.environ, "NODE_PATH": str(pathlib.Path(SCHEMA_DIR) /
                                                              "node_modules")})


@pytest.mark.parametrize("source", ["files", "kustomize", "secure", "pods", "operator",
                                    "secure-operator"])
def test_objects_match_the_kubernetes_schemas(source):
    objects = {"files": objects_from_files, "kustomize": rendered,
               "secure": lambda: rendered(SECURE), "pods": lambda: rendered(PODS),
               "operator": lambda: rendered(OPERATOR),
               "secure-operator": lambda: rendered(SECURE_OPERATOR)}[source]()
    result = validate(objects)
    assert result.returncode == 0, result.stdout + result.stderr
    kinds = sorted(line.split()[1].split("/")[0] for line in result.stdout.splitlines())
    assert kinds == sorted(o["kind"] for o in objects)


def test_validator_rejects_broken_objects(pod, objects):
    """The validator really looks at the fields, the operator's too."""
    broken = json.loads(json.dumps(one(objects, "DaemonSet")))
    body = broken[STATE]["template"][STATE]
    body["hostNetwork"] = "true"
    body["containers"][0]["ports"][0]["containerPort"] = "19105"
    del body["containers"][0]["name"]
    monitor = pod_monitors()[1]
    endpoint = monitor[STATE]["podMetricsEndpoints"][0]
    endpoint["scheme"] = "HTTPS"
    endpoint["tlsConfig"]["keySecret"] = "quillon-scrape-client"
    rule = [o for o in rendered(OPERATOR) if o["kind"] == "PrometheusRule"][0]
    rule[STATE]["groups"][0]["rules"][0]["for"] = 5
    result = validate([broken, monitor, rule])
    assert result.returncode == 1
    for field in ("hostNetwork", "containerPort", "name", "scheme", "keySecret"):
        assert field in result.stdout, result.stdout
    assert "FAIL PodMonitor/quillon" in result.stdout
    assert "FAIL PrometheusRule/quillon: " in result.stdout and "/for must be" in result.stdout


def test_every_object_lands_in_the_namespace(objects):
    namespace = one(objects, "Namespace")["metadata"]["name"]
    assert kustomization()["namespace"] == namespace
    for obj in objects:
        assert obj["metadata"].get("namespace", namespace) == namespace


def test_service_account_has_no_token(objects, pod):
    account = one(objects, "ServiceAccount")
    assert account["automountServiceAccountToken"] is False
    assert pod[STATE]["serviceAccountName"] == account["metadata"]["name"]
    assert pod[STATE]["automountServiceAccountToken"] is False


def test_reads_the_nodes_network_namespace(pod):
    assert pod[STATE]["hostNetwork"] is True
    assert not pod[STATE].get("hostPID") and not pod[STATE].get("hostIPC")


@pytest.mark.parametrize("taint", [
    {"key": "node-role.kubernetes.io/control-plane", "effect": "NoSchedule"},
    {"key": "node-role.kubernetes.io/master", "effect": "NoSchedule"},
    {"key": "node.kubernetes.io/not-ready", "effect": "NoExecute"},
    {"key": "dedicated", "value": "gpu", "effect": "NoSchedule"},
], ids=lambda t: t["key"])
def test_runs_on_every_node(pod, taint):
    def tolerates(t):
        if t.get("effect") and t["effect"] != taint["effect"]:
            return False
        if not t.get("key"):
            return t.get("operator") == "Exists"
        if t["key"] != taint["key"]:
            return False
        return t.get("operator") == "Exists" or t.get("value") == taint.get("value")
    assert any(tolerates(t) for t in pod[STATE].get("tolerations", []))


def schedulable(pod, labels):
    """Whether the node selector and required node affinity admit a node with
    these labels, by the scheduler's rules (terms ORed, expressions ANDed)."""
    body = pod[STATE]
    if any(labels.get(k) != v for k, v in body.get("nodeSelector", {}).items()):
        return False
    required = (body.get("affinity", {}).get("nodeAffinity", {})
                .get("requiredDuringSchedulingIgnoredDuringExecution"))
    if not required:
        return True
    tests = {"In": lambda e: labels.get(e["key"]) in e["values"],
             "NotIn": lambda e: labels.get(e["key"]) not in e["values"],
             "Exists": lambda e: e["key"] in labels,
             "DoesNotExist": lambda e: e["key"] not in labels}
    return any(all(tests[e["operator"]](e) for e in term.get("matchExpressions", []))
               for term in required["nodeSelectorTerms"])


LINUX = {"kubernetes.io/os": "linux", "kubernetes.io/arch": "amd64"}


@pytest.mark.parametrize("labels, runs", [
    (LINUX, True),
    ({**LINUX, "kubernetes.io/arch": "arm64", "node-role.kubernetes.io/control-plane": ""}, True),
    ({**LINUX, "type": "gpu"}, True),
    ({**LINUX, "eks.amazonaws.com/compute-type": "ec2"}, True),
    ({"kubernetes.io/os": "windows"}, False),
    ({}, False),
    ({**LINUX, "type": "virtual-kubelet"}, False),
    ({**LINUX, "eks.amazonaws.com/compute-type": "fargate"}, False),
], ids=["linux", "arm64-control-plane", "other-type", "eks-ec2", "windows", "no-labels",
        "virtual-kubelet", "fargate"])
def test_runs_on_linux_nodes_with_a_kernel_of_their_own(pod, labels, runs):
    assert schedulable(pod, labels) is runs


def test_container_is_locked_down(pod):
    body = pod[STATE]
    container = body["containers"][0]
    pod_context = body.get("securityContext", {})
    context = {**pod_context, **container.get("securityContext", {})}
    assert context["runAsNonRoot"] is True
    assert context["runAsUser"] != 0 and context["runAsGroup"] != 0
    assert context["readOnlyRootFilesystem"] is True
    assert context["allowPrivilegeEscalation"] is False
    assert not context.get("privileged")
    assert context["capabilities"]["drop"] == ["ALL"]
    assert not context["capabilities"].get("add")
    assert context["seccompProfile"] == {"type": "RuntimeDefault"}


def memory_bytes(text):
    units = {"Ki": 1024, "Mi": 1024 ** 2, "Gi": 1024 ** 3, "k": 1000, "M": 1000 ** 2, "G": 1000 ** 3}
    for unit, factor in units.items():
        if text.endswith(unit):
            return int(text[:-len(unit)]) * factor
    return int(text)


def test_resources_are_bounded(pod):
    resources = pod[STATE]["containers"][0]["resources"]
    for kind in ("cpu", "memory"):
        assert kind in resources["requests"] and kind in resources["limits"], kind
    request = memory_bytes(resources["requests"]["memory"])
    limit = memory_bytes(resources["limits"]["memory"])
    # The peak measured under 1,000 connections (about 12 MiB) must fit.
    assert request <= limit and 12 * 1024 ** 2 < limit


def test_probes_ask_the_landing_page_on_the_metrics_port(pod, objects):
    container = pod[STATE]["containers"][0]
    settings = yaml.safe_load(one(objects, "ConfigMap")["data"]["quillon.yaml"])
    ports = {p["name"]: p["containerPort"] for p in container["ports"]}
    for probe in ("livenessProbe", "readinessProbe"):
        get = container[probe]["httpGet"]
        assert get["path"] == "/" != settings["metricsPath"]
        assert ports.get(get["port"], get["port"]) == settings["port"]


def test_port_is_the_same_everywhere(pod, objects):
    settings = yaml.safe_load(one(objects, "ConfigMap")["data"]["quillon.yaml"])
    container = pod[STATE]["containers"][0]
    assert settings["address"] == "0.0.0.0"
    assert [p["containerPort"] for p in container["ports"]] == [settings["port"]]
    assert not 9100 <= settings["port"] <= 9999 and not 30000 <= settings["port"] <= 32767
    # One way to be found: annotations as well would let an annotation-based
    # job scrape every node a second time.
    annotations = pod["metadata"].get("annotations", {})
    assert not [key for key in annotations if key.startswith("prometheus.io/")]


def test_stop_fits_the_grace_period(pod):
    # quillon gives scrapes up to 1 second after SIGTERM.
    assert pod[STATE]["terminationGracePeriodSeconds"] >= 2


def test_the_binary_serves_with_the_pods_settings(exporter, objects):
    """The ConfigMap's settings, read by the real exporter: the port it names
    is the one it uses, and the whole log reaches standard output."""
    text = one(objects, "ConfigMap")["data"]["quillon.yaml"]
    settings = yaml.safe_load(text)
    exporter.start(["--config=/etc/brelkit/quillon.yaml"], settings=text, wait=False)
    assert wait_for(lambda: exporter.proc.poll() is not None
                    or exporter.port_open(port=settings["port"]), 10), "the port did not open"
    assert exporter.proc.poll() is None, exporter.read_stderr()
    assert exporter.get("/", port=settings["port"]).status == 200
    assert exporter.get(settings["metricsPath"], port=settings["port"]).status == 200
    assert exporter.stop() == 0
    assert settings["log"]["log_path"] == "/dev/stdout"
    out = exporter.read_stdout()
    for message in ("Server is running on 0.0.0.0:", "Exit exporter server completed"):
        assert f"]:  {message}" in out, out
    assert os.listdir(exporter.log_dir) == []
    assert "Failed to parse config file" not in exporter.read_stderr()


def test_prometheus_may_discover_the_pods_and_nothing_more(objects):
    role = one(objects, "Role")
    assert role["rules"] == [{"apiGroups": [""], "resources": ["pods"],
                              "verbs": ["get", "list", "watch"]}]
    binding = one(objects, "RoleBinding")
    assert binding["roleRef"] == {"apiGroup": "rbac.authorization.k8s.io", "kind": "Role",
                                  "name": role["metadata"]["name"]}
    # kube-prometheus-stack released as kube-prometheus-stack in monitoring.
    assert binding["subjects"] == [{"kind": "ServiceAccount",
                                    "name": "kube-prometheus-stack-prometheus",
                                    "namespace": "monitoring"}]


SCRAPE_JOBS = {"plain": KUBERNETES / "prometheus-scrape.yml",
               "secure": SECURE / "prometheus-scrape.yml"}


class TestScrapeJob:
    """Both scrape jobs: the plain one and the overlay's HTTPS one."""

    @pytest.fixture(scope="class", params=list(SCRAPE_JOBS))
    def path(self, request):
        return SCRAPE_JOBS[request.param]

    @pytest.fixture(scope="class")
    def job(self, path):
        return yaml.safe_load(path.read_text())["scrape_configs"][0]

    @staticmethod
    def promtool_check(path):
        if shutil.which("promtool") is None:
            pytest.skip("promtool is not installed")
        result = subprocess.run(["promtool", "check", "config", str(path)],
                                capture_output=True, text=True, timeout=120)
        return result.returncode, result.stdout + result.stderr

    def test_promtool_accepts_it(self, path):
        status, output = self.promtool_check(path)
        # Debian builds Prometheus without Kubernetes discovery.
        if "field kubernetes_sd_configs not found" in output:
            pytest.skip("this promtool has no Kubernetes service discovery (Debian's build)")
        assert status == 0, output

    def test_promtool_accepts_its_relabelling(self, path, tmp_path):
        """Everything but the discovery block, through Prometheus' own parser:
        the rules, their regular expressions and the job's settings. promtool
        also wants the TLS files to exist, so they are placed here."""
        config = yaml.safe_load(path.read_text())
        for job in config["scrape_configs"]:
            del job["kubernetes_sd_configs"]
            job["static_configs"] = [{"targets": ["192.0.2.1:19105"]}]
            tls = job.get("tls_config", {})
            for key in ("ca_file", "cert_file", "key_file"):
                if key in tls:
                    tls[key] = str(tmp_path / pathlib.Path(tls[key]).name)
                    pathlib.Path(tls[key]).write_text("")
        path = tmp_path / "prometheus.yml"
        path.write_text(yaml.safe_dump(config))
        status, output = self.promtool_check(path)
        assert status == 0, output

    def test_finds_the_daemonsets_pods(self, job, pod, objects):
        (sd,) = job["kubernetes_sd_configs"]
        assert sd["role"] == "pod"
        assert sd["namespaces"]["names"] == [one(objects, "Namespace")["metadata"]["name"]]
        for selector in sd.get("selectors", []):
            key, value = selector["label"].split("=")
            assert pod["metadata"]["labels"][key] == value
        keep = [r for r in job["relabel_configs"]
                if r.get("action") == "keep"
                and r["source_labels"] == ["__meta_kubernetes_pod_container_port_name"]]
        names = [p["name"] for p in pod[STATE]["containers"][0]["ports"]]
        assert [r["regex"] for r in keep] == names

    def test_instance_is_the_node_name(self, job):
        rules = [r for r in job["relabel_configs"] if r.get("target_label") == "instance"]
        assert rules == [{"source_labels": ["__meta_kubernetes_pod_node_name"],
                          "target_label": "instance"}]
        assert job.get("metrics_path", "/metrics") == "/metrics"


def plain_job():
    return yaml.safe_load(SCRAPE_JOBS["plain"].read_text())["scrape_configs"][0]


def secure_job():
    return yaml.safe_load(SCRAPE_JOBS["secure"].read_text())["scrape_configs"][0]


# The name quillon's certificate carries for every node: the targets are node
# addresses, which no one certificate can name.
SERVER_NAME = "quillon.quillon.svc"


def test_secure_job_is_the_plain_one_over_mutual_tls():
    secure = secure_job()
    tls = secure.pop("tls_config")
    assert secure.pop("scheme") == "https"
    assert secure == plain_job()
    assert tls["server_name"] == SERVER_NAME
    assert not tls.get("insecure_skip_verify")
    for key in ("ca_file", "cert_file", "key_file"):
        assert tls[key].startswith("/"), key


class TestPodMonitors:
    @pytest.fixture(scope="class")
    def monitors(self):
        plain, secure = pod_monitors()
        return {"plain": plain, "secure": secure}

    @pytest.mark.parametrize("which", ["plain", "secure"])
    def test_finds_the_pods_as_the_scrape_job_does(self, monitors, which, pod, objects):
        monitor = monitors[which]
        namespace = one(objects, "Namespace")["metadata"]["name"]
        assert monitor["metadata"]["namespace"] == namespace
        labels = monitor[STATE]["selector"]["matchLabels"]
        assert labels and all(pod["metadata"]["labels"].get(k) == v for k, v in labels.items())
        settings = yaml.safe_load(one(objects, "ConfigMap")["data"]["quillon.yaml"])
        (endpoint,) = monitor[STATE]["podMetricsEndpoints"]
        assert endpoint["port"] in [p["name"] for p in pod[STATE]["containers"][0]["ports"]]
        assert endpoint["path"] == settings["metricsPath"]
        assert endpoint["scheme"] == {"plain": "http", "secure": "https"}[which]
        # The job the packaged alert rules read, and the node as instance.
        relabel = endpoint["relabelings"]
        assert {"targetLabel": "job", "replacement": "quillon"} in relabel
        assert {"sourceLabels": ["__meta_kubernetes_pod_node_name"],
                "targetLabel": "instance"} in relabel

    def test_secure_monitor_presents_the_client_certificate(self, monitors):
        (endpoint,) = monitors["secure"][STATE]["podMetricsEndpoints"]
        tls = endpoint["tlsConfig"]
        assert tls["serverName"] == SERVER_NAME
        assert not tls.get("insecureSkipVerify")
        for ref in (tls["ca"]["secret"], tls["cert"]["secret"], tls["keySecret"]):
            assert ref["name"] and ref["key"], ref
        assert "tlsConfig" not in monitors["plain"][STATE]["podMetricsEndpoints"][0]

    def test_https_endpoint_is_the_plain_one_with_tls(self, monitors):
        (plain,) = monitors["plain"][STATE]["podMetricsEndpoints"]
        (secure,) = monitors["secure"][STATE]["podMetricsEndpoints"]
        secure = dict(secure)
        secure.pop("tlsConfig")
        assert secure.pop("scheme") == "https" and plain.pop("scheme") == "http"
        assert secure == plain
        assert monitors["secure"]["metadata"] == monitors["plain"]["metadata"]


# kube-prometheus-stack's default release name, which its Prometheus selects
# PodMonitors and PrometheusRules by.
RELEASE = {"release": "kube-prometheus-stack"}


class TestOperatorObjects:
    """deploy/kubernetes/operator: the PodMonitor, and the packaged rules and
    dashboard rendered by deploy/render."""

    @pytest.fixture(scope="class")
    def objects(self):
        return rendered(OPERATOR)

    def test_every_object_carries_the_release_label_only_there(self, objects):
        assert sorted(o["kind"] for o in objects) == [
            "ConfigMap", "PodMonitor", "PrometheusRule", "PrometheusRule"]
        for obj in objects:
            assert obj["metadata"]["labels"].items() >= RELEASE.items(), obj["metadata"]
            assert obj["metadata"]["namespace"] == "quillon"
        # The label marks the objects, never what the PodMonitor selects.
        assert "release" not in one(objects, "PodMonitor")[STATE]["selector"]["matchLabels"]
        for folder in (KUBERNETES, SECURE, PODS):
            assert not [o for o in rendered(folder) if "release" in o["metadata"].get("labels", {})]

    def test_committed_files_are_what_the_build_renders(self):
        """make kubernetes-objects was run after the last change to the
        packaged rules or dashboard."""
        expected = render_module().kubernetes_objects()
        committed = {p.name: p.read_text() for p in OPERATOR.iterdir()
                     if p.name.startswith(("prometheusrule-", "grafana-"))}
        assert sorted(committed) == sorted(expected)
        for name, text in expected.items():
            assert committed[name] == text, f"{name} is stale: run make kubernetes-objects"

    def test_prometheus_rules_hold_the_packaged_groups(self, objects):
        rules = {o["metadata"]["name"]: o[STATE] for o in objects if o["kind"] == "PrometheusRule"}
        packaged = {name: yaml.safe_load((PACKAGING / "prometheus" / f).read_text())
                    for f, name in render_module().RULE_FILES.items()}
        assert rules == packaged

    def test_dashboard_config_map_is_the_packaged_dashboard_for_the_sidecar(self, objects):
        config_map = one(objects, "ConfigMap")
        assert config_map["metadata"]["labels"]["grafana_dashboard"] == "1"
        (text,) = config_map["data"].values()
        served = json.loads(text)
        packaged = json.loads((PACKAGING / "grafana" / "quillon-dashboard.json").read_text())
        # Only what the import dialog would have filled in differs.
        assert "__inputs" in packaged and "__inputs" not in served
        packaged.pop("__inputs")
        for dashboard in (served, packaged):
            for variable in dashboard["templating"]["list"]:
                if variable["type"] == "datasource":
                    variable.pop("current")
        assert served == packaged
        assert "${DS_PROMETHEUS}" not in text

    def test_selector_is_rendered_into_every_rule(self, tmp_path):
        result = subprocess.run([str(ROOT / "deploy" / "render"), "kubernetes", "--out",
                                 str(tmp_path), "--selector", 'job="sockets",cluster="eu1"'],
                                capture_output=True, text=True, timeout=60)
        assert result.returncode == 0, result.stderr
        text = (tmp_path / "prometheusrule-quillon.yaml").read_text()
        assert 'job="quillon"' not in text
        assert text.count('{job="sockets",cluster="eu1"') >= 20


class TestPodsOverlay:
    """deploy/kubernetes/pods against the base: hostPID and the setting, and
    not one privilege more."""

    @pytest.fixture(scope="class")
    def base(self):
        return rendered(KUBERNETES)

    @pytest.fixture(scope="class")
    def pods(self):
        return rendered(PODS)

    @staticmethod
    def settings(objects):
        return yaml.safe_load(one(objects, "ConfigMap")["data"]["quillon.yaml"])

    def test_changes_only_host_pid_and_the_setting(self, base, pods):
        assert sorted(o["kind"] for o in pods) == sorted(o["kind"] for o in base)
        before = one(base, "DaemonSet")[STATE]["template"][STATE]
        after = one(pods, "DaemonSet")[STATE]["template"][STATE]
        assert after.pop("hostPID") is True and "hostPID" not in before
        # The settings ConfigMap's name carries its content's hash.
        for body in (before, after):
            for volume in body["volumes"]:
                volume.get("configMap", {}).pop("name", None)
        assert after == before
        settings = self.settings(pods)
        assert settings.pop("namespace_sockstat") is True
        assert settings == self.settings(base)
        assert "namespace_sockstat" not in self.settings(rendered(SECURE))

    def test_still_unprivileged(self, pods):
        body = one(pods, "DaemonSet")[STATE]["template"][STATE]
        context = {**body["securityContext"], **body["containers"][0]["securityContext"]}
        assert context["runAsUser"] == 65534 and context["runAsNonRoot"] is True
        assert context["readOnlyRootFilesystem"] is True
        assert context["allowPrivilegeEscalation"] is False and not context.get("privileged")
        assert context["capabilities"] == {"drop": ["ALL"]}
        assert not body.get("hostIPC") and body["hostNetwork"] is True
        assert not [v for v in body["volumes"] if "hostPath" in v]

    def test_the_binary_serves_with_the_overlays_settings(self, exporter, pods):
        text = one(pods, "ConfigMap")["data"]["quillon.yaml"]
        port = yaml.safe_load(text)["port"]
        exporter.start(["--config=/etc/brelkit/quillon.yaml"], settings=text, wait=False)
        assert wait_for(lambda: exporter.proc.poll() is not None
                        or exporter.port_open(port=port), 10), "the port did not open"
        assert exporter.proc.poll() is None, exporter.read_stderr()
        reply = exporter.get("/metrics", port=port)
        assert reply.status == 200 and b"node_sockstat_sockets_used " in reply.body
        assert exporter.stop() == 0


class TestSecureOverlay:
    """deploy/kubernetes/secure, rendered by kustomize, against the base."""

    @pytest.fixture(scope="class")
    def base(self):
        return rendered(KUBERNETES)

    @pytest.fixture(scope="class")
    def secure(self):
        return rendered(SECURE)

    @staticmethod
    def container(objects):
        return one(objects, "DaemonSet")[STATE]["template"][STATE]["containers"][0]

    @staticmethod
    def settings(objects):
        return yaml.safe_load(one(objects, "ConfigMap")["data"]["quillon.yaml"])

    @staticmethod
    def secret(objects, name):
        (found,) = [o for o in objects if o["kind"] == "Secret" and o["metadata"]["name"] == name]
        data = {k: base64.b64decode(v).decode() for k, v in found.get("data", {}).items()}
        return {**data, **found.get("stringData", {})}

    def test_adds_only_the_secrets(self, base, secure):
        assert sorted(o["kind"] for o in secure) == sorted([o["kind"] for o in base] +
                                                          ["Secret", "Secret"])

    def test_settings_are_the_bases_with_the_web_config(self, base, secure):
        settings = self.settings(secure)
        assert settings.pop("web_config_file").startswith("/")
        assert settings == self.settings(base)

    def test_probes_only_connect(self, base, secure):
        for probe in ("livenessProbe", "readinessProbe"):
            before, after = self.container(base)[probe], self.container(secure)[probe]
            assert after.pop("tcpSocket") == {"port": "metrics"}
            assert "httpGet" not in after
            before.pop("httpGet")
            assert after == before

    def test_mounts_every_file_the_web_config_names(self, secure):
        web_config_path = pathlib.PurePosixPath(self.settings(secure)["web_config_file"])
        body = one(secure, "DaemonSet")[STATE]["template"][STATE]
        mounts = [m for m in self.container(secure)["volumeMounts"]
                  if m["mountPath"] == str(web_config_path.parent)]
        assert len(mounts) == 1 and mounts[0]["readOnly"] is True and "subPath" not in mounts[0]
        (volume,) = [v for v in body["volumes"] if v["name"] == mounts[0]["name"]]
        # Readable by quillon's group only.
        assert volume["projected"]["defaultMode"] == 0o440
        assert body["securityContext"]["fsGroup"] == body["securityContext"]["runAsGroup"]
        files = {}
        for source in volume["projected"]["sources"]:
            secret = self.secret(secure, source["secret"]["name"])
            for item in source["secret"]["items"]:
                files[item["path"]] = secret[item["key"]]
        web_config = yaml.safe_load(files[web_config_path.name])
        tls = web_config["tls_server_config"]
        assert tls["client_auth_type"] == "RequireAndVerifyClientCert"
        for key in ("cert_file", "key_file", "client_ca_file"):
            named = pathlib.PurePosixPath(tls[key])
            assert named.parent == web_config_path.parent and named.name in files, key

    def test_placeholder_secret_is_marked(self, secure):
        for key, value in self.secret(secure, "quillon-tls").items():
            assert value.startswith("REPLACE"), key
            assert "BEGIN" not in value, key


def test_the_binary_accepts_the_pods_web_config(exporter):
    """The overlay's web configuration, its folder swapped for one holding
    certificates made now, in the real exporter: a client with a certificate
    from the CA gets the metrics, checking the name the scrape jobs use, and
    one without a certificate is refused."""
    text = (SECURE / "web-config.yml").read_text()
    folder = pathlib.PurePosixPath(yaml.safe_load(text)["tls_server_config"]["cert_file"]).parent
    pki = Pki(exporter.workdir, "prometheus", server_name=SERVER_NAME)
    for name, made in [("tls.crt", pki.server), ("tls.key", pki.server_key), ("ca.crt", pki.ca)]:
        os.link(made, os.path.join(exporter.workdir, "pod-" + name))
    text = text.replace(f"{folder}/", os.path.join(exporter.workdir, "pod-"))
    path = os.path.join(exporter.workdir, "web-config.yml")
    pathlib.Path(path).write_text(text)
    exporter.start(settings=f"web_config_file: {path}\n")
    assert exporter.in_netns(https_get, pki, server_name=SERVER_NAME)[0] == 200
    with pytest.raises((ssl.SSLError, OSError, http.client.HTTPException)):
        exporter.in_netns(https_get, pki, client_cert=False, server_name=SERVER_NAME)
    # Another workload's certificate from the same CA: client_allowed_sans
    # admits only Prometheus'.
    cert, key = pki.issue("intruder", "intruder", "subjectAltName=DNS:intruder")
    intruder = types.SimpleNamespace(ca=pki.ca, client=cert, client_key=key)
    with pytest.raises((ssl.SSLError, OSError, http.client.HTTPException)):
        exporter.in_netns(https_get, intruder, server_name=SERVER_NAME)
    assert exporter.stop() == 0
