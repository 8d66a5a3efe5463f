#!/usr/bin/env python3
"""The line benchmarks: quodle86 in a pty of its own, as a user runs it,
against a host over a pty pair, measured beside the pty's own stop-and-wait
limit and beside lrzsz. Prints one table and writes it to bench/results.md.

Usage: run_bench.py BUILD_DIR [--quick] [--out FILE] [--host HOST]

BUILD_DIR holds quodle86, quodle-host, pingpong, pace_relay and lean_peer.
The ratio and CPU rows over a pty are taken for each host in the same run:
quodle-host over a pty pair, quodle86's default line (no --line: the
quodle-host it spawns on a pty of its own, serving a directory of the run's
own) and the lean peer; the rest of the table runs with quodle-host
(without quodle-host built, all of it with the lean peer alone).
--host picks one of them (bundled is quodle-host; auto is quodle-host when
it is built, else the lean peer): its rows take text and the growth series
too, and the rest of the table runs with it, or for the default (no pty
pair to pace) with quodle-host.
--quick runs a subset in under three minutes.

The harness is harness.py, lrzsz and the ping-pong are peers.py, the rows
and their verdicts report.py.
"""
import argparse
import concurrent.futures
import datetime
import os
import shutil
import statistics
import sys
import time

from harness import HOST_NAMES, MIB, Setup, dir_listing, idle_wait, transfer
from peers import lrzsz, pingpong
from report import (PEER_NAMES, TERM_GOAL, fmt, goal, growth_rows, limit_row, paced_rows, peer_figures,
                    peer_line, peer_verdict, ratio_rows, size_text, table)

HERE = os.path.dirname(os.path.abspath(__file__))


class Plan:
    """What a run measures. The full run keeps to some eighteen minutes on
    a machine whose pty carries some 10,000 round trips a second: random
    data with the first host takes five runs of each direction, with each
    other host three, text three; the growth series takes 1 and 4 MiB three
    times and 64 MiB once among them, and reuses the 16 MiB SEND runs."""

    def __init__(self, quick):
        self.quick = quick
        self.size = 2 * MIB if quick else 16 * MIB
        self.reps = {"random": 3, "text": 0} if quick else {"random": 5, "text": 3}
        # Random data with the hosts after the first.
        self.other_reps = 3
        self.ping_seconds = 0.4
        self.paced = [(115200, 64 * 1024)] if quick else [(9600, 32 * 1024), (115200, 256 * 1024)]
        # MiB: runs. Short transfers are the noisiest and the cheapest.
        self.growth = {1: 3, 4: 1} if quick else {1: 3, 4: 3, 16: 5, 64: 1}
        self.idle = 3 if quick else 10
        # lrzsz over a pty: ZMODEM streams the ratio's size in a fraction of
        # a second; XMODEM takes 256 KiB, since its time-outs there (some 6 s
        # each) come with the number of blocks.
        self.lrzsz_size = {"zmodem": self.size, "xmodem": 256 * 1024}
        self.lrzsz_runs = 3
        # A terminal reading 100 KB/s against one that reads at once: SEND
        # of 2 MiB random, the two taken in turn.
        self.term_rate = 100 * 1000
        self.term_size = 2 * MIB
        self.term_runs = 2 if quick else 3
        # System calls a packet, under strace: 1 MiB each way.
        self.strace_size = MIB
        self.dir_files = 50000

    def cases(self, hosts):
        """The ratio's cases, (host, direction, kind) and their runs, in
        the order of a round: random data with every host, then text with
        the first."""
        out = {}
        for kind in ("random", "text"):
            for host in (hosts if kind == "random" else hosts[:1]):
                reps = self.reps[kind] if host == hosts[0] else self.other_reps
                for d in ("send", "receive"):
                    if reps:
                        out[(host, d, kind)] = reps
        return out


class Rounds:
    """Transfers each between two ping-pong runs (the one after a transfer
    is the one before the next): the limit each met, its ratio to it and
    its CPU against a ping-pong side's."""

    def __init__(self, setup, plan, say):
        self.setup, self.plan, self.say = setup, plan, say
        self.pings = []
        self.last = None

    def measured(self, host, direction, kind, size):
        before = self.last or pingpong(self.setup, self.plan.ping_seconds)
        r = transfer(self.setup, direction, kind, size, host=host)
        after = self.last = pingpong(self.setup, self.plan.ping_seconds)
        self.pings.append(after)
        # The limit the transfer met: the pty's, just before and just after.
        ping = {k: (before[k] + after[k]) / 2 for k in before}
        r["limit"] = ping["rtt_per_s"]
        r["ratio"] = r["packets"] / r["seconds"] / ping["rtt_per_s"]
        # Its CPU a packet against a ping-pong side's a round trip, then.
        side = ping["ping_cpu_us"] if direction == "send" else ping["pong_cpu_us"]
        r["cpu_ratio"] = r["prog_cpu"] / r["packets"] * 1e6 / side
        self.say("  %s %s %s %d MiB: %.2f s, %s packets/s, limit %s, ratio %.3f, cpu %.1f us/packet (%.2f x), "
                 "%.2f calls and %.2f switches a packet" % (
                     host, direction, kind, size // MIB, r["seconds"], fmt(r["packets"] / r["seconds"]),
                     fmt(r["limit"]), r["ratio"], r["prog_cpu"] / r["packets"] * 1e6, r["cpu_ratio"],
                     r["calls"] / r["packets"], r["switches"] / r["packets"]))
        return r


