#!/usr/bin/env python3
"""scripts/run end to end on this build tree (KAVLO_BINARY_DIR), as a newcomer would use it.

    scripts_run_test.py filtered   the demo signs in and maps by itself; each demo child's
                                   requests (HTTP and HTTPS) come back filtered under its own
                                   profile; SIGTERM stops every part, removes the namespace and
                                   the root, and leaves the machine's accounts, packet-filter rules
                                   and trust store as they were; a second stop is harmless
    scripts_run_test.py crash      unconfigured; the stand-ins die: the script says so and stops
                                   and removes the rest
    scripts_run_test.py killed     the script itself is killed: the first --stop removes what it
                                   left and says so
    scripts_run_test.py unprivileged   without root it says so at once, before it installs or
                                   builds anything, naming both ways to run it as root
    scripts_run_test.py wizard     unconfigured; the control application (--app control) signs the
                                   parent in, adds a child that then shows on the profile strip,
                                   maps child1's account to its profile and registers the
                                   computer; the service then names that profile for child1,
                                   whose request comes back filtered
    scripts_run_test.py manage     the control application, through its test hook, reassigns
                                   child1, disables child2's filtering and starts and stops parent
                                   mode for the console account; the children's requests, the
                                   service's status and its parentmodeupdate notification follow
    scripts_run_test.py dashboard  with child1 at the console, its notifier's "Open My Dashboard"
                                   makes the service start the lock application as child1,
                                   dashboard only
    scripts_run_test.py sorvelcontrol   the older control application against the older service:
                                   the parent signs in, maps child1's account to child2's
                                   profile and saves; child1 is then filtered under it and
                                   child2 still under its own
    scripts_run_test.py sorvelnotifier   the older notifier against the older service: "Sync Now"
                                   makes it sync and its notice brings a poll at once;
                                   "notifierEnabled" off takes the item away, on brings it back
    scripts_run_test.py browsers   a real Chromium and a real Firefox ESR in a demo child's shell
                                   load the demo site over HTTP and HTTPS and the block page,
                                   with no certificate error: the service put its root into
                                   Chromium's database before the browser's first run, and into
                                   the profile Firefox made at its first run within a minute

Needs root (a network namespace, processes as other uids). Without it the test is skipped with
the reason (exit 77), and fails instead under KAVLO_STRICT_TESTS=1, as CI runs.
"""
import hashlib
import json
import os
import plistlib
import re
import shlex
import shutil
import signal
import subprocess
import sys
import tempfile
import time
import uuid

SOURCE = os.environ.get("KAVLO_SOURCE_DIR") or os.path.abspath(os.path.join(os.path.dirname(__file__), "..", ".."))
BINARY = os.environ.get("KAVLO_BINARY_DIR", "")
RUN = os.path.join(SOURCE, "scripts", "run")
# Bounds on states, generous for a loaded CI machine running sanitizer builds; never assertions
# on speed.
READY_LIMIT = 600
STOP_LIMIT = 180
# The service serves a browser database it did not make itself at its next minute's look.
TRUST_LIMIT = 240


def missing(reason):
    if os.environ.get("KAVLO_STRICT_TESTS") == "1":
        print(f"Strict run (KAVLO_STRICT_TESTS=1): this machine lacks what the test needs: {reason}")
        sys.exit(1)
    # The form tests/support/skipped-tests.py reads a reason from.
    print(f"{__file__}:1: Skipped\n{reason}")
    sys.exit(77)


failures = []
demos = []


def check(ok, what):
    if not ok:
        failures.append(what)
        print(f"FAILED: {what}", flush=True)
    return ok


def wait_until(predicate, limit):
    deadline = time.monotonic() + limit
    while True:
        if predicate():
            return True
        if time.monotonic() > deadline:
            return False
        time.sleep(0.2)


def digest(data):
    return hashlib.sha256(data if isinstance(data, bytes) else data.encode()).hexdigest()


def host_state():
    """What the demo must leave as it was: accounts, packet-filter rules, trust store."""
    state = {}
    for path in ("/etc/passwd", "/etc/group", "/etc/shadow", "/etc/ssl/certs/ca-certificates.crt"):
        try:
            with open(path, "rb") as f:
                state[path] = digest(f.read())
        except OSError:
            state[path] = None
    try:
        state["local CAs"] = sorted(os.listdir("/usr/local/share/ca-certificates"))
    except OSError:
        state["local CAs"] = None
    rules = subprocess.run(["nft", "list", "ruleset"], capture_output=True, text=True)
    state["nft ruleset"] = digest(rules.stdout) if rules.returncode == 0 else rules.stderr
    return state


def start_time(pid):
    """The running process's start time, so a reused pid is not taken for the same process; None
    once it has ended (a zombie has ended: only its reaping is left, to whoever adopted it)."""
    try:
        with open(f"/proc/{pid}/stat") as f:
            fields = f.read().rsplit(")", 1)[1].split()
        return None if fields[0] in ("Z", "X") else fields[19]
    except (OSError, IndexError):
        return None


def processes_where(test):
    """The pids whose /proc entry passes `test` (processes that end meanwhile are left out)."""
    found = []
    for entry in os.listdir("/proc"):
        if entry.isdigit():
            try:
                if test(f"/proc/{entry}"):
                    found.append(int(entry))
            except OSError:
                pass
    return found


def end(proc, sig=signal.SIGTERM):
    """Stops a process still running: the signal, then a kill if it has not ended in time."""
    if proc and proc.poll() is None:
        proc.send_signal(sig)
        try:
            proc.wait(timeout=STOP_LIMIT)
        except subprocess.TimeoutExpired:
            proc.kill()


def describe(pid):
    """pid, state and command of a process, for a message."""
    try:
        with open(f"/proc/{pid}/stat") as f:
            head, _, rest = f.read().rpartition(")")
        with open(f"/proc/{pid}/cmdline", "rb") as f:
            command = f.read().replace(b"\0", b" ").decode(errors="replace").strip()
        return f"{pid} {rest.split()[0]} {command or head.partition('(')[2]}"
    except OSError:
        return f"{pid} (ended)"


def namespace_pids(inode):
    return processes_where(lambda proc: os.readlink(f"{proc}/ns/net") == f"net:[{inode}]")


def uid_processes(uids):
    """The running processes of these uids (a zombie has ended, as in start_time: a part killed
    outright leaves its children to be reaped by whoever adopts them)."""
    return [pid for pid in processes_where(lambda proc: os.stat(proc).st_uid in uids) if start_time(pid) is not None]


def read_state(path):
    values = {}
    with open(path) as f:
        for line in f:
            name, _, value = line.rstrip("\n").partition("=")
            words = shlex.split(value) if value else [""]
            values[name] = words[0] if words else ""
    return values


