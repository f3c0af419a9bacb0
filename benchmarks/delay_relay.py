"""A TCP relay that stands for a long network link between the clients and a
server on this machine: every chunk is held for `delay` seconds in each
direction, so a request and its reply cost one round trip of 2 x delay, and
a new connection one more (the TCP handshake: the relay accepts at once, but
holds what the client sends until a round trip after the accept). These
machines have no netem queueing discipline; this takes its place.

It runs in PROCESSES processes of its own (one asyncio loop each), so it
shares no interpreter lock with a client in the benchmark's process, and
connections at once (a download in slices, a pull) are not held to one
core. One more process accepts the connections and deals them out in turn,
so that the connections of a burst land on different processes: taken by
whichever process woke first, two of a download's four slices often shared
one core, and the same download took a third longer from one round to the
next. Process i connects to the i-th of the upstream ports, taken in turn:
given one server per process, each server's connections are as even.

Each direction holds at most WINDOW bytes; past that it stops reading, as a
full TCP window would, and the link's rate is then at most WINDOW / delay.

    with DelayRelay([nginx_port], 0.025) as relay:
        url = f"http://127.0.0.1:{relay.port}/big.bin"

    python3 benchmarks/delay_relay.py UPSTREAM_PORT DELAY CHANNEL_FD
    python3 benchmarks/delay_relay.py accept LISTENING_FD CHANNEL_FD...

relay.cut() closes every connection through it: a client's next run starts
cold (new connections, new TLS handshakes), as a new process would, whatever
connections its previous run kept.
"""
import asyncio
import collections
import ctypes
import os
import select
import socket
import subprocess
import sys

WINDOW = 64 << 20
PROCESSES = 4
READ_SIZE = 1 << 20  # at most, each read from a socket (asyncio's own: 256 KiB)
# A stream already past BULK bytes held whose reads come small (TLS: one
# 16 KiB record a write) rests TICK before its next read, which then takes
# what came meanwhile. Read as it came, a TLS stream cost the relay twice
# the CPU of the same bytes in the clear, and made it the link's limit. The
# bytes that wait in the kernel are held up to TICK more than the delay:
# in a stream that deep, it moved none of the benchmark's figures.
SMALL_READ = 256 << 10
BULK = 1 << 20
TICK = 0.001
M_TRIM_THRESHOLD, M_MMAP_THRESHOLD = -1, -3  # mallopt()'s parameters


class Direction:
    """One way of one connection: chunks held until due, written in order."""

    def __init__(self, loop, delay, source_transport):
        self.loop = loop
        self.delay = delay
        self.source = source_transport
        self.destination = None  # a transport, once connected
        self.held = collections.deque()  # (due, bytes or None for the end)
        self.held_bytes = 0
        self.timer = None
        self.not_before = 0.0  # nothing is due earlier (the handshake)
        self.reading = True
        self.destination_full = False
        self.resting = False
        self.closed = False

    def take(self, data):
        if self.closed:
            return  # its destination is gone: the rest goes nowhere
        due = max(self.loop.time(), self.not_before) + self.delay
        self.held.append((due, data))
        if data is not None:
            self.held_bytes += len(data)
        if data is not None and len(data) < SMALL_READ and self.held_bytes >= BULK and not self.resting:
            self.resting = True
            self.loop.call_later(TICK, self.rested)
        self.throttle()
        if self.timer is None:
            self.timer = self.loop.call_at(due, self.flush)

    def rested(self):
        self.resting = False
        self.throttle()

    def flush(self):
        self.timer = None
        if self.destination is None:
            return  # the relay's connection to the server flushes once made
        now = self.loop.time()
        ready = []
        ended = False
        while self.held and self.held[0][0] <= now:
            _, data = self.held.popleft()
            if data is None:
                ended = True
                break
            ready.append(data)
            self.held_bytes -= len(data)
        for data in ready:
            if self.destination.is_closing():
                self.close()  # the peer hung up: what is left goes nowhere
                return
            self.destination.write(data)
        if ended:
            self.held.clear()
            self.held_bytes = 0
            self.destination.close()
            return
        if self.held:
            self.timer = self.loop.call_at(self.held[0][0], self.flush)
        self.throttle()

    def throttle(self):
        """Reads from the source while the link has room: its held bytes
        under the window and the destination taking what it is given."""
        want = self.held_bytes < WINDOW and not self.destination_full and not self.resting
        if want != self.reading and not self.source.is_closing():
            self.reading = want
            (self.source.resume_reading if want else self.source.pause_reading)()

    def close(self):
        """The destination went away: nothing more is held or written."""
        self.closed = True
        if self.timer is not None:
            self.timer.cancel()
            self.timer = None
        self.held.clear()
        self.held_bytes = 0


