#!/usr/bin/env python3
"""Checks the Kubernetes example without a cluster: every field is one Kubernetes knows (from
the short list this example uses), and the pieces fit together.

Usage: check_manifests.py DIR   (every *.yaml and *.yml under DIR)

The API server drops fields it does not know. kubectl refuses them by default, but other
clients get a warning at most, and a dropped readinessProbe or volumeMount only shows once the
pod misbehaves. Extend ALLOWED when the example takes on a new field.
"""

import difflib
import ipaddress
import pathlib
import re
import sys
from urllib.parse import urlsplit

import yaml


class FreeMap:
    """A mapping with keys of the user's choosing (labels, Secret data)."""

    def __init__(self, value):
        self.value = value


class ListOf:
    def __init__(self, item):
        self.item = item


INT_OR_STR = (int, str)
QUANTITY = (int, str)

METADATA = {"name": str, "namespace": str, "labels": FreeMap(str), "annotations": FreeMap(str)}
EXEC = {"command": ListOf(str)}
HTTP_GET = {"path": str, "port": INT_OR_STR, "scheme": str}
PROBE = {
    "httpGet": HTTP_GET, "exec": EXEC, "initialDelaySeconds": int, "periodSeconds": int,
    "timeoutSeconds": int, "failureThreshold": int, "successThreshold": int,
}
RESOURCES = {"requests": {"cpu": QUANTITY, "memory": QUANTITY},
             "limits": {"cpu": QUANTITY, "memory": QUANTITY}}
SECCOMP = {"type": str}
CONTAINER = {
    "name": str, "image": str, "imagePullPolicy": str,
    "command": ListOf(str), "args": ListOf(str),
    # Values are strings: an unquoted true or 9000 is refused by the API server.
    "env": ListOf({"name": str, "value": str}),
    "ports": ListOf({"name": str, "containerPort": int, "protocol": str}),
    "volumeMounts": ListOf({"name": str, "mountPath": str, "readOnly": bool, "subPath": str}),
    "readinessProbe": PROBE, "livenessProbe": PROBE, "startupProbe": PROBE,
    "lifecycle": {"preStop": {"exec": EXEC}},
    "resources": RESOURCES,
    "securityContext": {
        "runAsNonRoot": bool, "runAsUser": int, "runAsGroup": int,
        "readOnlyRootFilesystem": bool, "allowPrivilegeEscalation": bool,
        "capabilities": {"drop": ListOf(str), "add": ListOf(str)},
        "seccompProfile": SECCOMP,
    },
}
POD_FIELDS = {
    "containers": ListOf(CONTAINER),
    "volumes": ListOf({"name": str, "secret": {
        "secretName": str, "defaultMode": int,
        "items": ListOf({"key": str, "path": str})}}),
    "terminationGracePeriodSeconds": int,
    "automountServiceAccountToken": bool,
    "securityContext": {"fsGroup": int, "runAsNonRoot": bool, "runAsUser": int,
                        "runAsGroup": int, "seccompProfile": SECCOMP},
}
ALLOWED = {
    ("apps/v1", "Deployment"): {
        "apiVersion": str, "kind": str, "metadata": METADATA,
        "spec": {"replicas": int, "selector": {"matchLabels": FreeMap(str)},
                 "template": {"metadata": METADATA, "spec": POD_FIELDS}},
    },
    ("v1", "Secret"): {
        "apiVersion": str, "kind": str, "metadata": METADATA, "type": str,
        "stringData": FreeMap(str), "data": FreeMap(str),
    },
}

EXIT_PATH = "/ombrix/tarvel-gw/exit"
DRAIN_LIMIT = 5  # seconds the exit endpoint lets requests in flight finish
DURATION = re.compile(r"(?:(?:\d+(?:\.\d*)?|\.\d+)(?:ns|us|µs|ms|s|m|h))+")


class UniqueKeyLoader(yaml.SafeLoader):
    """A key given twice would silently lose one of its values."""

    def construct_mapping(self, node, deep=False):
        seen = set()
        for key_node, _ in node.value:
            key = self.construct_object(key_node, deep=deep)
            if key in seen:
                raise yaml.constructor.ConstructorError(
                    None, None, f"duplicate key {key!r}", key_node.start_mark)
            seen.add(key)
        return super().construct_mapping(node, deep)


TYPE_NAMES = {str: "a string (quote it in YAML)", int: "an integer", bool: "true or false"}


def type_name(t):
    return " or ".join(TYPE_NAMES[x] for x in (t if isinstance(t, tuple) else (t,)))


