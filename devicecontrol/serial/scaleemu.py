#!/usr/bin/env python3
"""A POS scale on a serial line, for tests, demos and benchmarks without hardware.

It holds one end of a pseudo-terminal pair (or opens a serial device node)
and speaks the protocols counter scales and scanner-scales speak, in the
forms they send in normal use. What it weighs and how it behaves is read from
a small JSON state file before every reply, so a test or a technician changes
it by rewriting that file:

  {"protocol": "ecr",      ecr (NCI), stx (8213/8217), scanner (scanner-scale,
                           single cable), cas (ENQ/DC1), continuous, dialog04
                           (Dialog 02/04 checkout scale), dialog06 (with the
                           checksum dialogue)
   "weight": "01.250",     the weight as the scale writes it
   "units": "KG",          KG, LB, OZ, g, ... as the scale writes them (ecr,
                           cas, continuous; scanner: KG gives 5 digits of
                           grams, anything else 4 digits of 1/100 lb)
   "mode": "stable",       stable, motion, over, under, zeroerror, ramerror,
                           calerror, silent, garbage, raw
   "modeFor": "",          the commands the mode applies to ("W": weight requests
                           only); the others are answered as by a stable scale
   "raw": "",              mode raw: the exact reply (\\xNN escapes allowed)
   "delayMs": 0,           wait before replying (a slow scale)
   "lateOnceMs": 0,        the next reply to a weight request (W, S14, S11, DC1)
                           waits this long, once for each change of the state
                           file that leaves it set (a scale or USB adapter that
                           answers one request late); requests that come
                           meanwhile are answered after it, in order
   "nak": false,           cas: ENQ is answered NAK, not ready (the CAS AP-1 ECR
                           manual: ACK yes, NAK no, and the ECR asks again)
   "splitMs": 0,           send the reply in two halves this far apart
   "zeroMs": 600,          after a zero request: in motion this long, then 0
   "zeroRefused": false,   a zero request is refused (outside the zero range)
   "present": true,        false: the port goes away (the link is removed)
   "net": false,           the scale weighs net (stx "N" and status bit 5,
                           ecr status byte 3, continuous "NT")
   "model": "8217",        stx: 8217 (status bit 5 = net) or 8213 (bit 5 always 1)
   "statusBytes": 2,       ecr: the status chain's length, 2, 3 or 4
   "statusS": false,       ecr: an "S" before the status bytes
   "fill": true,           ecr: over / under capacity and zero error keep the
                           weight field, filled with ^ _ -; false: status only
   "echo": false,          the scale echoes every request before its reply
   "barcodeEveryMs": 0,    scanner: an unsolicited barcode this often
   "barcode": "A012345678905",  scanner: symbology and data after "S08"
   "casSoh": "01",         cas: the block's first byte, 01 or 81
   "casDigits": 6,         cas: the weight field's width with its point, 6 or 7
   "periodMs": 100,        continuous: the line period
   "deviceId": "",         continuous: a device id (and a lamp byte) after the mode
   "zeroPad": false,       continuous: the weight zero-padded, signed only when
                           negative ("0001.250"; CAS indicators)
   "format": "mode",       continuous: "mode" sends state, weighing mode, weight
                           ("ST,GS,+  1.250kg"); "standard" A&D's standard format
                           ("ST,+0001.250 kg": header, data, a 3-character unit)
   "wireBaud": 0,          pace every byte sent at this baud (10 bits a
                           character); 0: the --wire-baud option (default none)
   The Dialog checkout scales (dialog04, dialog06) weigh "weight" in "units"
   (KG; LB, with "lbStep" 0.01 or 0.005; LBOZ) and compute the price to pay
   from the unit price the POS sent (rounded half up), the net weight after
   the tare; "mode" motion, measuring (status 22), under, over, silent,
   garbage, raw as above, and:
   "minimumWeight": 40,    below this many of record 02's weight counts: status 30
   "once": false,          the same weighing is given once: asked again without a
                           change of the weight, status 21
   "status": "",           EOT ENQ is answered NAK with this status (two digits)
   "priceStatus": "",      the price record is answered NAK with this status
   "unitPriceDigits": 6,   record 02's unit price in 5 digits (when it fits) or 6
   "polynomial": "",       dialog06: the scale maker's polynomial (hexadecimal) the
                           checksums are checked with; empty: none is valid
   "random": "",           dialog06: the random number Z (two hex digits); empty: random
   "checksumEvery": 50,    dialog06: ask for the checksums after this many weighings
   "checksumNow": false}   dialog06: ask at the next price record, once for each
                           change of the state file that leaves it set (it also
                           asks after starting and after an error)

  scaleemu.py --link PATH --state FILE [--log FILE] [--wire-baud N]
      makes a pseudo-terminal pair and links PATH (for example a Wine
      prefix's dosdevices/com7) to the end the application opens
  scaleemu.py --device /dev/ttyS1 --state FILE
      answers on an existing serial device (a null-modem cable, a socat pair)
  scaleemu.py --device COM6 --baud 9600 --framing 7E1 --state FILE
      on Windows: answers on one end of a virtual null-modem pair (needs the
      pyserial package); the application opens the other end

It runs until SIGTERM or SIGINT. What it sends is never held back for the
application: when the application's end does not read (its port is closed),
a pseudo-terminal keeps what came until its buffer is full and the rest is
lost, as a serial line loses what nobody takes.

The frames follow the scales' own manuals:
  ecr       NCI / Weigh-Tronix SCP-01 ("NCI General Serial Communications
            Protocol"), the Mettler Toledo DIVA service manual's ECR section
            (status chain, bit 6 = another byte follows, four bytes), the
            Brecknell 67xxU / PS1000 manuals (^ _ - fill characters, "S" prefix;
            the weight with the point where the display has it, so a scale
            weighing in 0.005 lb steps sends three decimals)
  stx       the DIVA manual's 8217 status byte table; Brecknell 3700LP and
            67xxU 8213 tables (weight forms, echo mode; Z answered with the
            status after the request, whether the zero was taken or not), the
            Rice Lake BenchPro 8213 status bits
  scanner   the scanner-scale single-cable protocol (9600 7O1; S11, S14,
            S140..S145, S08 barcodes); the CORE-POS Magellan driver reads the
            same frames
  cas       CAS PD-II type 6 interface (ENQ / ACK / DC1, SOH STX status sign
            weight units BCC ETX EOT; no zero command) and the AP-1 ECR manual
            (BCC = XOR of the data bytes); the Ohaus Aviator 7000 service
            manual's ENQ/DC1 format (weight W4W3.W2W1W0)
  dialog04, dialog06  the Mettler Toledo DIVA service manual (Dialog 06 records
            and dialogue, pp. 53-55: record 02 with X, 5 weight, 5/6 unit price
            and 6 price digits; the record 09 statuses; record 11 and the
            checksum order of events), the Ohaus Aviator 7000 service manual
            (Dialog 02/04 at 2400/4800 7O1, the ENQ answered NAK in motion, under
            zero or over capacity, pp. 38-45), the Dibal DPOS400 and Cely PI100
            Dialog 06 pages (records 01, 03, 04, 05 with the 13-character text,
            record 10 with up to five 8-digit groups, at least one); the
            rotation and the division as Coop IT Easy's Odoo Dialog 06 driver
  continuous  CAS 22-byte format (NT-200, CI-600D, PDS), the Liden, Triner and
            Salter Brecknell continuous formats (ST/US/OL, GS/NT, 8-byte data);
            A&D's standard format in the GC, EK-L, FG and HV-G manuals (ST, US,
            OL headers, polarity and 8 zero-filled characters, 3-character unit)
"""
import argparse, decimal, json, os, random, signal, sys, time

