#!/usr/bin/env python3
"""A counter scale on a serial line, for tests and demos without hardware.

It holds one end of a pseudo-terminal pair (or opens a serial device node)
and answers the ecr and stx request/response protocols the way counter
scales do. What it weighs and how it behaves is read from a small JSON state
file before every reply, so a test or a technician changes it by rewriting
that file:

  {"protocol": "ecr",      ecr or stx
   "weight": "01.250",     the weight as the scale writes it
   "units": "KG",          ecr only: KG, LB, OZ, g, ... as the scale writes them
   "mode": "stable",       stable, motion, over, under, zeroerror, ramerror,
                           calerror, silent, garbage, raw
   "modeFor": "",          the commands the mode applies to ("W": weight requests
                           only); the others are answered as by a stable scale
   "raw": "",              mode raw: the exact reply (\\xNN escapes allowed)
   "delayMs": 0,           wait before replying (a slow scale)
   "splitMs": 0,           send the reply in two halves this far apart
   "zeroMs": 600,          after a zero request: in motion this long, then 0
   "present": true}        false: the port goes away (the link is removed)

  scaleemu.py --link PATH --state FILE [--log FILE]
      makes a pseudo-terminal pair and links PATH (for example a Wine
      prefix's dosdevices/com7) to the end the application opens
  scaleemu.py --device /dev/ttyS1 --state FILE
      answers on an existing serial device (a null-modem cable, a socat pair)
  scaleemu.py --device COM6 --baud 9600 --framing 7E1 --state FILE
      on Windows: answers on one end of a virtual null-modem pair (needs the
      pyserial package); the application opens the other end

It runs until SIGTERM or SIGINT.
"""
import argparse, json, os, signal, sys, time

if os.name == "posix":
    import select, termios, tty

LF, CR, STX, ETX = b"\n", b"\r", b"\x02", b"\x03"
DEFAULTS = {"protocol": "ecr", "weight": "00.000", "units": "KG", "mode": "stable", "modeFor": "", "raw": "",
            "delayMs": 0, "splitMs": 0, "zeroMs": 600, "present": True}


def parity_char(bits):
    """A status character: four bits, bits 4 and 5 set, bit 6 clear."""
    return bytes([0x30 | (bits & 0x0F)])


def stx_status(bits):
    return bytes([0x60 | (bits & 0x1F)])


class Scale:
    def __init__(self, state_path, log):
        self.state_path = state_path
        self.log = log
        self.zero_until = 0.0
        self.zeroed = None  # the weight a zero request took away, until the load changes
        self.requests = 0

    def state(self):
        s = dict(DEFAULTS)
        try:
            with open(self.state_path, encoding="utf-8-sig") as f:
                s.update(json.load(f))
        except (OSError, ValueError):
            pass
        return s

    def reply(self, command, s):
        """The reply to one command (bytes), or None for silence."""
        mode = s["mode"]
        if s["modeFor"] and command not in s["modeFor"]:
            mode = "stable"
        if mode == "silent":
            return None
        if mode == "garbage":
            return b"\x7f#&*\x15" + b"9" * 7 + b"\r"
        if mode == "raw":
            return s["raw"].encode("latin-1").decode("unicode_escape").encode("latin-1")
        zeroing = time.monotonic() < self.zero_until
        if command == "Z":
            self.zero_until = time.monotonic() + s["zeroMs"] / 1000.0
            self.zeroed = s["weight"]
            zeroing = True
        if self.zeroed is not None and self.zeroed != s["weight"]:
            self.zeroed = None
        if s["protocol"] == "stx":
            return self.stx(command, mode, s, zeroing)
        return self.ecr(command, mode, s, zeroing)

    def shown(self, s):
        """The weight on the display: zero after a zero request, until the load changes."""
        if self.zeroed is None:
            return s["weight"]
        return "".join("0" if c.isdigit() else c for c in s["weight"])

    def ecr(self, command, mode, s, zeroing):
        if command not in ("W", "S", "Z"):
            return LF + b"?" + CR + ETX
        s1, s2 = 0, 0
        if zeroing or mode == "motion":
            s1 |= 0x1
        if mode == "under":
            s2 |= 0x1
        if mode == "over":
            s2 |= 0x2
        if mode == "ramerror":
            s1 |= 0x4
        if mode == "calerror":
            s2 |= 0x8
        weight = self.shown(s)
        status = parity_char(s1) + parity_char(s2)
        if command == "W" and (s1, s2) == (0, 0) and mode != "zeroerror":
            return LF + (weight + s["units"]).encode() + CR + LF + status + CR + ETX
        return LF + status + CR + ETX

    def stx(self, command, mode, s, zeroing):
        if command == "Z":
            return STX + b"?" + stx_status(0x1) + CR
        if command != "W":
            return None
        bits = 0
        if zeroing or mode == "motion":
            bits |= 0x1
        if mode == "over":
            bits |= 0x2
        if mode == "under":
            bits |= 0x4
        if mode == "zeroerror":
            bits |= 0x8
        if bits:
            return STX + b"?" + stx_status(bits) + CR
        weight = self.shown(s)
        return STX + weight.encode() + CR


