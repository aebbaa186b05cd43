#!/usr/bin/env python3
"""scripts/deps against stand-ins of dpkg-query, apt-get and sudo on PATH (nothing is installed):
while another apt run holds apt's lock, each step is tried again until the lock is free, with a
message saying so; a lock never freed ends it after KAVLO_APT_WAIT seconds with apt's own
message; any other failure ends it at once; nothing missing runs no apt-get at all."""
import os
import subprocess
import sys
import tempfile

SOURCE = os.environ.get("KAVLO_SOURCE_DIR") or os.path.abspath(os.path.join(os.path.dirname(__file__), "..", ".."))
DEPS = os.path.join(SOURCE, "scripts", "deps")

LOCKED = "E: Could not get lock /var/lib/dpkg/lock-frontend. It is held by process 4242 (apt-get)"

failures = []


def check(ok, what):
    if not ok:
        failures.append(what)
        print(f"FAILED: {what}", flush=True)


def write(path, text):
    with open(path, "w") as f:
        f.write(text)
    os.chmod(path, 0o755)


def run(folder, installed, locked_tries, other_error="", wait="30"):
    """scripts/deps with the stand-ins: `installed` says whether dpkg-query reports every package
    installed; apt-get fails with the lock message `locked_tries` times (in all, over its steps),
    then with `other_error` when given, else succeeds. Returns (status, output, apt-get calls)."""
    bin_dir = os.path.join(folder, "bin")
    os.makedirs(bin_dir, exist_ok=True)
    calls = os.path.join(folder, "calls")
    open(calls, "w").close()
    write(os.path.join(bin_dir, "dpkg-query"),
          "#!/bin/sh\n" + ("printf 'install ok installed'\n" if installed else "exit 1\n"))
    write(os.path.join(bin_dir, "sudo"), '#!/bin/sh\nexec "$@"\n')
    write(os.path.join(bin_dir, "apt-get"), f"""#!/bin/sh
echo "$*" >> {calls}
n=$(wc -l < {calls})
if [ "$n" -le {locked_tries} ]; then echo '{LOCKED}' >&2; exit 100; fi
if [ -n '{other_error}' ]; then echo '{other_error}' >&2; exit 100; fi
exit 0
""")
    env = {"PATH": f"{bin_dir}:/usr/bin:/bin", "KAVLO_APT_WAIT": wait, "HOME": folder}
    r = subprocess.run(["bash", DEPS], env=env, capture_output=True, text=True, timeout=300)
    with open(calls) as f:
        return r.returncode, r.stdout + r.stderr, f.read().splitlines()


def main():
    with tempfile.TemporaryDirectory(prefix="deps-test-") as folder:
        status, said, calls = run(folder, installed=True, locked_tries=0)
        check(status == 0 and not calls, f"nothing missing: {status} {calls}\n{said}")

        # Held for the first three tries of the update.
        status, said, calls = run(folder, installed=False, locked_tries=3)
        check(status == 0, f"a lock that is let go: exit {status}\n{said}")
        check([c.split()[0] for c in calls] == ["update", "update", "update", "update", "install"],
              f"a lock that is let go: the steps run {calls}")
        check("another apt run holds apt's lock; waiting for it, up to 30 s" in said and LOCKED[3:] in said,
              f"a lock that is let go: the wait is not said:\n{said}")
        check("chromium" in calls[-1] and "firefox-esr" in calls[-1] and "--no-install-recommends" in calls[-1],
              f"the install names the browsers: {calls[-1]}")

        status, said, calls = run(folder, installed=False, locked_tries=10**6, wait="2")
        check(status == 100 and LOCKED in said and "apt's lock was not free within 2 s" in said,
              f"a lock never let go: exit {status}\n{said}")
        check(all(c.startswith("update") for c in calls), f"a lock never let go: it went on to {calls}")

        status, said, calls = run(folder, installed=False, locked_tries=0, other_error="E: Unable to locate package x")
        check(status == 100 and len(calls) == 1 and "waiting" not in said,
              f"another failure: not ended at once: exit {status}, {calls}\n{said}")
    if failures:
        print(f"{len(failures)} check(s) failed")
        sys.exit(1)
    print("all checks passed")


main()