if os.name == "posix":
    import select, termios, tty

LF, CR, STX, ETX = b"\n", b"\r", b"\x02", b"\x03"
SOH, EOT, ENQ, ACK, DC1, ESC = b"\x01", b"\x04", b"\x05", b"\x06", b"\x11", b"\x1b"
DEFAULTS = {"protocol": "ecr", "weight": "00.000", "units": "KG", "mode": "stable", "modeFor": "", "raw": "",
            "delayMs": 0, "splitMs": 0, "zeroMs": 600, "zeroRefused": False, "present": True,
            "net": False, "model": "8217", "statusBytes": 2, "statusS": False, "fill": True, "echo": False,
            "barcodeEveryMs": 0, "barcode": "A012345678905", "casSoh": "01", "casDigits": 6,
            "periodMs": 100, "deviceId": "", "zeroPad": False, "format": "mode", "wireBaud": 0}
GARBAGE = b"\x7f#&*\x15" + b"9" * 7 + b"\r"
# How the scale behaves beside what it weighs (the link's timing and answers).
DEFAULTS.update({"lateOnceMs": 0, "nak": False})
# The Dialog checkout scales.
DEFAULTS.update({"lbStep": "0.01", "unitPriceDigits": 6, "minimumWeight": 40, "once": False, "status": "",
                 "priceStatus": "", "polynomial": "", "random": "", "checksumEvery": 50, "checksumNow": False})
