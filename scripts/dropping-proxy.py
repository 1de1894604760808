#!/usr/bin/env python3
"""A TCP proxy for trying transfers on a bad link: it carries at most --rate bytes a second in
each direction (all connections together) and drops every open connection every --drop seconds.
It prints the bytes it carried each way every 10 s and when it ends (SIGINT or SIGTERM).

    python3 scripts/dropping-proxy.py --listen 8081 --target 127.0.0.1:8080 --rate 20e6 --drop 2
"""
import argparse, asyncio, signal, sys, time

ap = argparse.ArgumentParser()
ap.add_argument('--listen', type=int, required=True)
ap.add_argument('--target', required=True)  # host:port
ap.add_argument('--rate', type=float, default=20e6)
ap.add_argument('--drop', type=float, default=2.0)
args = ap.parse_args()
host, port = args.target.rsplit(':', 1)
port = int(port)

class Bucket:
    def __init__(self, rate):
        self.rate = rate; self.tokens = 0.0; self.last = time.monotonic()
    async def take(self, n):
        while True:
            now = time.monotonic()
            self.tokens = min(self.rate * 0.05, self.tokens + (now - self.last) * self.rate)
            self.last = now
            if self.tokens >= n or self.tokens >= self.rate * 0.05:
                self.tokens -= n
                return
            await asyncio.sleep(0.005)

up = Bucket(args.rate); down = Bucket(args.rate)
conns = set()
stats = {'up': 0, 'down': 0, 'drops': 0, 'conns': 0}

async def pipe(reader, writer, bucket, key):
    try:
        while True:
            data = await reader.read(65536)
            if not data:
                break
            await bucket.take(len(data))
            stats[key] += len(data)
            writer.write(data)
            await writer.drain()
    except Exception:
        pass
    finally:
        try: writer.close()
        except Exception: pass

async def handle(cr, cw):
    stats['conns'] += 1
    try:
        sr, sw = await asyncio.open_connection(host, port)
    except Exception:
        cw.close(); return
    entry = (cw, sw)
    conns.add(entry)
    await asyncio.gather(pipe(cr, sw, up, 'up'), pipe(sr, cw, down, 'down'))
    conns.discard(entry)

async def dropper():
    while True:
        await asyncio.sleep(args.drop)
        for cw, sw in list(conns):
            for w in (cw, sw):
                try:
                    w.transport.abort()
                except Exception:
                    pass
            stats['drops'] += 1
        conns.clear()

def report():
    print(f"carried up={stats['up']} down={stats['down']} connections={stats['conns']} drops={stats['drops']}", flush=True)

async def reporter():
    while True:
        await asyncio.sleep(10); report()

async def main():
    server = await asyncio.start_server(handle, '127.0.0.1', args.listen)
    loop = asyncio.get_running_loop()
    stop = loop.create_future()
    for s in (signal.SIGINT, signal.SIGTERM):
        loop.add_signal_handler(s, lambda: stop.done() or stop.set_result(None))
    tasks = [asyncio.create_task(dropper()), asyncio.create_task(reporter())]
    async with server:
        await stop
    report()

asyncio.run(main())
