"""``pytest.raises(..., match=whole(text))``: the exception's text is ``text``
and nothing more, so a wording that merely contains it fails."""

import re


def whole(text):
    return rf"\A{re.escape(text)}\Z"
