#!/usr/bin/python3
# Checks horologd's include graph against its layers: a file includes only
# headers of its own folder or of a folder below it, and the modules include
# one another without a circle. Prints every offending include; exit status
# 1 when there is one.
import os
import re
import sys

LAYERS = ["platform", "wire", "messaging", "tables", "steps", "loops", "."]

top = sys.argv[1] if len(sys.argv) > 1 else os.path.join(os.path.dirname(__file__), "..", "..", "horologd")
home = {}  # header name -> folder
files = []
for folder in LAYERS:
    d = os.path.join(top, folder)
    for name in sorted(os.listdir(d)):
        if name.endswith((".h", ".cpp")):
            files.append((folder, name))
            if name.endswith(".h"):
                home[name] = folder

faults = []
uses = {}  # module -> modules it includes
for folder, name in files:
    module = os.path.splitext(name)[0]
    with open(os.path.join(top, folder, name)) as f:
        for line in f:
            m = re.match(r'\s*#\s*include\s+"([^"]+)"', line)
            if not m:
                continue
            header = m.group(1)
            if header not in home:
                faults.append(f"{folder}/{name}: includes {header}, which is no header of horologd")
                continue
            if LAYERS.index(home[header]) > LAYERS.index(folder):
                faults.append(f"{folder}/{name}: includes {home[header]}/{header} from a higher layer")
            target = os.path.splitext(header)[0]
            if target != module:
                uses.setdefault(module, set()).add(target)

# A circle among the modules (of one folder, since the layers allow no other).
state = {}


# Walks the modules `module` includes, depth first, noting every circle met.
def visit(module, path):
    state[module] = 1
    for used in sorted(uses.get(module, ())):
        if state.get(used) == 1:
            faults.append("circle: " + " -> ".join(path[path.index(used):] + [used]))
        elif used not in state:
            visit(used, path + [used])
    state[module] = 2


for module in sorted(uses):
    if module not in state:
        visit(module, [module])

for fault in faults:
    print(fault)
sys.exit(1 if faults else 0)
