"""Alerts: who gets what for a new look, against the stand-in Bot API."""

from bot_host import BASELINE, bot  # noqa: F401

PRIVATE, GROUP, OTHER = 501, -1001, 777
ADMIN, MEMBER = 601, 602


def test_each_chat_gets_exactly_its_subnets_over_its_thresholds(bot):
    api = bot.api
    assert bot.converse(PRIVATE, "/watch 5 12") == "Following SN5, SN12 above 0.01"
    api.members[(GROUP, ADMIN)] = "administrator"
    assert bot.converse(GROUP, "/watch 7 above 0.2", user_id=ADMIN, kind="supergroup") == "Following SN7 above 0.2"
    assert "administrators" in bot.converse(GROUP, "/watch 9", user_id=MEMBER)
    assert "no subnet number" in bot.converse(OTHER, "/watch abc")
    before = {chat: len(api.texts_to(chat)) for chat in (PRIVATE, GROUP, OTHER)}

    bot.look({**BASELINE, "5": "0.4", "7": "0.4", "9": "0.4", "12": "0.105"})
    bot.idle()

    taken_at = bot.running.store.cursor().taken_at
    assert api.texts_to(PRIVATE)[before[PRIVATE]:] == [f"Owner burn rate changed\n{taken_at} UTC\n\nSN5: 0.1000 → 0.4000"]
    assert api.texts_to(GROUP)[before[GROUP]:] == [f"Owner burn rate changed\n{taken_at} UTC\n\nSN7: 0.1000 → 0.4000"]
    assert api.texts_to(OTHER)[before[OTHER]:] == []
    assert bot.running.store.subscriptions(OTHER) == []
    assert api.refused == 0


def test_all_followers_get_every_move_and_the_listing_notice_and_a_subnet_threshold_wins(bot):
    api = bot.api
    bot.converse(PRIVATE, "/watch all")
    bot.converse(PRIVATE, "/watch 22 above 0.5")
    bot.converse(OTHER, "/watch 5")
    bot.look({"5": "0.2", "7": "0.1", "9": "0.1", "12": "0.3", "22": "0.9", "64": "0.0"})
    bot.idle()
    [alert, notice] = api.texts_to(PRIVATE)[-2:]
    assert alert.splitlines()[3:] == ["SN5: 0.1000 → 0.2000", "SN12: 0.1000 → 0.3000"]
    assert notice.splitlines()[0] == "Subnet listing changed"
    assert notice.splitlines()[4:] == ["New in the listing: SN64, burn 0.0000"]
    assert api.texts_to(OTHER)[-1].splitlines()[3:] == ["SN5: 0.1000 → 0.2000"]


def test_nothing_is_sent_when_nothing_moved_for_a_chat(bot):
    bot.converse(PRIVATE, "/watch 5 above 0.5")
    sent = len(bot.api.sent)
    bot.look({**BASELINE, "5": "0.2", "7": "0.9"})
    bot.idle()
    assert len(bot.api.sent) == sent
