"""Capturing what a library logs."""
import contextlib
import logging


@contextlib.contextmanager
def debug_records(name):
    """The formatted records that the logger `name` emits, DEBUG and above,
    while the block runs."""
    records = []

    class Keep(logging.Handler):
        def emit(self, record):
            records.append(self.format(record))

    logger = logging.getLogger(name)
    handler = Keep(level=logging.DEBUG)
    old_level = logger.level
    logger.addHandler(handler)
    logger.setLevel(logging.DEBUG)
    try:
        yield records
    finally:
        logger.removeHandler(handler)
        logger.setLevel(old_level)