NAK = b"\x15"


def escaped(text):
    return text.encode("latin-1").decode("unicode_escape").encode("latin-1")


def digits_only(weight):
    """The weight's digits: the state gives it as the display writes it."""
    return "".join(c for c in weight if c.isdigit())


class Weighing:
    """What the load cell reports: the mode in force and the displayed weight."""

    def __init__(self):
        self.zero_until = 0.0
        self.zeroed = None  # the weight a zero request took away, until the load changes

    def mode(self, s, command_kind):
        mode = s["mode"]
        if s["modeFor"] and command_kind not in s["modeFor"]:
            return "stable"
        return mode

    def zero(self, s, mode):
        """A zero request: True when the scale takes it (stable and within range)."""
        if s["zeroRefused"] or mode == "motion" or self.zeroing():
            return False
        self.zero_until = time.monotonic() + s["zeroMs"] / 1000.0
        self.zeroed = s["weight"]
        return True

    def zeroing(self):
        return time.monotonic() < self.zero_until

    def shown(self, s):
        """The weight on the display: zero after a zero request, until the load changes."""
        if self.zeroed is not None and self.zeroed != s["weight"]:
            self.zeroed = None
        if self.zeroed is None:
            return s["weight"]
        return "".join("0" if c.isdigit() else c for c in s["weight"])

    def in_motion(self, mode):
        return mode == "motion" or self.zeroing()


def at_zero(weight):
    return digits_only(weight).strip("0") == ""


class Ecr:
    """NCI: W / S / Z CR; LF [weight units CR LF] [S] status... CR ETX."""
    name = "ecr"

    @staticmethod
    def commands(pending):
        out = []
        while True:
            end = pending.find(CR)
            if end < 0:
                return out, pending
            raw = pending[:end + 1]
            out.append((pending[:end].decode("latin-1").strip(), raw))
            pending = pending[end + 1:]

    @staticmethod
    def status(s, mode, motion, zero, weight_shown):
        """The status chain: byte 1 (bit 6 clear), byte 2 and on: bit 6 = another byte follows."""
        count = max(2, min(4, int(s["statusBytes"])))
        b = [0x30] * count
        if motion:
            b[0] |= 0x01
        if zero:
            b[0] |= 0x02
        if mode == "ramerror":
            b[0] |= 0x04
        if mode == "under":
            b[1] |= 0x01
        if mode == "over":
            b[1] |= 0x02
        if mode == "calerror":
            b[1] |= 0x08
        if count >= 3:
            if s["net"]:
                b[2] |= 0x04
            if mode == "zeroerror":
                b[2] |= 0x08
        if count >= 4:
            if at_zero(weight_shown) and not motion:
                b[3] |= 0x02
            if s["units"].lower() in ("kg", "g"):
                b[3] |= 0x04
        for k in range(1, count - 1):
            b[k] |= 0x40
        return (b"S" if s["statusS"] else b"") + bytes(b)

    def reply(self, command, mode, s, weighing):
        if command not in ("W", "S", "Z"):
            return LF + b"?" + CR + ETX
        taken = command == "Z" and weighing.zero(s, mode)
        weight = weighing.shown(s)
        # A zero the scale took is answered at zero; the reads after it see
        # the scale settle (in motion) for zeroMs. A refused one is answered
        # without the zero flag.
        motion = weighing.in_motion(mode) and not taken
        zero = taken or (command != "Z" and at_zero(weight) and not motion and mode == "stable")
        status = self.status(s, mode, motion, zero, weight)
        tail = LF + status + CR + ETX
        if command != "W" or mode in ("ramerror", "calerror") or motion:
            return tail
        fills = {"over": "^", "under": "_", "zeroerror": "-"}
        if mode in fills:
            if not s["fill"]:
                return tail
            weight = fills[mode] * len(weight)
        return LF + (weight + s["units"]).encode("latin-1") + CR + tail


