import asyncio
import math
import socket
import types

import pytest

from fakes.logs import debug_records
from fakes.machine_socket import MachineSocket
from zimra.__internal.utils import websocket

TOKEN = "t&k=n #1/é"


@pytest.fixture
def credentials(sign_in):
    return sign_in(websocket, token=TOKEN)


@pytest.fixture
def console(monkeypatch):
    """The time-stamped console lines, as (kind, text)."""
    lines = []
    monkeypatch.setattr(
        websocket,
        "log",
        types.SimpleNamespace(
            dated=lambda text, start="": lines.append(("dated", text)),
            dated_error=lambda text, start="": lines.append(("error", text)),
        ),
    )
    return lines


@pytest.fixture
def platform():
    with MachineSocket(token=TOKEN) as running:
        yield running


class Inbox:
    """An on_message coroutine function that keeps what it is given."""

    def __init__(self, action=None):
        self.messages = []
        self.action = action

    async def __call__(self, message):
        self.messages.append(message)
        if self.action is not None:
            await self.action(message)


def client_for(platform, on_message=None, **options):
    options.setdefault("reconnection_interval", 0.05)
    return websocket.AsyncWebsocketClient(platform.uri("m-1"), on_message or Inbox(), with_auth=True, **options)


def run(coro, timeout=20):
    return asyncio.run(asyncio.wait_for(coro, timeout))


async def stop(task):
    task.cancel()
    with pytest.raises(asyncio.CancelledError):
        await task


def texts(console):
    return [text for _, text in console]


# Construction and the query string ------------------------------------------


@pytest.mark.parametrize(
    "query_params, with_auth, expected",
    [
        pytest.param({}, False, "", id="nothing-appended"),
        pytest.param({"a b": "c&d"}, False, "?a%20b=c%26d", id="caller-params-encoded"),
        pytest.param({"v": 2}, True, "?v=2&token=t%26k%3Dn%20%231%2F%C3%A9", id="token-last-and-encoded"),
        pytest.param({"token": "old", "v": 2}, True, "?token=t%26k%3Dn%20%231%2F%C3%A9&v=2", id="token-keeps-its-place"),
    ],
)
def test_query_string(credentials, query_params, with_auth, expected):
    given = dict(query_params)
    client = websocket.AsyncWebsocketClient("ws://host/machines/m-1/", Inbox(), with_auth=with_auth, query_params=given)

    assert client._AsyncWebsocketClient__get_query_string() == expected
    assert given == query_params
    assert credentials.token_reads == (1 if with_auth else 0)


def test_construction_without_a_stored_account_fails_before_reading_the_token(credentials):
    credentials.logged_in = False

    with pytest.raises(AssertionError, match="^you are not logged in$"):
        websocket.AsyncWebsocketClient("ws://host/", Inbox(), with_auth=True)

    assert credentials.token_reads == 0


def test_fields_after_construction(credentials):
    on_message = Inbox()
    client = websocket.AsyncWebsocketClient("ws://host/", on_message)

    assert (client.uri, client.on_message, client.timeout, client.reconnection_interval) == ("ws://host/", on_message, 300, 5)
    assert (client.query_params, client.connecting, client.connected_callbacks) == ({}, False, [])
    assert not hasattr(client, "ws")


def test_json_forms(credentials):
    client = websocket.AsyncWebsocketClient("ws://host/", Inbox())

    async def main():
        encoded = await client.encode_json({"b": "é", "a": [1, (2, None)], "n": math.inf})
        decoded = await client.decode_json('{"x": NaN}'.encode("utf-16"))
        return encoded, decoded

    encoded, decoded = run(main())
    assert encoded == '{"b": "\\u00e9", "a": [1, [2, null]], "n": Infinity}'
    assert math.isnan(decoded["x"])
    with pytest.raises(TypeError):
        run(client.send_json({"x": object()}))


# Connecting ------------------------------------------------------------------


def recording_callbacks(calls):
    """Two connected callbacks that note their names in `calls`."""
    async def first():
        calls.append("first")

    async def second():
        calls.append("second")

    return first, second


def test_connects_with_the_token_and_runs_every_callback(credentials, console, platform):
    calls = []
    client = client_for(platform)
    first, second = recording_callbacks(calls)

    async def main():
        for callback in (first, second, first):
            await client.add_connected_callback(callback)
        await client.connect()

    run(main())
    assert platform.paths == ["/machines/m-1/"] and platform.refused == 0
    assert calls == ["first", "second", "first"]
    assert console == [("dated", "connecting machine..."), ("dated", "connected")]
    assert client.connecting is False


