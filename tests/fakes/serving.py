"""Life of a fake HTTP server: served from a daemon thread on 127.0.0.1."""
import threading


class ServedInThread:
    """start()/stop() and the context-manager protocol for a fake whose
    `_make_server()` returns a bound, listening socketserver. `stopping`
    is set while the server shuts down, so handlers that wait (scripted
    delays) end early."""

    _server = None
    _thread = None

    def _make_server(self):
        raise NotImplementedError

    @property
    def stopping(self):
        if "_stopping" not in self.__dict__:
            self._stopping = threading.Event()
        return self._stopping

    def start(self):
        self.stopping.clear()
        self._server = self._make_server()
        self._thread = threading.Thread(target=self._server.serve_forever, kwargs={"poll_interval": 0.05},
                                        name=type(self).__name__, daemon=True)
        self._thread.start()
        return self

    def stop(self):
        self.stopping.set()
        if self._server is not None:
            self._server.shutdown()
            self._server.server_close()
            self._thread.join(timeout=5)
            self._server = None

    def __enter__(self):
        return self.start()

    def __exit__(self, *exc):
        self.stop()
