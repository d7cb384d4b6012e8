"""A proxy in front of a registry, standing for an unreliable link to the source.

    source_proxy.py UPSTREAM CONTROL

Forwards every request to http://UPSTREAM. A blob larger than N bytes stops
after N bytes while the file CONTROL holds "cut N" (the connection is
dropped) or "stall N" (nothing more is sent, "stalled" is printed); while it
holds "type DIGEST TYPE", the manifest DIGEST is served with Content-Type
TYPE, whether asked for by tag or by digest; without the file everything
passes. Listens on 127.0.0.1 on a free port and prints
"listening on 127.0.0.1:PORT", then "request METHOD PATH" for every request.
"""
import asyncio
import sys

import aiohttp
from aiohttp import web

HOP = {"connection", "keep-alive", "transfer-encoding", "te", "trailer", "upgrade", "host", "content-length"}


def mode(control):
    try:
        with open(control) as f:
            words = f.read().split()
    except FileNotFoundError:
        return None, 0
    if words[0] == "type":
        return words[0], words[1:]
    return words[0], int(words[1])


def main():
    upstream, control = sys.argv[1], sys.argv[2]

    async def forward(request):
        print("request %s %s" % (request.method, request.path), flush=True)
        headers = {k: v for k, v in request.headers.items() if k.lower() not in HOP}
        body = await request.read()
        async with request.app["session"].request(request.method, "http://" + upstream + request.path_qs,
                                                  headers=headers, data=body or None,
                                                  allow_redirects=False) as up:
            out = {k: v for k, v in up.headers.items() if k.lower() not in HOP - {"content-length"}}
            kind, limit = mode(control)
            if kind == "type":
                if "/manifests/" in request.path and up.headers.get("Docker-Content-Digest") == limit[0]:
                    out = {k: v for k, v in out.items() if k.lower() != "content-type"}
                    out["Content-Type"] = limit[1]
                kind = None
            resp = web.StreamResponse(status=up.status, headers=out)
            await resp.prepare(request)
            size = int(up.headers.get("Content-Length", "0"))
            limited = kind and request.method == "GET" and "/blobs/" in request.path and size > limit
            sent = 0
            async for chunk in up.content.iter_chunked(1 << 16):
                if limited and sent + len(chunk) > limit:
                    await resp.write(chunk[:limit - sent])
                    if kind == "stall":
                        print("stalled", flush=True)
                        await asyncio.sleep(3600)
                    request.transport.close()
                    return resp
                await resp.write(chunk)
                sent += len(chunk)
            await resp.write_eof()
            return resp

    async def start(app):
        app["session"] = aiohttp.ClientSession(auto_decompress=False)

    async def stop(app):
        await app["session"].close()

    app = web.Application(client_max_size=1 << 30)
    app.on_startup.append(start)
    app.on_cleanup.append(stop)
    app.router.add_route("*", "/{tail:.*}", forward)

    async def run():
        runner = web.AppRunner(app, access_log=None)
        await runner.setup()
        site = web.TCPSite(runner, "127.0.0.1", 0)
        await site.start()
        port = site._server.sockets[0].getsockname()[1]
        print("listening on 127.0.0.1:%d" % port, flush=True)
        await asyncio.Event().wait()

    asyncio.run(run())


if __name__ == "__main__":
    main()