class Demo:
    def __init__(self, name, args):
        self.name = name
        self.state_dir = f"/run/kavlo-run/{name}"
        self.env = dict(os.environ, KAVLO_RUN_NAME=name, KAVLO_RUN_BUILD_DIR=BINARY, KAVLO_RUN_WAIT="300")
        self.out = tempfile.NamedTemporaryFile(prefix="scripts-run-", suffix=".out", delete=False)
        self.proc = subprocess.Popen([RUN, "--no-build"] + args, cwd=SOURCE, env=self.env, stdout=self.out,
                                     stderr=subprocess.STDOUT, start_new_session=True)
        demos.append(self)

    def output(self):
        with open(self.out.name, errors="replace") as f:
            return f.read()

    def wait_ready(self):
        wait_until(lambda: "== running" in self.output() or self.proc.poll() is not None, READY_LIMIT)
        return "== running" in self.output() and self.proc.poll() is None

    def run(self, args, limit=300):
        try:
            r = subprocess.run([RUN] + args, cwd=SOURCE, env=self.env, capture_output=True, text=True, timeout=limit)
        except subprocess.TimeoutExpired as e:
            return None, f"no end within {limit} s: {e.output or ''}"
        return r.returncode, r.stdout + r.stderr

    def abandon(self):
        """Stops a demo a failed check left running, so the next test finds nothing of it."""
        if self.proc.poll() is None:
            self.proc.send_signal(signal.SIGTERM)
            try:
                self.proc.wait(timeout=STOP_LIMIT)
            except subprocess.TimeoutExpired:
                self.proc.kill()
        subprocess.run([RUN, "--stop"], env=self.env, capture_output=True)

    def started(self):
        """Every process the demo runs now (the script, the parts, the bus, what runs in the
        namespace), with start times, and the paths it made."""
        state = read_state(os.path.join(self.state_dir, "state"))
        inode = os.stat(os.path.join(self.state_dir, "netns")).st_ino
        pids = {int(state["PID"]), int(state["SERVICE_PID"]), int(state["STANDIN_PID"])}
        with open(os.path.join(state["ROOT"], "run", "kavlo-dbus", "pid")) as f:
            pids.add(int(f.read().strip()))
        pids.update(namespace_pids(inode))
        return state, inode, {pid: start_time(pid) for pid in pids}

    def stop_and_check(self, state, inode, processes, expect_status):
        if self.proc.poll() is None:
            self.proc.send_signal(signal.SIGTERM)
        try:
            status = self.proc.wait(timeout=STOP_LIMIT)
        except subprocess.TimeoutExpired:
            status = None
        output = self.output()
        check(status == expect_status, f"scripts/run ended with {status}, not {expect_status}:\n{output}")
        check("== stopped; removed " + state["ROOT"] in output, "no report of the stop and the removed root")
        check(" ended with exit " not in output, "a part ended badly on SIGTERM")
        self.check_gone(state, inode, processes)

    def check_gone(self, state, inode, processes):
        """Nothing the demo started is left, and a second stop finds nothing to do."""
        left = [pid for pid, started in processes.items() if started is not None and start_time(pid) == started]
        check(not left, f"processes the demo started still run: {left}")
        check(not namespace_pids(inode), "processes are left in the demo's namespace")
        uids = {int(state[k]) for k in ("PARENT_UID", "CHILD1_UID", "CHILD2_UID")}
        left = uid_processes(uids)
        check(not left, f"processes of the fixture accounts are left: {[describe(pid) for pid in left]}")
        with open("/proc/self/mountinfo") as f:
            check(self.state_dir not in f.read(), "the namespace is still mounted")
        check(not os.path.exists(self.state_dir), f"{self.state_dir} is left")
        check(not os.path.exists(state["ROOT"]), f"the root {state['ROOT']} is left")
        for account in (state["PARENT_ACCOUNT"], state["CHILD1_ACCOUNT"], state["CHILD2_ACCOUNT"]):
            r = subprocess.run(["getent", "passwd", account], capture_output=True)
            check(r.returncode != 0, f"the machine has an account {account}")
        # A second stop finds nothing to do.
        code, text = self.run(["--stop"])
        check(code == 0 and "no demo is running" in text, f"a second stop: {code} {text}")
        os.unlink(self.out.name)


