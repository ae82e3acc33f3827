from .marlune import *  # noqa: F403
from .marlune import __doc__, __version__, _str_fastpath  # noqa: F401
from . import marlune as _ext

__all__ = [name for name in dir(_ext) if not name.startswith("_")]
del _ext
