"""The benchmark's charts, rendered by bench/charts.py with the real gnuplot from a small
stored result (figures of an earlier run; one set-up missing from some cells), so that the
chart code cannot rot between benchmark runs."""
import json
import os
import struct
import sys

import pytest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "..", "bench"))
import charts  # noqa: E402

PNG_SIGNATURE = b"\x89PNG\r\n\x1a\n"


def png_size(path):
    """(width, height) from the IHDR chunk of a PNG file."""
    with open(path, "rb") as f:
        head = f.read(24)
    assert head[:8] == PNG_SIGNATURE, path
    assert head[12:16] == b"IHDR", path
    return struct.unpack(">II", head[16:24])


@pytest.fixture
def results():
    with open(os.path.join(HERE, "charts_results.json")) as f:
        return json.load(f)


def test_one_throughput_chart_per_message_and_one_latency_chart(results, tmp_path):
    out = tmp_path / "charts"  # made by render
    written = charts.render(results, str(out))
    names = sorted(os.path.basename(p) for p in written)
    assert names == ["latency-c8.png", "throughput-clean4k.png", "throughput-eicar4k.png"]
    assert sorted(os.listdir(out)) == names  # nothing else left there
    assert png_size(out / "throughput-clean4k.png") == (900, 560)
    # two messages with figures at concurrency 8: two panels side by side, one row
    assert png_size(out / "latency-c8.png") == (900, 360)
    for name in names:
        assert os.path.getsize(out / name) > 5000, name  # drawn, not an empty frame


def test_a_message_without_figures_gets_no_chart(results, tmp_path):
    results["messages"].append("att2m")  # listed, but the run measured nothing for it
    written = charts.render(results, str(tmp_path))
    assert sorted(os.path.basename(p) for p in written) == [
        "latency-c8.png", "throughput-clean4k.png", "throughput-eicar4k.png"]


def test_the_command_line_writes_the_charts(results, tmp_path):
    source = tmp_path / "r.json"
    source.write_text(json.dumps(results))
    sys.argv = ["charts.py", str(source), str(tmp_path / "out")]
    charts.main()
    assert len(os.listdir(tmp_path / "out")) == 3


def test_the_outbreak_chart_from_a_run_with_queue_samples(tmp_path):
    """The outbreak scenario's chart: the queue's samples and the digest sizes of each
    concurrency (one cell without samples still gets its lines)."""
    cells = {"8": {"zelvo-notify": {"queue": [[0.1, 0, 0, 0, 0], [1.1, 250, 4, 900, 0], [2.1, 40, 9, 2100, 0.5]],
                                    "digests": [1, 12, 300, 1000, 47]}},
             "32": {"zelvo-notify": {"queue": [], "digests": []}}}
    results = {"concurrency": [8, 32], "cells": cells, "notifications": {}}
    png = charts.render_outbreak(results, str(tmp_path / "out"))
    assert os.path.basename(png) == "outbreak-queue.png"
    assert sorted(os.listdir(tmp_path / "out")) == ["outbreak-queue.png"]
    assert png_size(png) == (900, 720)
    assert os.path.getsize(png) > 5000
