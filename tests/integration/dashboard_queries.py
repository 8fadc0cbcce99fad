#!/usr/bin/env python3
"""Runs every panel query of a Grafana dashboard against a Prometheus.

usage: dashboard_queries.py DASHBOARD.json PROMETHEUS_URL RATE_INTERVAL [WAIT_SECONDS]

Grafana's variables become what "All" selects: $instance the variable's
allValue, $__rate_interval RATE_INTERVAL. Each query is retried until it
returns data or WAIT_SECONDS pass. One line per query; exit status 1 when
any query of any panel (or the host variable's query) returns nothing.
"""
import json
import sys
import time
import urllib.parse
import urllib.request


def query(base, expr):
    url = base + "/api/v1/query?" + urllib.parse.urlencode({"query": expr})
    with urllib.request.urlopen(url, timeout=5) as r:
        answer = json.load(r)
    if answer.get("status") != "success":
        raise RuntimeError(answer.get("error", "query failed"))
    return answer["data"]["result"]


def label_values(base, metric, label):
    url = base + "/api/v1/label/%s/values?%s" % (label, urllib.parse.urlencode({"match[]": metric}))
    with urllib.request.urlopen(url, timeout=5) as r:
        return json.load(r)["data"]


def main():
    path, base, rate = sys.argv[1], sys.argv[2].rstrip("/"), sys.argv[3]
    wait = float(sys.argv[4]) if len(sys.argv) > 4 else 30
    with open(path) as f:
        dash = json.load(f)
    variables = {v["name"]: v for v in dash["templating"]["list"]}
    subst = {"$__rate_interval": rate, "$instance": variables["instance"]["allValue"]}

    failed = 0
    # The host selector: label_values(METRIC, LABEL).
    definition = variables["instance"]["definition"]
    metric, label = [s.strip() for s in definition[len("label_values("):-1].split(",")]
    hosts = label_values(base, metric, label)
    print("variable instance: %s" % " ".join(hosts))
    if not hosts:
        failed += 1

    deadline = time.time() + wait
    for panel in dash["panels"]:
        if not panel.get("targets"):
            print("panel %r: no queries" % panel["title"])
            failed += 1
        for target in panel.get("targets", []):
            expr = target["expr"]
            for k in sorted(subst, key=len, reverse=True):
                expr = expr.replace(k, subst[k])
            result = []
            while True:
                result = query(base, expr)
                if result or time.time() > deadline:
                    break
                time.sleep(0.5)
            values = sorted(
                "%s=%s" % (",".join("%s:%s" % kv for kv in sorted(s["metric"].items())), s["value"][1])
                for s in result)
            print("panel %r %s: %d series %s" % (panel["title"], target["refId"], len(result),
                                                  " ".join(values)))
            if not result:
                failed += 1
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
