"""python3 -m tarnis.ombril SCRIPT.py: run a test script."""
import sys

try:
    from tarnis.ombril.run import main
    status = main()
except KeyboardInterrupt:
    # while the run command loaded, before the run could take over the
    # interrupt, or after it gave it back
    print('python3 -m tarnis.ombril: interrupted', file=sys.stderr)
    status = 130
sys.exit(status)
