"""The host's shared helpers: safe log lines and rebinding module names."""

import io

import pytest

from bittensor_orvane import orvane
from bittensor_orvane.shared import hooks, log


@pytest.mark.parametrize("text, secrets, expected", [
    ("plain text stays", (), "plain text stays"),
    ("Bad Request\n[burn] alert sent (42 subnet(s))", (), "Bad Request\\n[burn] alert sent (42 subnet(s))"),
    ("a\rb\tc\x00d\x1be\x7ff\x85g\u2028h", (), "a\\rb\\tc\\x00d\\x1be\\x7ff\\x85g\\u2028h"),
    ("back\\slash and \u2192 arrow", (), "back\\slash and \u2192 arrow"),
    ("GET /bot123456:SECRET/getMe with key abcdef-key", ("123456:SECRET", "abcdef-key"),
     "GET /bot***/getMe with key ***"),
    ("short keys are left alone: key", ("key", ""), "short keys are left alone: key"),
])
@pytest.mark.parametrize("gathered", [False, True], ids=["a list", "Secrets, gathered once"])
def test_one_line(text, secrets, expected, gathered):
    assert log.one_line(text, log.Secrets(secrets) if gathered else secrets) == expected



def test_long_outside_text_is_cut_with_a_marker():
    line = log.one_line("x" * 50_213)
    assert line == "x" * 2000 + "\u2026 (48,213 more characters)"
    assert log.one_line("y" * 2000) == "y" * 2000


def test_a_secret_across_the_cut_is_redacted_first():
    secret = "s3cr3t-token"
    line = log.one_line("x" * 1995 + secret, [secret])
    assert secret[:5] not in line[1990:] and line.endswith("***")


def test_write_line_is_one_write():
    class Recorder(io.StringIO):
        writes = 0

        def write(self, text):
            type(self).writes += 1
            return super().write(text)

    out = Recorder()
    log.write_line("[burn] startup error: ", "OSError: a\nb", stream=out)
    assert out.getvalue() == "[burn] startup error: OSError: a\\nb\n" and Recorder.writes == 1


def test_rebound_restores_on_exit_and_on_error(restore_namespace):
    original = orvane.save_burn_state
    marker = object()
    with hooks.rebound(orvane, save_burn_state=marker) as previous:
        assert orvane.save_burn_state is marker and previous == {"save_burn_state": original}
    assert orvane.save_burn_state is original
    with pytest.raises(ZeroDivisionError), hooks.rebound(orvane, save_burn_state=marker):
        1 / 0
    assert orvane.save_burn_state is original


def test_rebound_refuses_unknown_names(restore_namespace):
    with pytest.raises(AttributeError, match="no_such_name"), hooks.rebound(orvane, no_such_name=1):
        pass
    assert "no_such_name" not in vars(orvane)
