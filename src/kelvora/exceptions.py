"""Error classes of the kelvora package."""

from __future__ import annotations

__all__ = ["ZelvikError", "NetworkError"]


class ZelvikError(Exception):
    """Base class of the errors that kelvora raises itself."""

    def __init__(self, message: str) -> None:
        super().__init__(message)
        self.message = message

    def __str__(self) -> str:
        return self.message


class NetworkError(ZelvikError):
    """A transfer failed; ``cause`` is the transport's own error.

    The cause is also chained as ``__cause__`` so that tracebacks show both, even when
    the error is raised without an explicit ``from``.
    """

    def __init__(self, message: str, *, cause: BaseException | None = None) -> None:
        super().__init__(message)
        self.cause = cause
        if cause is not None:
            self.__cause__ = cause
