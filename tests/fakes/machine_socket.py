"""The platform's machine WebSocket, on 127.0.0.1, for client tests.

Runs a websockets server with its own event loop in its own thread. It checks
the "token" query parameter of every handshake (refusing a wrong one with
403; `refuse_with` answers every handshake with another status instead, as a
platform that is down or has no such machine does), records what arrives (decoded JSON messages, pings, request paths),
and can be told to send messages, to drop the connection without a closing
handshake, to cut it (the same, but reading on until the machine has closed
its side), or to fall silent (stop reading, so pings go unanswered).

    with MachineSocket(token="secret") as platform:
        client = AsyncWebsocketClient(platform.uri("m-1"), on_message, with_auth=True)
        ...
        platform.send({"command": "START"})
        platform.drop()
"""
import asyncio
import json
import threading
import urllib.parse
from http import HTTPStatus

from websockets.asyncio.server import ServerConnection, serve
from websockets.frames import Opcode


class MachineSocket:
    def __init__(self, token="machine-token"):
        self.token = token
        self.received = []  # (connection number, decoded message)
        self.paths = []  # request paths of accepted connections, query left out
        self.refused = 0
        # An HTTP status that every handshake gets instead of the token check.
        self.refuse_with = None
        self.connections = 0
        self.closed = []  # numbers of connections that have ended
        self.pings = 0
        # Messages sent to every new connection as soon as it opens.
        self.greetings = []
        self._current = None
        self._loop = None
        self._server = None
        self._thread = None
        self._ready = threading.Event()

    # Test side -------------------------------------------------------------
    def uri(self, machine="m-1"):
        return f"ws://127.0.0.1:{self.port}/machines/{machine}/"

    @property
    def messages(self):
        return [message for _, message in self.received]

    def send(self, message):
        """Sends `message` (JSON) over the current connection."""
        self.send_raw(json.dumps(message))

    def send_raw(self, text):
        async def sending():
            await (await self._connection()).send(text)

        self._call(sending())

    def drop(self):
        """Ends the current connection at once, without a closing handshake."""

        async def dropping():
            (await self._connection()).transport.abort()

        self._call(dropping())

    def cut(self):
        """Ends the current connection without a closing handshake, as a
        broken link does, yet loses nothing that crossed the wire: the
        platform stops writing and reads on until the machine closes its
        side. What the machine sends after it noticed must go out again."""

        async def cutting():
            (await self._connection()).transport.write_eof()

        self._call(cutting())

    def silence(self):
        """Stops reading the current connection: no message and no ping gets through."""

        async def silencing():
            (await self._connection()).transport.pause_reading()

        self._call(silencing())

    async def until(self, condition, timeout=5.0):
        """Waits, on the caller's loop, until condition() holds."""
        for _ in range(int(timeout / 0.01)):
            if condition():
                return
            await asyncio.sleep(0.01)
        raise AssertionError("condition not met in time")

    # Lifecycle -------------------------------------------------------------
    def start(self):
        self._thread = threading.Thread(target=self._run, daemon=True)
        self._thread.start()
        if not self._ready.wait(10):
            raise RuntimeError("machine socket did not start")
        return self

    def stop(self):
        if self._loop is not None:
            self._loop.call_soon_threadsafe(self._stopping.set_result, None)
            self._thread.join(timeout=10)
            self._loop = None

    def __enter__(self):
        return self.start()

    def __exit__(self, *exc):
        self.stop()

    # Server side -----------------------------------------------------------
    def _call(self, coroutine):
        asyncio.run_coroutine_threadsafe(coroutine, self._loop).result(timeout=5)

    async def _connection(self):
        # The handler of a connection the client sees as open may not have
        # started yet.
        for _ in range(500):
            if self._current is not None:
                return self._current
            await asyncio.sleep(0.01)
        raise AssertionError("no client connected")

    def _run(self):
        asyncio.run(self._serve())

    async def _serve(self):
        self._loop = asyncio.get_running_loop()
        self._stopping = self._loop.create_future()
        owner = self

        class Recording(ServerConnection):
            def process_event(self, event):
                if getattr(event, "opcode", None) is Opcode.PING:
                    owner.pings += 1
                super().process_event(event)

        async with serve(
            self._handle, "127.0.0.1", 0, process_request=self._check_token,
            create_connection=Recording, ping_interval=None, close_timeout=0.5,
        ) as server:
            self.port = server.sockets[0].getsockname()[1]
            self._ready.set()
            await self._stopping

    def _check_token(self, connection, request):
        if self.refuse_with is not None:
            self.refused += 1
            return connection.respond(HTTPStatus(self.refuse_with), "refused\n")
        parsed = urllib.parse.urlsplit(request.path)
        tokens = urllib.parse.parse_qs(parsed.query, keep_blank_values=True).get("token")
        if tokens != [self.token]:
            self.refused += 1
            return connection.respond(HTTPStatus.FORBIDDEN, "invalid token\n")
        self.paths.append(parsed.path)
        return None

    async def _handle(self, connection):
        self.connections += 1
        number = self.connections
        self._current = connection
        try:
            for message in self.greetings:
                await connection.send(json.dumps(message))
            async for text in connection:
                try:
                    self.received.append((number, json.loads(text)))
                except ValueError:
                    self.received.append((number, text))
        except Exception:
            pass
        finally:
            if self._current is connection:
                self._current = None
            self.closed.append(number)