class Side(asyncio.Protocol):
    """One socket of a relayed connection; `outgoing` carries what it reads."""

    def __init__(self, relay):
        self.relay = relay
        self.outgoing = None
        self.incoming = None
        self.transport = None

    def connection_made(self, transport):
        self.transport = transport
        transport.max_size = READ_SIZE

    def data_received(self, data):
        self.outgoing.take(data)

    def eof_received(self):
        self.outgoing.take(None)
        return False

    def connection_lost(self, exc):
        if self.outgoing is not None:
            if exc is not None:
                self.outgoing.take(None)
        if self.incoming is not None and self.incoming.destination is self.transport:
            self.incoming.close()

    def pause_writing(self):
        if self.incoming is not None:
            self.incoming.destination_full = True
            self.incoming.throttle()

    def resume_writing(self):
        if self.incoming is not None:
            self.incoming.destination_full = False
            self.incoming.throttle()


class Client(Side):
    def connection_made(self, transport):
        self.relay.clients.add(self)
        super().connection_made(transport)
        transport.get_extra_info("socket").setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        loop = asyncio.get_running_loop()
        delay = self.relay.delay
        self.outgoing = Direction(loop, delay, transport)
        # The client may send at once; on a real link it would send its first
        # bytes a round trip later, once the handshake is through.
        self.outgoing.not_before = loop.time() + 2 * delay
        loop.create_task(self.connect(loop))

    async def connect(self, loop):
        try:
            _, server = await loop.create_connection(lambda: Side(self.relay), *self.relay.upstream)
        except OSError:
            self.transport.close()
            return
        server.transport.get_extra_info("socket").setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        server.incoming = self.outgoing
        self.outgoing.destination = server.transport
        server.outgoing = Direction(loop, self.relay.delay, server.transport)
        server.outgoing.destination = self.transport
        self.incoming = server.outgoing
        if self.outgoing.held and self.outgoing.timer is None:
            self.outgoing.flush()

    def connection_lost(self, exc):
        self.relay.clients.discard(self)
        super().connection_lost(exc)
        # A client that hung up takes no more of the reply: the server's side
        # closes too, as the client's reset would end it.
        if self.incoming is not None and not self.incoming.source.is_closing():
            self.incoming.source.close()

    def cut(self):
        for direction in (self.outgoing, self.incoming):
            if direction is not None:
                direction.close()
                if direction.destination is not None:
                    direction.destination.abort()
        self.transport.abort()


class Relay:
    def __init__(self, upstream, delay):
        self.upstream = upstream
        self.delay = delay
        self.clients = set()  # the connections open through the relay


def keep_freed_memory():
    """Chunks of up to a MiB, held a while: glibc would map and unmap each
    (a page fault for every page it touches); kept on the heap, freed chunks
    are reused warm."""
    try:
        libc = ctypes.CDLL("libc.so.6")
    except OSError:
        return
    libc.mallopt(M_MMAP_THRESHOLD, 32 << 20)
    libc.mallopt(M_TRIM_THRESHOLD, 1 << 30)