def walk(node, schema, path, problems):
    """Every field of node must appear in schema, with the kind of value it gives."""
    if isinstance(schema, dict):
        if not isinstance(node, dict):
            problems.append(f"{path}: expected a mapping")
            return
        for key, value in node.items():
            where = f"{path}.{key}" if path else str(key)
            if key not in schema:
                close = difflib.get_close_matches(str(key), list(schema), n=1)
                hint = f" (did you mean {close[0]}?)" if close else ""
                problems.append(f"{where}: unknown field{hint}")
            else:
                walk(value, schema[key], where, problems)
    elif isinstance(schema, ListOf):
        if not isinstance(node, list):
            problems.append(f"{path}: expected a list")
            return
        for i, item in enumerate(node):
            walk(item, schema.item, f"{path}[{i}]", problems)
    elif isinstance(schema, FreeMap):
        if not isinstance(node, dict):
            problems.append(f"{path}: expected a mapping")
            return
        for key, value in node.items():
            walk(value, schema.value, f"{path}.{key}", problems)
    else:
        types = schema if isinstance(schema, tuple) else (schema,)
        # YAML's true is a bool, and Python's bool is an int: tell them apart.
        if isinstance(node, bool) != (bool in types) or not isinstance(node, types):
            problems.append(f"{path}: expected {type_name(schema)}, got {node!r}")


def split_host_port(address):
    host, sep, port = address.rpartition(":")
    if not sep or not port.isdigit():
        return None
    return host.strip("[]"), int(port)


def is_loopback(host):
    if host == "localhost":
        return True
    try:
        return ipaddress.ip_address(host).is_loopback
    except ValueError:
        return False


def env_of(container):
    return {e.get("name"): e.get("value") for e in container.get("env") or []}


def check_creds_file(text, where, problems):
    try:
        creds = yaml.safe_load(text)
    except yaml.YAMLError as e:
        problems.append(f"{where}: the credentials file is not YAML: {e}")
        return
    static = creds.get("static") if isinstance(creds, dict) else None
    if isinstance(creds, dict) and "ldap" in creds:
        return
    if not isinstance(static, dict) or not {"access_key_id", "secret_access_key"} <= set(static):
        problems.append(f"{where}: the credentials file needs static.access_key_id and "
                        "static.secret_access_key (or an ldap section)")


def check_creds(gw, where, env, volumes, secrets, problems):
    creds_file = env.get("CREDS_FILE")
    if not creds_file:
        problems.append(f"{where}: no CREDS_FILE")
        return
    mounts = [m for m in gw.get("volumeMounts") or []
              if creds_file.startswith(m.get("mountPath", "").rstrip("/") + "/")]
    if not mounts:
        problems.append(f"{where}: CREDS_FILE {creds_file} lies under no volumeMount")
        return
    mount = max(mounts, key=lambda m: len(m["mountPath"]))
    if "subPath" in mount:
        problems.append(f"{where}: the credentials mount uses subPath, which never sees an "
                        "updated Secret")
    if mount.get("name") not in volumes:
        return  # told already
    secret = volumes[mount.get("name")].get("secret")
    if secret is None:
        problems.append(f"{where}: CREDS_FILE lies under volume {mount.get('name')!r}, "
                        "which is not a Secret")
        return
    name = secret.get("secretName")
    if name not in secrets:
        known = ", ".join(map(repr, secrets)) or "nothing"
        problems.append(f"{where}: volume {mount.get('name')!r} mounts Secret {name!r}, "
                        f"but the Secret here is named {known}")
        return
    relative = creds_file[len(mount["mountPath"].rstrip("/")) + 1:]
    key = relative
    if "items" in secret:
        key = next((i.get("key") for i in secret["items"] if i.get("path") == relative), None)
    data, string_data, secret_where = secrets[name]
    if key not in data and key not in string_data:
        problems.append(f"{where}: CREDS_FILE {creds_file} is no file of Secret {name!r} "
                        f"(its keys: {', '.join(sorted({*data, *string_data}))})")
    elif key in string_data:
        check_creds_file(string_data[key], f"{secret_where}: stringData.{key}", problems)


def port_number(port, container):
    if isinstance(port, int):
        return port
    for p in container.get("ports") or []:
        if p.get("name") == port:
            return p.get("containerPort")
    return None


