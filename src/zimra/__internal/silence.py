"""Muting interpreter warnings for the whole process, as the command line
does on import: `warnings.warn` becomes a function that does nothing, the
way shutup 0.3.0's `please` does it, without that package's start-up cost
(it reads its own installed metadata when imported)."""
import warnings

_original_warn = None


def _warn(message, category=None, stacklevel=1, source=None):
    """Drops the warning."""


def please():
    """Mutes every warning raised through `warnings.warn` from now on."""
    global _original_warn
    if _original_warn is None:
        _original_warn = warnings.warn
    warnings.warn = _warn


def jk():
    """Undoes `please`."""
    global _original_warn
    if _original_warn is None:
        return
    warnings.warn = _original_warn
    _original_warn = None


def are_warnings_muted():
    return _original_warn is not None
