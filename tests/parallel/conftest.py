import pytest

from tests.fixtures.market_data import generate_market_data


@pytest.fixture(scope="module")
def market(tmp_path_factory):
    """Two symbols over three built days and the days they read around them."""
    path = tmp_path_factory.mktemp("market")
    generate_market_data(path, ["20240101", "20240102", "20240103", "20240104", "20240105"], ["BTCUSDT", "ETHUSDT"],
                         seed=11)
    return path