def check_pod(doc, where, secrets, problems):
    body = doc["spec"]
    template = body.get("template") or {}
    pod = template.get("spec") or {}
    labels = (template.get("metadata") or {}).get("labels") or {}
    for k, v in ((body.get("selector") or {}).get("matchLabels") or {}).items():
        if labels.get(k) != v:
            problems.append(f"{where}: selector {k}={v} does not match the pod's labels")

    volumes = {v.get("name"): v for v in pod.get("volumes") or []}
    containers = pod.get("containers") or []
    for c in containers:
        for m in c.get("volumeMounts") or []:
            if m.get("name") not in volumes:
                problems.append(f"{where}: container {c.get('name')} mounts undeclared volume "
                                f"{m.get('name')!r}")

    gateways = [c for c in containers if "OMBRIX_ENDPOINT" in env_of(c)]
    if len(gateways) != 1:
        problems.append(f"{where}: expected one gateway container (with OMBRIX_ENDPOINT), "
                        f"found {len(gateways)}")
        return
    gw = gateways[0]
    where = f"{where}: container {gw.get('name')}"
    env = env_of(gw)

    interval = env.get("RELOAD_INTERVAL")
    if interval is not None and not DURATION.fullmatch(str(interval)):
        problems.append(f"{where}: RELOAD_INTERVAL {interval!r} is not a duration like 30s or "
                        "1m30s")

    check_creds(gw, where, env, volumes, secrets, problems)

    metrics = split_host_port(str(env.get("METRICS_ENDPOINT", "")))
    if metrics is None:
        problems.append(f"{where}: METRICS_ENDPOINT must be host:port, the probes need it")
    elif is_loopback(metrics[0]):
        problems.append(f"{where}: METRICS_ENDPOINT {env['METRICS_ENDPOINT']} is loopback, "
                        "but kubelet probes the pod IP")
    for probe, path in (("readinessProbe", "/readyz"), ("livenessProbe", "/healthz")):
        get = (gw.get(probe) or {}).get("httpGet")
        if get is None:
            problems.append(f"{where}: no {probe}.httpGet")
            continue
        if get.get("path") != path:
            problems.append(f"{where}: {probe} asks {get.get('path')}, the gateway answers "
                            f"{path}")
        port = port_number(get.get("port"), gw)
        if metrics is not None and port != metrics[1]:
            problems.append(f"{where}: {probe} port {get.get('port')!r} is not the "
                            f"METRICS_ENDPOINT port {metrics[1]}")

    local = split_host_port(str(env.get("LOCAL_ENDPOINT", "")))
    if local is None or not is_loopback(local[0]):
        problems.append(f"{where}: LOCAL_ENDPOINT must be a loopback host:port, so only the pod "
                        "reaches the S3 listener and its exit endpoint")
        return
    if str(env.get("EXIT_ENDPOINT", "")).lower() not in ("1", "on", "yes", "true"):
        problems.append(f"{where}: EXIT_ENDPOINT is off, the preStop hook cannot drain")
    hook = " ".join((((gw.get("lifecycle") or {}).get("preStop") or {}).get("exec") or {})
                    .get("command") or [])
    if f":{local[1]}{EXIT_PATH}" not in hook:
        problems.append(f"{where}: the preStop exec hook does not call {EXIT_PATH} on the "
                        f"LOCAL_ENDPOINT port {local[1]}")
    # The hook waits on /healthz for the drain to end; on a wrong port it stops waiting at once
    # and the SIGTERM after it cuts the drain short.
    if metrics is not None and "/healthz" in hook and f":{metrics[1]}/healthz" not in hook:
        problems.append(f"{where}: the preStop hook waits on /healthz at another port than the "
                        f"METRICS_ENDPOINT port {metrics[1]}")
    # After the sleep: the drain, and as long again for the hook's own calls.
    wait = re.search(r"\bsleep (\d+)", hook)
    grace = pod.get("terminationGracePeriodSeconds", 30)
    if wait and grace < int(wait.group(1)) + 2 * DRAIN_LIMIT:
        problems.append(f"{where}: terminationGracePeriodSeconds {grace} leaves no time to "
                        f"drain after the preStop hook's sleep {wait.group(1)}")

    for c in containers:
        url = env_of(c).get("AWS_ENDPOINT_URL")
        if c is gw or url is None:
            continue
        parts = urlsplit(str(url))
        if not is_loopback(parts.hostname or "") or parts.port != local[1]:
            problems.append(f"{where}: container {c.get('name')} sends to {url}, not to "
                            f"LOCAL_ENDPOINT {env['LOCAL_ENDPOINT']}")


def main(argv):
    if len(argv) != 2:
        print(__doc__.strip(), file=sys.stderr)
        return 2
    root = pathlib.Path(argv[1])
    files = sorted(p for p in root.rglob("*") if p.suffix in (".yaml", ".yml"))
    problems, documents, secrets, pods = [], 0, {}, []
    for path in files:
        try:
            with path.open(encoding="utf-8") as f:
                docs = [d for d in yaml.load_all(f, Loader=UniqueKeyLoader) if d is not None]
        except yaml.YAMLError as e:
            problems.append(f"{path}: {e}")
            continue
        for i, doc in enumerate(docs):
            documents += 1
            where = f"{path} (document {i + 1})"
            if not isinstance(doc, dict):
                problems.append(f"{where}: not a mapping")
                continue
            schema = ALLOWED.get((doc.get("apiVersion"), doc.get("kind")))
            if schema is None:
                problems.append(f"{where}: apiVersion {doc.get('apiVersion')!r} kind "
                                f"{doc.get('kind')!r} is not one this check knows")
                continue
            where = f"{path}: {doc['kind']} {(doc.get('metadata') or {}).get('name')}"
            found = []
            walk(doc, schema, "", found)
            problems += [f"{where}: {p}" for p in found]
            if found:
                continue
            if doc["kind"] == "Secret":
                secrets[doc["metadata"].get("name")] = (doc.get("data") or {},
                                                        doc.get("stringData") or {}, where)
            else:
                pods.append((doc, where))
    if documents == 0:
        problems.append(f"{root}: no YAML documents")
    for doc, where in pods:
        check_pod(doc, where, secrets, problems)

    for p in problems:
        print(p, file=sys.stderr)
    if problems:
        print(f"{len(problems)} problem(s) in the manifests under {root}", file=sys.stderr)
        return 1
    print(f"{documents} documents under {root}: fields known, wiring consistent")
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
