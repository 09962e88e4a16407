"""scripts/windows-deps on a machine where its tools misbehave.

The script is run from a copy inside a scratch tree, so its build folder is the
scratch one, with the tools it calls (apt-get, the cross compiler, ...)
replaced by small scripts on PATH that record their arguments and then do what
the case needs: fail with output, or hang. What is checked is what a person
reading a CI log needs: which step failed or ran out of time, the end of its
output, and that a finished library is neither fetched nor built again.
"""

import os
import re
import shutil
import subprocess
import tempfile
import time
import unittest
from pathlib import Path

SCRIPT = Path(__file__).resolve().parents[2] / "scripts" / "windows-deps"
TOOLS = ["x86_64-w64-mingw32-gcc-posix", "x86_64-w64-mingw32-ar", "apt-get", "dpkg-source", "autoreconf", "libtoolize"]


def recipe(name):
    match = re.search(rf'^{name}_recipe="([^"]*)"', SCRIPT.read_text(), re.M)
    assert match, f"no {name} recipe in {SCRIPT}"
    return match.group(1)


class WindowsDeps(unittest.TestCase):
    def setUp(self):
        self.tmp = Path(tempfile.mkdtemp(prefix="windows-deps-test-"))
        self.addCleanup(shutil.rmtree, self.tmp, ignore_errors=True)
        (self.tmp / "scripts").mkdir()
        shutil.copy(SCRIPT, self.tmp / "scripts" / "windows-deps")
        self.bin = self.tmp / "bin"
        self.bin.mkdir()
        self.calls = self.tmp / "calls"
        self.prefix = self.tmp / "build" / "windows-deps" / "prefix"
        for tool in TOOLS:
            self.tool(tool, "exit 0")

    def tool(self, name, body):
        path = self.bin / name
        path.write_text(f'#!/bin/bash\necho "{name} $*" >>"{self.calls}"\n{body}\n')
        path.chmod(0o755)

    def finished(self, library, text):
        self.prefix.mkdir(parents=True, exist_ok=True)
        (self.prefix / f".{library}").write_text(text + "\n")

    def run_script(self, limit=60):
        env = dict(os.environ, PATH=f"{self.bin}:/usr/bin:/bin")
        started = time.monotonic()
        done = subprocess.run(["bash", str(self.tmp / "scripts" / "windows-deps")], env=env,
                              capture_output=True, text=True, timeout=limit)
        return done, time.monotonic() - started

    def called(self):
        return self.calls.read_text().splitlines() if self.calls.exists() else []

    def test_a_finished_prefix_is_kept_and_nothing_is_run(self):
        self.finished("brotli", recipe("brotli"))
        self.finished("sodium", recipe("sodium"))
        done, _ = self.run_script()
        self.assertEqual(done.returncode, 0, done.stderr)
        self.assertEqual(self.called(), [])

    def test_a_failed_step_is_named_with_the_end_of_its_output_and_the_finished_library_stays(self):
        self.finished("brotli", recipe("brotli"))
        self.finished("sodium", "libsodium, an older recipe")
        self.tool("apt-get", '[ "${@: -1}" = libsodium ] || exit 0\n'
                             'for i in $(seq 1 60); do echo "source line $i"; done\nexit 3')
        done, _ = self.run_script()
        self.assertNotEqual(done.returncode, 0)
        self.assertIn("windows-deps: apt-source failed with exit code 3; the end of its output:", done.stderr)
        # The end of the output, not all of it.
        self.assertIn("source line 60", done.stderr)
        self.assertIn("source line 21", done.stderr)
        self.assertNotRegex(done.stderr, r"source line 20\b")
        fetched = [c for c in self.called() if c.startswith("apt-get") and " source " in c]
        self.assertEqual(len(fetched), 1, self.called())
        self.assertTrue(fetched[0].endswith(" libsodium"), fetched[0])
        self.assertEqual((self.prefix / ".brotli").read_text().strip(), recipe("brotli"))

    def test_a_step_that_runs_out_of_time_says_so_with_the_end_of_its_output(self):
        # The real timeout, with its limit cut to a second so that the case
        # does not wait out the script's own.
        self.tool("timeout", 'shift; exec /usr/bin/timeout 1 "$@"')
        self.tool("apt-get", 'echo "fetching the index"; exec sleep 30')
        done, seconds = self.run_script()
        self.assertNotEqual(done.returncode, 0)
        self.assertRegex(done.stderr, r"windows-deps: apt-update did not finish within \d+ s \(load [0-9.]+ on \d+ cores\)")
        self.assertIn("fetching the index", done.stderr)
        self.assertLess(seconds, 20)


if __name__ == "__main__":
    unittest.main()
