# The reference of bench_resource_check: the same comparison as a check of a launch where every
# file is current, with python3's xml.etree: both version files parsed, every offered entry
# looked up by its lower-cased name among the installed ones. Timed here, start-up left out.
import os
import sys
import time
import xml.etree.ElementTree as ET


def versions(root):
    out = {}
    for child in root:
        name = child.get("name")
        if not name:
            continue
        text = (child.get("version") or "").strip()
        digits = ""
        for i, c in enumerate(text):
            if c.isdigit() or (i == 0 and c in "+-"):
                digits += c
            else:
                break
        try:
            number = int(digits)
        except ValueError:
            number = 0 if child.get("version") is not None else -1
        out.setdefault(name.lower(), number)
    return out


def check(folder):
    local = versions(ET.parse(folder + "/config/LocalVersionFile.xml").getroot())
    stale = 0
    root = ET.parse(folder + "/config/UpdateVersionFile.xml").getroot()
    offered = versions(root)
    for child in root:
        name = child.get("name").lower()
        installed = local.get(name, -1)
        if installed == -1 or offered.get(name, -1) not in (-1, installed):
            stale += 1
    return stale


folder, result, runs = sys.argv[1], sys.argv[2], int(sys.argv[3])
start = time.perf_counter()
stale = check(folder)
first = time.perf_counter() - start
start = time.perf_counter()
for _ in range(runs):
    stale += check(folder)
repeated = (time.perf_counter() - start) / runs
with open(result + ".tmp", "w") as f:
    f.write("%f %f %d\n" % (first, repeated, stale))
os.replace(result + ".tmp", result)
