"""Burns are shown and read exactly as the interpreter shows them: the display
of a burn is format(x, ".4f") and the text of a float burn is repr(x), for every
double, in the functions themselves and in the reports that show burns."""

import math
import struct
import sys

import pytest
from hypothesis import example, given, settings, strategies as st

from bittensor_orvane import orvane

TS = "2024-05-01T12:00:00Z"
ARROW = "\u2192"


def from_bits(bits):
    return struct.unpack("<d", struct.pack("<Q", bits))[0]


def signed(strategy):
    return st.builds(lambda x, negative: -x if negative else x, strategy, st.booleans())


# Every double can come up: the interpreter's own strategy, any bit pattern
# (NaNs with any payload and sign among them), and the places where fixed and
# shortest output are known to go wrong: subnormals, powers of two, exact
# binary ties at the fourth place (odd multiples of 1/32), decimal ties and
# their neighbours, the repr switch between plain and exponent form, and the
# ends of the range.
doubles = st.one_of(
    st.floats(allow_nan=True, allow_infinity=True),
    st.integers(0, 2**64 - 1).map(from_bits),
    signed(st.integers(1, 2**52 - 1).map(from_bits)),
    signed(st.integers(-1074, 1023).map(lambda e: math.ldexp(1.0, e))),
    signed(st.integers(0, 2**40).map(lambda n: (2 * n + 1) / 32)),
    signed(st.builds(lambda k, step: math.nextafter(float(f"{k}.5e-4"), math.inf) if step else float(f"{k}.5e-4"),
                     st.integers(0, 10**12), st.booleans())),
    signed(st.builds(lambda m, e: m * 10.0**e, st.floats(1.0, 10.0), st.sampled_from([-5, -4, -3, 15, 16, 17]))),
    signed(st.sampled_from([sys.float_info.max, sys.float_info.min, math.nextafter(sys.float_info.min, 0.0),
                            5e-324, 0.0])),
)


def expected_line(x):
    return f"SN1: {format(x, '.4f')} {ARROW} {format(x, '.4f')}"


@settings(max_examples=3000, deadline=None)
@given(doubles)
@example(-0.0)
@example(float("-nan"))
def test_every_double_is_shown_and_read_as_the_interpreter_does(x):
    text = repr(x)
    assert orvane.format_owner_burn(text) == format(x, ".4f")
    assert orvane.owner_burn_from_row({"incentive_burn": x}) == (text if x else "0")
    # The reports show the same without calling the two functions.
    alert = orvane.format_burn_alert([("1", text, text)], TS)
    assert alert.split("\n")[3] == expected_line(x)
    snapshot = orvane.format_burn_snapshot([{"netuid": 1, "incentive_burn": x}], TS)
    assert snapshot.split("\n")[4] == f"SN1: {format(x, '.4f') if x else '0.0000'}"


HARD_CASES = [
    # (double, its display at four places, its repr); the display of exact
    # binary ties goes to the even digit, that of decimal ties follows the
    # double's side of the tie.
    (0.03125, "0.0312", "0.03125"),
    (0.09375, "0.0938", "0.09375"),
    (-0.15625, "-0.1562", "-0.15625"),
    (2.5e-05, "0.0000", "2.5e-05"),
    (5e-05, "0.0001", "5e-05"),
    (0.12345, "0.1235", "0.12345"),
    (1.00005, "1.0001", "1.00005"),
    (0.30005, "0.3000", "0.30005"),
    (0.00035, "0.0003", "0.00035"),
    (0.99995, "1.0000", "0.99995"),
    (-0.0, "-0.0000", "-0.0"),
    (-1e-05, "-0.0000", "-1e-05"),
    (-5e-05, "-0.0001", "-5e-05"),
    (0.0001, "0.0001", "0.0001"),
    (9.999999999999999e-05, "0.0001", "9.999999999999999e-05"),
    (5e-324, "0.0000", "5e-324"),
    (2.2250738585072014e-308, "0.0000", "2.2250738585072014e-308"),
    (2.225073858507201e-308, "0.0000", "2.225073858507201e-308"),
    (0.1 + 0.2, "0.3000", "0.30000000000000004"),
    (1e15, "1000000000000000.0000", "1000000000000000.0"),
    (9999999999999998.0, "9999999999999998.0000", "9999999999999998.0"),
    (1e16, "10000000000000000.0000", "1e+16"),
    (2.0**53 + 2, "9007199254740994.0000", "9007199254740994.0"),
    (1e22, "10000000000000000000000.0000", "1e+22"),
    (1e23, "99999999999999991611392.0000", "1e+23"),
    (1.5e300, format(1.5e300, ".4f"), "1.5e+300"),
    (1e308, format(1e308, ".4f"), "1e+308"),
    (sys.float_info.max, format(sys.float_info.max, ".4f"), "1.7976931348623157e+308"),
    (-sys.float_info.max, format(-sys.float_info.max, ".4f"), "-1.7976931348623157e+308"),
    (123.456, "123.4560", "123.456"),
    (float("inf"), "inf", "inf"),
    (float("-inf"), "-inf", "-inf"),
    (float("nan"), "nan", "nan"),
    (float("-nan"), "nan", "nan"),
]


@pytest.mark.parametrize("x, shown, text", HARD_CASES, ids=[case[2] for case in HARD_CASES])
def test_hard_cases(x, shown, text):
    assert (format(x, ".4f"), repr(x)) == (shown, text)  # the table itself is right
    assert orvane.format_owner_burn(text) == shown
    assert orvane.owner_burn_from_row({"incentive_burn": x}) == (text if x else "0")
    assert len(format(sys.float_info.max, ".4f")) == 309 + 5


class ShownOtherwise(float):
    def __str__(self):
        return "custom"

    __repr__ = __str__


def test_a_float_subclass_is_read_through_its_own_str():
    burn = ShownOtherwise(0.25)
    assert orvane.owner_burn_from_row({"incentive_burn": burn}) == "custom"
    snapshot = orvane.format_burn_snapshot([{"netuid": 1, "incentive_burn": burn}], TS)
    assert snapshot.split("\n")[4] == "SN1: custom"
