"""PNG charts of a filter benchmark run, drawn by gnuplot from the run's JSON figures
(the file `scripts/bench filter --json FILE` writes):

- throughput-MESSAGE.png, one per message: messages per second against concurrency, a
  line per set-up;
- latency-c8.png: p50 and p99 latency of every set-up at concurrency 8, a panel per
  message;
- outbreak-queue.png (the outbreak scenario's JSON): the notification queue's length
  over each cell's seconds, a line per concurrency, and the sizes of the digests the
  mailer runs carried, in order, a panel per concurrency.

    python3 bench/charts.py RESULTS.json OUTDIR

render(results, outdir) is what filter_bench.py calls; it returns the files written.
Needs gnuplot with the pngcairo terminal (Debian: gnuplot-nox).
"""
import json
import os
import subprocess
import sys
import tempfile

# One colour per set-up, the same in every chart; the -disk set-ups dashed.
COLOURS = {"floor": "#555555", "floor-nr": "#999999", "instant": "#1f77b4", "instant-disk": "#1f77b4",
           "zelvo": "#2ca02c", "zelvo-disk": "#2ca02c", "clamav": "#d62728"}
LATENCY_CONCURRENCY = "8"
SIZE = "900,560"


def _quote(text):
    return '"' + text.replace("\\", "\\\\").replace('"', '\\"') + '"'


def _prefix(results):
    """The run's label (the MTA benchmark names the MTA) before a chart title."""
    return f"{results['label']}: " if results.get("label") else ""


def _setups(results, cells):
    return [s for s in results["setups"] if any(s in row for row in cells.values())]


def _throughput_script(results, message, data_path, png):
    cells = results["cells"][message]
    setups = _setups(results, cells)
    concurrency = [c for c in results["concurrency"] if str(c) in cells]
    lines = [
        f"set terminal pngcairo size {SIZE} font 'DejaVu Sans,11'",
        f"set output {_quote(png)}",
        f"set title {_quote(f'{_prefix(results)}{message}: messages per second by concurrency (higher is better)')}",
        "set xlabel 'concurrent connections'",
        "set ylabel 'messages per second'",
        "set logscale x 2",
        "set xtics (" + ", ".join(f"'{c}' {c}" for c in concurrency) + ")",
        f"set xrange [{min(concurrency) / 1.4}:{max(concurrency) * 1.4}]",
        "set yrange [0:*]",
        "set grid ytics",
        "set key outside right top",
    ]
    plots = []
    for i, s in enumerate(setups):
        dash = "dt 2" if s.endswith("-disk") else "dt 1"
        colour = COLOURS.get(s, "#9467bd")
        plots.append(f"{_quote(data_path)} index {i} using 1:2 with linespoints lw 2 pt 7 {dash} "
                     f"lc rgb '{colour}' title {_quote(s)}")
    lines.append("plot " + ", \\\n     ".join(plots))
    data = []
    for s in setups:
        block = [f"{c} {cells[str(c)][s]['mps']:.1f}" for c in concurrency if s in cells[str(c)]]
        data.append("\n".join(block))
    return "\n".join(lines) + "\n", "\n\n\n".join(data) + "\n"


def _latency_script(results, data_path, png):
    messages = [m for m in results["messages"] if LATENCY_CONCURRENCY in results["cells"].get(m, {})]
    columns = 2 if len(messages) > 1 else 1
    rows = (len(messages) + columns - 1) // columns
    width, height = 900, 360 * rows
    lines = [
        f"set terminal pngcairo size {width},{height} font 'DejaVu Sans,10'",
        f"set output {_quote(png)}",
        "set style data histograms",
        "set style histogram clustered gap 1",
        "set style fill solid 0.85 border -1",
        "set boxwidth 0.9",
        "set ylabel 'ms'",
        "set yrange [0:*]",
        "set grid ytics",
        "set xtics rotate by -30",
        "set key top left",
        f"set multiplot layout {rows},{columns} title "
        + _quote(f"{_prefix(results)}Latency at concurrency {LATENCY_CONCURRENCY}: p50 and p99, MAIL to final reply (lower is better)"),
    ]
    data = []
    for i, message in enumerate(messages):
        row = results["cells"][message][LATENCY_CONCURRENCY]
        setups = [s for s in results["setups"] if s in row]
        data.append("\n".join(f"{_quote(s)} {row[s]['p50_ms']:.3f} {row[s]['p99_ms']:.3f}" for s in setups))
        lines.append(f"set title {_quote(message)}")
        lines.append(f"plot {_quote(data_path)} index {i} using 2:xtic(1) title 'p50' lc rgb '#1f77b4', "
                     f"'' index {i} using 3 title 'p99' lc rgb '#ff7f0e'")
    lines.append("unset multiplot")
    return "\n".join(lines) + "\n", "\n\n\n".join(data) + "\n"


