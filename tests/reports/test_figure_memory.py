"""A page is saved with one pixel buffer of its own size, which is gone when
the plot call returns, and the file is what the plotting library writes for
that figure."""

import gc
import io
import os
import weakref

import matplotlib.figure
import matplotlib.pyplot as plt
from matplotlib.backends import backend_agg
from PIL import Image

from velmora._ext import model

from .record import make_record

PNGS = ["overall/plots/metric_over_iterations.png", "overall/plots/feature_importance_ni0.png",
        "overall/plots/model_performance_ni0_s0.png", "B/plots/model_performance_ni0_s0.png"]


def write_plots(tmp_path):
    record = make_record(labels=("ret-60",), symbols=("B",), counts=(0,), n_in=120, n_out=40)
    ev = model.ModelEvaluator(str(tmp_path), "run")
    ev.make_results_dirs(record)
    ev.save_plots(record)
    return [tmp_path / "run" / "results" / "ret-60" / p for p in PNGS]


def test_one_buffer_per_page_freed_on_return(tmp_path, monkeypatch, capsys):
    sizes, figures = [], []

    class Recording(backend_agg.RendererAgg):
        def __init__(self, width, height, dpi):
            sizes.append((int(width), int(height)))
            super().__init__(width, height, dpi)

    real_figure, real_savefig = plt.figure, matplotlib.figure.Figure.savefig

    def figure(*args, **kw):
        fig = real_figure(*args, **kw)
        figures.append(weakref.ref(fig))
        return fig

    def savefig(self, path, **kw):
        real_savefig(self, path, **{**kw, "dpi": 12})

    monkeypatch.setattr(backend_agg, "RendererAgg", Recording)
    monkeypatch.setattr(plt, "figure", figure)
    monkeypatch.setattr(matplotlib.figure.Figure, "savefig", savefig)
    gc.collect()
    gc.disable()  # only the writer's own collection may free the pages
    try:
        paths = write_plots(tmp_path)
        alive = [ref() is not None for ref in figures]
    finally:
        gc.enable()
    capsys.readouterr()
    # the measuring pass of each tight save gets one pixel, the drawing pass the cropped page
    assert sizes == [s for p in paths for s in ((1, 1), Image.open(p).size)]
    assert len(figures) == 4 and not any(alive)
    assert plt.get_fignums() == []


def test_files_match_a_plain_save_of_the_figure(tmp_path, figures, capsys):
    paths = write_plots(tmp_path)
    capsys.readouterr()
    assert len(figures) == len(paths)
    for fig, path in zip(figures, paths):
        plain = io.BytesIO()
        fig.savefig(plain, format="png", dpi=300, bbox_inches="tight")  # the fixture saves at its low resolution
        assert plain.getvalue() == path.read_bytes(), os.path.basename(path)
