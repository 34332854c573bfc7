#!/usr/bin/env python3
"""Prints the size of a zorvane-agent executable and of its parts: its code, the embedded
bash and BusyBox, the TLS library and the other libraries linked in, from the executable's
sections and the linker map written beside it (<executable>.map), against a budget.

    exe-sizes.py <executable> [budget MiB] [linker map]
"""
import collections
import os
import re
import subprocess
import sys

MiB = 1024 * 1024


def sections(exe):
    out = subprocess.run(["size", "-A", exe], capture_output=True, text=True, check=True).stdout
    sizes = {}
    for line in out.splitlines():
        parts = line.split()
        if len(parts) >= 2 and parts[0].startswith(".") and parts[1].isdigit():
            sizes[parts[0]] = int(parts[1])
    return sizes


def by_origin(map_file):
    """Bytes of allocated input sections per archive (or "own code" for the project's)."""
    totals = collections.Counter()
    pending = None
    pat = re.compile(r"^\s*(\.[\w.$-]+)?\s+0x([0-9a-f]+)\s+0x([0-9a-f]+)\s+(\S+)$")
    with open(map_file, errors="replace") as f:
        for line in f:
            if pending is not None and line.startswith(" "):
                line = pending + line
            pending = None
            m = pat.match(line)
            if not m:
                stripped = line.strip()
                if re.match(r"^\.[\w.$-]+$", stripped):
                    pending = line.rstrip("\n")
                continue
            name, size, origin = m.group(1) or "", int(m.group(3), 16), m.group(4)
            if size == 0 or name.startswith((".debug", ".comment", ".note", ".gnu.warning")):
                continue
            lib = re.match(r"^(.*\.a)\(", origin)
            if name == ".rodata.zv_embed":
                key = "embedded bash + BusyBox"
            elif name == ".rodata.zv_web":
                key = "admin page"
            elif lib and os.path.basename(lib.group(1)).startswith("libzv_"):
                key = "own code"
            else:
                key = os.path.basename(lib.group(1)) if lib else "own code"
            totals[key] += size
    return totals


def main():
    exe = sys.argv[1]
    budget = float(sys.argv[2]) if len(sys.argv) > 2 else 12.0
    total = os.path.getsize(exe)
    secs = sections(exe)
    print(f"{exe}: {total / MiB:.2f} MiB on disk (budget {budget:.0f} MiB: "
          f"{'within' if total <= budget * MiB else 'OVER by %.2f MiB' % ((total - budget * MiB) / MiB)})")
    print(f"  code (.text)                {secs.get('.text', 0) / MiB:7.2f} MiB of all code")
    map_file = sys.argv[3] if len(sys.argv) > 3 else exe + ".map"
    if os.path.exists(map_file):
        totals = by_origin(map_file)
        tls = sum(v for k, v in totals.items() if k in ("libssl.a", "libcrypto.a"))
        print(f"  embedded bash + BusyBox     {totals['embedded bash + BusyBox'] / MiB:7.2f} MiB (gzip-compressed)")
        print(f"  TLS library (OpenSSL)       {tls / MiB:7.2f} MiB (libssl + libcrypto, code and data)")
        print("  by origin (code and data):")
        for k, v in totals.most_common(14):
            print(f"    {k:<28}{v / MiB:7.2f} MiB")
    else:
        print(f"  (no linker map {map_file}: parts by library not shown)")


if __name__ == "__main__":
    main()
