#!/usr/bin/env python3
"""The layering of src/, checked on every #include "...".

Each folder may include its own headers, the contract (platform/), the name
codec (names/), the program state (state/) and the folders below it in the
table; only the two programs' mains include a backend's header. The table is
docs/hacking.md's layout: change both together.

    include_rule.py SRC_DIR    exit 0 when every include keeps the rule
"""
import pathlib
import re
import sys

COMMON = {"platform", "names", "state"}

# folder -> the folders below it that it may include, besides COMMON.
BELOW = {
    "platform": set(),
    "names": set(),
    "state": set(),
    "display": set(),
    "link": {"display"},
    "send": {"link", "display"},
    "receive": {"link", "display"},
    "parser": {"display"},
    "settings": {"parser"},
    "terminal": {"link", "parser", "settings"},
    "host": {"link", "display", "parser"},
    "commands": {"receive", "send", "link", "display", "parser"},
    "shell": {"commands", "host", "terminal", "settings", "parser", "receive", "send", "link", "display"},
    "server": {"receive", "send", "link", "display"},
    "backend/posix": set(),
    "backend/quodle86": {"backend/posix"},
    "backend/quodle-host": {"backend/posix"},
    "backend/fake": {"backend/posix"},
}

# The mains: each may include its own backend's header besides its folder's.
MAINS = {
    "main.cc": {"shell"} | BELOW["shell"] | {"backend/quodle86", "backend/posix"},
    "server/server_main.cc": {"backend/quodle-host", "backend/posix"},
}

INCLUDE = re.compile(r'^\s*#\s*include\s+"([^"]+)"')
# Headers generated into the build directory (version.h).
GENERATED = {"version.h"}


def folder_of(rel: str) -> str:
    parts = rel.split("/")
    if parts[0] == "backend" and len(parts) > 2:
        return "/".join(parts[:2])
    return parts[0] if len(parts) > 1 else ""


def check(src: pathlib.Path) -> list[str]:
    faults = []
    for path in sorted(src.rglob("*")):
        if path.suffix not in (".h", ".cc"):
            continue
        rel = path.relative_to(src).as_posix()
        mine = folder_of(rel)
        if rel in MAINS:
            allowed = {mine} | COMMON | BELOW.get(mine, set()) | MAINS[rel]
        elif mine in BELOW:
            allowed = {mine} | COMMON | BELOW[mine]
        else:
            faults.append(f"{rel}: folder '{mine}' is not in the layering table")
            continue
        for number, line in enumerate(path.read_text(errors="replace").splitlines(), 1):
            m = INCLUDE.match(line)
            if not m or m.group(1) in GENERATED:
                continue
            target = folder_of(m.group(1))
            if target not in allowed:
                faults.append(f"{rel}:{number}: includes {m.group(1)} ('{mine or 'src'}' may include only "
                              f"{', '.join(sorted(allowed))})")
    return faults


def main() -> int:
    if len(sys.argv) != 2:
        print("usage: include_rule.py SRC_DIR", file=sys.stderr)
        return 2
    faults = check(pathlib.Path(sys.argv[1]))
    for fault in faults:
        print(fault)
    print("include rule: " + (f"{len(faults)} includes break it" if faults else "kept"))
    return 1 if faults else 0


if __name__ == "__main__":
    sys.exit(main())
