#!/usr/bin/env python3
"""x_reset_race.py: a connection the X server has accepted survives another client's leaving.

An X server that resets when its last client disconnects closes, in that reset, every connection
it has accepted but not yet answered: a client that connects just as another one leaves gets no
reply at all, and XOpenDisplay fails with no reason given. This makes that order certain instead
of a matter of timing: B connects and waits, A connects after it (so the server has accepted B by
the time it answers A), completes its set-up with the cookie and leaves; then B sends its set-up,
with no cookie, and must get an answer (the refusal is one), not the end of the connection.

Runs on $DISPLAY (":N") with $XAUTHORITY, standard library only. Exit status 0 when B is
answered, 1 when the server closed it.
"""

import os
import socket
import struct
import sys
import time


def connect(number):
    # The abstract socket first, as libxcb does, then the file.
    for address in ("\0/tmp/.X11-unix/X%d" % number, "/tmp/.X11-unix/X%d" % number):
        s = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        try:
            s.connect(address)
            return s
        except OSError:
            s.close()
    sys.exit(f"x_reset_race.py: nothing listens on display :{number}")


def cookie(number):
    """The MIT-MAGIC-COOKIE-1 filed under this display in $XAUTHORITY."""
    with open(os.environ["XAUTHORITY"], "rb") as f:
        data = f.read()
    at = 0
    while at < len(data):
        fields = []
        (family,) = struct.unpack_from(">H", data, at)
        at += 2
        for _ in range(4):
            (length,) = struct.unpack_from(">H", data, at)
            fields.append(data[at + 2:at + 2 + length])
            at += 2 + length
        _, display, name, value = fields
        if display == str(number).encode() and name == b"MIT-MAGIC-COOKIE-1":
            return value
    sys.exit(f"x_reset_race.py: no cookie for display :{number} in $XAUTHORITY")


def setup(s, name=b"", value=b""):
    """Sends the connection set-up; returns the reply's status byte, or None at end of file."""
    pad = lambda b: b + b"\0" * (-len(b) % 4)
    reply = b""
    try:
        s.sendall(struct.pack("<BxHHHHxx", ord("l"), 11, 0, len(name), len(value)) + pad(name) +
                  pad(value))
        while len(reply) < 8:
            chunk = s.recv(8 - len(reply))
            if not chunk:
                return None
            reply += chunk
    except (BrokenPipeError, ConnectionResetError):
        return None
    return reply[0]


def main():
    number = int(os.environ["DISPLAY"].lstrip(":").split(".")[0])
    waiting = connect(number)
    time.sleep(0.2)
    leaving = connect(number)
    if setup(leaving, b"MIT-MAGIC-COOKIE-1", cookie(number)) != 1:
        sys.exit("x_reset_race.py: the client with the cookie was not admitted")
    leaving.close()
    time.sleep(0.5)  # time for the server to see it go, and to reset if it does
    status = setup(waiting)
    if status is None:
        print("the server closed a connection it had accepted when the other client left "
              "(it resets at its last client: start it with -noreset)")
        return 1
    print(f"the waiting connection was answered (status {status}) after the other client left")
    return 0


if __name__ == "__main__":
    sys.exit(main())
