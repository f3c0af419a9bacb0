"""The suite's closed port: a test that needs an address where nothing
listens keeps it so while other tests (other processes) bind ports beside
it."""
import errno
import socket

import pytest


def test_a_closed_port_refuses_connections_and_no_other_socket_takes_it(closed_port):
    with pytest.raises(ConnectionRefusedError):
        socket.create_connection(("127.0.0.1", closed_port), timeout=10).close()
    # As a test server beside it would bind, asking for address reuse.
    with socket.socket() as other:
        other.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        with pytest.raises(OSError) as refused:
            other.bind(("127.0.0.1", closed_port))
        assert refused.value.errno == errno.EADDRINUSE
