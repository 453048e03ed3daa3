import matplotlib
import matplotlib.figure
import matplotlib.pyplot as plt
import pytest

matplotlib.use("Agg")


@pytest.fixture
def figures(monkeypatch):
    """Records every figure as pyplot closes it, with the structure the tests
    read, and saves pages at a low resolution so the tests stay quick."""
    closed = []
    real_close, real_savefig = plt.close, matplotlib.figure.Figure.savefig

    def close(fig=None):
        target = plt.gcf() if fig is None else fig
        closed.append(target)
        real_close(fig)

    def savefig(self, path, **kw):
        kw["dpi"] = 8
        real_savefig(self, path, **kw)

    monkeypatch.setattr(plt, "close", close)
    monkeypatch.setattr(matplotlib.figure.Figure, "savefig", savefig)
    yield closed
    assert plt.get_fignums() == []
