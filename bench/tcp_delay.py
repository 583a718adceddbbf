#!/usr/bin/env python3
"""A TCP relay that adds latency: every byte received on either side of a connection is
passed on DELAY ms later, in order (a fixed one-way delay, as a network path gives, without
any limit on rate). The scanning-host simulation (bench/sim.py) runs one in front of each
scanning daemon, since the kernel here has no netem qdisc.

    tcp_delay.py --listen HOST:PORT --to HOST:PORT --delay-ms DELAY

Each accepted connection gets its own connection to the target; when the target cannot be
reached the client's connection is closed. When one side closes, what is still in flight
towards the other is delivered, then that side is closed too. One process, one thread
(asyncio); it runs until it is killed.
"""
import argparse
import asyncio
import time


async def pump(reader, writer, delay):
    """Copies reader to writer, each chunk delivered delay seconds after it arrived."""
    queue = asyncio.Queue()

    async def deliver():
        while True:
            due, data = await queue.get()
            if data is None:
                break
            wait = due - time.monotonic()
            if wait > 0:
                await asyncio.sleep(wait)
            writer.write(data)
            await writer.drain()

    sender = asyncio.ensure_future(deliver())
    try:
        while True:
            data = await reader.read(65536)
            if not data:
                break
            queue.put_nowait((time.monotonic() + delay, data))
        queue.put_nowait((0, None))
        await sender
    except (ConnectionError, OSError):
        sender.cancel()
    finally:
        try:
            writer.write_eof()
        except (OSError, RuntimeError):
            pass


async def serve_one(client_reader, client_writer, target, delay):
    try:
        up_reader, up_writer = await asyncio.open_connection(*target)
    except OSError:
        client_writer.close()
        return
    try:
        await asyncio.gather(pump(client_reader, up_writer, delay), pump(up_reader, client_writer, delay))
    except (ConnectionError, OSError):
        pass
    finally:
        up_writer.close()
        client_writer.close()


def split(address):
    host, _, port = address.rpartition(":")
    return host, int(port)


async def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--listen", required=True)
    ap.add_argument("--to", required=True)
    ap.add_argument("--delay-ms", type=float, default=0.0)
    a = ap.parse_args()
    target = split(a.to)
    delay = a.delay_ms / 1000.0
    host, port = split(a.listen)
    server = await asyncio.start_server(lambda r, w: serve_one(r, w, target, delay), host, port, backlog=256)
    print("ready", flush=True)
    async with server:
        await server.serve_forever()


if __name__ == "__main__":
    asyncio.run(main())
