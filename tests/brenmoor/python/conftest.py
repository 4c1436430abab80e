import os
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
SOURCE = os.environ.get("KESTROM_SOURCE_DIR", os.path.abspath(os.path.join(HERE, "..", "..", "..")))
BINARY = os.environ.get("KESTROM_BINARY_DIR", os.path.join(SOURCE, "build-test"))
for p in (HERE, os.path.join(SOURCE, "tools", "ecmg"), os.path.join(SOURCE, "tools", "tarvex")):
    if p not in sys.path:
        sys.path.insert(0, p)
