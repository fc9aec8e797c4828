"""The commands, as people in private chats and groups use them."""

import zlib

import pytest

from bot_host import bot, running_bot, shared_bot  # noqa: F401

CHAT, GROUP, ADMIN, MEMBER = 501, -1002, 601, 602


def test_a_conversation(bot):
    start = bot.converse(CHAT, "/start")
    assert "follows no subnet yet" in start and "/watch 5 12" in start
    assert bot.converse(CHAT, "/watch 5 22") == "Following SN5, SN22 above 0.01"
    assert bot.converse(CHAT, "/threshold 0.02").startswith("Default threshold now 0.02")
    assert bot.converse(CHAT, "/watch 9 above 0.05") == "Following SN9 above 0.05"
    assert bot.converse(CHAT, "/list") == ("This chat follows:\nSN5 above 0.02 (the chat's default)\n"
                                           "SN9 above 0.05\nSN22 above 0.02 (the chat's default)")
    assert bot.converse(CHAT, "/unwatch 22") == "No longer following SN22."
    assert bot.converse(CHAT, "/unwatch 22") == "This chat did not follow SN22."
    assert bot.converse(CHAT, "/unwatch all") == "No longer following any subnet."
    assert "follows no subnet" in bot.converse(CHAT, "/list")
    assert "/watch" in bot.converse(CHAT, "/help")
    assert bot.converse(CHAT, "/frobnicate") == "I don't know that one; /help lists what I can do."
    assert bot.converse(CHAT, "hello there") == "Send /help to see what I can do."
    assert [c["command"] for c in bot.api.commands][:3] == ["start", "watch", "unwatch"]


def test_burn_top_and_chart(bot):
    bot.record({"5": "0.3", "7": "0.1", "9": "0.1", "12": "0.1", "22": "0.5"})
    burn = bot.converse(CHAT, "/burn 5")
    lines = burn.splitlines()
    assert lines[0] == "SN5 owner burn: 0.3000"
    assert lines[1].startswith("since ")
    assert lines[2] == "24h: +0.2000 · 7d: +0.2000"
    assert "(7 days)" in lines[3]
    assert bot.api.sent[-1].markup == {"inline_keyboard": [[{"text": "Follow SN5", "callback_data": "w:5"}]]}
    assert bot.converse(CHAT, "/top") == "Largest moves, last 24 hours:\nSN5: 0.1000 → 0.3000 (+0.2000)"
    assert bot.converse(CHAT, "/chart 5 30d") == "SN5 owner burn, last 30 days"
    photo = bot.api.sent[-1]
    assert photo.method == "sendPhoto"


@pytest.mark.parametrize(("text", "expected"), [
    ("/watch abc", "“abc” is no subnet number. Example: /watch 5 12 or /watch 5 above 0.05"),
    ("/watch 5.5", "“5.5” is no subnet number"),
    ("/watch 4000", "SN4000 is not in the listing"),
    ("/watch", "Say which subnets to follow"),
    ("/watch 5 above -1", "The threshold must be a number of 0 or more, not “-1”"),
    ("/watch 5 above nan", "not “nan”"),
    ("/watch 5 above inf", "not “inf”"),
    ("/watch 5 above lots", "not “lots”"),
    ("/watch 5 above", "“above” takes one number"),
    ("/watch " + " ".join(["5"] * 51), "Too many arguments: at most 50"),
    ("/watch all 5", "“all” goes alone"),
    ("/threshold -0.1", "The threshold must be a number of 0 or more"),
    ("/threshold 1 2", "Too many arguments"),
    ("/unwatch x", "“x” is no subnet number"),
    ("/burn", "Say which subnet. Example: /burn 5"),
    ("/burn 5 7", "Too many arguments. Example: /burn 5"),
    ("/burn 4000", "SN4000 is not in the listing"),
    ("/chart 5 1y", "“1y” is no span I draw"),
    ("/mute soon", "“soon” is no duration I can read. Example: /mute 8h"),
    ("/mute 99d", "A mute lasts from a minute to 30 days"),
    ("/mute", "Say for how long"),
    ("/top 5", "/top takes no arguments"),
])
def test_a_bad_argument_gets_one_line_and_changes_nothing(shared_bot, text, expected):
    bot = shared_bot
    chat = 10_000 + zlib.crc32(text.encode()) % 1_000_000  # a chat (and user) of its own: the flood limit is per user
    answer = bot.converse(chat, text)
    assert expected in answer and "\n" not in answer
    assert bot.running.store.subscriptions(chat) == []
    assert bot.running.store.threshold(chat) == 0.01


def test_group_rights(bot):
    api = bot.api
    api.members[(GROUP, ADMIN)] = "administrator"
    api.members[(GROUP, 603)] = "creator"
    assert bot.converse(GROUP, "/watch 5", user_id=MEMBER, kind="supergroup") == \
        "Only this group's administrators can change what it follows."
    assert bot.running.store.subscriptions(GROUP) == []
    assert bot.converse(GROUP, "/watch 5", user_id=ADMIN) == "Following SN5 above 0.01"
    assert bot.converse(GROUP, "/watch 7", user_id=603) == "Following SN7 above 0.01"
    assert bot.converse(GROUP, "/watch 9", anonymous_admin=True) == "Following SN9 above 0.01"
    assert "administrators" in bot.converse(GROUP, "/unwatch all", user_id=MEMBER)
    assert "administrators" in bot.converse(GROUP, "/forget", user_id=MEMBER)
    # Anyone may ask.
    assert bot.converse(GROUP, "/list", user_id=MEMBER).startswith("This chat follows:")
    assert bot.converse(GROUP, "/burn@orvane_test_bot 5", user_id=MEMBER).startswith("SN5 owner burn")
    # A command for another bot, or an unknown one not addressed to this bot, gets nothing in a group.
    sent = len(api.sent)
    for text in ("/watch@other_bot 12", "/frobnicate"):
        update = api.say(GROUP, text, user_id=ADMIN)
        api.wait_for(lambda: api.consumed(update), what="the update to be taken")
    bot.converse(GROUP, "/list", user_id=MEMBER)
    assert len(api.sent) == sent + 1
    assert [n for n, _ in bot.running.store.subscriptions(GROUP)] == ["5", "7", "9"]