class Stx:
    """8213 / 8217: W, Z (single characters); STX weight [N] CR or STX ? status CR."""
    name = "stx"

    @staticmethod
    def commands(pending):
        out = [(chr(c & 0x7F), bytes([c])) for c in pending if (c & 0x7F) not in (0x0A, 0x0D)]
        return out, b""

    @staticmethod
    def status(s, bits):
        """Bit 6 always 1; bit 5 net on an 8217, always 1 on an 8213."""
        net = s["net"] or str(s["model"]) == "8213"
        return bytes([0x40 | (0x20 if net else 0) | (bits & 0x1F)])

    @staticmethod
    def state_bits(mode, weighing):
        """Bits 0-3: motion, over capacity, under zero, outside the zero capture range."""
        bits = 0
        if weighing.in_motion(mode):
            bits |= 0x01
        if mode == "over":
            bits |= 0x02
        if mode == "under":
            bits |= 0x04
        if mode == "zeroerror":
            bits |= 0x08
        return bits

    def reply(self, command, mode, s, weighing):
        if command == "Z":
            # The status after the request, whether the zero was taken or not:
            # centre of zero when it was, else the state that kept it from
            # zeroing. Over capacity is beyond any zero range.
            if mode != "over" and weighing.zero(s, mode):
                return STX + b"?" + self.status(s, 0x10) + CR
            bits = self.state_bits(mode, weighing) | (0x08 if s["zeroRefused"] else 0)
            return STX + b"?" + self.status(s, bits) + CR
        if command != "W":
            return STX + b"?" + self.status(s, 0) + CR
        bits = self.state_bits(mode, weighing)
        if bits:
            return STX + b"?" + self.status(s, bits) + CR
        weight = weighing.shown(s).encode("latin-1")
        return STX + weight + (b"N" if s["net"] else b"") + CR


class Scanner:
    """Scanner-scale on the scanner's cable: S11 / S14 CR; S14n... CR; S08 barcodes."""
    name = "scanner"

    @staticmethod
    def commands(pending):
        return Ecr.commands(pending)

    @staticmethod
    def digits(s, weight):
        width = 5 if s["units"].lower() in ("kg", "g") else 4
        return digits_only(weight)[-width:].rjust(width, "0").encode()

    def weigh(self, mode, s, weighing):
        """The S14 status digit and the weight digits for S144."""
        if weighing.in_motion(mode):
            return b"1", b""
        if mode == "over":
            return b"2", b""
        if mode == "under":
            return b"5", b""
        if mode in ("zeroerror", "ramerror", "calerror"):
            return b"0", b""
        weight = weighing.shown(s)
        if at_zero(weight):
            return b"3", b""
        return b"4", self.digits(s, weight)

    def reply(self, command, mode, s, weighing):
        if command == "S14":
            code, digits = self.weigh(mode, s, weighing)
            return b"S14" + code + digits + CR
        if command == "S11":
            # Waits for a stable weight: nothing while the load moves.
            code, digits = self.weigh(mode, s, weighing)
            if code == b"4":
                return b"S11" + digits + CR
            if code == b"3":
                return b"S11" + self.digits(s, "0") + CR
            return None
        return None

    @staticmethod
    def barcode(s):
        return b"S08" + s["barcode"].encode("latin-1") + CR


class Cas:
    """CAS: ENQ -> ACK; DC1 -> SOH STX status sign weight units BCC ETX EOT; no zero command."""
    name = "cas"

    def __init__(self):
        self.asked = False  # an ENQ was answered: the next DC1 gets the block

    @staticmethod
    def commands(pending):
        out = []
        while pending:
            c = pending[:1]
            if c in (ENQ, DC1):
                out.append(({ENQ: "ENQ", DC1: "DC1"}[c], c))
            pending = pending[1:]  # any other byte: the scale does not know it
        return out, pending

    @staticmethod
    def bcc(data):
        x = 0
        for c in data:
            x ^= c
        return bytes([x])

    def block(self, mode, s, weighing):
        width = 7 if int(s["casDigits"]) == 7 else 6
        status = b"U" if weighing.in_motion(mode) else b"S"
        weight = weighing.shown(s)
        sign = b" "
        if mode == "over":
            sign, field = b"F", b"F" * width
        else:
            if mode == "under" or weight.lstrip().startswith("-"):
                sign = b"-"
            body = weight.lstrip(" +-")
            field = body.rjust(width, "0")[-width:].encode("latin-1")
        units = s["units"].lower().encode("latin-1")
        data = status + sign + field + units
        soh = bytes([int(str(s["casSoh"]), 16) & 0xFF])
        return soh + STX + data + self.bcc(data) + ETX + EOT

    def reply(self, command, mode, s, weighing):
        if command == "ENQ":
            self.asked = True
            return ACK
        if command == "DC1":
            if not self.asked:
                return None
            self.asked = False
            return self.block(mode, s, weighing)
        return None