async def serve(upstream_port, delay, channel_fd):
    keep_freed_memory()
    relay = Relay(("127.0.0.1", upstream_port), delay)
    loop = asyncio.get_running_loop()
    channel = socket.socket(fileno=channel_fd)
    channel.setblocking(False)

    def receive():
        # The connections the accepting process deals to this one.
        try:
            message, connections, _, _ = socket.recv_fds(channel, 1, 16)
        except (BlockingIOError, InterruptedError):
            return
        if not message:
            loop.remove_reader(channel)
        for fd in connections:
            connection = socket.socket(fileno=fd)
            loop.create_task(loop.connect_accepted_socket(lambda: Client(relay), connection))

    loop.add_reader(channel, receive)
    print("ready", flush=True)
    # Each line "cut" on our standard input closes every connection (answered
    # by a line once done); the end of it ends the relay.
    reader = asyncio.StreamReader()
    await loop.connect_read_pipe(lambda: asyncio.StreamReaderProtocol(reader), sys.stdin)
    while (line := await reader.readline()) == b"cut\n":
        for client in list(relay.clients):
            client.cut()
        print("cut", flush=True)
    loop.remove_reader(channel)
    channel.close()


def deal(listening_fd, channel_fds):
    """Accepts every connection and hands it to the relay's processes in
    turn, until our standard input ends."""
    listening = socket.socket(fileno=listening_fd)
    channels = [socket.socket(fileno=fd) for fd in channel_fds]
    print("ready", flush=True)
    turn = 0
    while True:
        ready, _, _ = select.select([listening, sys.stdin], [], [])
        if sys.stdin in ready:
            return
        try:
            connection, _ = listening.accept()
        except (BlockingIOError, InterruptedError):
            continue
        with connection:
            socket.send_fds(channels[turn % len(channels)], [b"c"], [connection.fileno()])
        turn += 1


class DelayRelay:
    """The relay in child processes, for the length of a with block."""

    def __init__(self, upstream_ports, delay, processes=PROCESSES):
        self.upstream_ports = upstream_ports
        self.delay = delay
        self.count = processes
        self.port = None
        self.processes = []  # the relaying ones; cut() speaks to them
        self.dealer = None

    def _start(self, arguments, fds):
        process = subprocess.Popen([sys.executable, os.path.abspath(__file__), *map(str, arguments)],
                                   stdin=subprocess.PIPE, stdout=subprocess.PIPE, pass_fds=fds)
        if process.stdout.readline() != b"ready\n":
            process.kill()
            process.wait()
            raise RuntimeError("the delaying relay did not start")
        return process

    def __enter__(self):
        listening = socket.socket()
        ends = []
        try:
            listening.bind(("127.0.0.1", 0))
            listening.listen(4096)
            self.port = listening.getsockname()[1]
            for index in range(self.count):
                ours, theirs = socket.socketpair(socket.AF_UNIX, socket.SOCK_SEQPACKET)
                ends += [ours, theirs]
                upstream = self.upstream_ports[index % len(self.upstream_ports)]
                self.processes.append(self._start([upstream, repr(self.delay), theirs.fileno()], [theirs.fileno()]))
            channels = [end.fileno() for end in ends[::2]]
            self.dealer = self._start(["accept", listening.fileno(), *channels], [listening.fileno(), *channels])
        except BaseException:
            self.__exit__(None, None, None)
            raise
        finally:
            for end in [listening, *ends]:
                end.close()  # the relay's processes keep theirs
        return self

    def cut(self):
        """Closes every connection through the relay."""
        for process in self.processes:
            process.stdin.write(b"cut\n")
            process.stdin.flush()
        for process in self.processes:
            if process.stdout.readline() != b"cut\n":
                raise RuntimeError("the delaying relay ended")

    def __exit__(self, *exc):
        everyone = ([self.dealer] if self.dealer else []) + self.processes
        for process in everyone:
            process.stdin.close()
        for process in everyone:
            try:
                process.wait(timeout=10)
            except subprocess.TimeoutExpired:
                process.kill()
                process.wait()
        self.processes = []
        self.dealer = None


if __name__ == "__main__":
    if sys.argv[1] == "accept":
        deal(int(sys.argv[2]), [int(fd) for fd in sys.argv[3:]])
    else:
        asyncio.run(serve(int(sys.argv[1]), float(sys.argv[2]), int(sys.argv[3])))