def _outbreak_script(results, data_path, png):
    cells = [(c, results["cells"][c]["zelvo-notify"]) for c in map(str, results["concurrency"])
             if "zelvo-notify" in results["cells"].get(c, {})]
    lines = [
        f"set terminal pngcairo size 900,720 font 'DejaVu Sans,10'",
        f"set output {_quote(png)}",
        "set grid ytics",
        "set key outside right top",
        "set multiplot layout 2,1 title 'Outbreak: the notification queue of zelvo-notify'",
        "set title 'notifications queued (counters read each second)'",
        "set xlabel 'seconds since the cell began'",
        "set ylabel 'queued'",
        "set yrange [0:*]",
    ]
    data, plots = [], []
    for i, (c, cell) in enumerate(cells):
        data.append("\n".join(f"{t} {q}" for t, q, *_ in cell.get("queue") or []) or "0 0")
        plots.append(f"{_quote(data_path)} index {i} using 1:2 with linespoints lw 2 pt 7 title {_quote('c ' + c)}")
    lines.append("plot " + ", \\\n     ".join(plots))
    lines += ["set title 'notifications per mailer run (digest size), runs in order'",
              "set xlabel 'mailer run'", "set ylabel 'notifications'", "set logscale y"]
    plots = []
    for i, (c, cell) in enumerate(cells):
        data.append("\n".join(f"{n} {size}" for n, size in enumerate(cell.get("digests") or [], 1)) or "0 1")
        plots.append(f"{_quote(data_path)} index {len(cells) + i} using 1:2 with points pt 7 ps 0.6 "
                     f"title {_quote('c ' + c)}")
    lines.append("plot " + ", \\\n     ".join(plots))
    lines.append("unset multiplot")
    return "\n".join(lines) + "\n", "\n\n\n".join(data) + "\n"


def render_outbreak(results, outdir):
    """Writes the outbreak scenario's chart into outdir (made if missing); its path."""
    os.makedirs(outdir, exist_ok=True)
    with tempfile.TemporaryDirectory(prefix="zvcharts-") as work:
        png = os.path.join(outdir, "outbreak-queue.png")
        data_path = os.path.join(work, "outbreak.dat")
        _gnuplot(*_outbreak_script(results, data_path, png), data_path)
    return png


def _gnuplot(script, data, data_path):
    with open(data_path, "w") as f:
        f.write(data)
    done = subprocess.run(["gnuplot"], input=script.encode(), capture_output=True, timeout=60)
    if done.returncode != 0:
        raise RuntimeError(f"gnuplot failed: {done.stderr.decode(errors='replace')}")


def render(results, outdir):
    """Writes the charts of results into outdir (made if missing); returns their paths."""
    os.makedirs(outdir, exist_ok=True)
    written = []
    with tempfile.TemporaryDirectory(prefix="zvcharts-") as work:
        for message in results["messages"]:
            if not results["cells"].get(message):
                continue
            png = os.path.join(outdir, f"throughput-{message}.png")
            data_path = os.path.join(work, f"{message}.dat")
            _gnuplot(*_throughput_script(results, message, data_path, png), data_path)
            written.append(png)
        if any(LATENCY_CONCURRENCY in results["cells"].get(m, {}) for m in results["messages"]):
            png = os.path.join(outdir, f"latency-c{LATENCY_CONCURRENCY}.png")
            data_path = os.path.join(work, "latency.dat")
            _gnuplot(*_latency_script(results, data_path, png), data_path)
            written.append(png)
    return written


def main():
    if len(sys.argv) != 3:
        sys.exit("usage: charts.py RESULTS.json OUTDIR")
    with open(sys.argv[1]) as f:
        results = json.load(f)
    if "notifications" in results:  # the outbreak scenario
        print(render_outbreak(results, sys.argv[2]))
        return
    for path in render(results, sys.argv[2]):
        print(path)


if __name__ == "__main__":
    main()
