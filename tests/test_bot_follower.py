"""Who gets what, decided without Telegram: the module's comparison per
threshold, a subnet's own threshold over "all", long alerts cut without a
change lost, and the subscription limit."""

import pytest

from bittensor_orvane import orvane
from bittensor_orvane.bot import texts
from bittensor_orvane.bot.follower import Index, messages
from bittensor_orvane.bot.store import BotStore


@pytest.mark.parametrize(("old", "new", "threshold", "alerted"), [
    ("0.1", "0.4", 0.2, True),
    ("0.1", "0.3", 0.2, False),      # a move equal to the threshold is no change (as the module decides)
    ("0.1", "0.105", 0.01, False),
    ("0.1", "0.1000", 0.0, False),   # the same number written otherwise
    ("0.1", "n/a", 0.5, True),       # a burn that is no number: the texts differ
    ("nan", "nan", 0.0, False),
])
def test_a_chat_is_alerted_exactly_when_the_module_says_the_burn_changed(old, new, threshold, alerted):
    index = Index.build([(1, "5", threshold), (2, "all", threshold)])
    out, _ = messages(orvane, index, {"5": old}, {"5": new}, "2026-12-15T08:00:00Z")
    assert sorted({chat for chat, _ in out}) == ([1, 2] if alerted else [])
    assert alerted == orvane.owner_burn_changed(old, new, threshold)


def test_a_subnets_own_threshold_beats_the_chats_all_and_muted_chats_are_counted():
    index = Index.build([(1, "all", 0.01), (1, "5", 0.5), (2, "5", 0.01), (3, "7", 0.01)], muted=[2])
    out, muted = messages(orvane, index, {"5": "0.1", "7": "0.1"}, {"5": "0.3", "7": "0.3"}, "t")
    assert [(chat, text.splitlines()[3:]) for chat, text in out] == [(1, ["SN7: 0.1000 → 0.3000"]),
                                                                   (3, ["SN7: 0.1000 → 0.3000"])]
    assert muted == {2: 1}


def test_a_long_alert_is_cut_into_numbered_parts_that_fit_and_lose_no_change():
    prev = {str(n): "0.1" for n in range(400)}
    current = {n: "0.9" for n in prev}
    out, _ = messages(orvane, Index.build([(1, "all", 0.01)]), prev, current, "2026-12-15T08:00:00Z")
    parts = [text for _, text in out]
    assert len(parts) > 1 and all(len(texts.late(part, "2026-12-15T08:00:00Z")) <= texts.LIMIT for part in parts)
    assert all(part.startswith(f"({i}/{len(parts)})\nOwner burn rate changed\n2026-12-15T08:00:00Z UTC\n\nSN")
               for i, part in enumerate(parts, 1))
    lines = [line for part in parts for line in part.splitlines() if "→" in line]
    assert lines == [f"SN{n}: 0.1000 → 0.9000" for n in range(400)]


def test_at_most_200_subscriptions_a_chat_and_all_is_one(tmp_path):
    with BotStore.open(str(tmp_path / "bot.sqlite")) as store:
        left = store.watch(1, "private", [str(n) for n in range(250)], None, 200)
        assert left == [str(n) for n in range(200, 250)]
        assert store.watch(1, "private", ["5", "all"], 0.1, 200) == ["all"]  # re-following costs nothing
        store.unwatch(1, ["7"])
        assert store.watch(1, "private", ["all"], None, 200) == []
        assert len(store.subscriptions(1)) == 200 and store.subscriptions(1)[0] == ("all", None)
