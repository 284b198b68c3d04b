"""Sends a command and a block of data over a net link and prints what comes back.

    nebrix link echo 7000 --bind 127.0.0.1 &     # a peer that sends every packet back
    python3 link_example.py 127.0.0.1 7000
"""

import sys

import nebrix

if len(sys.argv) != 3 or not sys.argv[2].isdigit() or not 0 < int(sys.argv[2]) < 65536:
    sys.exit(f"usage: {sys.argv[0]} HOST PORT\n"
             f"  for example, with a peer that sends every packet back:\n"
             f"    nebrix link echo 7000 --bind 127.0.0.1 &\n"
             f"    python3 {sys.argv[0]} 127.0.0.1 7000")
host, port = sys.argv[1], int(sys.argv[2])

with nebrix.Runtime() as rt:  # starts the library's dispatcher; stops it at the end
    link = rt.link(host, port)  # returns once connected (LinkError otherwise)
    link.send_command(b"hello")  # one command packet: at most 1440 payload bytes
    block = bytes(range(256)) * 16  # 4096 bytes: data packets of 1440, 1440 and 1216
    link.send_data(block)

    reply = link.receive(timeout=5)
    print(f"{reply.kind.name} packet, seq {reply.seq}: {reply.payload!r}")
    got = b""
    while len(got) < len(block):
        packet = link.receive(timeout=5)
        got += packet.payload
        print(f"{packet.kind.name} packet, seq {packet.seq}: {len(packet.payload)} bytes")
    print("the data came back intact" if got == block else "the data came back changed")