def test_deep_link_and_buttons(bot):
    api = bot.api
    answer = bot.converse(CHAT, "/start sn5")
    assert answer.endswith("Follow SN5?")
    assert api.sent[-1].markup == {"inline_keyboard": [[{"text": "Follow SN5", "callback_data": "w:5"}]]}
    api.press(CHAT, CHAT, "w:5", message_id=77)
    edited = api.wait_for(lambda: [f for m, f in api.calls if m == "editMessageReplyMarkup"], what="the edit")
    assert '"u:5"' in edited[0]["reply_markup"]
    answered = [f for m, f in api.calls if m == "answerCallbackQuery"]
    assert answered[0]["text"] == "Following SN5 above 0.01"
    assert bot.running.store.subscriptions(CHAT) == [("5", None)]
    # In a group, a member's press is refused.
    api.members[(GROUP, ADMIN)] = "administrator"
    api.chat(GROUP, "supergroup")
    api.press(GROUP, MEMBER, "w:7")
    refused = api.wait_for(lambda: [f for m, f in api.calls if m == "answerCallbackQuery"][1:], what="a refusal")
    assert refused[0]["text"].startswith("Only this group's administrators")
    assert bot.running.store.subscriptions(GROUP) == []
    api.press(CHAT, CHAT, "u:5")
    api.wait_for(lambda: bot.running.store.subscriptions(CHAT) == [], what="the unfollow")


def test_mute_unmute_and_forget(bot):
    bot.converse(CHAT, "/watch 5")
    assert bot.converse(CHAT, "/mute 8h").startswith("Muted until ")
    sent = len(bot.api.texts_to(CHAT))
    bot.look({"5": "0.9", "7": "0.1", "9": "0.1", "12": "0.1", "22": "0.5"})
    bot.idle()
    assert len(bot.api.texts_to(CHAT)) == sent
    assert bot.converse(CHAT, "/unmute") == "Alerts are on again; 1 alert message(s) were dropped while muted."
    bot.look({"5": "0.1", "7": "0.1", "9": "0.1", "12": "0.1", "22": "0.5"})
    bot.idle()
    assert bot.api.texts_to(CHAT)[-1].endswith("SN5: 0.9000 → 0.1000")
    assert bot.converse(CHAT, "/forget") == "Everything this bot kept about this chat is deleted."
    assert bot.running.store.chat(CHAT) is None and bot.running.store.subscriptions(CHAT) == []


def test_limits_against_abuse(bot):
    api = bot.api
    bot.running.front.flood._most = 3
    for _ in range(3):
        bot.converse(CHAT, "/list")
    assert bot.converse(CHAT, "/list").startswith("That is more than")
    sent = len(api.sent)
    update = api.say(CHAT, "/list")
    api.wait_for(lambda: api.consumed(update), what="the update to be taken")
    other = bot.converse(CHAT + 1, "/list")  # another user is not held up
    assert other.startswith("This chat follows no subnet")
    assert len(api.sent) == sent + 1
    bot.converse(CHAT + 2, "/watch 5")
    update = api.say(CHAT + 2, "/unwatch 5 " + "x" * 1000)
    api.wait_for(lambda: api.consumed(update), what="the update to be taken")
    assert bot.converse(CHAT + 2, "/list").startswith("This chat follows:")


def test_a_private_bot_answers_only_its_chats_and_its_operators_get_stats(tmp_path):
    with running_bot(tmp_path, allow=frozenset({CHAT, GROUP}), admin=frozenset({CHAT}),
                     site_url="https://burns.example.org") as host:
        api = host.api
        update = api.say(999, "/watch 5")
        api.wait_for(lambda: api.consumed(update), what="the update to be taken")
        assert host.converse(CHAT, "/watch 5") == "Following SN5 above 0.01"
        assert host.converse(CHAT, "/stats") == ("Chats: 1 (1 active)\nSubscriptions: 1\nQueue: 0\nSent: 0\n"
                                                  "Dropped: 0\nBlocked: 0\nRefused (429): 0")
        assert host.converse(GROUP, "/stats@orvane_test_bot", user_id=CHAT) == \
            "I don't know that one; /help lists what I can do."  # the group is no operator's chat
        assert api.texts_to(999) == [] and host.running.store.chat(999) is None
        assert host.converse(CHAT, "/burn 5").endswith("\nhttps://burns.example.org/subnet/5")
        host.running.store.watch(888, "private", ["5"], None, 200)  # followed before the list left it out
        host.look({"5": "0.9", "7": "0.1", "9": "0.1", "12": "0.1", "22": "0.5"})
        host.idle()
        assert api.texts_to(CHAT)[-1].endswith("SN5: 0.1000 → 0.9000") and api.texts_to(888) == []


def test_without_matplotlib_chart_gives_one_clear_answer(bot, monkeypatch):
    from bittensor_orvane.history import chart

    monkeypatch.setattr(chart, "available", lambda: False)
    answer = bot.converse(CHAT, "/chart 5")
    assert answer == ("Charts need matplotlib on the bot's machine (pip install 'bittensor-orvane[plot]'); "
                      "/burn 5 shows the numbers.")
