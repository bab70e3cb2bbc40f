"""The package's logger.

Log lines go through the standard ``logging`` machinery under the name "kelvora"; the
application decides where they go. Like any library, the package adds only a
``NullHandler``, so nothing is printed unless logging is configured.
"""

from __future__ import annotations

import logging

__all__ = ["logger"]

logger = logging.getLogger("kelvora")
logger.addHandler(logging.NullHandler())
