#!/usr/bin/env python3
"""Loads pages in a real Firefox and prints what it got, one JSON line per page.

    firefox_pages.py PROFILE URL...

Starts Firefox headless with PROFILE and its Marionette port (127.0.0.1:2828), opens each URL in
turn and prints {"url", "error", "source"}: "error" is Marionette's error for the navigation
("insecure certificate" for a certificate the profile does not trust, "unknown error" for another
error page), "source" the page's source once it loaded. Firefox quits at the end. Run as the
account whose profile it is (tests/run/scripts_run_test.py runs it in a demo child's shell).
"""
import json
import socket
import subprocess
import sys
import time

PORT = 2828
LIMIT = 120


def main():
    profile, urls = sys.argv[1], sys.argv[2:]
    firefox = subprocess.Popen(["firefox-esr", "--headless", "--marionette", "--no-remote", "--profile", profile],
                               stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    try:
        deadline = time.monotonic() + LIMIT
        while True:
            try:
                connection = socket.create_connection(("127.0.0.1", PORT), timeout=LIMIT)
                break
            except OSError:
                if time.monotonic() > deadline or firefox.poll() is not None:
                    print(json.dumps({"url": None, "error": "Firefox did not open its Marionette port"}))
                    return 1
                time.sleep(0.2)
        reader = connection.makefile("rb")

        def receive():
            # "<length>:<JSON>"
            length = b""
            while not length.endswith(b":"):
                c = reader.read(1)
                if not c:
                    raise EOFError("Firefox closed the Marionette connection")
                length += c
            return json.loads(reader.read(int(length[:-1])))

        ids = iter(range(1, 1 << 30))

        def command(name, parameters):
            number = next(ids)
            body = json.dumps([0, number, name, parameters]).encode()
            connection.sendall(str(len(body)).encode() + b":" + body)
            while True:
                message = receive()
                if message[0] == 1 and message[1] == number:
                    return message[2], message[3]

        receive()  # the greeting
        error, _ = command("WebDriver:NewSession", {"capabilities": {"alwaysMatch": {"acceptInsecureCerts": False}}})
        if error:
            print(json.dumps({"url": None, "error": error}))
            return 1
        for url in urls:
            error, _ = command("WebDriver:Navigate", {"url": url})
            source = ""
            if not error:
                error, result = command("WebDriver:GetPageSource", {})
                source = (result or {}).get("value", "")
            print(json.dumps({"url": url, "error": error, "source": source}), flush=True)
        command("Marionette:Quit", {"flags": ["eForceQuit"]})
    finally:
        try:
            firefox.wait(timeout=LIMIT)
        except subprocess.TimeoutExpired:
            firefox.kill()
            firefox.wait()
    return 0


sys.exit(main())