def ratio_section(setup, plan, say):
    """1. Limit and ratio, the cases taken in turn. The growth series (5.)
    runs in the same rounds, with the first host, so that every size meets
    the same spells of the machine's load; its 16 MiB SEND runs are the
    ratio's. (rows, the medians of each case, the growth runs)."""
    first = setup.hosts[0]
    say("limit and ratio: %d MiB, hosts %s; growth %s MiB" % (
        plan.size // MIB, ", ".join(setup.hosts), ", ".join(str(m) for m in plan.growth)))
    cases = plan.cases(setup.hosts)
    runs = {c: [] for c in cases}
    rounds = max(cases.values())
    reused = (first, "send", "random") in cases
    growth_order = [m for m in plan.growth if not (reused and m * MIB == plan.size)]
    growth_order = [m for rep in range(max(plan.growth.values())) for m in growth_order if rep < plan.growth[m]]
    growth_runs = {m: [] for m in plan.growth}
    rounds_of = Rounds(setup, plan, say)
    for rep in range(rounds):
        for case, reps in cases.items():
            if rep < reps:
                runs[case].append(rounds_of.measured(case[0], case[1], case[2], plan.size))
        share = growth_order[rep * len(growth_order) // rounds:(rep + 1) * len(growth_order) // rounds]
        for mib in share:
            growth_runs[mib].append(rounds_of.measured(first, "send", "random", mib * MIB))
    if reused and plan.size // MIB in growth_runs:
        growth_runs[plan.size // MIB] = runs[(first, "send", "random")]
    row, ping_cpu, pong_cpu = limit_row(rounds_of.pings)
    rows = [row]
    medians = {}
    for case in cases:
        medians[case], case_rows = ratio_rows(case, runs[case], plan.size, ping_cpu, pong_cpu)
        rows += case_rows
    return rows, medians, growth_runs


def terminal_section(setup, plan, say):
    """2b. A slow terminal: the transfer's time against one with a terminal
    that reads at once, the runs taken in turn; and the screen's bytes."""
    say("terminal reading %d B/s" % plan.term_rate)
    slow, fast = [], []
    for _ in range(plan.term_runs):
        fast.append(transfer(setup, "send", "random", plan.term_size))
        slow.append(transfer(setup, "send", "random", plan.term_size, term_rate=plan.term_rate))
        say("  at once %.2f s, slow %.2f s" % (fast[-1]["seconds"], slow[-1]["seconds"]))
    t_fast = statistics.median(r["seconds"] for r in fast)
    t_slow = statistics.median(r["seconds"] for r in slow)

    def per(rs):
        return statistics.median(r["screen_bytes"] / r["packets"] for r in rs)

    return [("Screen", "SEND %d MiB random, the terminal reading %s KB/s against one reading at once, median of %d" % (
                 plan.term_size // MIB, fmt(plan.term_rate / 1000), plan.term_runs),
             "%.2f s against %.2f s: %.3f x; screen bytes a packet %.2f (slow) and %.2f (at once)" % (
                 t_slow, t_fast, t_slow / t_fast, per(slow), per(fast)),
             "%.2fx: %s" % (TERM_GOAL, goal(t_slow / t_fast <= TERM_GOAL)))]


def calls_section(setup, plan, say):
    """2c. System calls a packet, both programs under strace -c; and 2d,
    DIR of a large directory at quodle-host's prompt."""
    rows = []
    if shutil.which("strace"):
        say("system calls under strace")
        for d in ("send", "receive"):
            r = transfer(setup, d, "random", plan.strace_size, strace=True)
            shown = []
            for who, calls in (("quodle86", r["prog_calls"]), (setup.host, r["host_calls"])):
                waits = {k: v for k, v in calls.items() if k in ("poll", "ppoll", "read", "write", "select", "pselect6")}
                # Every other call, the waits' timer among them, from the
                # start of the process on: those that come a few times a
                # hundred packets or more.
                others = {k: v for k, v in calls.items() if k not in waits and v / r["packets"] >= 0.005}
                shown.append("%s %.2f (%s); all calls %.2f%s" % (
                    who, sum(waits.values()) / r["packets"],
                    ", ".join("%s %.2f" % (k, v / r["packets"]) for k, v in sorted(waits.items())),
                    sum(calls.values()) / r["packets"],
                    "".join(", %s %.3f" % (k, v / r["packets"]) for k, v in sorted(others.items()))))
            rows.append(("Calls", "%s %s random under strace -c: poll, read and write calls a packet, and all" % (
                d.upper(), size_text(plan.strace_size)), "; ".join(shown), ""))
    if setup.host == "quodle-host":
        say("DIR of %d files" % plan.dir_files)
        r = dir_listing(setup, plan.dir_files)
        rows.append(("DIR", "DIR of %s files at quodle-host's prompt, over CONNECT and a pty" % fmt(plan.dir_files),
                     "%.2f s, %s bytes on the screen, %s files/s" % (
                         r["seconds"], fmt(r["bytes"]), fmt(plan.dir_files / r["seconds"])), ""))
    return rows


def lrzsz_section(setup, plan, ours_send, say):
    """3. lrzsz on the same pty pair, unpaced, and the peers side by side in
    file bytes a second: what the user waits for."""
    say("lrzsz over a pty")
    rows, pty_peers = [], {}
    for protocol in ("xmodem", "zmodem"):
        size = plan.lrzsz_size[protocol]
        rs = [lrzsz(setup, protocol, "random", size) for _ in range(plan.lrzsz_runs)]
        r = min(rs, key=lambda x: abs(x["seconds"] - statistics.median(y["seconds"] for y in rs)))
        pty_peers[protocol] = r
        rows.append(("lrzsz", "%s, %s random over a pty, median of %d" % (PEER_NAMES[protocol], size_text(size), len(rs)),
                     peer_figures(r, rs), ""))
        say("  %s: %s" % (protocol, peer_figures(r, rs)))
    rows.append(("Peers", "%s random over a pty: file bytes/s" % size_text(plan.size),
                 peer_line(ours_send, pty_peers, plan.size, False),
                 peer_verdict(ours_send, pty_peers, None)))
    return rows


def paced_section(setup, plan, say):
    """2. and 4. Paced lines and the idle wait, side by side: each spends its
    time waiting on the line, and together they take one transfer's time."""
    say("paced lines and the idle wait, side by side")
    jobs = {}
    with concurrent.futures.ThreadPoolExecutor(max_workers=32) as pool:
        for bps, size in plan.paced:
            for d in ("send", "receive"):
                jobs[("ours", d, "random", bps)] = pool.submit(transfer, setup, d, "random", size, bps)
            jobs[("ours", "send", "text", bps)] = pool.submit(transfer, setup, "send", "text", size, bps)
            for protocol in ("xmodem", "zmodem"):
                for kind in ("random", "text"):
                    jobs[(protocol, "send", kind, bps)] = pool.submit(lrzsz, setup, protocol, kind, size, bps)
        idle = pool.submit(idle_wait, setup, plan.idle)
        floors = {bps: pool.submit(pingpong, setup, 3 if bps <= 9600 else 2, setup.relay, bps)
                  for bps, _ in plan.paced}
        floors = {bps: f.result() for bps, f in floors.items()}
        share = idle.result()
        results = {k: f.result() for k, f in jobs.items()}
    rows = []
    for bps, size in plan.paced:
        rows += paced_rows(bps, size, floors[bps], results, say)
    rows.append(("CPU", "waiting %d s in RECEIVE for a silent host" % plan.idle, "%.3f%% of a core" % (share * 100),
                 "0.5%%: %s" % goal(share < 0.005)))
    return rows


def run(setup, plan, log):
    """Every section in turn; the table's rows (section, what, figures, goal)."""
    def say(text):
        log.write(text + "\n")
        log.flush()

    rows, medians, growth_runs = ratio_section(setup, plan, say)
    rows += terminal_section(setup, plan, say)
    rows += calls_section(setup, plan, say)
    ours_send = dict(medians[(setup.hosts[0], "send", "random")], bytes=plan.size)
    rows += lrzsz_section(setup, plan, ours_send, say)
    rows += paced_section(setup, plan, say)
    rows += growth_rows(growth_runs)
    return rows


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("build")
    ap.add_argument("--quick", action="store_true")
    ap.add_argument("--out", default=os.path.join(HERE, "results.md"))
    ap.add_argument("--host", choices=["all", "auto", "bundled"] + list(HOST_NAMES), default="all")
    args = ap.parse_args()
    for tool in ("sz", "rz", "sx", "rx"):
        if not shutil.which(tool):
            raise SystemExit("run_bench: %s not found; install lrzsz" % tool)
    setup = Setup(os.path.abspath(args.build), args.host)
    plan = Plan(args.quick)
    started = datetime.datetime.now()
    load = "%.2f %.2f %.2f" % os.getloadavg()
    t0 = time.monotonic()
    rows = run(setup, plan, sys.stderr)
    text = table(rows, setup, plan.quick, started, load, time.monotonic() - t0)
    sys.stdout.write(text)
    with open(args.out, "w") as f:
        f.write(text)
    return 0


if __name__ == "__main__":
    sys.exit(main())
