#!/usr/bin/env python3
"""Driver line coverage from llvm-cov's line view, over the code the build emits.

Reads `llvm-cov show` (per-line counts), `llvm-cov export` (function ranges)
and `llvm-profdata show --all-functions` (the functions that exist in the
programs). A function that the compiler never emitted (a constexpr function
evaluated only in static_assert, an inline helper nothing calls) has no code
any input could run: its lines are counted apart, not as driver lines.
"""
import json
import re
import sys


def main():
    root, show_file, export_file, names_file, min_pct, list_missed = sys.argv[1:7]
    root = root.rstrip("/") + "/"
    driver = re.compile(r"^(device|config|publish|alarms|plugin)/")

    emitted = set()
    with open(names_file) as f:
        for line in f:
            m = re.match(r"^  (\S.*):$", line)
            if m:
                emitted.add(m.group(1))

    absent = {}  # file -> set of lines of functions never emitted
    present = {}  # file -> set of lines of functions that were emitted
    data = json.load(open(export_file))["data"][0]
    for fn in data["functions"]:
        target = absent if fn["name"] not in emitted else present
        for r in fn["regions"]:
            name = fn["filenames"][r[5]]
            if not name.startswith(root):
                continue
            lines = target.setdefault(name[len(root):], set())
            lines.update(range(r[0], r[2] + 1))

    counts = {}  # file -> {line: count is non-zero}
    text = {}
    current = None
    line_re = re.compile(r"^\s*(\d+)\|\s*([0-9.]+[kMGTPE]?)?\|(.*)$")
    with open(show_file) as f:
        for raw in f:
            raw = raw.rstrip("\n")
            if raw.startswith("/") and raw.endswith(":"):
                name = raw[:-1]
                current = name[len(root):] if name.startswith(root) else None
                continue
            if current is None or not driver.match(current):
                continue
            m = line_re.match(raw)
            if not m or m.group(2) is None:
                continue
            n = int(m.group(1))
            counts.setdefault(current, {})[n] = m.group(2) != "0"
            text.setdefault(current, {})[n] = m.group(3).strip()

    total = covered = not_emitted = 0
    missed = []
    for name in sorted(counts):
        lines = counts[name]
        out = absent.get(name, set()) - present.get(name, set())
        code = {n: hit for n, hit in lines.items() if n not in out}
        not_emitted += len(lines) - len(code)
        hits = sum(1 for hit in code.values() if hit)
        print(f"{name:32} {hits:5d} of {len(code):5d} lines")
        total += len(code)
        covered += hits
        missed += [(name, n, text[name][n]) for n, hit in sorted(code.items()) if not hit]
    if total == 0:
        print("scripts/coverage: no driver line was measured")
        return 1
    print(f"({not_emitted} lines of functions the compiler never emits are not counted)")
    if list_missed == "1":
        print("uncovered driver lines:")
        for name, n, t in missed:
            print(f"  {name}:{n}: {t}")
    pct = 100.0 * covered / total
    print(f"driver lines covered: {covered} of {total} ({pct:.1f}%)")
    if pct < float(min_pct):
        print(f"scripts/coverage: below {min_pct}%")
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