def test_a_removed_callback_is_no_longer_awaited(credentials, console, platform):
    calls = []
    client = client_for(platform)
    first, second = recording_callbacks(calls)

    async def main():
        for callback in (first, second, first):
            await client.add_connected_callback(callback)
        await client.remove_connected_callback(first)
        await client.remove_connected_callback(lambda: None)  # never added: nothing happens
        await client.connect()

    run(main())
    assert calls == ["second", "first"]
    assert client.connected_callbacks == [second, first]


def test_the_token_never_reaches_the_library_log_even_at_debug_level(credentials, platform):
    import urllib.parse

    with debug_records("websockets.client") as records:
        run(client_for(platform).connect())

    assert "> GET /machines/m-1/?token=*** HTTP/1.1" in records
    assert [text for text in records if urllib.parse.quote(TOKEN, safe="") in text or TOKEN in text] == []


@pytest.mark.parametrize("status", [401, 403])
def test_a_refused_token_ends_the_attempts_at_once(credentials, console, platform, status):
    from websockets.exceptions import InvalidStatus

    credentials.token = "not-the-token"
    if status != 403:
        platform.refuse_with = status
    client = client_for(platform, reconnection_interval=60)

    with pytest.raises(InvalidStatus) as refused:
        run(client.connect())

    assert refused.value.response.status_code == status
    assert platform.refused == 1 and platform.connections == 0
    # The owner of the client reports it: the token won't pass by waiting.
    assert texts(console) == ["connecting machine..."]
    assert client.connecting is False and not hasattr(client, "ws")


@pytest.mark.parametrize("with_auth, refuse_with, cause", [
    pytest.param(True, 404, "server rejected WebSocket connection: HTTP 404", id="no-such-machine"),
    pytest.param(True, 503, "server rejected WebSocket connection: HTTP 503", id="platform-down"),
    # No stored token was sent, so the refusal says nothing about it.
    pytest.param(False, None, "server rejected WebSocket connection: HTTP 403", id="no-token-sent"),
])
def test_other_refusals_are_retried_with_their_cause_and_address(credentials, console, platform, with_auth,
                                                                 refuse_with, cause):
    platform.refuse_with = refuse_with
    client = websocket.AsyncWebsocketClient(platform.uri("m-1"), Inbox(), reconnection_interval=0.05,
                                            with_auth=with_auth)

    async def main():
        with pytest.raises(asyncio.TimeoutError):
            await asyncio.wait_for(client.connect(), 0.6)

    run(main())
    assert platform.refused >= 2 and platform.connections == 0
    line = f"machine connection error at ws://127.0.0.1:{platform.port}: {cause}"
    assert texts(console)[:4] == ["connecting machine...", line] * 2
    assert not hasattr(client, "ws")


def test_an_unreachable_platform_is_named_with_the_reason_and_never_with_the_token(credentials, console,
                                                                                  closed_port):
    port = closed_port
    client = websocket.AsyncWebsocketClient(f"ws://127.0.0.1:{port}/machines/m-1/", Inbox(),
                                            reconnection_interval=0.05, with_auth=True)

    async def main():
        with pytest.raises(asyncio.TimeoutError):
            await asyncio.wait_for(client.connect(), 0.3)

    run(main())
    [error, *_] = [text for kind, text in console if kind == "error"]
    assert error.startswith(f"machine connection error at ws://127.0.0.1:{port}: ")
    assert "Connect call failed" in error or "refused" in error.lower()
    assert not any("token" in text or "/machines/" in text for text in texts(console))


def test_a_peer_that_never_answers_the_handshake_is_named_once_the_handshake_bound_has_passed(
        credentials, console, monkeypatch):
    monkeypatch.setattr(websocket, "HANDSHAKE_TIMEOUT", 0.2)
    # Takes the connection (the system's backlog does) and never says a word.
    with socket.create_server(("127.0.0.1", 0)) as silent:
        port = silent.getsockname()[1]
        # The wait between frames stays at its 300 s: it bounds no handshake.
        client = websocket.AsyncWebsocketClient(f"ws://127.0.0.1:{port}/machines/m-1/", Inbox(),
                                                reconnection_interval=0.05, with_auth=True)

        async def main():
            connecting = asyncio.ensure_future(client.connect())
            for _ in range(3000):
                if len([kind for kind, _ in console if kind == "error"]) >= 2:
                    break
                await asyncio.sleep(0.01)
            await stop(connecting)

        run(main(), timeout=60)
    line = f"machine connection error at ws://127.0.0.1:{port}: the handshake did not finish in 0.2 s"
    assert texts(console)[:4] == ["connecting machine...", line] * 2
    assert client.timeout == 300 and not hasattr(client, "ws")


