import pytest

from bittensor_orvane import orvane


@pytest.fixture
def restore_namespace():
    """Gives the module and puts every module attribute back after the test,
    for tests that rebind names in the namespace."""
    saved = dict(vars(orvane))
    yield orvane
    namespace = vars(orvane)
    for name in list(namespace):
        if name not in saved:
            del namespace[name]
    namespace.update(saved)
