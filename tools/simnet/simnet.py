#!/usr/bin/python3
"""A simulated network of real nodes on one machine.

Starts N dorvante-node processes on loopback, wires them in a topology through the link relay
(one-way delay, bandwidth, loss, cuts on a schedule), lets the driver play the miners, the wallets
and the watcher, and turns what it saw into a JSON report and PNG charts.

    simnet.py SCENARIO.toml --bin-dir build/release --out DIR [--nodes N] [--duration S]
"""

import argparse
import json
import math
import os
import random
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import threading
import time
import tomllib

NETWORK_SPACING_S = 120  # the block spacing the test network's difficulty aims at


def log(msg):
    print(time.strftime("%H:%M:%S ") + msg, file=sys.stderr, flush=True)


def free_ports(count):
    """Free ports below the kernel's ephemeral range, so that no outgoing connection and no
    listener on port 0 (the relay's) can take one between now and the moment a node binds it."""
    try:
        with open("/proc/sys/net/ipv4/ip_local_port_range") as f:
            low = int(f.read().split()[0])
    except OSError:
        low = 32768
    ports, rng = [], random.Random()
    while len(ports) < count:
        port = rng.randrange(10000, max(10001, low))
        if port in ports:
            continue
        with socket.socket() as s:
            try:
                s.bind(("127.0.0.1", port))
            except OSError:
                continue
        ports.append(port)
    return ports


# --- topology --------------------------------------------------------------------------------