class Port:
    """One end the emulator holds; the other end is what the application opens."""

    def read(self, timeout):
        """What arrived within timeout seconds (b"" when nothing did)."""
        r, _, _ = select.select([self.fd], [], [], timeout)
        if not r:
            return b""
        try:
            return os.read(self.fd, 256)
        except OSError:
            time.sleep(timeout)
            return b""

    def write(self, data):
        os.write(self.fd, data)

    def __init__(self, link=None, device=None, baud=9600, framing="8N1"):
        self.link, self.device, self.baud, self.framing = link, device, baud, framing
        self.fd = self.keep = None

    def open(self):
        if self.device:
            self.fd = os.open(self.device, os.O_RDWR | os.O_NOCTTY)
            tty.setraw(self.fd)
            self.line_settings(self.fd)
            return
        self.fd, self.keep = os.openpty()
        # The application's end stays open here too, so that the emulator's
        # reads do not fail between the application's opens.
        tty.setraw(self.keep)
        attrs = termios.tcgetattr(self.keep)
        attrs[3] &= ~termios.ECHO
        termios.tcsetattr(self.keep, termios.TCSANOW, attrs)
        name = os.ttyname(self.keep)
        tmp = self.link + ".new"
        if os.path.lexists(tmp):
            os.unlink(tmp)
        os.symlink(name, tmp)
        os.replace(tmp, self.link)

    def line_settings(self, fd):
        """Baud rate and framing of a real serial device (a pseudo-terminal has none)."""
        attrs = termios.tcgetattr(fd)
        speed = getattr(termios, "B%d" % self.baud, None)
        if speed is not None:
            attrs[4] = attrs[5] = speed
        bits, parity, stop = self.framing[0], self.framing[1].upper(), self.framing[2]
        attrs[2] &= ~(termios.CSIZE | termios.PARENB | termios.PARODD | termios.CSTOPB)
        attrs[2] |= {"5": termios.CS5, "6": termios.CS6, "7": termios.CS7}.get(bits, termios.CS8)
        if parity in "EO":
            attrs[2] |= termios.PARENB | (termios.PARODD if parity == "O" else 0)
        if stop == "2":
            attrs[2] |= termios.CSTOPB
        try:
            termios.tcsetattr(fd, termios.TCSANOW, attrs)
        except termios.error as e:
            print("scaleemu: %s keeps its line settings (%s)" % (self.device, e), file=sys.stderr)

    def close(self):
        if self.link and os.path.lexists(self.link):
            os.unlink(self.link)
        for fd in (self.fd, self.keep):
            if fd is not None:
                os.close(fd)
        self.fd = self.keep = None


class WindowsPort:
    """A COM port on Windows, through pyserial (one end of a null-modem pair)."""

    def __init__(self, name, baud, framing):
        self.name, self.baud, self.framing = name, baud, framing
        self.port = None

    def open(self):
        import serial  # pyserial
        bits, parity, stop = int(self.framing[0]), self.framing[1].upper(), int(self.framing[2])
        self.port = serial.Serial(self.name, self.baud, bytesize=bits, parity=parity, stopbits=stop, timeout=0.05)

    def close(self):
        if self.port:
            self.port.close()
        self.port = None

    def read(self, timeout):
        return self.port.read(256)

    def write(self, data):
        self.port.write(data)


def main():
    ap = argparse.ArgumentParser(description="A counter scale on a serial line (ecr and stx protocols).")
    ap.add_argument("--link", help="make a pseudo-terminal pair and link this path to the application's end")
    ap.add_argument("--device", help="answer on this serial device instead")
    ap.add_argument("--state", required=True, help="the JSON state file, read before every reply")
    ap.add_argument("--log", help="append one line per request to this file")
    ap.add_argument("--baud", type=int, default=9600, help="--device: the baud rate (default 9600)")
    ap.add_argument("--framing", default="7E1", help="--device: data bits, parity, stop bits (default 7E1)")
    args = ap.parse_args()
    if bool(args.link) == bool(args.device):
        ap.error("give one of --link and --device")
    if os.name != "posix" and args.link:
        ap.error("--link needs a POSIX system; on Windows give --device COMn")

    running = [True]
    if hasattr(signal, "SIGTERM"):
        signal.signal(signal.SIGTERM, lambda *a: running.__setitem__(0, False))
    signal.signal(signal.SIGINT, lambda *a: running.__setitem__(0, False))
    log = open(args.log, "a", buffering=1) if args.log else None
    scale = Scale(args.state, log)
    port = WindowsPort(args.device, args.baud, args.framing) if os.name != "posix" else Port(args.link, args.device, args.baud, args.framing)
    present = scale.state()["present"]
    if present:
        port.open()
    pending = b""
    while running[0]:
        s = scale.state()
        if s["present"] != present:
            present = s["present"]
            port.open() if present else port.close()
            pending = b""
        if not present:
            time.sleep(0.05)
            continue
        data = port.read(0.05)
        if not data:
            continue
        pending += data
        while pending:
            if s["protocol"] == "stx":
                command, pending = chr(pending[0] & 0x7F), pending[1:]
            else:
                end = pending.find(CR)
                if end < 0:
                    break
                command, pending = pending[:end].decode("latin-1").strip(), pending[end + 1:]
            scale.requests += 1
            s = scale.state()
            out = scale.reply(command, s)
            if log:
                log.write("%.3f %s -> %r\n" % (time.time(), command, out))
            if out is None:
                continue
            if s["delayMs"]:
                time.sleep(s["delayMs"] / 1000.0)
            if s["splitMs"] and len(out) > 1:
                half = len(out) // 2
                port.write(out[:half])
                time.sleep(s["splitMs"] / 1000.0)
                out = out[half:]
            port.write(out)
    if present:
        port.close()


if __name__ == "__main__":
    main()