def filtered(name):
    before = host_state()
    demo = Demo(name, [])
    if not check(demo.wait_ready(), f"the demo did not become ready:\n{demo.output()}"):
        return
    state, inode, processes = demo.started()
    print(demo.output(), flush=True)

    # Each child asks through the service; the filter server's page names the asking profile.
    allowed, blocked = state["DEMO_ALLOWED_URL"], state["DEMO_BLOCKED_URL"]
    secure = re.sub(r"^http://", "https://", allowed)
    cases = [
        ("child1", allowed, state["CHILD1_PROFILE"]),
        ("child2", allowed, state["CHILD2_PROFILE"]),
        ("child1", secure, state["CHILD1_PROFILE"]),
    ]
    for child, url, profile in cases:
        code, text = demo.run(["--child", child, "-c", f"curl -s -S -m 60 -w '\\n%{{http_code}}' '{url}'"])
        check(code == 0 and text.rstrip().endswith("200") and profile in text,
              f"{child} {url}: not the filter server's page naming {profile}: {code}\n{text}")
    # The parent's account is not mapped: its request reaches the demo site itself.
    code, text = demo.run(["--child", "parent", "-c", f"curl -s -S -m 60 -w '\\n%{{http_code}}' '{allowed}'"])
    check(code == 0 and text.rstrip().endswith("200") and "Filtered for profile" not in text,
          f"the parent's request did not reach the site unfiltered: {code}\n{text}")
    code, text = demo.run(["--child", "child1", "-c", f"curl -s -S -m 60 '{blocked}'"])
    # The URL says "blocked" in lower case; the page says so itself and names the profile.
    check(code == 0 and "Blocked" in text and state["CHILD1_PROFILE"] in text, f"{blocked}: not the block page: {code}\n{text}")
    # The sign-in reply lists each mapped account with its UUID, the one every program of the
    # system derives from the machine id, the uid and the name.
    with open(os.path.join(state["ROOT"], "fixtures", "machine-id")) as f:
        machine = f.readline().strip().lower()
    namespace = uuid.UUID("e30c47c0-151e-4519-81b2-b25afe09c626")
    expected = {str(uuid.uuid5(namespace, f"{machine}:{int(state[f'CHILD{i}_UID'])}:{state[f'CHILD{i}_ACCOUNT']}")).upper():
                state[f"CHILD{i}_PROFILE_ID"] for i in (1, 2)}
    code, text = demo.run(["--control", "-c", "control login \"<dict><key>user</key><dict><key>email</key>"
                           "<string>$DEMO_PARENT_EMAIL</string><key>passwd</key><string>$DEMO_PARENT_PASSWORD_HASH</string>"
                           "</dict></dict>\""])
    mapping = {}
    try:
        reply = plistlib.loads(text[min(i for i in (text.find("<?xml"), text.find("<plist")) if i >= 0):].encode())
        for entry in reply["response"]["mapping"]:
            mapping[entry.get("uuid", "")] = entry.get("profileid", "")
    except (ValueError, KeyError, TypeError, plistlib.InvalidFileException) as e:
        mapping = {"unreadable reply": f"{type(e).__name__}: {e}"}
    check(code == 0 and mapping == expected, f"the sign-in reply's mapping: {mapping}, not {expected}:\n{text}")
    # The control shell has the raw servers' address, and a path below it is that path.
    code, text = demo.run(["--control", "-c", "curl -s -m 30 -o /dev/null -w '%{http_code} ' \"$DEMO_RAW_URL/\";"
                           " curl -s -m 30 -o /dev/null -w '%{http_code}' \"$DEMO_RAW_URL/bad-status\""])
    check(text.strip() == "200 000", f"the raw server from the control shell: / and /bad-status gave {text!r}, not '200 000'")
    # The control shell reaches the control port; the service reports the child filtered.
    code, text = demo.run(["--control", "-c", "control status \"<dict><key>macuser</key><dict><key>uid</key>"
                           f"<string>{state['CHILD1_UID']}</string></dict></dict>\""])
    check(code == 0 and re.search(r"<key>filtering</key>\s*<string>1</string>", text),
          f"status from the control shell: {code}\n{text}")
    # A child's interactive shell left open (it ignores SIGTERM) ends with the demo.
    shell = subprocess.Popen([RUN, "--child", "child1"], cwd=SOURCE, env=demo.env, stdin=subprocess.PIPE,
                             stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
    child_uid = int(state["CHILD1_UID"])
    check(wait_until(lambda: uid_processes({child_uid}) or shell.poll() is not None, READY_LIMIT)
          and shell.poll() is None, "the child's shell did not start")
    processes.update({pid: start_time(pid) for pid in namespace_pids(inode)})
    # --console makes a child the console user: logind's stand-in on the demo bus names it, and its
    # session leader carries the display. It ends with the demo.
    console_out = tempfile.TemporaryFile(mode="w+")
    console = subprocess.Popen([RUN, "--console", "child1"], cwd=SOURCE, env=dict(demo.env, DISPLAY=":93"),
                               stdout=console_out, stderr=subprocess.STDOUT, text=True)

    def console_said():
        console_out.seek(0)
        return console_out.read()
    up = wait_until(lambda: "is the console user" in console_said() or console.poll() is not None, READY_LIMIT)
    if check(up and console.poll() is None, f"--console did not start: {console_said()}"):
        r = subprocess.run(["nsenter", f"--net={demo.state_dir}/netns", "--", "busctl", f"--address={state['BUS_ADDRESS']}",
                            "get-property", "org.freedesktop.login1", "/org/freedesktop/login1/session/c1",
                            "org.freedesktop.login1.Session", "User"], capture_output=True, text=True)
        check(r.returncode == 0 and f"(uo) {child_uid} " in r.stdout, f"logind's stand-in: {r.returncode} {r.stdout}{r.stderr}")
        leaders = [pid for pid in uid_processes({child_uid}) if b"DISPLAY=:93" in open(f"/proc/{pid}/environ", "rb").read()]
        check(leaders, "no session leader of the console child with its display")
    processes.update({pid: start_time(pid) for pid in namespace_pids(inode)})
    log = os.path.join(state["ROOT"], "var", "log", "Kavlo", "KavloService.log")

    def service_log():
        with open(log, errors="replace") as f:
            return f.read()
    # The service asks logind on its bus: it sees the child come to the console, which came after
    # the service's start.
    check(wait_until(lambda: f"UserSwitchDetected - newUser: {state['CHILD1_ACCOUNT']}" in service_log(), 120),
          f"the service did not see {state['CHILD1_ACCOUNT']} come to the console:\n{service_log()[-3000:]}")
    check("using the built-in page" not in service_log(), "the service fell back to its built-in page")

    demo.stop_and_check(state, inode, processes, 143)
    try:
        said = shell.communicate(timeout=STOP_LIMIT)[0].decode(errors="replace")
    except subprocess.TimeoutExpired:
        shell.kill()
        said = shell.communicate()[0].decode(errors="replace")
    check("the demo stopped" in said, f"the child's shell did not end with the demo:\n{said}")
    try:
        console.wait(timeout=STOP_LIMIT)
    except subprocess.TimeoutExpired:
        console.kill()
        check(False, "--console did not end with the demo")
    after = host_state()
    for key in before:
        check(before[key] == after[key], f"the machine's {key} changed")


def crash(name):
    demo = Demo(name, ["--unconfigured"])
    if not check(demo.wait_ready(), f"the demo did not become ready:\n{demo.output()}"):
        return
    state, inode, processes = demo.started()
    check("not signed in, nobody mapped" in demo.output(), "--unconfigured did not say it left the service alone")
    os.kill(int(state["STANDIN_PID"]), signal.SIGKILL)
    # The script notices by itself, reports it and stops the rest.
    wait_until(lambda: demo.proc.poll() is not None, STOP_LIMIT)
    check("the stand-ins stopped by itself" in demo.output(), f"the crash was not reported:\n{demo.output()}")
    demo.stop_and_check(state, inode, processes, 1)


# The flags of a headless Chromium that talks to nothing but the pages it is given. No
# --no-sandbox: the child is not root, and Chromium's own sandbox (a user namespace) works inside
# the demo's network namespace.
CHROMIUM = ("chromium --headless --disable-gpu --disable-quic --no-first-run --disable-background-networking "
            "--disable-component-update --disable-sync")


def browsers(name):
    demo = Demo(name, [])
    if not check(demo.wait_ready(), f"the demo did not become ready:\n{demo.output()}"):
        return
    state, inode, processes = demo.started()
    child, profile = state["CHILD1_ACCOUNT"], state["CHILD1_PROFILE"]
    home = os.path.join(state["ROOT"], "home", child)
    allowed, blocked = state["DEMO_ALLOWED_URL"], state["DEMO_BLOCKED_URL"]
    pages = [
        (allowed, f"Filtered for profile {profile}"),
        (re.sub(r"^http://", "https://", allowed), f"Filtered for profile {profile}"),
        (re.sub(r"^http://", "https://", blocked), f"Blocked for profile {profile}"),
    ]

    def trusts(database):
        """The database (read as the child) holds the service's root, trusted for TLS servers."""
        code, text = demo.run(["--child", "child1", "-c", f"certutil -L -d sql:{shlex.quote(database)}"])
        return code == 0 and re.search(r"^KavloCA\w+\s+CT,,", text, re.M) is not None

    # Chromium: the service made ~/.pki/nssdb with its root before the browser ever ran.
    check(wait_until(lambda: trusts(os.path.join(home, ".pki", "nssdb")), TRUST_LIMIT),
          "the service did not put its root into the child's Chromium database")
    for url, expected in pages:
        code, text = demo.run(["--child", "child1", "-c",
                               f'profile=$(mktemp -d) && {CHROMIUM} --user-data-dir="$profile" --dump-dom '
                               f'{shlex.quote(url)} 2>/dev/null; status=$?; rm -rf "$profile"; exit $status'])
        check(code == 0 and expected in text, f"Chromium as {child}, {url}: not the page saying {expected!r}: {code}\n{text}")

    # Firefox: its first run makes a profile (below ~/.config, as current Firefox does) and the
    # profile's database; the service's minute look serves it.
    code, text = demo.run(["--child", "child1", "-c", 'firefox-esr --headless --screenshot "$HOME/first.png" about:blank'])
    check(code == 0, f"Firefox's first run: {code}\n{text}")
    folder = os.path.join(home, ".config", "mozilla", "firefox")
    made = [os.path.join(folder, p) for p in (os.listdir(folder) if os.path.isdir(folder) else [])
            if os.path.isfile(os.path.join(folder, p, "cert9.db"))]
    if not check(len(made) == 1, f"Firefox's first run made no one profile with a database in {folder}: {made}"):
        return demo.stop_and_check(state, inode, processes, 143)
    check(wait_until(lambda: trusts(made[0]), TRUST_LIMIT), f"the service did not put its root into {made[0]}")
    staged = tempfile.mkdtemp(prefix="scripts-run-firefox-")
    try:
        os.chmod(staged, 0o755)
        script = os.path.join(staged, "firefox_pages.py")
        shutil.copyfile(os.path.join(SOURCE, "tests", "run", "firefox_pages.py"), script)
        os.chmod(script, 0o644)
        urls = " ".join(shlex.quote(url) for url, _ in pages)
        code, text = demo.run(["--child", "child1", "-c", f"python3 {script} {shlex.quote(made[0])} {urls}"])
    finally:
        shutil.rmtree(staged)
    loaded = {}
    for line in text.splitlines():
        try:
            page = json.loads(line)
        except ValueError:
            continue
        loaded[page.get("url")] = page
    for url, expected in pages:
        page = loaded.get(url, {})
        check(not page.get("error") and expected in page.get("source", ""),
              f"Firefox as {child}, {url}: not the page saying {expected!r}: {page or text}")

    demo.stop_and_check(state, inode, processes, 143)


def killed(name):
    demo = Demo(name, ["--unconfigured"])
    if not check(demo.wait_ready(), f"the demo did not become ready:\n{demo.output()}"):
        return
    state, inode, processes = demo.started()
    # Killed outright, the script stops nothing; until its parent reaps it, it is a zombie.
    os.kill(int(state["PID"]), signal.SIGKILL)
    check(wait_until(lambda: start_time(int(state["PID"])) is None, STOP_LIMIT), "the script did not end on SIGKILL")
    code, text = demo.run(["--stop"], limit=STOP_LIMIT)
    check(code == 0 and "removed what it left" in text, f"the first stop after the kill: {code}\n{text}")
    demo.proc.wait()
    demo.check_gone(state, inode, processes)


def unprivileged(name):
    """Without root the script says so before it installs or builds anything, and shows how to
    run it as root from a root shell and with sudo. Run from a copy every uid can read, as
    nobody."""
    staged = tempfile.mkdtemp(prefix="scripts-run-unprivileged-")
    try:
        os.chmod(staged, 0o755)
        shutil.copytree(os.path.join(SOURCE, "scripts"), os.path.join(staged, "scripts"))
        subprocess.run(["chmod", "-R", "a+rX", staged], check=True)
        r = subprocess.run(["setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", "--", "env", "-i",
                            "PATH=/usr/bin:/bin", f"KAVLO_RUN_NAME={name}", os.path.join(staged, "scripts", "run")],
                           cwd="/", capture_output=True, text=True, timeout=STOP_LIMIT)
        said = r.stdout + r.stderr
        check(r.returncode == 1 and "needs root" in said, f"without root: {r.returncode}\n{said}")
        check("as\nroot" in said or "as root" in said, f"the hint does not say to run it as root:\n{said}")
        check(f"\n    sudo {staged}/scripts/run" in said, f"the hint does not give the sudo form:\n{said}")
        check("deps:" not in said and "== Release build" not in said and "cmake" not in said.lower(),
              f"it installed or built before it said it needs root:\n{said}")
        check(not os.path.exists(os.path.join(staged, "build")), "a build folder was made")
    finally:
        shutil.rmtree(staged)


def hook(path, command, limit=20):
    """One line command to an application's test hook; its answer line."""
    import socket
    deadline = time.monotonic() + limit
    while True:
        try:
            with socket.socket(socket.AF_UNIX) as s:
                s.settimeout(limit)
                s.connect(path)
                s.sendall((command + "\n").encode())
                answer = b""
                while not answer.endswith(b"\n"):
                    piece = s.recv(65536)
                    if not piece:
                        break
                    answer += piece
                return answer.decode(errors="replace").strip()
        except OSError:
            if time.monotonic() > deadline:
                return None
            time.sleep(0.2)


def app(name):
    """The control application started by --app as the demo parent, on a private X display, signs
    the parent in with the printed password and reaches the next screen."""
    demo = Demo(name, [])
    if not check(demo.wait_ready(), f"the demo did not become ready:\n{demo.output()}"):
        return
    state, inode, processes = demo.started()
    xvfb = subprocess.Popen(["Xvfb", "-displayfd", "1", "-screen", "0", "1280x800x24", "-nolisten", "tcp"],
                            stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)
    try:
        display = ":" + xvfb.stdout.readline().strip()
        # The application runs as the demo parent and makes its socket there.
        hook_dir = tempfile.mkdtemp(prefix="kavlo-app-")
        os.chown(hook_dir, int(state["PARENT_UID"]), int(state["PARENT_UID"]))
        sock = os.path.join(hook_dir, "hook.sock")
        out = tempfile.TemporaryFile(mode="w+")
        env = dict(demo.env, DISPLAY=display, KAVLO_APP_TEST_SOCKET=sock)
        control = subprocess.Popen([RUN, "--app", "control"], cwd=SOURCE, env=env, stdout=out,
                                   stderr=subprocess.STDOUT, stdin=subprocess.DEVNULL, text=True)
        if not check(hook(sock, "screen", 60) == "ViewController", "the sign-in screen did not show"):
            out.seek(0)
            print(out.read())
            return
        password = re.search(r"password (\S+) \(account", demo.output()).group(1)
        for command in ("type emailTextField " + state["DEMO_PARENT_EMAIL"], "type passwordTextField " + password,
                        "click loginButtonProperty"):
            check(hook(sock, command) == "ok", f"the hook refused {command}")
        reached = wait_until(lambda: hook(sock, "screen") == "UserAccountViewController", 60)
        out.seek(0)
        check(reached, f"signing in did not reach the home screen: {hook(sock, 'screen')}\n{out.read()}")
        control.terminate()
        control.wait(timeout=STOP_LIMIT)
    finally:
        xvfb.terminate()
        xvfb.wait()
        shutil.rmtree(hook_dir, ignore_errors=True)
    processes.update({pid: start_time(pid) for pid in namespace_pids(inode)})
    demo.stop_and_check(state, inode, processes, 143)


def wizard(name):
    """The set-up wizard in an unconfigured demo, driven through the control application's hook."""
    demo = Demo(name, ["--unconfigured"])
    if not check(demo.wait_ready(), f"the demo did not become ready:\n{demo.output()}"):
        return
    state, inode, processes = demo.started()
    xvfb = subprocess.Popen(["Xvfb", "-displayfd", "1", "-screen", "0", "1280x800x24", "-nolisten", "tcp"],
                            stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)
    hook_dir = tempfile.mkdtemp(prefix="kavlo-app-")
    try:
        display = ":" + xvfb.stdout.readline().strip()
        os.chown(hook_dir, int(state["PARENT_UID"]), int(state["PARENT_UID"]))
        sock = os.path.join(hook_dir, "hook.sock")
        out = tempfile.TemporaryFile(mode="w+")
        env = dict(demo.env, DISPLAY=display, KAVLO_APP_TEST_SOCKET=sock)
        control = subprocess.Popen([RUN, "--app", "control"], cwd=SOURCE, env=env, stdout=out,
                                   stderr=subprocess.STDOUT, stdin=subprocess.DEVNULL, text=True)

        def widgets():
            try:
                return json.loads(hook(sock, "tree") or "{}").get("widgets", [])
            except ValueError:
                return []

        def named(prefix, text):
            """The index of the visible widget `prefix<i>` showing `text`; None when there is none."""
            for w in widgets():
                n = w.get("name", "")
                if n.startswith(prefix) and n[len(prefix):].isdigit() and w.get("visible") and w.get("text") == text:
                    return int(n[len(prefix):])
            return None

        def step(command):
            return check(hook(sock, command) == "ok", f"the hook refused {command}")

        def reach(screen, limit=60):
            reached = wait_until(lambda: hook(sock, "screen") == screen, limit)
            if not reached:
                out.seek(0)
                check(False, f"{screen} did not come: on {hook(sock, 'screen')}\n{out.read()}")
            return reached

        if not check(hook(sock, "screen", 60) == "ViewController", "the sign-in screen did not show"):
            return
        password = re.search(r"password (\S+) \(account", demo.output()).group(1)
        for command in ("type emailTextField " + state["DEMO_PARENT_EMAIL"], "type passwordTextField " + password,
                        "click loginButtonProperty"):
            step(command)
        if not reach("DataDisclosureAgreementViewController"):
            return
        step("click continueButton")
        if not reach("UserSelectionViewController"):
            return
        # The tile shows the account's full name from the demo's own accounts file.
        shown = state["CHILD1_ACCOUNT"]
        with open(os.path.join(state["ROOT"], "fixtures", "passwd")) as f:
            for line in f:
                fields = line.rstrip("\n").split(":")
                if len(fields) > 4 and fields[0] == state["CHILD1_ACCOUNT"]:
                    shown = fields[4].split(",")[0] or fields[0]
        wait_until(lambda: named("accountNameLabel", shown) is not None, 20)
        tile = named("accountNameLabel", shown)
        if not check(tile is not None, f"no tile for {shown}: {widgets()}"):
            return
        step(f"click accountTile{tile}")
        step("click nextButtonProperty")
        if not wait_until(lambda: hook(sock, "screen") == "KavloProfileSelectionViewController", 20):
            # An administrator account first shows its warning.
            step("click adminAccountWarningViewContinueButton")
        if not reach("KavloProfileSelectionViewController"):
            return
        # A child added here is created at the web service and comes back as the last tile.
        step("click addChildButton")
        if not reach("AddChildUserViewController"):
            return
        step("type usernameTextfield Zed")
        for _ in range(8):
            step("key yearComboBox Down")
        step("click doneButton")
        if not reach("KavloProfileSelectionViewController"):
            return
        check(wait_until(lambda: named("profileTileName", "Zed") is not None, 20),
              f"the added child is not on the strip: {widgets()}")
        profile = named("profileTileName", state["CHILD1_PROFILE"])
        if not check(profile is not None, f"no tile for {state['CHILD1_PROFILE']}: {widgets()}"):
            return
        step(f"click profileTile{profile}")
        step("click continueButton")
        step("click confirmationPopUpViewContinueButton")
        if not reach("UserSelectionViewController"):
            return
        wait_until(lambda: any(w.get("name") == "secondaryCompleteSetupButtonProperty" and w.get("visible")
                               for w in widgets()), 20)
        step("click secondaryCompleteSetupButtonProperty")
        if not reach("KavloSetupViewController"):
            return
        if not reach("KavloSetupSuccessViewController", 120):
            return
        code, text = demo.run(["--control", "-c", "control status \"<dict><key>macuser</key><dict><key>uid</key>"
                               f"<string>{state['CHILD1_UID']}</string></dict></dict>\""])
        check(code == 0 and re.search(r"<key>profile</key>\s*<string>" + re.escape(state["CHILD1_PROFILE"]), text),
              f"the service does not name {state['CHILD1_PROFILE']} for child1: {code}\n{text}")
        allowed = state["DEMO_ALLOWED_URL"]
        ok = wait_until(lambda: state["CHILD1_PROFILE"] in (demo.run(
            ["--child", "child1", "-c", f"curl -s -S -m 60 '{allowed}'"])[1] or ""), 90)
        check(ok, f"child1's request was not filtered under {state['CHILD1_PROFILE']}")
        step("click backToHomeButton")
        reach("UserAccountViewController")
        control.terminate()
        control.wait(timeout=STOP_LIMIT)
    finally:
        xvfb.terminate()
        xvfb.wait()
        shutil.rmtree(hook_dir, ignore_errors=True)
    processes.update({pid: start_time(pid) for pid in namespace_pids(inode)})
    demo.stop_and_check(state, inode, processes, 143)


# What the control application logs when the service's parentmodeupdate notification reaches it.
NOTIFIED = "updateParentModeMappingNotificationReceived!"
# Parent mode ended from the control shell, as another client of the port: signed in there, then
# "stop" for the account at the console.
STOP_PARENT_MODE = (
    "control login \"<dict><key>user</key><dict><key>email</key><string>$DEMO_PARENT_EMAIL</string>"
    "<key>passwd</key><string>$DEMO_PARENT_PASSWORD_HASH</string></dict></dict>\" >/dev/null && "
    "control enableparentmode \"<dict><key>user</key><dict><key>token</key><string>$TOKEN</string></dict>"
    "<key>parameter</key><string>stop</string></dict>\"")


def manage(name):
    """The control application manages the set-up demo through its test hook as a parent would:
    child1 reassigned to child2's profile is filtered under it; child2's filtering disabled lets its
    requests reach the site; parent mode for an hour for the console account (child1, made the
    console user by --console, which the service learns from logind's stand-in on its bus) is on in
    the service's status; its stop ends it at the service, whose parentmodeupdate notification
    reaches the application, and the enabling screen is back; started again and stopped from the
    control shell instead, the notification alone brings the enabling screen back."""
    demo = Demo(name, [])
    if not check(demo.wait_ready(), f"the demo did not become ready:\n{demo.output()}"):
        return
    state, inode, processes = demo.started()
    allowed = state["DEMO_ALLOWED_URL"]
    xvfb = subprocess.Popen(["Xvfb", "-displayfd", "1", "-screen", "0", "1280x800x24", "-nolisten", "tcp"],
                            stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)
    console = None
    hook_dir = tempfile.mkdtemp(prefix="kavlo-app-")
    try:
        display = ":" + xvfb.stdout.readline().strip()
        os.chown(hook_dir, int(state["PARENT_UID"]), int(state["PARENT_UID"]))
        sock = os.path.join(hook_dir, "hook.sock")
        out = tempfile.TemporaryFile(mode="w+")
        env = dict(demo.env, DISPLAY=display, KAVLO_APP_TEST_SOCKET=sock)

        def said():
            out.seek(0)
            return out.read()

        def do(*commands):
            for command in commands:
                if not check(hook(sock, command) == "ok", f"the hook refused {command}: {hook(sock, 'screen')}"):
                    return False
            return True

        def on(screen):
            return check(wait_until(lambda: hook(sock, "screen") == screen, 60),
                         f"not on {screen} but {hook(sock, 'screen')}:\n{said()[-3000:]}")

        def widget(name):
            tree = json.loads(hook(sock, "tree") or "{}")
            for w in tree.get("widgets", []):
                if w.get("name") == name and w.get("visible"):
                    return w
            return {}

        def filtered_as(child):
            code, text = demo.run(["--child", child, "-c", f"curl -s -S -m 60 -w '\\n%{{http_code}}' '{allowed}'"])
            return code, text

        control = subprocess.Popen([RUN, "--app", "control"], cwd=SOURCE, env=env, stdout=out,
                                   stderr=subprocess.STDOUT, stdin=subprocess.DEVNULL, text=True)
        if not check(hook(sock, "screen", 60) == "ViewController", f"the sign-in screen did not show:\n{said()}"):
            return
        password = re.search(r"password (\S+) \(account", demo.output()).group(1)
        if not (do("type emailTextField " + state["DEMO_PARENT_EMAIL"], "type passwordTextField " + password,
                   "click loginButtonProperty") and on("UserAccountViewController")):
            return
        # Home lists the standard accounts first: child 1, child 2, then the parent.
        check(widget("accountNameLabel0").get("text") == "Kavlo demo child 1", f"first tile: {widget('accountNameLabel0')}")
        check(widget("profileNameLabel0").get("text") == state["CHILD1_PROFILE"], "child1's tile names its profile")

        # Reassigning child1 to child2's profile.
        if do("click accountTile0") and on("ReassignChildUserSelectionViewController"):
            names = [widget(f"profileTileName{i}").get("text") for i in range(4)]
            if check(state["CHILD2_PROFILE"] in names, f"no tile of {state['CHILD2_PROFILE']}: {names}"):
                do(f"click profileTile{names.index(state['CHILD2_PROFILE'])}", "click continueButton",
                   "click confirmationPopUpViewContinueButton")
                on("UserAccountViewController")
                check(widget("profileNameLabel0").get("text") == state["CHILD2_PROFILE"],
                      f"home after the reassign: {widget('profileNameLabel0')}")
                code, text = filtered_as("child1")
                check(code == 0 and state["CHILD2_PROFILE"] in text and text.rstrip().endswith("200"),
                      f"child1 is not filtered as {state['CHILD2_PROFILE']}: {code}\n{text}")

        # Disabling child2 (the disable screen lists the administrator first).
        if do("click hamburgerMenuButton") and wait_until(lambda: widget("disableKavloButtonProperty"), 20):
            if do("click disableKavloButtonProperty") and on("DisableKavloFilterViewController"):
                # This screen capitalises the names.
                index = next((i for i in range(4)
                              if (widget(f"accountNameLabel{i}").get("text") or "").lower() == "kavlo demo child 2"), None)
                if check(index is not None, "no tile of child 2 on the disable screen"):
                    do(f"click accountTile{index}", "click disableKavloFilterButtonProperty")
                    check(wait_until(lambda: "child 2." in (widget("confirmationPopUpViewTextLabel").get("text") or ""), 20),
                          f"the confirmation: {widget('confirmationPopUpViewTextLabel')}")
                    do("click confirmationPopUpViewContinueButton")
                    on("UserAccountViewController")
                    code, text = filtered_as("child2")
                    check(code == 0 and text.rstrip().endswith("200") and "Filtered for profile" not in text,
                          f"child2's request did not reach the site unfiltered: {code}\n{text}")

        # Parent mode for the console account.
        console_out = tempfile.TemporaryFile(mode="w+")
        console = subprocess.Popen([RUN, "--console", "child1"], cwd=SOURCE, env=dict(demo.env, DISPLAY=display),
                                   stdout=console_out, stderr=subprocess.STDOUT, text=True)

        def console_said():
            console_out.seek(0)
            return console_out.read()
        if check(wait_until(lambda: "is the console user" in console_said(), READY_LIMIT), f"--console: {console_said()}"):
            status = ("control status \"<dict><key>macuser</key><dict><key>uid</key>"
                      f"<string>{state['CHILD1_UID']}</string></dict></dict>\"")
            if do("click hamburgerMenuButton") and wait_until(lambda: widget("enableParentModeButtonProperty"), 20):
                do("click enableParentModeButtonProperty")
                if on("EnablingParentModeViewController") and do("click oneHoursRadio", "click enableButtonProperty"):
                    if on("ParentModeEnabledViewController"):
                        code, text = demo.run(["--control", "-c", status])
                        check(re.search(r"<key>parentmodeenabled</key>\s*<string>1</string>", text or ""),
                              f"the service's status does not show parent mode on: {code}\n{text}")
                        # The stop ends parent mode for the account the service sees at the
                        # console: the service's status says it ended, its parentmodeupdate
                        # notification reached the application, and the screen is back to enabling.
                        mark = len(said())
                        do("click disableButtonProperty")
                        check(wait_until(lambda: hook(sock, "screen") == "EnablingParentModeViewController", 60),
                              f"the stop did not bring the enabling screen back: {hook(sock, 'screen')} "
                              f"{widget('errorMessageLabel')}\n{said()[-3000:]}")
                        code, text = demo.run(["--control", "-c", status])
                        check(code == 0 and re.search(r"<key>parentmodeenabled</key>\s*<string>0</string>", text or ""),
                              f"the service's status does not show parent mode ended: {code}\n{text}")
                        check(NOTIFIED in said()[mark:], f"no parentmodeupdate reached the application:\n{said()[mark:]}")
                        # Again, ended this time by another client of the control port: only the
                        # service's notification can bring the screen back.
                        if do("click oneHoursRadio", "click enableButtonProperty") and on("ParentModeEnabledViewController"):
                            mark = len(said())
                            code, text = demo.run(["--control", "-c", STOP_PARENT_MODE])
                            check(code == 0, f"enableparentmode stop from the control shell: {code}\n{text}")
                            check(wait_until(lambda: hook(sock, "screen") == "EnablingParentModeViewController", 60),
                                  f"the parentmodeupdate notification did not bring the enabling screen back: "
                                  f"{hook(sock, 'screen')}\n{said()[-3000:]}")
                            check(NOTIFIED in said()[mark:], f"no parentmodeupdate reached the application:\n{said()[mark:]}")
        control.terminate()
        control.wait(timeout=STOP_LIMIT)
    finally:
        end(console, signal.SIGINT)
        xvfb.terminate()
        xvfb.wait()
        shutil.rmtree(hook_dir, ignore_errors=True)
    processes.update({pid: start_time(pid) for pid in namespace_pids(inode)})
    demo.stop_and_check(state, inode, processes, 143)


def dashboard(name):
    """With child1 at the console (--console child1, which the service learns from logind's
    stand-in on its bus), child1's notifier (--app notifier --as child1) asks for the dashboard
    ("Open My Dashboard"): the service starts the lock application as child1, dashboard only."""
    demo = Demo(name, [])
    if not check(demo.wait_ready(), f"the demo did not become ready:\n{demo.output()}"):
        return
    state, inode, processes = demo.started()
    lock = os.path.join(state["ROOT"], "Library", "Kavlo", "Service", "Horalux.app", "Contents", "MacOS", "Horalux")
    if not check(os.access(lock, os.X_OK), f"the demo did not put the lock application at {lock}"):
        return
    child_uid = int(state["CHILD1_UID"])
    xvfb = subprocess.Popen(["Xvfb", "-displayfd", "1", "-screen", "0", "1280x800x24", "-nolisten", "tcp"],
                            stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)
    console = notifier = None
    hook_dir = tempfile.mkdtemp(prefix="kavlo-app-")
    try:
        display = ":" + xvfb.stdout.readline().strip()
        console_out = tempfile.TemporaryFile(mode="w+")
        console = subprocess.Popen([RUN, "--console", "child1"], cwd=SOURCE, env=dict(demo.env, DISPLAY=display),
                                   stdout=console_out, stderr=subprocess.STDOUT, text=True)

        def console_said():
            console_out.seek(0)
            return console_out.read()
        if not check(wait_until(lambda: "is the console user" in console_said(), READY_LIMIT), f"--console: {console_said()}"):
            return
        os.chown(hook_dir, child_uid, child_uid)
        sock = os.path.join(hook_dir, "hook.sock")
        out = tempfile.TemporaryFile(mode="w+")

        def said():
            out.seek(0)
            return out.read()
        notifier = subprocess.Popen([RUN, "--app", "notifier", "--as", "child1", "--", "--popover"], cwd=SOURCE,
                                    env=dict(demo.env, DISPLAY=display, KAVLO_APP_TEST_SOCKET=sock), stdout=out,
                                    stderr=subprocess.STDOUT, stdin=subprocess.DEVNULL, text=True)
        if not check(wait_until(lambda: (hook(sock, "screen") or "closed") != "closed", 120),
                     f"the notifier's pop-over did not show:\n{said()}"):
            return

        def locks():
            """The lock applications running as child1: their arguments. A process caught inside
            its exec already shows the new binary but no arguments yet: not counted until it has them."""
            found = []
            for pid in uid_processes({child_uid}):
                try:
                    if os.readlink(f"/proc/{pid}/exe") == lock:
                        with open(f"/proc/{pid}/cmdline", "rb") as f:
                            raw = f.read()
                        if raw:
                            found.append([a.decode(errors="replace") for a in raw.split(b"\0")[1:-1]])
                except OSError:
                    pass
            return found
        check(not locks(), f"a lock application runs before the dashboard was asked for: {locks()}")
        for command in ("click dashboardButton",):
            check(hook(sock, command) == "ok", f"the notifier refused {command}")
        if check(wait_until(lambda: hook(sock, "screen") == "ContainerDashboardViewController", 60),
                 f"the dashboard screen did not show: {hook(sock, 'screen')}\n{said()}"):
            check(hook(sock, "click openMyDashboardButton") == "ok", "the notifier refused Open My Dashboard")
            seen = []
            started = wait_until(lambda: seen.extend(locks()) or seen, 120)
            log = os.path.join(state["ROOT"], "var", "log", "Kavlo", "KavloService.log")
            with open(log, errors="replace") as f:
                tail = f.read()[-3000:]
            if check(started, f"the service started no lock application as child1:\n{tail}\n{said()[-2000:]}"):
                args = seen[0]
                check(args[:5] == ["-u", state["CHILD1_ACCOUNT"], "-i", str(child_uid), "-t"] and len(args) == 6
                      and args[5], f"not the dashboard-only launch: {args}")
    finally:
        end(notifier)
        end(console, signal.SIGINT)
        xvfb.terminate()
        xvfb.wait()
        shutil.rmtree(hook_dir, ignore_errors=True)
    processes.update({pid: start_time(pid) for pid in namespace_pids(inode)})
    demo.stop_and_check(state, inode, processes, 143)


def sorvel(name):
    """The older service (KavloService) in the demo: signed in over the XML stand-in, a mapped
    child filtered with its filter token, and the older status reply."""
    demo = Demo(name, ["--edition", "sorvel"])
    if not check(demo.wait_ready(), f"the demo with the older service did not become ready:\n{demo.output()}"):
        return
    state, inode, processes = demo.started()
    allowed = state["DEMO_ALLOWED_URL"]
    code, text = demo.run(["--child", "child1", "-c", f"curl -s -S -m 60 -w '\\n%{{http_code}}' '{allowed}'"])
    check(code == 0 and text.rstrip().endswith("200") and state["CHILD1_PROFILE"] in text,
          f"child1 {allowed}: not the filter server's page naming {state['CHILD1_PROFILE']}: {code}\n{text}")
    code, text = demo.run(["--control", "-c", "control status \"<dict><key>macuser</key><dict><key>uid</key>"
                           f"<string>{state['CHILD1_UID']}</string></dict></dict>\""])
    check(code == 0 and re.search(r"<key>filtering</key>\s*<string>1</string>", text)
          and "<key>migrationStatus</key>" in text and "parentmodeenabled" not in text,
          f"the older status reply: {code}\n{text}")
    # A newer command: the older service closes the connection without a reply.
    code, text = demo.run(["--control", "-c", "control getdashboardurl \"<dict></dict>\""])
    check(code != 0 and "closed the connection without a reply" in text, f"getdashboardurl: {code}\n{text}")
    demo.stop_and_check(state, inode, processes, 143)


class DemoApp:
    """Applications started by `scripts/run --app` on a private X display, as the account `owner`
    (a uid), driven through the test hook's socket; stopped, with the display, on leaving."""

    def __init__(self, demo, owner):
        self.xvfb = subprocess.Popen(["Xvfb", "-displayfd", "1", "-screen", "0", "1280x800x24", "-nolisten", "tcp"],
                                     stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)
        self.dir = tempfile.mkdtemp(prefix="kavlo-app-")
        self.procs = []
        self.display = ":" + self.xvfb.stdout.readline().strip()
        os.chown(self.dir, owner, owner)
        self.sock = os.path.join(self.dir, "hook.sock")
        self.out = tempfile.TemporaryFile(mode="w+")
        self.env = dict(demo.env, DISPLAY=self.display, KAVLO_APP_TEST_SOCKET=self.sock)

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        for proc in self.procs:
            end(proc)
        self.xvfb.terminate()
        self.xvfb.wait()
        shutil.rmtree(self.dir, ignore_errors=True)
        return False

    def start(self, *arguments):
        proc = subprocess.Popen([RUN, *arguments], cwd=SOURCE, env=self.env, stdout=self.out,
                                stderr=subprocess.STDOUT, stdin=subprocess.DEVNULL, text=True)
        self.procs.append(proc)
        return proc

    def said(self):
        self.out.seek(0)
        return self.out.read()

    def hook(self, command, limit=20):
        return hook(self.sock, command, limit)

    def screen(self):
        return self.hook("screen")

    def widgets(self):
        try:
            return json.loads(self.hook("tree") or "{}").get("widgets", [])
        except ValueError:
            return []

    def named(self, prefix, text):
        """The index of the visible widget `prefix<i>` showing `text`; None when there is none."""
        for w in self.widgets():
            n = w.get("name", "")
            if n.startswith(prefix) and n[len(prefix):].isdigit() and w.get("visible") and w.get("text") == text:
                return int(n[len(prefix):])
        return None

    def do(self, *commands):
        for command in commands:
            if not check(self.hook(command) == "ok", f"the hook refused {command}: {self.screen()}"):
                return False
        return True

    def on(self, screen, limit=60):
        return check(wait_until(lambda: self.screen() == screen, limit),
                     f"not on {screen} but {self.screen()}:\n{self.said()[-3000:]}")

    def stop(self, proc):
        proc.terminate()
        proc.wait(timeout=STOP_LIMIT)


def sorvelnotifier(name):
    """The older notifier (--app notifier-sorvel) against the older service in the demo, as the demo
    parent: "Sync Now" makes the service sync, and the service's status-changed notice after it
    brings a poll at once; the parent switching "notifierEnabled" off takes the item away, on
    brings it back."""
    demo = Demo(name, ["--edition", "sorvel"])
    if not check(demo.wait_ready(), f"the demo with the older service did not become ready:\n{demo.output()}"):
        return
    state, inode, processes = demo.started()

    def sync_time():
        code, text = demo.run(["--control", "-c", "control status \"<dict><key>macuser</key><dict><key>uid</key>"
                               f"<string>{state['PARENT_UID']}</string></dict></dict>\""])
        found = re.search(r"<key>synctime</key>\s*<string>([^<]*)</string>", text or "")
        return found.group(1) if code == 0 and found else None

    def notifier_state(show):
        return demo.run(["--control", "-c",
                         "control login \"<dict><key>user</key><dict><key>email</key><string>$DEMO_PARENT_EMAIL"
                         "</string><key>passwd</key><string>$DEMO_PARENT_PASSWORD_HASH</string></dict></dict>\" && "
                         "control notifierstate \"<dict><key>user</key><dict><key>token</key><string>$TOKEN"
                         f"</string></dict><key>show</key><integer>{show}</integer></dict>\""])

    with DemoApp(demo, int(state["PARENT_UID"])) as app:
        app.start("--app", "notifier-sorvel")
        # The service's settings say the notifier is shown: the item is there, its popover closed.
        if not check(wait_until(lambda: app.hook("screen", 5) == "closed", 120),
                     f"the older notifier's item did not come: {app.screen()}\n{app.said()}"):
            return
        check(app.hook("open") == "ok", "the popover did not open")
        check(wait_until(lambda: app.screen() == "KavloStatusViewController", 30),
              f"the popover is not shown: {app.screen()}")

        # The service takes a new sync only some time after the last one.
        before = sync_time()
        check(before is not None, "no sync time in the older service's status")
        last = float(before or 0)
        wait_until(lambda: time.time() - 978307200 > last + 31, 120)
        mark = len(app.said())
        check(app.hook("click syncButton") == "ok", "the hook refused the sync button")
        check(wait_until(lambda: sync_time() not in (None, before), 120),
              f"the service did not sync again after Sync Now: {before}\n{app.said()[mark:]}")
        check(wait_until(lambda: "statusChanged: polling now" in app.said()[mark:], 120),
              f"the service's notice brought no poll:\n{app.said()[mark:]}")

        # Off: the service says its status changed, and the reply takes the item away.
        mark = len(app.said())
        code, text = notifier_state(0)
        check(code == 0, f"notifierstate 0: {code}\n{text}")
        check(wait_until(lambda: app.screen() == "none", 60),
              f"the item stayed with the notifier off: {app.screen()}\n{app.said()[mark:]}")
        check("statusChanged: polling now" in app.said()[mark:], f"no poll on the notice:\n{app.said()[mark:]}")
        code, text = notifier_state(1)
        check(code == 0, f"notifierstate 1: {code}\n{text}")
        check(wait_until(lambda: app.screen() == "closed", 60),
              f"the item did not come back: {app.screen()}\n{app.said()[mark:]}")
    processes.update({pid: start_time(pid) for pid in namespace_pids(inode)})
    demo.stop_and_check(state, inode, processes, 143)


def sorvelcontrol(name):
    """The older control application (--app control-sorvel) against the older service in the demo,
    through its test hook as the demo parent: signed in, child1's account given child2's profile in
    the chooser and saved; the service then filters child1 under that profile and child2 still
    under its own (every entry of the map went with its account's uid: none was unmapped)."""
    demo = Demo(name, ["--edition", "sorvel"])
    if not check(demo.wait_ready(), f"the demo with the older service did not become ready:\n{demo.output()}"):
        return
    state, inode, processes = demo.started()
    allowed = state["DEMO_ALLOWED_URL"]

    def filtered_as(child):
        code, text = demo.run(["--child", child, "-c", f"curl -s -S -m 60 -w '\\n%{{http_code}}' '{allowed}'"])
        return code == 0 and text.rstrip().endswith("200"), text

    with DemoApp(demo, int(state["PARENT_UID"])) as app:
        control = app.start("--app", "control-sorvel")
        if not check(app.hook("screen", 60) == "LoginViewController", f"the sign-in screen did not show:\n{app.said()}"):
            return
        password = re.search(r"password (\S+) \(account", demo.output()).group(1)
        if not app.do("type email " + state["DEMO_PARENT_EMAIL"], "type password " + password, "click loginButton"):
            return
        if not check(wait_until(lambda: app.screen() in ("UserSelectViewController", "OptForMigrationViewController"), 60),
                     f"the sign-in did not go through: {[w for w in app.widgets() if w.get('name') == 'errorStatusMessage']}"):
            return
        if app.screen() == "OptForMigrationViewController":
            app.do("click doItLaterButtonProperty")
        if not app.on("UserSelectViewController"):
            return
        shown = "Kavlo demo child 1"
        if not check(wait_until(lambda: app.named("accountNameLabel", shown) is not None, 20),
                     f"no tile for {shown}: {app.widgets()}"):
            return
        app.do(f"click accountTile{app.named('accountNameLabel', shown)}")
        if not app.on("KavloProfileSelectViewController"):
            return
        row = app.named("profileName", state["CHILD2_PROFILE"])
        if not check(row is not None, f"no row of {state['CHILD2_PROFILE']}: {app.widgets()}"):
            return
        app.do(f"click profileRow{row}", "click saveButton")
        if not app.on("UserSelectViewController"):
            return
        check(wait_until(lambda: state["CHILD2_PROFILE"] in (filtered_as("child1")[1] or ""), 90),
              f"child1 is not filtered under {state['CHILD2_PROFILE']}: {filtered_as('child1')}")
        ok, text = filtered_as("child2")
        check(ok and state["CHILD2_PROFILE"] in text, f"child2 is no longer filtered under its profile: {text}")
        # The window as the parent sees it after the save.
        shots = os.path.join(BINARY, "screenshots", "KavloSorvel-For-Mac")
        os.makedirs(shots, exist_ok=True)
        os.chmod(app.dir, 0o777)
        picture = os.path.join(app.dir, "strip.png")
        if app.hook("shot " + picture) == "ok":
            shutil.copy(picture, os.path.join(shots, "window-strip-after-save.png"))
        app.stop(control)
    processes.update({pid: start_time(pid) for pid in namespace_pids(inode)})
    demo.stop_and_check(state, inode, processes, 143)

def main():
    case = sys.argv[1] if len(sys.argv) > 1 else "filtered"
    if os.geteuid() != 0:
        missing("scripts/run needs root (a network namespace, processes as the fixture uids)")
    programs = ["nsenter", "unshare", "setpriv", "ip", "curl", "nft"]
    if case == "browsers":
        programs += ["chromium", "firefox-esr", "certutil", "python3"]
    if case in ("app", "wizard", "manage", "dashboard", "sorvelnotifier", "sorvelcontrol"):
        programs += ["Xvfb"]
    for program in programs:
        if shutil.which(program) is None:
            missing(f"no {program} on PATH (scripts/deps installs it)")
    needed = ["service/KavloDravikService", "tests/standins/kavlo-standin"]
    if case in ("sorvel", "sorvelnotifier", "sorvelcontrol"):
        needed.append("service/KavloService")
    if case == "sorvelcontrol":
        needed.append("apps/control-sorvel/KavloSorvel-For-Mac")
    if case == "sorvelnotifier":
        needed.append("apps/notifier-sorvel/KavloSorvelNotifier")
    if case == "dashboard":
        needed += ["apps/notifier/KavloNotifier", "apps/lock/Horalux", "tests/standins/kavlo-logind-standin"]
    for program in needed:
        if not os.access(os.path.join(BINARY, program), os.X_OK):
            print(f"FAILED: {program} is not built in {BINARY!r}")
            sys.exit(1)
    name = f"test-{case}-{os.getpid()}"
    try:
        {"filtered": filtered, "crash": crash, "browsers": browsers, "killed": killed,
         "unprivileged": unprivileged, "app": app, "wizard": wizard, "manage": manage,
         "dashboard": dashboard, "sorvel": sorvel, "sorvelnotifier": sorvelnotifier,
         "sorvelcontrol": sorvelcontrol}[case](name)
    except Exception as e:  # a check that could not even be made
        check(False, f"{type(e).__name__}: {e}")
    finally:
        for demo in demos:
            demo.abandon()
    if failures:
        print(f"{len(failures)} check(s) failed")
        sys.exit(1)
    print("all checks passed")


main()