class Continuous:
    """Sends "ST,GS,+  1.250kg" CR LF (or "ST,+0001.250 kg" CR LF) every period without being asked."""
    name = "continuous"

    @staticmethod
    def commands(pending):
        return [], b""

    def reply(self, command, mode, s, weighing):
        return None

    @staticmethod
    def line(mode, s, weighing):
        if mode == "garbage":
            return GARBAGE + LF
        motion = weighing.in_motion(mode)
        state = b"OL" if mode == "over" else b"US" if motion else b"ST"
        kind = b"NT" if s["net"] else b"GS"
        weight = weighing.shown(s)
        negative = mode == "under" or weight.lstrip().startswith("-")
        body = weight.lstrip(" +-")
        if s["format"] == "standard":
            return Continuous.standard(state, mode, negative, body, s["units"])
        if s["zeroPad"]:
            # The CAS form: eight characters with leading zeros, a sign only
            # when negative ("000013.5", "-00013.5").
            data = (("-" + body.rjust(7, "0")) if negative else body.rjust(8, "0")).encode("latin-1")
        else:
            data = (("-" if negative else "+") + body.rjust(7)).encode("latin-1")
        units = s["units"].lower().encode("latin-1")
        head = state + b"," + kind + b","
        if s["deviceId"]:
            # The 22-byte form: id, lamp byte (bit 7 set, bit 6 stable, bit 2
            # gross, bit 0 at zero), then a blank before the units.
            lamp = 0x80 | (0 if motion else 0x40) | (0 if s["net"] else 0x04) | (0x01 if at_zero(weight) else 0)
            head += str(s["deviceId"])[:1].encode("latin-1") + bytes([lamp]) + b","
            units = b" " + units
        return head + data + units + CR + LF

    @staticmethod
    def standard(state, mode, negative, body, units):
        """A&D's standard format: header, polarity and 8 characters zero-filled,
        the unit right-aligned in 3; out of range the digits are all 9s."""
        field = body.rjust(8, "0")
        if mode == "over":
            field = "".join("9" if c.isdigit() else c for c in field)
        data = ("-" if negative and not at_zero(body) else "+") + field  # zero is positive
        unit = units.lower().rjust(3)
        return state + b"," + data.encode("latin-1") + unit.encode("latin-1") + CR + LF


def check_value(cs, polynomial):
    """KW: the remainder of CS x 2^16 divided by the 17-bit polynomial (long division, bit by bit)."""
    r = cs << 16
    for bit in range(31, 15, -1):
        if r & (1 << bit):
            r ^= polynomial << (bit - 16)
    return r & 0xFFFF


def rotate_left(v, n):
    n &= 15
    return ((v << n) | (v >> (16 - n))) & 0xFFFF if n else v


def rotate_right(v, n):
    return rotate_left(v, (16 - (n & 15)) & 15)


