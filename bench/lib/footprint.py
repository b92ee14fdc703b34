#!/usr/bin/python3
"""Samples the footprint of process trees from /proc and turns samples into a Markdown table.

  footprint.py sample NAME=PID...            one JSON line: per name, the tree under PID
  footprint.py delta BEFORE AFTER SECONDS    one JSON line per name: the window's figures
  footprint.py report RESULTS [--note TEXT]  the Markdown table from every run's figures
  footprint.py mappings NAME=PID...          Markdown: each process's RSS and PSS per mapping

A tree is the process and all its descendants (zabbix_agentd forks its workers). CPU time is
the sum over every thread of /proc/<pid>/task/<tid>/schedstat (nanoseconds on the CPU), plus
the time of children that ended and were reaped (cutime + cstime, clock ticks: the only record
of a finished child such as a ping). Wake-ups are voluntary and involuntary context switches.
"""

import json
import os
import statistics
import sys

TICK_NS = 1e9 / os.sysconf("SC_CLK_TCK")


def read(path):
    with open(path) as handle:
        return handle.read()


def children_map():
    children = {}
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            stat = read("/proc/%s/stat" % entry)
        except OSError:
            continue
        ppid = int(stat.rsplit(")", 1)[1].split()[1])
        children.setdefault(ppid, []).append(int(entry))
    return children


def tree(pid, children):
    pids, todo = [], [pid]
    while todo:
        current = todo.pop()
        pids.append(current)
        todo.extend(children.get(current, []))
    return pids


def status_fields(pid):
    fields = {}
    for line in read("/proc/%d/status" % pid).splitlines():
        key, _, value = line.partition(":")
        fields[key] = value.strip()
    return fields


def kib(text):
    return int(text.split()[0]) if text else 0


def sample_process(pid):
    status = status_fields(pid)
    figures = {"rss_kib": kib(status.get("VmRSS")), "hwm_kib": kib(status.get("VmHWM")),
               "threads": int(status.get("Threads", "0")), "pss_kib": 0, "cpu_ns": 0.0,
               "switches": 0}
    for line in read("/proc/%d/smaps_rollup" % pid).splitlines():
        if line.startswith("Pss:"):
            figures["pss_kib"] = kib(line.split(":", 1)[1])
    for tid in os.listdir("/proc/%d/task" % pid):
        try:
            figures["cpu_ns"] += int(read("/proc/%d/task/%s/schedstat" % (pid, tid)).split()[0])
            text = read("/proc/%d/task/%s/status" % (pid, tid))
        except OSError:
            continue  # the thread ended meanwhile
        for line in text.splitlines():
            if line.startswith(("voluntary_ctxt_switches", "nonvoluntary_ctxt_switches")):
                figures["switches"] += int(line.split(":")[1])
    stat = read("/proc/%d/stat" % pid).rsplit(")", 1)[1].split()
    figures["cpu_ns"] += (int(stat[14]) + int(stat[15])) * TICK_NS  # cutime, cstime
    return figures


def sample(args):
    children = children_map()
    result = {}
    for item in args:
        name, _, root = item.partition("=")
        total = {"processes": 0}
        for pid in tree(int(root), children):
            try:
                figures = sample_process(pid)
            except OSError:
                continue
            total["processes"] += 1
            for key, value in figures.items():
                total[key] = total.get(key, 0) + value
        if total["processes"] == 0:
            sys.exit("%s (pid %s) is not running" % (name, root))
        total["exe_bytes"] = os.stat("/proc/%s/exe" % root).st_size
        total["exe"] = os.readlink("/proc/%s/exe" % root)
        result[name] = total
    print(json.dumps(result))


def delta(before_path, after_path, seconds):
    before = json.loads(read(before_path))
    after = json.loads(read(after_path))
    seconds = float(seconds)
    for name, end in after.items():
        start = before[name]
        print(json.dumps({
            "name": name, "seconds": seconds,
            "rss_mib": end["rss_kib"] / 1024, "hwm_mib": end["hwm_kib"] / 1024,
            "pss_mib": end["pss_kib"] / 1024,
            "cpu_ms_per_min": (end["cpu_ns"] - start["cpu_ns"]) / 1e6 / seconds * 60,
            "threads": end["threads"], "processes": end["processes"],
            "wakeups_per_s": (end["switches"] - start["switches"]) / seconds,
            "exe_mib": end["exe_bytes"] / 2**20, "exe": end["exe"]}))


MEASURES = [
    ("VmRSS, MiB", "rss_mib", "%.1f"),
    ("PSS, MiB", "pss_mib", "%.1f"),
    ("VmHWM, MiB", "hwm_mib", "%.1f"),
    ("CPU, ms per minute", "cpu_ms_per_min", "%.1f"),
    ("wake-ups per second", "wakeups_per_s", "%.2f"),
    ("threads (processes)", "threads", "%g"),
    ("executable, MiB", "exe_mib", "%.2f"),
]
REFERENCES = [("collectd", "collectd (cpu, memory, df)"),
              ("zabbix", "zabbix_agentd"),
              ("node_exporter", "node-exporter"),
              ("python", "Python agent"),
              ("session_floor", "mosquitto_sub (the mTLS session alone)")]


