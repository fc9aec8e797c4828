"""The status page in a real browser: headless Chromium, driven by selenium,
over the small history with hostile texts. Needs Debian's chromium and
chromium-driver (.ci/run installs them) and selenium (the test extra)."""

import os
import shutil
import tempfile

import pytest
from status_site import HOSTILE_BURN, HOSTILE_NETUID, SUBNETS, fixed_site, make_history, serving

pytest.importorskip("jinja2", reason="the status page needs Jinja2 (the web extra)")
webdriver = pytest.importorskip("selenium.webdriver", reason="selenium is not installed (the test extra has it)")
from selenium.common.exceptions import NoAlertPresentException  # noqa: E402
from selenium.webdriver.common.by import By  # noqa: E402

CHROMIUM = shutil.which("chromium")
DRIVER = shutil.which("chromedriver")
pytestmark = pytest.mark.skipif(
    not (CHROMIUM and DRIVER),
    reason="no headless browser here: install Debian's chromium and chromium-driver (.ci/run does)")

# The sanitizer run preloads its runtimes into Python; the browser must not inherit them.
NOT_FOR_THE_BROWSER = ("LD_PRELOAD", "ASAN_OPTIONS", "UBSAN_OPTIONS", "PYTHONMALLOC")


@pytest.fixture(scope="module")
def browser(tmp_path_factory):
    options = webdriver.ChromeOptions()
    options.binary_location = CHROMIUM
    # A profile of its own under pytest's temporary directory: left to itself,
    # Chromium makes one in the system's, and leaves it there.
    profile = tmp_path_factory.mktemp("chromium-profile")
    for argument in ("--headless", "--no-sandbox", "--disable-gpu", "--window-size=1280,900",
                     f"--user-data-dir={profile}"):
        options.add_argument(argument)
    options.set_capability("goog:loggingPrefs", {"browser": "ALL"})
    env = {name: value for name, value in os.environ.items() if name not in NOT_FOR_THE_BROWSER}
    # Chromium leaves its singleton socket's directory in the temporary
    # directory when it ends: that is one of the test's own, removed after it
    # (a short path: a socket's path holds at most 107 bytes).
    scratch = tempfile.mkdtemp(prefix="orvane-browser-")
    env["TMPDIR"] = scratch
    try:
        driver = webdriver.Chrome(options=options, service=webdriver.ChromeService(executable_path=DRIVER, env=env))
        try:
            driver.set_page_load_timeout(30)
            driver.set_script_timeout(10)
            driver.implicitly_wait(0)
            yield driver
        finally:
            driver.quit()
    finally:
        shutil.rmtree(scratch, ignore_errors=True)


@pytest.fixture(scope="module")
def site(tmp_path_factory):
    path = make_history(str(tmp_path_factory.mktemp("browser") / "history.db"))
    with serving(fixed_site(path)) as base:
        yield base


def console_errors(driver):
    return [entry for entry in driver.get_log("browser") if entry["level"] in ("SEVERE", "ERROR")]


def subnets_in_order(driver):
    return [row.find_element(By.CSS_SELECTOR, "td a").text.removeprefix("SN")
            for row in driver.find_elements(By.CSS_SELECTOR, "#burns tbody tr")]


def assert_nothing_ran(driver):
    """Only the page's own script, no element made from a hostile text, no alert."""
    assert driver.execute_script("return Array.from(document.scripts, s => s.getAttribute('src'))") in (
        [], ["/static/status.js"])
    assert driver.execute_script("return document.images.length") == 0
    with pytest.raises(NoAlertPresentException):
        driver.switch_to.alert.text


def test_overview_rows_sparklines_and_sorting(browser, site):
    browser.get(f"{site}/")
    rows = browser.find_elements(By.CSS_SELECTOR, "#burns tbody tr")
    assert len(rows) == len(SUBNETS)
    drawn = {}
    for subnet, row in zip(SUBNETS, rows, strict=True):
        sparks = row.find_elements(By.CSS_SELECTOR, "svg.spark")
        assert len(sparks) == 1 and sparks[0].size == {"width": 120, "height": 24}
        assert sparks[0].find_element(By.TAG_NAME, "path").get_attribute("d").startswith("M")
        # Where the line lands on the page, in CSS pixels from the spark's corner.
        drawn[subnet] = browser.execute_script(
            "const box = arguments[0].getBoundingClientRect(), line = arguments[0].querySelector('path')"
            ".getBoundingClientRect(); return [line.left - box.left, line.top - box.top, line.width, line.height]",
            sparks[0])
        left, top, width, height = drawn[subnet]
        assert left >= 0 and top >= 0 and left + width <= 120 and top + height <= 24, (subnet, drawn[subnet])
    assert drawn["12"] == [0, 12, 120, 0]  # 0.5 held all month: level across the middle
    assert subnets_in_order(browser) == SUBNETS
    burns = {row.find_element(By.CSS_SELECTOR, "td a").text: row.find_elements(By.TAG_NAME, "td")[1].text
             for row in rows}
    assert burns == {"SN1": "0.2500", "SN2": HOSTILE_BURN, "SN12": "\u2014", "SN40": "0.9500",
                     f"SN{HOSTILE_NETUID}": "0.3000"}
    assert [row.get_attribute("class").split() for row in rows] == [[], ["moved"], ["moved", "absent"], ["moved"], []]
    assert_nothing_ran(browser)

    header = browser.find_element(By.XPATH, "//th[button='Burn']")
    header.find_element(By.TAG_NAME, "button").click()
    assert header.get_attribute("aria-sort") == "ascending"
    assert subnets_in_order(browser) == ["1", HOSTILE_NETUID, "40", "2", "12"]  # burns that are no number last
    header.find_element(By.TAG_NAME, "button").click()
    assert header.get_attribute("aria-sort") == "descending"
    assert subnets_in_order(browser) == ["40", HOSTILE_NETUID, "1", "2", "12"]
    browser.find_element(By.XPATH, "//th/button[.='Day']").click()
    order = subnets_in_order(browser)  # no move, +0.05, then moves that are no number
    assert (set(order[:2]), order[2], set(order[3:])) == ({"1", HOSTILE_NETUID}, "40", {"2", "12"})
    assert console_errors(browser) == []


def test_subnet_pages_from_the_overview(browser, site):
    browser.get(f"{site}/")
    browser.find_element(By.LINK_TEXT, "SN40").click()
    assert browser.current_url == f"{site}/subnet/40"
    assert browser.find_element(By.TAG_NAME, "h1").text == "SN40"
    chart = browser.find_element(By.CSS_SELECTOR, "svg.chart")
    assert chart.find_element(By.CSS_SELECTOR, "path.line").get_attribute("d").startswith("M")
    assert [row.text for row in browser.find_elements(By.CSS_SELECTOR, "table.changes tbody tr")] == [
        "2025-03-10 12:00 0.9000 0.9500", "2025-03-05 00:00 \u2014 0.9000"]
    assert console_errors(browser) == []

    browser.back()
    browser.find_element(By.PARTIAL_LINK_TEXT, "onerror").click()
    assert browser.find_element(By.TAG_NAME, "h1").text == f"SN{HOSTILE_NETUID}"
    assert browser.title == f"SN{HOSTILE_NETUID} \u00b7 orvane-watch"
    assert_nothing_ran(browser)
    browser.get(f"{site}/subnet/2")
    assert browser.find_element(By.CSS_SELECTOR, "p.look strong.burn").text == HOSTILE_BURN
    assert_nothing_ran(browser)
    assert console_errors(browser) == []