class Dialog:
    """Dialog 02/04 checkout scales: the POS sends EOT STX record ETX (01 unit price,
    03 unit price and tare, 04/05 with a text, 08 status request) and EOT ENQ for the
    result; the scale answers ACK or NAK, STX 02 ESC X ESC weight ESC unit price ESC
    price to pay ETX, STX 09 ESC status ETX. Dialog 06 (Dialog06 below) adds the
    checksum dialogue. The scale computes the price to pay itself, rounded half up."""
    name = "dialog04"
    checksums = False

    def __init__(self):
        self.price = None      # the accepted unit price and tare, (price, tare grams)
        self.status = 0        # what record 08 answers
        self.delivered = None  # the net weight digits of the last result ("once")
        self.weighings = 0
        self.check_due = self.checksums  # a Dialog 06 scale asks after power-on
        self.asked = None      # the random number of a pending request for the checksums
        self.verdict = None    # the checksums received: valid or not, told at the next EOT ENQ
        self.check_failed = False  # invalid checksums: no weights until a valid check

    @staticmethod
    def commands(pending):
        """EOT ENQ, and EOT STX ... ETX as the record between STX and ETX; bytes
        before an EOT are not a record and are dropped."""
        out = []
        while True:
            at = pending.find(EOT)
            if at < 0:
                return out, b""
            pending = pending[at:]
            if len(pending) < 2:
                return out, pending
            if pending[1:2] == ENQ:
                out.append(("EOT ENQ", pending[:2]))
                pending = pending[2:]
                continue
            if pending[1:2] != STX:
                pending = pending[1:]
                continue
            end = pending.find(ETX, 2)
            if end < 0:
                return out, pending
            out.append((pending[2:end].decode("latin-1"), pending[:end + 1]))
            pending = pending[end + 1:]

    def refuse(self, status):
        """NAK; record 08 then tells why. A general or a line error makes a
        Dialog 06 scale ask for the checksums again (the DIVA manual: "there
        was an error detected before")."""
        self.status = status
        if status in (1, 2) and self.checksums:
            self.check_due = True
        return NAK

    @staticmethod
    def unit(s):
        """Record 02's X: 3 kg, 1 lb in 0.01, 2 lb in 0.005, 0 lb:oz (DIVA manual p. 54)."""
        units = s["units"].lower()
        if units in ("kg", "g"):
            return "3"
        if units == "lboz":
            return "0"
        return "2" if str(s["lbStep"]) == "0.005" else "1"

    @staticmethod
    def counts(weight, x):
        """The weight text as record 02's count: grams, hundredths or thousandths of a pound."""
        scale = {"3": 1000, "1": 100, "2": 1000, "0": 100}[x]
        value = decimal.Decimal(weight.strip() or "0") * scale
        return int(value.to_integral_value(rounding=decimal.ROUND_HALF_UP))

    def request_checksums(self, s):
        z = int(str(s["random"]), 16) & 0xFF if str(s["random"]) else random.randint(0, 255)
        self.asked = z
        self.check_due = False
        return STX + b"11" + ESC + b"2" + ("%02X" % z).encode() + ETX

    def price_record(self, number, fields, s):
        """01, 03, 04 and 05: ACK with the price kept, NAK with the invalid field's status."""
        shapes = {"01": ("P", ""), "03": ("P", "T"), "04": ("P", "A"), "05": ("P", "T", "A")}
        shape = shapes[number]
        if len(fields) != len(shape):
            return self.refuse(10)
        price = tare = 0
        for kind, field in zip(shape, fields):
            if kind == "P":
                if len(field) != 6 or not field.isdigit():
                    return self.refuse(11)
                price = int(field)
            elif kind == "T":
                if len(field) != 4 or not field.isdigit():
                    return self.refuse(12)
                tare = int(field)
            elif kind == "A":
                if len(field) != 13:
                    return self.refuse(13)
            elif field:
                return self.refuse(10)
        if self.checksums and (self.check_due or self.check_failed):
            return self.request_checksums(s)
        if str(s["priceStatus"]):
            return self.refuse(int(str(s["priceStatus"])))
        self.price = (price, tare)
        self.status = 0
        return ACK

    def checksum_record(self, fields, s):
        """Record 10: 1 to 5 pairs CS KW after the ESC, each checked with the polynomial."""
        if self.asked is None or len(fields) != 1 or not fields[0]:
            return self.refuse(10)
        text = fields[0]
        pairs = [text[i:i + 8] for i in range(0, len(text), 8)]
        valid = 1 <= len(pairs) <= 5 and all(len(p) == 8 for p in pairs)
        polynomial = int(str(s["polynomial"]), 16) if str(s["polynomial"]) else 0
        z = self.asked
        for p in pairs if valid else []:
            try:
                cs = rotate_right(int(p[:4], 16), z >> 4)
                kw = rotate_left(int(p[4:], 16), z & 15)
            except ValueError:
                valid = False
                break
            valid = valid and polynomial != 0 and kw == check_value(cs, polynomial)
        self.asked = None
        self.verdict = valid
        return ACK

    def result(self, mode, s, weighing):
        """EOT ENQ: record 02, or NAK with the status of what keeps the scale from weighing."""
        if self.verdict is not None:
            valid, self.verdict = self.verdict, None
            self.check_failed = not valid
            return STX + b"11" + ESC + (b"1" if valid else b"0") + ETX
        if self.price is None or self.check_failed:
            return self.refuse(10)
        if str(s["status"]):
            return self.refuse(int(str(s["status"])))
        if weighing.in_motion(mode):
            return self.refuse(20)
        if mode == "measuring":
            return self.refuse(22)
        if mode == "over":
            return self.refuse(32)
        if mode == "under":
            return self.refuse(31)
        x = self.unit(s)
        price, tare = self.price
        net = self.counts(s["weight"], x) - (tare if x == "3" else 0)
        if net < 0:
            return self.refuse(31)
        if net < int(s["minimumWeight"]):
            return self.refuse(30)
        if s["once"] and self.delivered == net:
            return self.refuse(21)
        per = 1000 if x in ("3", "2") else 100
        to_pay = int((decimal.Decimal(net) * price / per).to_integral_value(rounding=decimal.ROUND_HALF_UP))
        self.delivered = net
        self.weighings += 1
        if self.checksums and self.weighings % max(1, int(s["checksumEvery"])) == 0:
            self.check_due = True
        self.status = 0
        width = 5 if int(s["unitPriceDigits"]) == 5 and price <= 99999 else 6
        return (STX + b"02" + ESC + x.encode() + ESC + ("%05d" % net).encode() + ESC +
                ("%0*d" % (width, price)).encode() + ESC + ("%06d" % to_pay).encode() + ETX)

    def reply(self, command, mode, s, weighing):
        if command == "EOT ENQ":
            return self.result(mode, s, weighing)
        number, fields = command[:2], command[2:].split("\x1b")
        if len(command) < 2 or (fields[0] if fields else "x"):
            return self.refuse(2)  # no ESC after the number: a record the scale cannot read
        fields = fields[1:]
        if number == "08" and not fields:
            return STX + b"09" + ESC + ("%02d" % self.status).encode() + ETX
        if number in ("01", "03", "04", "05"):
            return self.price_record(number, fields, s)
        if number == "10" and self.checksums:
            return self.checksum_record(fields, s)
        return self.refuse(10)


