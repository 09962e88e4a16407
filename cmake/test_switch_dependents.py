#!/usr/bin/env python3
"""The sources of a finished test build whose objects the test switch changes.

A product build made over a test build's objects (NIMBOLANE_REUSE_OBJECTS_FROM)
compiles again only what differs between the two: every object whose recorded
header dependencies (ninja's deps log) include a header of the build's generated
folder (the settings) or a file that reads the test switch
(NIMBOLANE_IS_TEST_BUILD). Prints "target<TAB>source" for each, for the targets
named on the command line.

    test_switch_dependents.py BUILD_DIR TARGET...
"""
import os
import subprocess
import sys


def main() -> int:
    build, targets = sys.argv[1], sys.argv[2:]
    text = subprocess.run(["ninja", "-C", build, "-t", "deps"], check=True, capture_output=True, text=True,
                          timeout=120).stdout
    generated = os.path.abspath(build) + "/generated/"
    reads_switch: dict[str, bool] = {}

    def switch_in(path: str) -> bool:
        if path not in reads_switch:
            try:
                with open(path, encoding="utf-8", errors="replace") as f:
                    reads_switch[path] = "NIMBOLANE_IS_TEST_BUILD" in f.read()
            except OSError:
                reads_switch[path] = False
        return reads_switch[path]

    objects: list[tuple[str, list[str]]] = []
    for line in text.splitlines():
        if not line.startswith(" ") and "#deps" in line:
            objects.append((line.split(":", 1)[0], []))
        elif line.strip() and objects:
            objects[-1][1].append(line.strip())
    found = 0
    for obj, deps in objects:
        target = next((t for t in targets if f"/{t}.dir/" in "/" + obj), None)
        if target is None or not deps:
            continue
        # A generated source of its own (the CA bundle) is the same in both builds.
        if any((d.startswith(generated) and d != deps[0]) or switch_in(d) for d in deps):
            # The compiler lists the source first.
            print(f"{target}\t{deps[0]}")
            found += 1
    if found == 0:
        print(f"no object of {', '.join(targets)} in {build}'s deps log", file=sys.stderr)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
