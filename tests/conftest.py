import sys
from pathlib import Path

# test modules import their shared helpers as `support`
sys.path.insert(0, str(Path(__file__).resolve().parent))
