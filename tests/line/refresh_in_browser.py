#!/usr/bin/env python3
"""The line page in headless Chromium, driven through chromium-driver: after a further run is
stored its figures change without a reload (the page's own script, allowed by its content
policy, fetches them again: the figures alone, never the page).

    refresh_in_browser.py WXTEST_LINE WXTEST_BATCH
"""
import ctypes
import os
import re
import signal
import subprocess
import sys
import tempfile
import time

from selenium import webdriver
from selenium.webdriver.chrome.service import Service
from selenium.common.exceptions import StaleElementReferenceException
from selenium.webdriver.common.by import By

PR_SET_PDEATHSIG = 1
TIMEOUT_S = 60   # generous: the page refreshes every second, so it changes within a few


def die_with_the_test():
    """A process the test started never outlives it, however it ends."""
    ctypes.CDLL("libc.so.6", use_errno=True).prctl(PR_SET_PDEATHSIG, signal.SIGKILL)


def store_run(batch, target, station, serial):
    env = dict(os.environ, WXTEST_SIM="base=300")
    spool = os.path.join(os.path.dirname(target), station + ".spool.sqlite")   # each station its own
    subprocess.run([batch, "--tests", "basic", "--station", station, "--serial", serial, "--db", target,
                    "--spool", spool], env=env, check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, timeout=120)


def start_server(line, target, out_path):
    out = open(out_path, "w")
    server = subprocess.Popen([line, "--db", target, "--listen", "127.0.0.1:0", "--refresh", "1"],
                              stdout=out, stderr=subprocess.STDOUT, preexec_fn=die_with_the_test)
    deadline = time.monotonic() + TIMEOUT_S
    while time.monotonic() < deadline:
        with open(out_path) as said:
            found = re.search(r"127\.0\.0\.1:([0-9]+)/", said.read())
        if found:
            return server, int(found.group(1))
        if server.poll() is not None:
            break
        time.sleep(0.05)
    server.kill()
    sys.exit("wxtest-line did not start: " + open(out_path).read())


def browser():
    options = webdriver.ChromeOptions()
    options.binary_location = "/usr/bin/chromium"
    for argument in ("--headless", "--disable-gpu", "--no-first-run", "--disable-background-networking",
                     "--disable-component-update", "--disable-sync"):
        options.add_argument(argument)
    if os.getuid() == 0:
        options.add_argument("--no-sandbox")
    return webdriver.Chrome(service=Service("/usr/bin/chromedriver"), options=options)


def text_of(driver, by, what):
    """The element's text; read again when the page's refresh replaced it meanwhile."""
    for _ in range(50):
        try:
            return driver.find_element(by, what).text
        except StaleElementReferenceException:
            time.sleep(0.05)
    return driver.find_element(by, what).text


def wait_for(condition):
    deadline = time.monotonic() + TIMEOUT_S
    while time.monotonic() < deadline:
        if condition():
            return True
        time.sleep(0.2)
    return condition()


def main():
    line, batch = sys.argv[1], sys.argv[2]
    failures = []
    with tempfile.TemporaryDirectory(prefix="wxtest-line-") as scratch:
        target = os.path.join(scratch, "results.sqlite")
        store_run(batch, target, "st-1", "SN-1")
        server, port = start_server(line, target, os.path.join(scratch, "server.out"))
        driver = None
        try:
            driver = browser()
            driver.get("http://127.0.0.1:%d/" % port)
            count = lambda: text_of(driver, By.CSS_SELECTOR, "#last-hour .count")
            fetched = lambda: driver.execute_script(
                "return performance.getEntriesByType('resource')"
                ".filter(function (e) { return e.initiatorType === 'fetch'; })"
                ".map(function (e) { return new URL(e.name).pathname; });")
            stations = lambda: text_of(driver, By.ID, "stations")
            if count() != "1":
                failures.append("units in the last hour: %r, not 1" % count())
            driver.execute_script("window.wxtestMarker = 'not reloaded';")
            store_run(batch, target, "st-2", "SN-2")
            if not wait_for(lambda: count() == "2" and "st-2" in stations()):
                failures.append("the figures did not change: %r, stations %r" % (count(), stations()))
            if driver.execute_script("return window.wxtestMarker;") != "not reloaded":
                failures.append("the page was reloaded rather than refreshed in place")
            paths = fetched()
            if not paths or set(paths) != {"/figures.json"}:
                failures.append("the script fetched %r, not the figures alone" % paths)
            # The other pages load under the same policy without a complaint (an inline style or
            # script the policy blocks is one).
            for path in ("/unit?q=SN-1", "/run/1"):
                driver.get("http://127.0.0.1:%d%s" % (port, path))
                if "SN-1" not in driver.page_source:
                    failures.append("%s does not show SN-1" % path)
            errors = [entry for entry in driver.get_log("browser") if entry.get("level") == "SEVERE"]
            if errors:
                failures.append("the browser reported: %r" % errors)
        finally:
            if driver:
                driver.quit()
            server.send_signal(signal.SIGTERM)
            try:
                if server.wait(timeout=TIMEOUT_S) != 0:
                    failures.append("wxtest-line ended with %d after SIGTERM" % server.returncode)
            except subprocess.TimeoutExpired:
                server.kill()
                failures.append("wxtest-line did not end after SIGTERM")
    for failure in failures:
        print("FAIL: " + failure)
    if not failures:
        print("refresh_in_browser: the line page refreshed in place")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
