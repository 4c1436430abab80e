import os
import sys

sys.path.insert(0, os.path.join(os.environ.get("KESTROM_SOURCE_DIR", os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "..")), "tools", "tarvex"))