class Dialog06(Dialog):
    """Dialog 06: the Dialog records and the checksum dialogue. The scale asks for the
    checksums instead of ACK to a price record (STX 11 ESC 2 Z ETX) after power-on,
    after an error, every 50 weighings and when told (checksumNow); it ACKs record 10
    and tells at the next EOT ENQ whether every pair was valid (STX 11 ESC 1/0 ETX);
    after invalid ones it gives no weight until a valid check."""
    name = "dialog06"
    checksums = True


# The requests that ask for the weight.
WEIGHT_REQUESTS = ("W", "S14", "S11", "DC1", "EOT ENQ")

PROTOCOLS = {"ecr": Ecr, "stx": Stx, "scanner": Scanner, "cas": Cas, "continuous": Continuous,
             "dialog04": Dialog, "dialog06": Dialog06}


class Scale:
    def __init__(self, state_path, log, wire_baud=0):
        self.state_path = state_path
        self.log = log
        self.wire_baud = wire_baud
        self.weighing = Weighing()
        self.protocols = {}
        self.requests = 0
        self.next_line = 0.0
        self.next_barcode = 0.0
        self.state_text = None
        self.late_armed = False
        self.check_armed = False

    def state(self):
        s = dict(DEFAULTS)
        try:
            with open(self.state_path, encoding="utf-8-sig") as f:
                text = f.read()
            s.update(json.loads(text))
        except (OSError, ValueError):
            return s
        if text != self.state_text:
            # The state file changed: lateOnceMs and checksumNow apply once.
            self.state_text = text
            self.late_armed = int(s["lateOnceMs"]) > 0
            self.check_armed = bool(s["checksumNow"])
        return s

    def late_once(self, s, command):
        """Seconds the reply to this command waits once (lateOnceMs), else 0."""
        if not self.late_armed or command not in WEIGHT_REQUESTS:
            return 0.0
        self.late_armed = False
        return int(s["lateOnceMs"]) / 1000.0

    def protocol(self, s):
        name = s["protocol"] if s["protocol"] in PROTOCOLS else "ecr"
        if name not in self.protocols:
            self.protocols[name] = PROTOCOLS[name]()
        return self.protocols[name]

    def baud(self, s):
        return int(s["wireBaud"] or self.wire_baud or 0)

    def reply(self, command, s):
        """The reply to one command (bytes), or None for silence."""
        proto = self.protocol(s)
        if self.check_armed and proto.name == "dialog06":
            proto.check_due = True
            self.check_armed = False
        kind = "W" if command in WEIGHT_REQUESTS else command[:1]
        mode = self.weighing.mode(s, kind)
        if command == "ENQ":
            mode = "stable" if mode not in ("silent",) else mode
        if mode == "silent":
            return None
        if command == "ENQ" and s["nak"]:
            return NAK
        if mode == "garbage" and command != "ENQ":
            return GARBAGE
        if mode == "raw" and command != "ENQ":
            return escaped(s["raw"])
        return proto.reply(command, mode, s, self.weighing)

    def unsolicited(self, s, now):
        """What the scale sends on its own now (a line, a barcode), or None."""
        name = s["protocol"]
        if name == "continuous":
            if now < self.next_line:
                return None
            self.next_line = now + max(1, int(s["periodMs"])) / 1000.0
            mode = self.weighing.mode(s, "W")
            if mode == "silent":
                return None
            if mode == "raw":
                return escaped(s["raw"])
            return Continuous.line(mode, s, self.weighing)
        if name == "scanner" and int(s["barcodeEveryMs"]) > 0:
            if now < self.next_barcode:
                return None
            first = self.next_barcode == 0.0
            self.next_barcode = now + int(s["barcodeEveryMs"]) / 1000.0
            return None if first else Scanner.barcode(s)
        return None

    def next_due(self, s, now):
        """Seconds until unsolicited() has something (at most the poll period)."""
        due = 0.05
        if s["protocol"] == "continuous":
            due = min(due, max(0.0, self.next_line - now))
        elif s["protocol"] == "scanner" and int(s["barcodeEveryMs"]) > 0:
            due = min(due, max(0.0, self.next_barcode - now))
        return due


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
        """Writes what the line takes now; the rest is lost (nobody reads the other end)."""
        try:
            os.write(self.fd, data)
        except BlockingIOError:
            pass

    def __init__(self, link=None, device=None, baud=9600, framing="8N1"):
        self.link, self.device, self.baud, self.framing = link, device, baud, framing
        self.fd = self.keep = None

    def open(self):
        if self.device:
            self.fd = os.open(self.device, os.O_RDWR | os.O_NOCTTY)
            tty.setraw(self.fd)
            self.line_settings(self.fd)
            os.set_blocking(self.fd, False)
            return
        self.fd, self.keep = os.openpty()
        os.set_blocking(self.fd, False)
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
        self.port.timeout = max(timeout, 0.001)
        return self.port.read(256)

    def write(self, data):
        self.port.write(data)