def test_the_token_never_shows_in_a_failures_text(credentials, console):
    # The library names the whole URL, query and token included, in this error.
    client = websocket.AsyncWebsocketClient("http://host/machines/m-1/", Inbox(), reconnection_interval=0.05,
                                            with_auth=True)

    async def main():
        with pytest.raises(asyncio.TimeoutError):
            await asyncio.wait_for(client.connect(), 0.2)

    run(main())
    [error, *_] = [text for kind, text in console if kind == "error"]
    assert error.startswith("machine connection error at http://host:80: http://host/machines/m-1/?token=*** ")
    assert "t%26k" not in error


def test_a_token_refused_on_reconnection_ends_the_receive_loop(credentials, console, platform):
    from websockets.exceptions import InvalidStatus

    client = client_for(platform)

    async def main():
        await client.connect()
        receiving = asyncio.create_task(client.recieve())
        await platform.until(lambda: platform.connections == 1)
        platform.token = "revoked"
        platform.drop()
        with pytest.raises(InvalidStatus):
            await asyncio.wait_for(receiving, 10)

    run(main())
    assert platform.refused == 1 and platform.connections == 1


def test_a_failing_callback_keeps_the_new_connection(credentials, console, platform):
    calls = []

    async def failing():
        calls.append("failing")
        raise KeyError("boom")

    async def later():
        calls.append("later")

    client = client_for(platform)

    async def main():
        await client.add_connected_callback(failing)
        await client.add_connected_callback(later)
        await client.connect()

    run(main())
    assert calls == ["failing"]
    assert texts(console) == ["connecting machine...", "connected",
                              f"machine connection error at ws://127.0.0.1:{platform.port}: 'boom'"]
    assert platform.connections == 1 and hasattr(client, "ws")


def test_a_replaced_connection_is_closed(credentials, console, platform):
    client = client_for(platform)

    async def main():
        await client.connect()
        await client.connect()
        await platform.until(lambda: platform.closed == [1])

    run(main())
    assert platform.connections == 2


# Receiving -------------------------------------------------------------------


def test_messages_reach_on_message_in_order(credentials, console, platform):
    inbox = Inbox()
    client = client_for(platform, inbox)

    async def main():
        await client.connect()
        receiving = asyncio.create_task(client.recieve())
        for n in range(3):
            platform.send({"n": n, "text": "é"})
        await platform.until(lambda: len(inbox.messages) == 3)
        await stop(receiving)

    run(main())
    assert inbox.messages == [{"n": 0, "text": "é"}, {"n": 1, "text": "é"}, {"n": 2, "text": "é"}]


def test_reconnects_after_a_drop_and_runs_the_callbacks_again(credentials, console, platform):
    inbox = Inbox()
    connected = []
    client = client_for(platform, inbox)

    async def callback():
        connected.append("callback")

    async def main():
        await client.add_connected_callback(callback)
        await client.connect()
        receiving = asyncio.create_task(client.recieve())
        platform.drop()
        await platform.until(lambda: len(connected) == 2 and platform.connections == 2)
        platform.send({"after": "reconnection"})
        await platform.until(lambda: inbox.messages)
        await stop(receiving)

    run(main())
    assert connected == ["callback", "callback"]
    assert texts(console) == ["connecting machine...", "connected", "disconnected", "connecting machine...", "connected"]
    assert inbox.messages == [{"after": "reconnection"}]


def test_a_silent_peer_is_pinged_and_kept_while_it_answers(credentials, console, platform):
    client = client_for(platform, timeout=0.2)

    async def main():
        await client.connect()
        receiving = asyncio.create_task(client.recieve())
        await platform.until(lambda: platform.pings >= 3)
        await stop(receiving)

    run(main())
    assert platform.connections == 1
    assert "disconnected" not in texts(console)


def test_a_peer_that_never_answers_the_ping_is_replaced(credentials, console, platform):
    client = client_for(platform, timeout=0.2)

    async def main():
        await client.connect()
        receiving = asyncio.create_task(client.recieve())
        platform.silence()
        await platform.until(lambda: platform.connections == 2)
        await stop(receiving)

    run(main())
    assert texts(console)[2:4] == ["disconnected", "connecting machine..."]


async def raise_os_error(message):
    raise OSError("disk full")


async def raise_key_error(message):
    raise KeyError("command")


NOT_JSON = "ignored a message that is not JSON: "


