import pytest

from bittensor_orvane import orvane


@pytest.fixture
def restore_namespace():
    """Gives the module and puts every module attribute back after the test,
    for tests that rebind names in the namespace."""
    saved = dict(vars(orvane))
    yield orvane
    namespace = vars(orvane)
    if list(namespace) != list(saved):
        # A name deleted and bound again would move to the end: rebuild in order.
        namespace.clear()
    namespace.update(saved)
