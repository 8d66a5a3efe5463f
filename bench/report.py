"""The table of the line benchmarks: the goals, the figures of each row and
the verdicts beside them."""
import os
import statistics

from harness import HOST_NAMES, MIB


# The goals, each against the limit measured in the same run.
RATIO_GOAL = 0.95
CPU_GOAL = 1.2
TERM_GOAL = 1.05


def fmt(v, digits=0):
    return "{:,.{}f}".format(v, digits)


PEER_NAMES = {"xmodem": "XMODEM-CRC (sx/rx -c)", "zmodem": "ZMODEM (sz/rz)"}
SHORT_NAMES = {"xmodem": "XMODEM-CRC", "zmodem": "ZMODEM"}


def size_text(size):
    return "%d MiB" % (size // MIB) if size >= MIB else "%d KiB" % (size // 1024)


def peer_figures(r, rs):
    """An lrzsz run's figures: time, file bytes/s, blocks/s, its receiver's
    pauses and the end it left waiting; `rs` are the runs it is the median of."""
    out = "%.2f s, %s B/s" % (r["seconds"], fmt(r["bytes"] / r["seconds"]))
    if r["protocol"] == "xmodem":
        out += ", %s blocks/s" % fmt(r["packets"] / r["seconds"], 1)
    paused = sum(r["stalls"])
    if paused:
        out += "; its receiver paused %d time%s, %.1f s in all: %s B/s without the pauses" % (
            len(r["stalls"]), "" if len(r["stalls"]) == 1 else "s", paused, fmt(r["bytes"] / (r["seconds"] - paused)))
    if len(rs) > 1:
        out += " (its runs %.2f to %.2f s)" % (min(x["seconds"] for x in rs), max(x["seconds"] for x in rs))
    left = sum(1 for x in rs if x["waiting"])
    if left:
        out += "; rz left waiting for the closing \"OO\"%s, not counted" % (
            "" if len(rs) == 1 else " after %d of %d runs" % (left, len(rs)))
    if "line_out" in r:
        out += "; CPU sender %.2f%% of a core" % (r["prog_cpu"] / r["seconds"] * 100)
    else:
        out += "; CPU sender %.2f s, receiver %.2f s" % (r["prog_cpu"], r["host_cpu"])
    return out


def peer_seconds(r, paced):
    """The time a peer's transfer is compared by. Over a pty, without the
    time-outs lrzsz's own flushes cause there (a serial line has none of
    them); on a paced line, all of it."""
    return r["seconds"] if paced else r["seconds"] - sum(r["stalls"])


def peer_line(ours, peers, size, paced):
    """Every peer's time for `size` bytes, file bytes/s and packets/s."""
    parts = ["quodle86 SEND %.2f s, %s B/s, %s packets/s of %.1f file bytes each" % (
        ours["seconds"], fmt(ours["bytes"] / ours["seconds"]), fmt(ours["packets"] / ours["seconds"], 1),
        ours["bytes"] / ours["packets"])]
    for protocol, r in peers.items():
        seconds = peer_seconds(r, paced)
        rate = r["bytes"] / seconds
        took = "%.2f s" % (size / rate) if r["bytes"] == size else "%.2f s at its %s runs' rate" % (
            size / rate, size_text(r["bytes"]))
        parts.append("%s %s, %s B/s%s, %s" % (
            SHORT_NAMES[protocol], took, fmt(rate), "" if seconds == r["seconds"] else " between its time-outs",
            "%s blocks/s of 128 file bytes" % fmt(r["packets"] / seconds, 1) if protocol == "xmodem"
            else "streaming, no answer awaited per block"))
    return "; ".join(parts)


def peer_verdict(ours, peers, rate):
    """Which peers move file bytes faster than ours, by how much, and why:
    on a paced line the bytes each block carries, over a pty the wait for
    each answer."""
    mine = ours["bytes"] / ours["seconds"]
    factors = {p: r["bytes"] / peer_seconds(r, rate) / mine for p, r in peers.items()}
    faster = [p for p in peers if factors[p] > 1]
    slower = [p for p in peers if factors[p] <= 1]
    out = []
    if faster:
        out.append("faster than ours: " + ", ".join("%s %.2f x" % (SHORT_NAMES[p], factors[p]) for p in faster))
    if slower:
        out.append("slower: " + ", ".join("%s %.2f x" % (SHORT_NAMES[p], factors[p]) for p in slower))
    per_packet = ours["bytes"] / ours["packets"]
    if rate:
        line_bytes = ours["line_out"] + ours["line_in"]
        out.append("the line is the limit, and our packet of 94 characters carries at most 91 of data, a "
                   "control byte or '#' taking two: %.1f file bytes a packet and its answer, where an XMODEM "
                   "block carries 128 in 133 and ZMODEM streams; ours reaches %.3f of what its protocol allows "
                   "(file bytes / capacity %.3f, ceiling %.3f)" % (
                       per_packet, line_bytes / rate / ours["seconds"], ours["bytes"] / rate / ours["seconds"],
                       ours["bytes"] / line_bytes))
    else:
        out.append("over a pty the round trip is the limit: ours carries %.1f file bytes a round trip, "
                   "XMODEM 128, and ZMODEM waits for no answer" % per_packet)
    for p, r in peers.items():
        paused = sum(r["stalls"])
        if not rate and paused > 1.5:
            out.append("with its time-outs %s is %.2f x ours: its receiver flushes its input right after each "
                       "answer, and over a pty the next block, there at once, is thrown away at times" % (
                           SHORT_NAMES[p], r["bytes"] / r["seconds"] / mine))
    return "; ".join(out)


def goal(ok):
    return "met" if ok else "**not met**"


def ratio_reason(rs, ping_cpu, pong_cpu):
    """Beside a ratio miss: how far its runs spread, and the ratio a round
    trip bound by CPU alone allows (both ping-pong sides' CPU over the
    program's and the host's a packet)."""
    ratios = sorted(r["ratio"] for r in rs)
    ours = statistics.median((r["prog_cpu"] + r["host_cpu"]) / r["packets"] * 1e6 for r in rs)
    return (" (its runs %.3f to %.3f; a round trip costs quodle86 and the host %.1f µs of CPU together, "
            "the ping-pong's two sides %.1f µs: bound by CPU, no better than %.2f)" % (
                ratios[0], ratios[-1], ours, ping_cpu + pong_cpu, (ping_cpu + pong_cpu) / ours))



# ---- Rows ---------------------------------------------------------------------

def limit_row(pings):
    """The pty's limit over every ping-pong run: (row, writer's and
    answerer's CPU a round trip)."""
    limit = statistics.median(p["rtt_per_s"] for p in pings)
    ping_cpu = statistics.median(p["ping_cpu_us"] for p in pings)
    pong_cpu = statistics.median(p["pong_cpu_us"] for p in pings)
    row = ("Limit", "pty ping-pong, 96-byte line / 6-byte reply",
           "%s round trips/s; CPU %.1f µs (writer) %.1f µs (answerer) per round trip" % (
               fmt(limit), ping_cpu, pong_cpu), "")
    return row, ping_cpu, pong_cpu


def case_medians(rs):
    """The medians of a case's runs."""
    m = {key: statistics.median(r[key] for r in rs)
         for key in ("seconds", "ratio", "prog_cpu", "host_cpu", "cpu_ratio")}
    m["packets"] = rs[0]["packets"]
    return m


def ratio_rows(case, rs, size, ping_cpu, pong_cpu):
    """The Ratio and CPU rows of one host, direction and kind over its runs
    `rs`, each with its verdict."""
    host, d, k = case
    m = case_medians(rs)
    per_packet = m["prog_cpu"] / m["packets"] * 1e6
    ratio = ("Ratio", "%s %d MiB %s, %s, median of %d" % (d.upper(), size // MIB, k, HOST_NAMES[host], len(rs)),
             "%s B/s, %s packets/s, ratio %.3f" % (fmt(size / m["seconds"]), fmt(m["packets"] / m["seconds"]),
                                                  m["ratio"]),
             "%.2f: %s" % (RATIO_GOAL, goal(m["ratio"] >= RATIO_GOAL)) +
             ("" if m["ratio"] >= RATIO_GOAL else ratio_reason(rs, ping_cpu, pong_cpu)))
    cpu = ("CPU", "%s %s, %s" % (d.upper(), k, HOST_NAMES[host]),
           "quodle86 %.2f s (%.3f s/MiB, %.1f µs/packet = %.2f x a ping-pong side at the time); "
           "host %.2f s (%.1f µs/packet)" % (
               m["prog_cpu"], m["prog_cpu"] / (size / MIB), per_packet, m["cpu_ratio"],
               m["host_cpu"], m["host_cpu"] / m["packets"] * 1e6),
           "%.2gx: %s" % (CPU_GOAL, goal(m["cpu_ratio"] <= CPU_GOAL)) + ("" if m["cpu_ratio"] <= CPU_GOAL else
               " (its runs %.2f to %.2f; of its %.1f µs a packet %.1f µs in its own code, the rest in the "
               "kernel's pty, poll and task switches)" % (
                   min(r["cpu_ratio"] for r in rs), max(r["cpu_ratio"] for r in rs), per_packet,
                   per_packet * statistics.median(r["user_part"] for r in rs))))
    return m, [ratio, cpu]


def paced_rows(bps, size, floor, results, say):
    """The rows of one paced line: the relay's floor, our three transfers
    with the line's busy share and quodle86's CPU, lrzsz's, and the peers
    side by side."""
    rate = bps / 10
    rows = [("Paced", "ping-pong through the relay at %d bit/s (the floor)" % bps,
             "line time / time %.3f" % floor["line_share"], "")]
    # What a round trip of the floor takes beyond its bytes' line time.
    floor_us = (1 - floor["line_share"]) / floor["rtt_per_s"] * 1e6
    for d, kind in (("send", "random"), ("receive", "random"), ("send", "text")):
        r = results[("ours", d, kind, bps)]
        line_bytes = r["line_out"] + r["line_in"]
        busy = line_bytes / rate / r["seconds"]
        cpu_share = r["prog_cpu"] / r["seconds"]
        limit_share = 0.005 if bps <= 9600 else 0.03
        rows.append(("Paced", "%s %d KiB %s at %d bit/s" % (d.upper(), size // 1024, kind, bps),
                     "%.2f s; line time / time %.3f; file bytes / capacity %.3f (ceiling %.3f); %s B out, %s B in" % (
                         r["seconds"], busy, size / rate / r["seconds"], size / line_bytes,
                         fmt(r["line_out"]), fmt(r["line_in"])),
                     "0.98: " + goal(busy >= 0.98) + ("" if busy >= 0.98 else
                         " (the relay's own floor is %.3f: a ping-pong round trip takes %.0f µs beyond its "
                         "line time, a packet here %.0f µs; the relay's timer woke %.0f µs late on average)" % (
                             floor["line_share"], floor_us,
                             (r["seconds"] - line_bytes / rate) / r["packets"] * 1e6, r["relay_late_us"]))))
        if kind == "random":
            rows.append(("CPU", "%s at %d bit/s" % (d.upper(), bps),
                         "quodle86 %.2f%% of a core (%.3f s, %.1f µs/packet); host %.2f%%" % (
                             cpu_share * 100, r["prog_cpu"], r["prog_cpu"] / r["packets"] * 1e6,
                             r["host_cpu"] / r["seconds"] * 100),
                         "%.1f%%: %s" % (limit_share * 100, goal(cpu_share < limit_share))))
        say("  %s %s %d: %.2f s, busy %.3f, cpu %.2f%%" % (d, kind, bps, r["seconds"], busy, cpu_share * 100))
    for kind in ("random", "text"):
        rows += paced_peer_rows(bps, size, kind, results)
    return rows


def paced_peer_rows(bps, size, kind, results):
    """lrzsz's rows on a paced line, and the Peers row beside ours."""
    rate = bps / 10
    rows, peers = [], {}
    for protocol in ("xmodem", "zmodem"):
        r = peers[protocol] = results[(protocol, "send", kind, bps)]
        line_bytes = r["line_out"] + r["line_in"]
        rows.append(("lrzsz", "%s %d KiB %s at %d bit/s" % (PEER_NAMES[protocol], size // 1024, kind, bps),
                     "%s; line time / time %.3f; file bytes / capacity %.3f" % (
                         peer_figures(r, [r]), line_bytes / rate / r["seconds"], size / rate / r["seconds"]),
                     ""))
    rows.append(("Peers", "%d KiB %s at %d bit/s: file bytes/s" % (size // 1024, kind, bps),
                 peer_line(results[("ours", "send", kind, bps)], peers, size, True),
                 peer_verdict(results[("ours", "send", kind, bps)], peers, rate)))
    return rows


def growth_verdict(runs_of, calls, switches, cpu, limits, spread):
    """Beside the growth row: flat or not, and beside a miss what the load
    does not move, the program's system calls and context switches a
    packet, beside the limit's own drift."""
    verdict = "flat within 10%%: %s (spread %.1f%%" % (goal(spread <= 0.10), spread * 100)
    if spread > 0.10:
        def drift(d):
            return (max(d.values()) / min(d.values()) - 1) * 100
        same = drift(calls) <= 5 and drift(switches) <= 10
        verdict += "; the program's work a packet: %s read/write calls (%.1f%% apart), " \
                   "%s context switches (%.1f%%), CPU %s µs (%.1f%%); the pty limit beside the runs moved %.1f%%: %s" % (
                       "/".join("%.2f" % calls[m] for m in runs_of), drift(calls),
                       "/".join("%.2f" % switches[m] for m in runs_of), drift(switches),
                       "/".join("%.1f" % cpu[m] for m in runs_of), drift(cpu), drift(limits),
                       "the same work at every size, the time moved with the machine" if same
                       else "the work grows with the size")
    return verdict + ")"


def growth_rows(runs_of):
    """Memory and growth: each size's median time per MiB, from the runs
    taken in the rounds of the ratio's, and quodle86's resident memory."""
    per_mib, limits, calls, switches, cpu, rss = [], {}, {}, {}, {}, {}
    for mib, rs in runs_of.items():
        per_mib.append((mib, statistics.median(x["seconds"] for x in rs) / mib))
        limits[mib] = statistics.median(x["limit"] for x in rs)
        calls[mib] = statistics.median(x["calls"] / x["packets"] for x in rs)
        switches[mib] = statistics.median(x["switches"] / x["packets"] for x in rs)
        cpu[mib] = statistics.median(x["prog_cpu"] / x["packets"] for x in rs) * 1e6
        rss[mib] = (max(x["rss_kib"] for x in rs), max(x["anon_kib"] for x in rs))
    spread = max(v for _, v in per_mib) / min(v for _, v in per_mib) - 1
    rows = [("Growth", "SEND random, median time per MiB of %s runs (the pty limit at the time)" %
             "/".join(str(len(runs_of[m])) for m in runs_of),
             ", ".join("%d MiB %.3f s (%s/s)" % (m, v, fmt(limits[m])) for m, v in per_mib),
             growth_verdict(runs_of, calls, switches, cpu, limits, spread))]
    anon = [rss[m][1] for m in rss]
    pages = (max(anon) - min(anon)) // 4
    rows.append(("Memory", "quodle86: anonymous resident KiB (peak RSS with file pages)",
                 ", ".join("%d MiB: %s (%s)" % (m, fmt(rss[m][1]), fmt(rss[m][0])) for m in sorted(rss)),
                 "same within a few pages: %s (%d pages apart)" % (goal(pages <= 4), pages)))
    return rows


def table(rows, setup, quick, started, load, took):
    """The table as Markdown, with the run's date, cores, load and hosts."""
    out = []
    out.append("# Benchmark results%s" % (" (quick)" if quick else ""))
    out.append("")
    out.append("%s, %d cores, load average at start %s, ratio and CPU rows for %s, the rest with %s, %.0f s." % (
        started.strftime("%Y-%m-%d %H:%M"), os.cpu_count(), load, ", ".join(setup.hosts), setup.host, took))
    out.append("")
    out.append("Other work shares the machine's cores, so absolute figures move from one "
               "minute to the next: every goal is a ratio against a limit measured in the same run "
               "(the pty ping-pong runs just before and after each transfer, or the transfer beside it).")
    out.append("")
    out.append("| Part | What | Figures | Goal |")
    out.append("|---|---|---|---|")
    for part, what, figures, g in rows:
        out.append("| %s | %s | %s | %s |" % (part, what, figures, g))
    return "\n".join(out) + "\n"