@pytest.mark.parametrize(
    "action, raw, outcome, errors",
    [
        pytest.param(raise_os_error, '{"a": 1}', "pinged", [], id="os-error-with-answered-ping"),
        pytest.param(raise_key_error, '{"a": 1}', "reconnected", [], id="other-error"),
        pytest.param(None, "not json", "skipped", [NOT_JSON + "Expecting value: line 1 column 1 (char 0)"],
                     id="undecodable-message"),
        pytest.param(None, b"\x80\x81", "skipped",
                     [NOT_JSON + "'utf-8' codec can't decode byte 0x80 in position 0: invalid start byte"],
                     id="binary-message-not-utf-8"),
        pytest.param(None, "[" * 100_000, "skipped",
                     [NOT_JSON + "maximum recursion depth exceeded while decoding a JSON array from a unicode "
                      "string"], id="nested-too-deep"),
    ],
)
def test_a_failure_while_handling_a_message(credentials, console, platform, action, raw, outcome, errors):
    inbox = Inbox(action)
    client = client_for(platform, inbox)

    async def main():
        await client.connect()
        receiving = asyncio.create_task(client.recieve())
        platform.send_raw(raw)
        if outcome == "reconnected":
            await platform.until(lambda: platform.connections == 2 and client.connecting is False)
        elif outcome == "pinged":
            await platform.until(lambda: platform.pings == 1)
        platform.send({"still": "listening"})
        await platform.until(lambda: {"still": "listening"} in inbox.messages)
        await stop(receiving)

    run(main())
    assert platform.connections == (2 if outcome == "reconnected" else 1)
    assert ("disconnected" in texts(console)) == (outcome == "reconnected")
    assert [text for kind, text in console if kind == "error"] == errors


def test_a_message_of_several_mebibytes_is_read(credentials, console, platform):
    inbox = Inbox()
    client = client_for(platform, inbox)
    big = {"payload": "x" * (12 * 2**20)}

    async def main():
        await client.connect()
        receiving = asyncio.create_task(client.recieve())
        platform.send(big)
        platform.send({"after": "it"})
        await platform.until(lambda: len(inbox.messages) == 2)
        await stop(receiving)

    run(main())
    assert inbox.messages == [big, {"after": "it"}]
    assert platform.connections == 1


# Sending ---------------------------------------------------------------------


def test_send_during_an_outage_waits_for_the_reconnection(credentials, console, platform):
    client = client_for(platform)

    async def main():
        await client.connect()
        receiving = asyncio.create_task(client.recieve())
        platform.drop()
        await platform.until(lambda: "disconnected" in texts(console))
        await client.send_json({"sent": "during the outage"})
        await platform.until(lambda: platform.received)
        await stop(receiving)

    run(main())
    assert platform.received == [(2, {"sent": "during the outage"})]
    assert texts(console).count("disconnected") == 1


def test_a_reply_sent_from_on_message_after_a_drop_does_not_block(credentials, console, platform):
    """The receive loop waits for on_message, so the reply's send brings the
    connection back itself."""
    replies = []

    async def reply(message):
        if message["n"] == 7:  # answered only once the connection is down
            await platform.until(lambda: client.ws.state.name == "CLOSED")
        await client.send_json({"reply-to": message["n"]})
        replies.append(message["n"])

    client = client_for(platform, Inbox(reply))

    async def main():
        await client.connect()
        receiving = asyncio.create_task(client.recieve())
        platform.send({"n": 7})
        platform.drop()
        await platform.until(lambda: replies)
        platform.send({"n": 8})
        await platform.until(lambda: len(replies) == 2)
        await stop(receiving)

    run(main())
    assert platform.received == [(2, {"reply-to": 7}), (2, {"reply-to": 8})]
    assert platform.connections == 2


def test_send_before_the_first_connection_waits_for_it(credentials, console, platform):
    client = client_for(platform)

    async def main():
        sending = asyncio.create_task(client.send_json({"early": True}))
        await asyncio.sleep(0)
        await client.connect()
        await sending
        await platform.until(lambda: platform.received)

    run(main())
    assert platform.connections == 1
    assert platform.received == [(1, {"early": True})]


def test_cancellation_propagates_out_of_send_and_receive(credentials, console, platform):
    client = client_for(platform, reconnection_interval=30)

    async def main():
        await client.connect()
        receiving = asyncio.create_task(client.recieve())
        platform.drop()
        await platform.until(lambda: "disconnected" in texts(console))
        sending = asyncio.create_task(client.send_json({"never": "sent"}))
        await asyncio.sleep(0.05)
        await stop(sending)
        await stop(receiving)

    run(main())
    assert platform.received == []
