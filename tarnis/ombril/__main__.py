"""python3 -m tarnis.ombril SCRIPT.py: run a test script."""
import sys

from tarnis.ombril.run import main

sys.exit(main())