def build_topology(topo, n, rng):
    """Directed edges (dialer, target): every link is dialled by one side."""
    kind = topo.get("kind", "random")
    peers = int(topo.get("peers", 8))
    edges = set()

    def connected(a, b):
        return (a, b) in edges or (b, a) in edges

    def random_graph(members):
        # Each member dials peers/2 others, so the average node has `peers` peers.
        dials = max(1, peers // 2)
        for a in members:
            others = [b for b in members if b != a and not connected(a, b)]
            rng.shuffle(others)
            for b in others[:dials]:
                edges.add((a, b))

    if kind == "random":
        random_graph(list(range(n)))
    elif kind == "ring":
        per_side = max(1, peers // 2)
        for a in range(n):
            for k in range(1, per_side + 1):
                b = (a + k) % n
                if b != a and not connected(a, b):
                    edges.add((a, b))
    elif kind == "clusters":
        half = n // 2
        left, right = list(range(half)), list(range(half, n))
        random_graph(left)
        random_graph(right)
        for _ in range(int(topo.get("bridges", 2))):
            while True:
                a, b = rng.choice(left), rng.choice(right)
                if not connected(a, b):
                    edges.add((a, b))
                    break
    else:
        raise SystemExit(f"unknown topology kind {kind!r}")
    return sorted(edges)


def bridge_links(links, n):
    half = n // 2
    return [lid for lid, (a, b) in links.items() if (a < half) != (b < half)]


# --- processes -------------------------------------------------------------------------------

class Relay:
    def __init__(self, binary, config_path, log_path):
        self.proc = subprocess.Popen([binary, config_path], stdin=subprocess.PIPE,
                                     stdout=subprocess.PIPE, stderr=open(log_path, "w"),
                                     text=True, bufsize=1)
        self.lock = threading.Lock()
        ready = json.loads(self.proc.stdout.readline())
        self.addrs = ready["ready"]

    def command(self, line):
        with self.lock:
            self.proc.stdin.write(line + "\n")
            self.proc.stdin.flush()
            return json.loads(self.proc.stdout.readline())

    def stop(self):
        try:
            self.proc.stdin.write("quit\n")
            self.proc.stdin.flush()
            self.proc.wait(timeout=10)
        except Exception:
            self.proc.kill()


def start_node(binary, i, data_dir, p2p_port, rpc_port, metrics_port, seeds, extra_args,
               log_dir):
    args = [binary, "--network=testnet", f"--data-dir={data_dir}",
            f"--p2p-addr=127.0.0.1:{p2p_port}", f"--rpc-addr=127.0.0.1:{rpc_port}",
            f"--metrics-addr=127.0.0.1:{metrics_port}", f"--seeds={','.join(seeds)}",
            "--sync-before-mine=false"]
    args += extra_args
    err = open(os.path.join(log_dir, f"node{i}.log"), "w")
    return subprocess.Popen(args, stdout=subprocess.DEVNULL, stderr=err,
                            start_new_session=True)


def rpc(port, method, params=(), timeout=60):
    import http.client
    conn = http.client.HTTPConnection("127.0.0.1", port, timeout=timeout)
    body = json.dumps({"jsonrpc": "1.0", "id": 1, "method": method, "params": list(params)})
    conn.request("POST", "/", body, {"Content-Type": "application/json"})
    answer = json.loads(conn.getresponse().read())
    conn.close()
    if answer.get("error"):
        raise RuntimeError(f"{method}: {answer['error']}")
    return answer["result"]


def sent_by_command(port):
    """The P2P messages and bytes a node has sent, by command, from its metrics."""
    import http.client
    conn = http.client.HTTPConnection("127.0.0.1", port, timeout=30)
    conn.request("GET", "/metrics")
    text = conn.getresponse().read().decode()
    conn.close()
    out = {}
    for line in text.splitlines():
        for family, key in (("dvnt_p2p_messages_total{", "messages"),
                            ("dvnt_p2p_bytes_total{", "bytes")):
            if not line.startswith(family) or 'direction="sent"' not in line:
                continue
            command = line.split('command="', 1)[1].split('"', 1)[0]
            out.setdefault(command, {"messages": 0, "bytes": 0})[key] += int(float(line.split()[-1]))
    return out


# --- analysis --------------------------------------------------------------------------------

def percentile(values, p):
    if not values:
        return None
    s = sorted(values)
    k = (len(s) - 1) * p / 100
    lo, hi = math.floor(k), math.ceil(k)
    return s[lo] + (s[hi] - s[lo]) * (k - lo)


def analyse(sc, n, driver, relay_before, relay_after, links, events_done, snapshots, sent_cmds):
    blocks = [b for b in driver["blocks"] if b["accepted"]]
    by_hash = {b["hash"]: b for b in blocks}
    # The blocks mined after the run to break a tie count for the chain, not for the figures.
    parent = {b["hash"]: b["parent"] for b in blocks + driver.get("tiebreaks", [])
              if b["accepted"]}

    # When each node first held each block: the first tip at or above it.
    reach = {h: {} for h in by_hash}
    for t, node, _height, tip in sorted(driver["tips"]):
        h = tip
        while h in parent:
            if h in by_hash:
                if node in reach[h]:
                    break
                reach[h][node] = t
            h = parent[h]
    for t, node, h in driver.get("arrivals", []):  # held off the node's best chain
        if h in reach and (node not in reach[h] or t < reach[h][node]):
            reach[h][node] = t
    for b in blocks:  # the miner holds its block once submitblock returns, whatever the poll saw
        r = reach[b["hash"]]
        r[b["miner"]] = min(r.get(b["miner"], b["t_accepted_ms"]), b["t_accepted_ms"])

    final_tip = driver["final_tips"][0]["hash"]
    main = set()
    h = final_tip
    while h in parent:
        if h in by_hash:
            main.add(h)
        h = parent[h]
    stale = [b for b in blocks if b["hash"] not in main]

    per_block, all_delays = [], []
    need = {q: max(1, math.ceil(n * q / 100)) for q in (50, 90, 99)}
    for b in blocks:
        if b["hash"] not in main:
            continue
        delays = sorted((t - b["t_submit_ms"]) / 1000 for t in reach[b["hash"]].values())
        all_delays += delays
        entry = {"hash": b["hash"], "height": b["height"], "miner": b["miner"],
                 "bytes": b["bytes"], "txs": b["txs"], "t_submit_ms": b["t_submit_ms"],
                 "nodes_reached": len(delays), "delays_s": [round(d, 3) for d in delays]}
        for q, k in need.items():
            entry[f"t{q}_s"] = round(delays[k - 1], 3) if len(delays) >= k else None
        entry["t100_s"] = round(delays[-1], 3) if len(delays) == n else None
        per_block.append(entry)

    def summary(key):
        vals = [e[key] for e in per_block if e[key] is not None]
        return {"median": percentile(vals, 50), "p90": percentile(vals, 90),
                "max": max(vals) if vals else None, "blocks": len(vals)}

    # How likely another miner finds a competing block before hearing of this one, at a spacing:
    # a miner with share s that learns of a block d seconds late competes for d seconds.
    shares = {m["node"]: m["share"] for m in sc["_miners"]}
    total = sum(shares.values())

    def model_stale(spacing):
        risks = []
        for b in blocks:
            if b["hash"] not in main:
                continue
            r = reach[b["hash"]]
            risk = 0.0
            for node, s in shares.items():
                if node == b["miner"] or node not in r:
                    continue
                d = max(0.0, (r[node] - b["t_submit_ms"]) / 1000)
                risk += (s / total) * (1 - math.exp(-d / spacing))
            risks.append(risk)
        return sum(risks) / len(risks) if risks else None

    # Agreement after each restored partition: the first moment every node shows the same tip.
    heals = []
    timeline = sorted(driver["tips"])
    for ev in events_done:
        if ev["action"] != "restore":
            continue
        current = {}
        agreed_at = None
        for t, node, _height, tip in timeline:
            if t >= ev["t_ms"] and agreed_at is None and len(current) == n \
                    and len(set(current.values())) == 1:
                agreed_at = ev["t_ms"]  # they already agreed when the links came back
                break
            current[node] = tip
            if t >= ev["t_ms"] and len(current) == n and len(set(current.values())) == 1:
                agreed_at = t
                break
        if agreed_at is None and len(current) == n and len(set(current.values())) == 1:
            agreed_at = max(ev["t_ms"], timeline[-1][0]) if timeline else ev["t_ms"]
        heals.append({"restored_ms": ev["t_ms"], "links": ev["links"],
                      "agreed_after_s": None if agreed_at is None
                      else round((agreed_at - ev["t_ms"]) / 1000, 3)})

    # Bytes each node sent in the measured part, per block found.
    sent = [0] * n
    for lid, (a, b) in links.items():
        before = relay_before.get(lid, {"a_to_b": 0, "b_to_a": 0})
        after = relay_after.get(lid, before)
        sent[a] += after["a_to_b"] - before["a_to_b"]
        sent[b] += after["b_to_a"] - before["b_to_a"]
    nblocks = max(1, len(blocks))
    per_node_per_block = [s / nblocks for s in sent]
    mean_block = sum(b["bytes"] for b in blocks) / nblocks

    too_large = all(s == "too large" for s in snapshots)
    snapshots = [s if isinstance(s, dict) else None for s in snapshots]
    utxo_hashes = {s["hash"] for s in snapshots if s}
    tips = {t["hash"] for t in driver["final_tips"]}
    measured_s = (driver["measure_end_ms"] - driver["measure_start_ms"]) / 1000
    return {
        "scenario": sc["name"],
        "nodes": n,
        "links": len(links),
        "measured_s": measured_s,
        "time_scaling": {
            "block_spacing_s": sc["spacing_s"],
            "network_block_spacing_s": NETWORK_SPACING_S,
            "note": ("Blocks were found every {} s on average instead of the test network's {} s, "
                     "by the driver's schedule; node settings are the defaults. The stale rate at "
                     "the network's spacing is estimated from the measured arrival times."
                     ).format(sc["spacing_s"], NETWORK_SPACING_S),
            "poll_ms": driver["config"]["poll_ms"],
            "resolution_note": "a block reaches a node when the node's best block, read every "
                               "poll_ms, is that block or a descendant; a node holding a rival "
                               "at that height is asked for the block's header instead",
        },
        "blocks_found": len(driver["blocks"]),
        "tiebreak_blocks": len(driver.get("tiebreaks", [])),
        "blocks_accepted": len(blocks),
        "blocks_refused": [b.get("error") for b in driver["blocks"] if not b["accepted"]],
        "mean_block_bytes": round(mean_block),
        "mean_block_txs": round(sum(b["txs"] for b in blocks) / nblocks, 1),
        "propagation_s": {
            "all_arrivals": {"median": percentile(all_delays, 50),
                             "p90": percentile(all_delays, 90),
                             "p99": percentile(all_delays, 99),
                             "max": max(all_delays) if all_delays else None},
            "to_50pct_of_nodes": summary("t50_s"),
            "to_90pct_of_nodes": summary("t90_s"),
            "to_99pct_of_nodes": summary("t99_s"),
            "to_all_nodes": summary("t100_s"),
            "blocks_99pct_within_2s": sum(1 for e in per_block
                                          if e["t99_s"] is not None and e["t99_s"] <= 2.0),
            "main_chain_blocks": len(per_block),
        },
        "stale": {
            "count": len(stale),
            "rate": len(stale) / nblocks,
            "model_rate_at_run_spacing": model_stale(sc["spacing_s"]),
            "model_rate_at_network_spacing": model_stale(NETWORK_SPACING_S),
        },
        "partitions": heals,
        "bytes_sent_per_node_per_block": {
            "mean": sum(per_node_per_block) / n,
            "min": min(per_node_per_block),
            "max": max(per_node_per_block),
            "per_node": [round(x) for x in per_node_per_block],
            "relative_to_block_size": (sum(per_node_per_block) / n) / mean_block if mean_block
            else None,
        },
        "load": driver["load"],
        # What all nodes sent in the measured part, by command: which paths carried the blocks.
        "sent_by_command": sent_cmds,
        "legacy_nodes": sc.get("_legacy", []),
        "liar": driver.get("liar"),
        "final": {"agreed": driver["agreed"] and len(tips) == 1
                  and (len(utxo_hashes) == 1 and all(snapshots) or too_large),
                  "utxo_compared": not too_large,
                  "tips": sorted(tips), "utxo_set_hashes": sorted(utxo_hashes),
                  "snapshot_heights": sorted({s["height"] for s in snapshots if s})},
        "events": events_done,
        "per_block": per_block,
    }


def draw_charts(report, out_dir):
    import matplotlib
    matplotlib.use("Agg")
    import matplotlib.pyplot as plt

    n = report["nodes"]
    blocks = report["per_block"]
    title = f"{report['scenario']}: {n} nodes, {report['links']} links"

    fig, ax = plt.subplots(figsize=(8, 4.5))
    horizon = max([max(b["delays_s"]) for b in blocks if b["delays_s"]] + [0.1])
    grid = [horizon * i / 400 for i in range(401)]
    mean = [0.0] * len(grid)
    for b in blocks:
        d = b["delays_s"]
        curve = [sum(1 for x in d if x <= g) / n * 100 for g in grid]
        mean = [m + c / len(blocks) for m, c in zip(mean, curve)]
        ax.plot(grid, curve, color="tab:blue", alpha=0.15, linewidth=0.8)
    ax.plot(grid, mean, color="tab:red", linewidth=2, label="mean over blocks")
    ax.axhline(99, color="gray", linestyle=":", linewidth=1)
    ax.axvline(2.0, color="gray", linestyle="--", linewidth=1, label="2 s")
    ax.set_xlabel("seconds since the block first appeared")
    ax.set_ylabel("% of nodes holding the block")
    ax.set_title(f"Block propagation — {title}")
    ax.set_ylim(0, 101)
    ax.legend(loc="lower right")
    fig.tight_layout()
    fig.savefig(os.path.join(out_dir, "propagation.png"), dpi=110)
    plt.close(fig)

    fig, ax = plt.subplots(figsize=(8, 4.5))
    t0 = report["events"][0]["t_ms"] if report["events"] else None
    start = min((b["t_submit_ms"] for b in blocks), default=0)
    xs = [(b["t_submit_ms"] - start) / 1000 for b in blocks]
    for key, color in (("t50_s", "tab:green"), ("t90_s", "tab:orange"), ("t99_s", "tab:red")):
        ys = [b[key] if b[key] is not None else float("nan") for b in blocks]
        ax.plot(xs, ys, marker="o", markersize=3, linewidth=0.8, color=color,
                label=f"{key[1:-2]}% of nodes")
    cut = None
    for ev in report["events"]:
        x = (ev["t_ms"] - start) / 1000
        if ev["action"] == "cut":
            cut = x
        elif ev["action"] == "restore" and cut is not None:
            ax.axvspan(cut, x, color="gray", alpha=0.2, label="partition")
            cut = None
    del t0
    ax.set_xlabel("seconds into the run")
    ax.set_ylabel("seconds to reach")
    ax.set_title(f"Per block — {title}")
    ax.legend(loc="upper left")
    fig.tight_layout()
    fig.savefig(os.path.join(out_dir, "per_block.png"), dpi=110)
    plt.close(fig)

    fig, ax = plt.subplots(figsize=(8, 4.5))
    per_node = report["bytes_sent_per_node_per_block"]["per_node"]
    ax.bar(range(n), [b / 1e6 for b in per_node], color="tab:purple")
    ax.axhline(report["mean_block_bytes"] / 1e6, color="gray", linestyle="--",
               label="mean block size")
    ax.set_xlabel("node")
    ax.set_ylabel("MB sent per block found")
    ax.set_title(f"Traffic — {title}")
    ax.legend()
    fig.tight_layout()
    fig.savefig(os.path.join(out_dir, "traffic.png"), dpi=110)
    plt.close(fig)


# --- the run ---------------------------------------------------------------------------------

def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("scenario")
    ap.add_argument("--bin-dir", required=True, help="where dorvante-node and the tools are")
    ap.add_argument("--out", required=True, help="directory for the report, charts and logs")
    ap.add_argument("--nodes", type=int)
    ap.add_argument("--duration", type=float)
    ap.add_argument("--seed", type=int)
    ap.add_argument("--no-charts", action="store_true")
    ap.add_argument("--keep-data", action="store_true", help="keep the nodes' data directories")
    ap.add_argument("--redraw", action="store_true",
                    help="only draw the charts again from OUT's report.json")
    args = ap.parse_args()
    if args.redraw:
        with open(os.path.join(args.out, "report.json")) as f:
            draw_charts(json.load(f), args.out)
        return 0

    with open(args.scenario, "rb") as f:
        sc = tomllib.load(f)
    sc.setdefault("name", os.path.splitext(os.path.basename(args.scenario))[0])
    n = args.nodes or int(sc.get("nodes", 8))
    if args.duration:
        sc["duration_s"] = args.duration
    if args.seed is not None:
        sc["seed"] = args.seed
    sc.setdefault("spacing_s", 10)
    sc.setdefault("duration_s", 60)
    seed = int(sc.get("seed", 1))
    rng = random.Random(seed)

    miners = sc.get("miners", {"count": n})
    if isinstance(miners, dict):  # the first `count` nodes, equal shares
        miners = [{"node": i, "share": 1.0} for i in range(min(n, int(miners.get("count", n))))]
    sc["_miners"] = miners

    edges = build_topology(sc.get("topology", {}), n, rng)
    links = {f"{a}-{b}": (a, b) for a, b in edges}
    link_cfg = sc.get("links", {})
    # The liar is dialled by `peers` honest nodes, through links like the others.
    liar = sc.get("liar")
    liar_links = {}
    if liar:
        for i in sorted(rng.sample(range(n), min(n, int(liar.get("peers", 8))))):
            liar_links[f"{i}-liar"] = i

    os.makedirs(args.out, exist_ok=True)
    log_dir = os.path.join(args.out, "logs")
    os.makedirs(log_dir, exist_ok=True)
    work = tempfile.mkdtemp(prefix="simnet-")
    node_bin = os.path.join(args.bin_dir, "src", "dorvante-node")
    relay_bin = os.path.join(args.bin_dir, "tools", "dvnt-linkrelay")
    driver_bin = os.path.join(args.bin_dir, "tools", "dvnt-simdriver")

    ports = free_ports(3 * n + 1)
    p2p = ports[0:3 * n:3]
    rpcp = ports[1:3 * n:3]
    metricsp = ports[2:3 * n:3]
    # Nodes that never offer compact blocks (every k-th one): a mixed network of old and new.
    every = int(sc.get("legacy_every", 0))
    sc["_legacy"] = [i for i in range(n) if every > 0 and i % every == every - 1]
    liar_addr = f"127.0.0.66:{ports[-1]}"

    def link(lid, a, target):
        # Each node dials from an address of its own, so that a node that refuses one peer's
        # address does not refuse every relayed peer with it.
        return {"id": lid, "listen": "127.0.0.1:0", "target": target,
                "bind": f"127.0.{1 + a // 250}.{1 + a % 250}",
                "delay_ms": link_cfg.get("delay_ms", 100),
                "bandwidth_kbps": link_cfg.get("bandwidth_kbps", 0),
                "loss": link_cfg.get("loss", 0.0)}

    relay_conf = {"seed": seed, "links": [link(lid, a, f"127.0.0.1:{p2p[b]}")
                                          for lid, (a, b) in links.items()]
                  + [link(lid, a, liar_addr) for lid, a in liar_links.items()]}
    with open(os.path.join(work, "relay.json"), "w") as f:
        json.dump(relay_conf, f)

    procs = []
    relay = None
    driver_proc = None

    def cleanup(*_):
        for p in procs:
            if p.poll() is None:
                p.send_signal(signal.SIGTERM)
        for p in procs:
            try:
                p.wait(timeout=30)
            except subprocess.TimeoutExpired:
                p.kill()
        if driver_proc and driver_proc.poll() is None:
            driver_proc.kill()
        if relay:
            relay.stop()

    try:
        log(f"{n} nodes, {len(links)} links, scenario {sc['name']}")
        relay = Relay(relay_bin, os.path.join(work, "relay.json"),
                      os.path.join(log_dir, "relay.log"))
        driver_conf = {
            "nodes": [{"rpc": f"127.0.0.1:{p}"} for p in rpcp],
            "miners": miners, "spacing_s": sc["spacing_s"], "duration_s": sc["duration_s"],
            "poll_ms": sc.get("poll_ms", 50), "seed": seed,
            "block_bytes": sc.get("block_bytes", 0),
            "outputs_per_tx": sc.get("outputs_per_tx", 20),
            "inputs_per_tx": sc.get("inputs_per_tx", 1),
            "witness": sc.get("witness", False),
            "settle_s": sc.get("settle_s", 60),
        }
        if liar:
            driver_conf["liar"] = liar_addr
        with open(os.path.join(work, "driver.json"), "w") as f:
            json.dump(driver_conf, f)
        driver_out = os.path.join(args.out, "driver.json")
        driver_proc = subprocess.Popen([driver_bin, os.path.join(work, "driver.json"), driver_out],
                                       stdout=subprocess.PIPE, text=True,
                                       stderr=open(os.path.join(log_dir, "driver.log"), "w"))
        # The nodes start after the driver, so that the liar it plays is there when they dial.
        time.sleep(0.5)
        extra = sc.get("node_args", [])
        for i in range(n):
            seeds = [relay.addrs[lid] for lid, (a, _b) in links.items() if a == i]
            seeds += [relay.addrs[lid] for lid, a in liar_links.items() if a == i]
            node_args = extra + (["--compact-blocks=false", "--short-tx-ids=false"]
                                 if i in sc["_legacy"] else [])
            procs.append(start_node(node_bin, i, os.path.join(work, f"node{i}"), p2p[i], rpcp[i],
                                    metricsp[i], seeds, node_args, log_dir))

        def all_sent():
            total = {}
            for port in metricsp:
                try:
                    for command, c in sent_by_command(port).items():
                        t = total.setdefault(command, {"messages": 0, "bytes": 0})
                        t["messages"] += c["messages"]
                        t["bytes"] += c["bytes"]
                except Exception as e:  # a node that cannot answer is a finding, not a crash
                    log(f"metrics at {port}: {e}")
            return total

        sent_before, sent_after = {}, {}
        events = sorted(sc.get("events", []), key=lambda e: e["at_s"])
        events_done = []
        relay_before, relay_after = {}, {}
        timers = []

        fired = set()
        fire_lock = threading.Lock()

        def fire(ev):
            with fire_lock:
                if id(ev) in fired:
                    return
                fired.add(id(ev))
            targets = ev.get("links", [])
            if targets == "bridges":
                targets = bridge_links(links, n)
            for lid in targets:
                relay.command(f"{ev['action']} {lid}")
            events_done.append({"action": ev["action"], "links": targets,
                                "t_ms": int(time.time() * 1000), "at_s": ev["at_s"]})
            log(f"{ev['action']} {len(targets)} link(s)")

        for line in driver_proc.stdout:
            msg = json.loads(line)
            kind = msg.get("event")
            if kind == "measure_start":
                relay_before = relay.command("stats")["stats"]
                sent_before = all_sent()
                start = msg["t_ms"] / 1000
                for ev in events:
                    delay = max(0.0, start + ev["at_s"] - time.time())
                    t = threading.Timer(delay, fire, (ev,))
                    t.start()
                    timers.append(t)
                log("measuring")
            elif kind == "measure_end":
                relay_after = relay.command("stats")["stats"]
                sent_after = all_sent()
                # Events the measured part did not reach (a run shortened with --duration) happen
                # now, so that no cut outlives the run.
                for t in timers:
                    t.cancel()
                for ev in events:
                    fire(ev)
                log("measured; waiting for the nodes to agree")
            elif kind == "block":
                log(f"block {msg['height']} by node {msg['miner']}, {msg['bytes']} bytes"
                    + ("" if msg["accepted"] else " (refused)"))
            elif kind == "error":
                log("driver: " + msg["message"])
            elif kind in ("funded", "settled"):
                log(f"{kind}: {msg}")
        for t in timers:
            t.cancel()
        if driver_proc.wait() != 0:
            raise SystemExit("the driver failed: see logs/driver.log")

        with open(driver_out) as f:
            driver = json.load(f)
        snapshots = []
        for port in rpcp:
            try:
                s = rpc(port, "dumpsnapshot", timeout=300)
                snapshots.append({"hash": s["hash"], "height": s["height"],
                                  "blockhash": s["blockhash"]})
            except Exception as e:  # a node that cannot answer is a finding, not a crash
                log(f"dumpsnapshot at {port}: {e}")
                snapshots.append(None)
                if "answer too large" in str(e):
                    # Every node holds the same set, too large for one RPC answer: no node can
                    # give it, and each would take seconds to say so.
                    log("the UTXO set is too large for dumpsnapshot; comparing tips only")
                    snapshots = ["too large"] * len(rpcp)
                    break
        sent_cmds = {c: {k: v - sent_before.get(c, {}).get(k, 0) for k, v in counts.items()}
                     for c, counts in sent_after.items()}
        report = analyse(sc, n, driver, relay_before, relay_after, links, events_done, snapshots,
                         sent_cmds)
    finally:
        cleanup()
        if not args.keep_data:
            shutil.rmtree(work, ignore_errors=True)

    with open(os.path.join(args.out, "report.json"), "w") as f:
        json.dump(report, f, indent=1)
    if not args.no_charts:
        draw_charts(report, args.out)
    p = report["propagation_s"]
    log("propagation to 99% of nodes: median {} s, max {} s; stale rate {:.3f}; agreed {}".format(
        p["to_99pct_of_nodes"]["median"], p["to_99pct_of_nodes"]["max"], report["stale"]["rate"],
        report["final"]["agreed"]))
    healed = all(h["agreed_after_s"] is not None for h in report["partitions"])
    for h in report["partitions"]:
        log(f"partition of {len(h['links'])} link(s) healed after {h['agreed_after_s']} s")
    sent = report["sent_by_command"]
    compact = sent.get("cmpctblock", {}).get("messages", 0)
    whole = sent.get("block", {}).get("messages", 0)
    log(f"blocks sent: {compact} in compact form, {whole} whole")
    carried = True
    if sc.get("expect_compact"):
        # Compact forms carried the blocks: more of them than whole blocks, which only the
        # fallbacks and the nodes that never offer the mode should cost.
        carried = compact > 0 and compact > whole
        if not carried:
            log("expected the blocks to travel in compact form")
    return 0 if report["final"]["agreed"] and healed and carried else 1


if __name__ == "__main__":
    sys.exit(main())