BITS_PER_CHARACTER = 10  # start bit, 7 or 8 data bits with parity, stop bit


def send(port, data, baud):
    """Writes data, each byte at its wire time when baud is given."""
    if not baud:
        port.write(data)
        return
    per_byte = BITS_PER_CHARACTER / float(baud)
    start = time.monotonic()
    for i in range(len(data)):
        port.write(data[i:i + 1])
        wait = start + (i + 1) * per_byte - time.monotonic()
        if wait > 0:
            time.sleep(wait)


def main():
    ap = argparse.ArgumentParser(
        description="A POS scale on a serial line (ecr, stx, scanner, cas, continuous, dialog04, dialog06).")
    ap.add_argument("--link", help="make a pseudo-terminal pair and link this path to the application's end")
    ap.add_argument("--device", help="answer on this serial device instead")
    ap.add_argument("--state", required=True, help="the JSON state file, read before every reply")
    ap.add_argument("--log", help="append one line per request to this file")
    ap.add_argument("--baud", type=int, default=9600, help="--device: the baud rate (default 9600)")
    ap.add_argument("--framing", default="7E1", help="--device: data bits, parity, stop bits (default 7E1)")
    ap.add_argument("--wire-baud", type=int, default=0,
                    help="pace every byte sent at this baud, as a real line does (default: no pacing)")
    args = ap.parse_args()
    if bool(args.link) == bool(args.device):
        ap.error("give one of --link and --device")
    if os.name != "posix" and args.link:
        ap.error("--link needs a POSIX system; on Windows give --device COMn")
    if args.wire_baud < 0:
        ap.error("--wire-baud must be 0 or more")

    running = [True]
    if hasattr(signal, "SIGTERM"):
        signal.signal(signal.SIGTERM, lambda *a: running.__setitem__(0, False))
    signal.signal(signal.SIGINT, lambda *a: running.__setitem__(0, False))
    log = open(args.log, "a", buffering=1) if args.log else None
    scale = Scale(args.state, log, args.wire_baud)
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
        now = time.monotonic()
        out = scale.unsolicited(s, now)
        if out:
            if log:
                log.write("%.3f (unsolicited) -> %r\n" % (time.time(), out))
            send(port, out, scale.baud(s))
        data = port.read(scale.next_due(s, time.monotonic()))
        if not data:
            continue
        pending += data
        s = scale.state()  # the protocol may have changed while the read waited
        commands, pending = scale.protocol(s).commands(pending)
        for command, raw in commands:
            scale.requests += 1
            s = scale.state()
            out = scale.reply(command, s)
            late = scale.late_once(s, command) if out is not None else 0.0
            if log:
                log.write("%.3f %s -> %r%s\n" % (time.time(), command, out, " late %d ms" % (late * 1000) if late else ""))
            baud = scale.baud(s)
            if s["echo"]:
                send(port, raw, baud)
            if out is None:
                continue
            if s["delayMs"] or late:
                time.sleep(s["delayMs"] / 1000.0 + late)
            if s["splitMs"] and len(out) > 1:
                half = len(out) // 2
                send(port, out[:half], baud)
                time.sleep(s["splitMs"] / 1000.0)
                out = out[half:]
            send(port, out, baud)
    if present:
        port.close()


if __name__ == "__main__":
    main()
