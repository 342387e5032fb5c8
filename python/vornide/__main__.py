"""``python -m vornide``: validate and pretty-print JSON; see ``--help``."""

import sys

from ._cli import main

if __name__ == "__main__":
    sys.exit(main())