def target(key, reference, values):
    """The target a row is held to, with its verdict: resident memory at most 1.5 times the
    mTLS session floor's and PSS at most 3 MiB, wake-ups at most the floor's, CPU per minute
    at most collectd's."""
    ours, theirs = values

    def verdict(met):
        return "met" if met else "**missed**"

    if reference == "session_floor":
        if key == "rss_mib":
            return "≤ 1.5× the floor: " + verdict(ours <= 1.5 * theirs)
        if key == "pss_mib":
            return "≤ 3 MiB: " + verdict(ours <= 3)
        if key == "wakeups_per_s":
            return "≤ the floor: " + verdict(ours <= theirs)
    if reference == "collectd" and key == "cpu_ms_per_min":
        return "≤ collectd: " + verdict(ours <= theirs)
    return ""


def report(path, note):
    runs = {}
    for line in read(path).splitlines():
        if line.strip():
            row = json.loads(line)
            runs.setdefault(row["name"], []).append(row)
    ours = runs.get("quorvin", [])
    if not ours:
        sys.exit("no figures for quorvin")
    print("| measure | Quorvin median | spread (min–max) | reference median | ratio | target |")
    print("|---|---|---|---|---|---|")
    for label, key, form in MEASURES:
        values = [row[key] for row in ours]
        median = statistics.median(values)
        spread = "%s–%s" % (form % min(values), form % max(values))
        if key == "threads":
            procs = statistics.median(row["processes"] for row in ours)
            shown = "%g (%g)" % (median, procs)
        else:
            shown = form % median
        for reference, title in REFERENCES:
            rows = runs.get(reference)
            if not rows:
                print("| %s vs %s | %s | %s | not measured | | |" % (label, title, shown, spread))
                continue
            theirs = statistics.median(row[key] for row in rows)
            if key == "threads":
                their_procs = statistics.median(row["processes"] for row in rows)
                their_shown = "%g (%g)" % (theirs, their_procs)
            else:
                their_shown = form % theirs
            ratio = "%.2f" % (median / theirs) if theirs else "—"
            print("| %s vs %s | %s | %s | %s | %s | %s |" % (
                label, title, shown, spread, their_shown, ratio,
                target(key, reference, (median, theirs))))
    print()
    print("Reference spreads (min–max over the runs): " + "; ".join(
        "%s RSS %.1f–%.1f MiB, CPU %.1f–%.1f ms/min" % (
            title, min(r["rss_mib"] for r in runs[ref]), max(r["rss_mib"] for r in runs[ref]),
            min(r["cpu_ms_per_min"] for r in runs[ref]),
            max(r["cpu_ms_per_min"] for r in runs[ref]))
        for ref, title in REFERENCES if ref in runs) + ".")
    if note:
        print()
        print(note)


def mappings(args):
    """Where each process's resident set lives: RSS and PSS (KiB) per mapped file and per
    named kernel mapping ([heap], [stack], ...), the unnamed anonymous mappings (threads'
    stacks, allocation arenas, large blocks) summed as one row; largest first."""
    for arg in args:
        name, pid = arg.split("=", 1)
        rows = {}
        current = None
        for line in read(f"/proc/{pid}/smaps").splitlines():
            fields = line.split()
            if not fields[0].endswith(":"):
                path = " ".join(fields[5:]) if len(fields) > 5 else ""
                # Unnamed: threads' stacks, allocation arenas, large blocks.
                current = (os.path.basename(path) if path.startswith("/")
                           else path or "[other anonymous mappings]")
                rows.setdefault(current, [0, 0])
            elif fields[0] in ("Rss:", "Pss:"):
                rows[current][0 if fields[0] == "Rss:" else 1] += int(fields[1])
        print(f"| {name} ({pid}): mapping | RSS, KiB | PSS, KiB |")
        print("|---|---|---|")
        for key, (rss, pss) in sorted(rows.items(), key=lambda item: -item[1][0]):
            if rss >= 64:
                print(f"| {key} | {rss} | {pss} |")
        total_rss = sum(rss for rss, _ in rows.values())
        total_pss = sum(pss for _, pss in rows.values())
        print(f"| all | {total_rss} | {total_pss} |")
        print()


def main():
    if len(sys.argv) < 2:
        sys.exit(__doc__)
    command, args = sys.argv[1], sys.argv[2:]
    if command == "sample":
        sample(args)
    elif command == "mappings" and args:
        mappings(args)
    elif command == "delta" and len(args) == 3:
        delta(*args)
    elif command == "report" and args:
        note = args[2] if len(args) == 3 and args[1] == "--note" else ""
        report(args[0], note)
    else:
        sys.exit(__doc__)


if __name__ == "__main__":
    main()
