"""Loggers that an algorithm's training code reports its metrics to.

The training code calls `log(metrics)` with one dictionary per report. The
values may be numpy numbers or arrays; they are kept as plain Python values,
so every report can be sent as JSON.

- `ObjectDetectionLogger` is filled from the training thread; the session
  takes the collected reports with `take()` and posts them. `buffer` and
  `lock` are shared: whoever touches `buffer` holds `lock`.
- `OCRLogger` runs inside the event loop's step: every `update_interval`
  seconds (and on `close`) it posts the reports collected since the last
  post itself, running the session's `post_metrics_update(metrics)` to
  completion.
"""
import threading
import time


def plain(value):
    """`value` with numpy numbers and arrays turned into Python ones."""
    if isinstance(value, dict):
        return {key: plain(item) for key, item in value.items()}
    if isinstance(value, (list, tuple)):
        return [plain(item) for item in value]
    tolist = getattr(value, "tolist", None)
    if tolist is not None and type(value).__module__ == "numpy":
        # numpy scalars and arrays both know how to become Python values.
        return plain(tolist())
    return value


class ObjectDetectionLogger:
    def __init__(self, create_task, token, project_id, key, experiment_id, upload_tfjs=False):
        self.create_task = create_task
        self.token = token
        self.project_id = project_id
        self.key = key
        self.experiment_id = experiment_id
        self.upload_tfjs = upload_tfjs
        self.buffer = []
        self.lock = threading.Lock()
        self.closed = False

    def log(self, metrics):
        entry = plain(metrics)
        with self.lock:
            if not self.closed:
                self.buffer.append(entry)

    def take(self):
        """The reports collected so far, oldest first; the buffer is left empty."""
        with self.lock:
            taken, self.buffer = self.buffer, []
        return taken

    def close(self):
        """Takes no more reports; those collected stay for `take`."""
        with self.lock:
            self.closed = True


class OCRLogger:
    def __init__(self, run_until_complete, post_metrics_update, token, project_id, key,
                 experiment_id, update_interval=10):
        self.run_until_complete = run_until_complete
        self.post_metrics_update = post_metrics_update
        self.token = token
        self.project_id = project_id
        self.key = key
        self.experiment_id = experiment_id
        self.update_interval = update_interval
        self.pending = []
        self.last_post = time.monotonic()
        self.closed = False

    def log(self, metrics):
        if self.closed:
            return
        self.pending.append(plain(metrics))
        if time.monotonic() - self.last_post >= self.update_interval:
            self.flush()

    def flush(self):
        self.last_post = time.monotonic()
        if not self.pending:
            return
        batch, self.pending = self.pending, []
        self.run_until_complete(self.post_metrics_update(batch))

    def close(self):
        """Posts what is still pending; later reports are ignored."""
        if self.closed:
            return
        self.flush()
        self.closed = True
