#!/usr/bin/env python3
"""The scale emulator's frames, byte for byte, against the scales' manuals.

Each row names the manual (or captured driver) the frame comes from, so a
change to the emulator that breaks a reference form fails here before it
misleads the end-to-end tests.
  python3 tests/devicecontrol/serial/test_scaleemu.py
"""
import os, sys, time, unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "..", "devicecontrol", "serial"))
import scaleemu  # noqa: E402

LF, CR, ETX, STX = "\n", "\r", "\x03", "\x02"
# The Dialog records: E is ESC; the POS's unit price 2.50, the status request,
# the result request and record 10 with CS 1234 for x^16+x^12+x^5+1 and Z 47
# (CS rotated left by 4: 2341; KW 13C6, Python's binascii.crc_hqx of CS's two
# bytes, rotated right by 7: 8C27).
E, ACK, NAK = "\x1b", "\x06", "\x15"
PRICE, STATUS, ENQ_ = "01" + E + "000250" + E, "08", "EOT ENQ"
CHECK = "10" + E + "23418C27"
D06 = {"protocol": "dialog06", "polynomial": "11021", "random": "47"}

# (what, state, command, reply, reference)
FRAMES = [
    # NCI SCP-01: W CR -> LF weight units CR LF hh CR ETX; bits 4 and 5 of every
    # status byte set, bit 6 of byte 1 clear.
    ("ecr stable kg", {"weight": "01.250", "units": "KG"}, "W", LF + "01.250KG" + CR + LF + "00" + CR + ETX,
     "Weigh-Tronix SCP-01; NCI 7800 manual"),
    ("ecr stable lb", {"weight": "002.46", "units": "LB"}, "W", LF + "002.46LB" + CR + LF + "00" + CR + ETX,
     "Weigh-Tronix SCP-01"),
    ("ecr 0.005 lb", {"weight": " 000.005", "units": "lb"}, "W", LF + " 000.005lb" + CR + LF + "00" + CR + ETX,
     "Brecknell 67xxU NCI: <P>, six digits, the point where the display has it, units"),
    ("ecr grams", {"weight": "_1250", "units": "g_"}, "W", LF + "_1250g_" + CR + LF + "00" + CR + ETX,
     "Salter Brecknell 3700LP NCI table: <LF>_XXXXg_<CR>"),
    ("ecr motion: status only", {"mode": "motion"}, "W", LF + "10" + CR + ETX,
     "DIVA service manual: status only in motion"),
    ("ecr over capacity: ^ fill", {"weight": "01.250", "mode": "over"}, "W",
     LF + "^^^^^^KG" + CR + LF + "02" + CR + ETX, "Brecknell 67xxU / PS1000: ^^^ over capacity"),
    ("ecr under capacity: _ fill", {"weight": "01.250", "mode": "under"}, "W",
     LF + "______KG" + CR + LF + "01" + CR + ETX, "Brecknell 67xxU / PS1000: ___ under capacity"),
    ("ecr zero error: - fill, byte 3 bit 3", {"weight": "00.000", "mode": "zeroerror", "statusBytes": 3}, "W",
     LF + "------KG" + CR + LF + "0p8" + CR + ETX, "Brecknell 67xxU: --- zero-point error; DIVA byte 3"),
    ("ecr over capacity, status only", {"mode": "over", "fill": False}, "W", LF + "02" + CR + ETX,
     "DIVA service manual: status only when out of capacity"),
    ("ecr four-byte chain with S", {"weight": "01.250", "statusBytes": 4, "statusS": True}, "W",
     LF + "01.250KG" + CR + LF + "S0pp4" + CR + ETX, "DIVA service manual: <LF>Shhhh<CR><ETX>, bit 6 = byte follows"),
    ("ecr three-byte chain, net", {"weight": "01.250", "statusBytes": 3, "net": True}, "W",
     LF + "01.250KG" + CR + LF + "0p4" + CR + ETX, "SCP-01 byte 3 bit 2 net"),
    ("ecr status at zero", {"weight": "00.000"}, "S", LF + "20" + CR + ETX, "SCP-01 byte 1 bit 1 at zero"),
    ("ecr RAM error", {"mode": "ramerror"}, "W", LF + "40" + CR + ETX, "SCP-01 byte 1 bit 2"),
    ("ecr faulty calibration", {"mode": "calerror"}, "W", LF + "08" + CR + ETX, "SCP-01 byte 2 bit 3"),
    ("ecr zero taken", {"weight": "00.010"}, "Z", LF + "20" + CR + ETX, "SCP-01: Z returns status"),
    ("ecr zero refused", {"weight": "00.010", "zeroRefused": True}, "Z", LF + "00" + CR + ETX,
     "DIVA note 4: refused zero returns status without the zero flag"),
    ("ecr unknown command", {}, "Q", LF + "?" + CR + ETX, "SCP-01 unrecognized command"),
    # 8217 status byte: bit 6 always 1, bit 5 net, 4 centre of zero, 3 outside
    # zero capture, 2 under zero, 1 over capacity, 0 motion.
    ("stx stable", {"protocol": "stx", "weight": "01.250"}, "W", STX + "01.250" + CR,
     "Brecknell 3700LP 8213 table: <STX>XXX.XX<CR>"),
    ("stx net weight", {"protocol": "stx", "weight": "01.250", "net": True}, "W", STX + "01.250N" + CR,
     "8217 net weight"),
    ("stx motion, gross (8217)", {"protocol": "stx", "mode": "motion"}, "W", STX + "?A" + CR, "DIVA 8217 status byte"),
    ("stx motion, net (8217)", {"protocol": "stx", "mode": "motion", "net": True}, "W", STX + "?a" + CR,
     "DIVA 8217 status byte bit 5"),
    ("stx motion (8213)", {"protocol": "stx", "mode": "motion", "model": "8213"}, "W", STX + "?a" + CR,
     "8213: bit 5 always 1"),
    ("stx over capacity", {"protocol": "stx", "mode": "over"}, "W", STX + "?B" + CR, "DIVA 8217 status byte"),
    ("stx under zero", {"protocol": "stx", "mode": "under"}, "W", STX + "?D" + CR, "DIVA 8217 status byte"),
    ("stx outside zero range", {"protocol": "stx", "mode": "zeroerror"}, "W", STX + "?H" + CR,
     "DIVA 8217 status byte bit 3"),
    ("stx 0.005 lb", {"protocol": "stx", "weight": "00.005"}, "W", STX + "00.005" + CR,
     "Brecknell 3700LP 8213 table: the weight as the display shows it"),
    ("stx 1.235 lb", {"protocol": "stx", "weight": "01.235"}, "W", STX + "01.235" + CR, "Brecknell 3700LP 8213 table"),
    ("stx zero taken", {"protocol": "stx", "weight": "00.010"}, "Z", STX + "?P" + CR,
     "Brecknell 67xxU 8213: Z -> <STX>?[status]<CR>, bit 4 centre of zero"),
    ("stx zero refused: outside the range", {"protocol": "stx", "zeroRefused": True}, "Z", STX + "?H" + CR,
     "Brecknell 67xxU 8213: the current status; bit 3 outside zero capture range"),
    ("stx zero refused: in motion", {"protocol": "stx", "mode": "motion"}, "Z", STX + "?A" + CR,
     "Brecknell 67xxU 8213: the current status; bit 0 in motion"),
    ("stx zero refused: over capacity", {"protocol": "stx", "mode": "over"}, "Z", STX + "?B" + CR,
     "Brecknell 67xxU 8213: the current status; bit 1 over capacity"),
    ("stx unknown command", {"protocol": "stx"}, "Q", STX + "?@" + CR, "Brecknell 67xxU 8213: others"),
    # Scanner-scale, single cable: S14 answered at once.
    ("scanner lb weight", {"protocol": "scanner", "weight": "2.46", "units": "LB"}, "S14", "S1440246" + CR,
     "scanner-scale single-cable protocol; CORE-POS Magellan driver"),
    ("scanner kg weight", {"protocol": "scanner", "weight": "01.250", "units": "KG"}, "S14", "S14401250" + CR,
     "scanner-scale single-cable protocol, metric"),
    ("scanner motion", {"protocol": "scanner", "mode": "motion"}, "S14", "S141" + CR, "CORE-POS Magellan driver"),
    ("scanner over capacity", {"protocol": "scanner", "mode": "over"}, "S14", "S142" + CR, "CORE-POS Magellan driver"),
    ("scanner stable zero", {"protocol": "scanner", "weight": "0.00"}, "S14", "S143" + CR, "CORE-POS Magellan driver"),
    ("scanner under zero", {"protocol": "scanner", "mode": "under"}, "S14", "S145" + CR, "CORE-POS Magellan driver"),
    ("scanner zero not found", {"protocol": "scanner", "mode": "zeroerror"}, "S14", "S140" + CR,
     "scanner-scale single-cable protocol"),
    ("scanner S11 stable", {"protocol": "scanner", "weight": "2.46", "units": "LB"}, "S11", "S110246" + CR,
     "CORE-POS Magellan driver: S11 + weight"),
    ("scanner S11 waits in motion", {"protocol": "scanner", "mode": "motion"}, "S11", None,
     "scanner-scale single-cable protocol: S11 waits for a stable weight"),
    # CAS type 6: SOH STX status sign weight(6) units BCC ETX EOT.
    ("cas handshake", {"protocol": "cas"}, "ENQ", "\x06", "CAS PD-II type 6 interface"),
    ("cas stable", {"protocol": "cas", "weight": "01.250", "units": "kg"}, ["ENQ", "DC1"],
     "\x01\x02S 01.250kg" + chr(ord("S") ^ ord(" ") ^ 0x30 ^ 0x31 ^ 0x2E ^ 0x32 ^ 0x35 ^ 0x30 ^ ord("k") ^ ord("g"))
     + ETX + "\x04", "CAS PD-II; AP-1 manual (BCC = XOR of the data)"),
    ("cas motion, 0x81, seven digits", {"protocol": "cas", "weight": "1.250", "units": "kg", "casSoh": "81",
                                        "casDigits": 7, "mode": "motion"}, ["ENQ", "DC1"],
     "\x81\x02U 001.250kg" + chr(ord("U") ^ ord(" ") ^ 0x30 ^ 0x30 ^ 0x31 ^ 0x2E ^ 0x32 ^ 0x35 ^ 0x30 ^ ord("k")
                                  ^ ord("g")) + ETX + "\x04", "CAS PD-II"),
    ("cas overload", {"protocol": "cas", "mode": "over", "units": "kg"}, ["ENQ", "DC1"],
     "\x01\x02SFFFFFFFkg" + chr(ord("S") ^ ord("F") ^ ord("k") ^ ord("g")) + ETX + "\x04",
     "CAS PD-II: sign F, weight all F"),
    ("cas 0.005 lb", {"protocol": "cas", "weight": "00.005", "units": "lb"}, ["ENQ", "DC1"],
     "\x01\x02S 00.005lb" + chr(ord("S") ^ ord(" ") ^ 0x30 ^ 0x30 ^ 0x2E ^ 0x30 ^ 0x30 ^ 0x35 ^ ord("l") ^ ord("b"))
     + ETX + "\x04", "Ohaus Aviator 7000 service manual, ENQ/DC1: W4W3.W2W1W0, units"),
    ("cas no block without ENQ", {"protocol": "cas"}, "DC1", None, "CAS PD-II: ENQ first"),
] + [
    # Dialog 02/04/06: the commands are EOT ENQ and the record between EOT STX and ETX.
    (what, dict(extra, protocol=extra.get("protocol", "dialog04")), commands, STX + reply + ETX
     if reply not in (ACK, NAK) else reply, ref) for what, extra, commands, reply, ref in [
        ("dialog unit price accepted", {}, [PRICE], ACK, "DIVA p. 55: the scale answers (if no errors) with ACK"),
        ("dialog 1.234 kg at 2.50", {"weight": "1.234"}, [PRICE, ENQ_],
         "02" + E + "3" + E + "01234" + E + "000250" + E + "000309",
         "DIVA p. 54 record 02: X, 5, 5/6, 6 digits; Cely p. 14: X 3 kg"),
        ("dialog with a 100 g tare: the net weight and its price", {"weight": "1.234"},
         ["03" + E + "000250" + E + "0100", ENQ_], "02" + E + "3" + E + "01134" + E + "000250" + E + "000284",
         "Ohaus p. 45 setting 03; Cely p. 14 frame 2"),
        ("dialog 2.46 lb in 0.01 lb at 1.99/lb", {"weight": "2.46", "units": "LB"},
         ["01" + E + "000199" + E, ENQ_], "02" + E + "1" + E + "00246" + E + "000199" + E + "000490",
         "DIVA p. 54: 31H = lb / 0,01"),
        ("dialog 1.235 lb in 0.005 lb", {"weight": "1.235", "units": "LB", "lbStep": "0.005"},
         ["01" + E + "000199" + E, ENQ_], "02" + E + "2" + E + "01235" + E + "000199" + E + "000246",
         "DIVA p. 54: 32H = lb / 0,005"),
        ("dialog a five-digit unit price", {"weight": "1.234", "unitPriceDigits": 5}, [PRICE, ENQ_],
         "02" + E + "3" + E + "01234" + E + "00250" + E + "000309", "DIVA p. 54: unit price 5/6 digits"),
        ("dialog in motion: NAK to EOT ENQ", {"mode": "motion"}, [PRICE, ENQ_], NAK,
         "Ohaus p. 45: ENQ answered NAK in motion"),
        ("dialog in motion: status 20", {"mode": "motion"}, [PRICE, ENQ_, STATUS], "09" + E + "20", "DIVA p. 54"),
        ("dialog measurement not finished: 22", {"mode": "measuring"}, [PRICE, ENQ_, STATUS], "09" + E + "22",
         "DIVA p. 54"),
        ("dialog below zero: 31", {"mode": "under"}, [PRICE, ENQ_, STATUS], "09" + E + "31", "DIVA p. 54"),
        ("dialog overloaded: 32", {"mode": "over"}, [PRICE, ENQ_, STATUS], "09" + E + "32", "DIVA p. 54"),
        ("dialog below the minimum weight: 30", {"weight": "0.020"}, [PRICE, ENQ_, STATUS], "09" + E + "30",
         "Cely p. 15: 30 minimum weight range"),
        ("dialog the same weighing twice: 21", {"weight": "1.234", "once": True}, [PRICE, ENQ_, PRICE, ENQ_, STATUS],
         "09" + E + "21", "Cely p. 15: 21 the weight does not vary from the last operation"),
        ("dialog a general error: 01", {"status": "01"}, [PRICE, ENQ_, STATUS], "09" + E + "01", "DIVA p. 54"),
        ("dialog a parity error: 02", {"status": "02"}, [PRICE, ENQ_, STATUS], "09" + E + "02", "DIVA p. 54"),
        ("dialog the unit price refused: 11", {"priceStatus": "11"}, [PRICE, STATUS], "09" + E + "11",
         "DIVA p. 54; Ohaus p. 45: NAK to a setting with invalid data"),
        ("dialog five price digits: 11", {}, ["01" + E + "00250" + E, STATUS], "09" + E + "11", "Ohaus p. 45"),
        ("dialog a three-digit tare: 12", {}, ["03" + E + "000250" + E + "100", STATUS], "09" + E + "12",
         "Ohaus p. 45 setting 03: 4 digits"),
        ("dialog a text of 12 characters: 13", {}, ["04" + E + "000250" + E + "APPLES RED  ", STATUS],
         "09" + E + "13", "Dibal p. 52: 13 characters"),
        ("dialog a text of 13 characters", {}, ["04" + E + "000250" + E + "APPLES RED   "], ACK, "Dibal p. 52"),
        ("dialog an unknown record: 10", {}, ["07" + E + "000250" + E, STATUS], "09" + E + "10", "DIVA p. 54"),
        ("dialog status before any weighing", {}, [STATUS], "09" + E + "00", "DIVA p. 54: 00 no error"),
        # Dialog 06: the checksum dialogue; CS 1234, KW with x^16+x^12+x^5+1 (crc_hqx), Z 47.
        ("dialog06 asks for the checksums after power-on", D06, [PRICE], "11" + E + "247",
         "DIVA p. 55: STX 11 ESC 247 ETX"),
        ("dialog06 ACKs the checksums", D06, [PRICE, CHECK], ACK, "DIVA p. 55: the scale responds Record 10 with ACK"),
        ("dialog06 valid checksums", D06, [PRICE, CHECK, ENQ_], "11" + E + "1", "DIVA p. 55: STX 11 ESC 1 ETX"),
        ("dialog06 then the weighing again", dict(D06, weight="1.234"), [PRICE, CHECK, ENQ_, PRICE, ENQ_],
         "02" + E + "3" + E + "01234" + E + "000250" + E + "000309", "DIVA p. 55: repeat the original weighing"),
        ("dialog06 up to five pairs", D06, [PRICE, "10" + E + "23418C27" * 5, ENQ_], "11" + E + "1",
         "Cely p. 15: V, W, X, Y, Z groups of 8"),
        ("dialog06 one pair of two wrong", D06, [PRICE, "10" + E + "23418C27" + "23418C28", ENQ_], "11" + E + "0",
         "DIVA p. 55"),
        ("dialog06 a wrong polynomial", dict(D06, polynomial="18005"), [PRICE, CHECK, ENQ_], "11" + E + "0",
         "DIVA p. 55: STX 11 ESC 0 ETX"),
        ("dialog06 no weight after invalid checksums", dict(D06, polynomial="18005"), [PRICE, CHECK, ENQ_, PRICE],
         "11" + E + "247", "Ohaus p. 38: in case of invalidity no weight results"),
        ("dialog06 checksums unasked", D06, ["10" + E + "23418C27"], NAK, "DIVA p. 55"),
    ]
]

# (what, state, line, reference)
LINES = [
    ("stable gross", {"weight": "1.250", "units": "kg"}, "ST,GS,+  1.250kg\r\n", "Triner TS-700; Liden LUW2001"),
    ("unstable net", {"weight": "0.200", "units": "kg", "mode": "motion", "net": True}, "US,NT,+  0.200kg\r\n",
     "Liden LUW2001 example 2"),
    ("overload", {"weight": "1.250", "units": "kg", "mode": "over"}, "OL,GS,+  1.250kg\r\n", "CAS NT-200 22-byte"),
    ("under zero", {"weight": "0.200", "units": "kg", "mode": "under"}, "ST,GS,-  0.200kg\r\n",
     "Liden LUW2001: sign in the data field"),
    ("zero-padded", {"weight": "13.5", "units": "kg", "zeroPad": True}, "ST,GS,000013.5kg\r\n",
     "CAS CI-600D 22-byte format: 13.5 kg sent as 000013.5"),
    ("zero-padded negative", {"weight": "0.200", "units": "kg", "mode": "under", "zeroPad": True},
     "ST,GS,-000.200kg\r\n", "CAS CI-600D shows the positive form; the sign first as in the Liden format"),
    ("device id and lamp", {"weight": "1.250", "units": "kg", "deviceId": "1"},
     "ST,GS,1\xc4,+  1.250 kg\r\n", "CAS 22-byte format (CI-600D lamp byte)"),
    ("0.005 lb", {"weight": "0.005", "units": "lb"}, "ST,GS,+  0.005lb\r\n", "Salter Brecknell S122: lb, 8-byte data"),
    ("A&D stable kg", {"weight": "1.234", "units": "kg", "format": "standard"}, "ST,+0001.234 kg\r\n",
     "A&D GC series manual: A&D standard format"),
    ("A&D unstable kg", {"weight": "1.234", "units": "kg", "format": "standard", "mode": "motion"},
     "US,+0001.234 kg\r\n", "A&D GC series manual: US"),
    ("A&D out of range kg", {"weight": "1.234", "units": "kg", "format": "standard", "mode": "over"},
     "OL,+9999.999 kg\r\n", "A&D FG series user guide: out of range kg (+)"),
    ("A&D under zero", {"weight": "0.020", "units": "kg", "format": "standard", "mode": "under"},
     "ST,-0000.020 kg\r\n", "A&D GC series manual: polarity"),
    ("A&D zero is positive", {"weight": "0.000", "units": "kg", "format": "standard"}, "ST,+0000.000 kg\r\n",
     "A&D GC series manual: when data is zero, the polarity is positive"),
    ("A&D 0.005 lb", {"weight": "0.005", "units": "lb", "format": "standard"}, "ST,+0000.005 lb\r\n",
     "A&D FG series user guide: unit ' lb'"),
    ("A&D grams", {"weight": "001234.5", "units": "g", "format": "standard"}, "ST,+001234.5  g\r\n",
     "A&D EK-L manual: weight data gram"),
]


def state(extra):
    s = dict(scaleemu.DEFAULTS)
    s.update(extra)
    return s


class Frames(unittest.TestCase):
    def test_request_reply_frames(self):
        for what, extra, commands, want, ref in FRAMES:
            with self.subTest(what=what, reference=ref):
                scale = scaleemu.Scale("/nonexistent", None)
                s = state(extra)
                got = None
                for command in commands if isinstance(commands, list) else [commands]:
                    got = scale.reply(command, s)
                self.assertEqual(got, None if want is None else want.encode("latin-1"))

    def test_continuous_lines(self):
        for what, extra, want, ref in LINES:
            with self.subTest(what=what, reference=ref):
                scale = scaleemu.Scale("/nonexistent", None)
                s = state(dict(extra, protocol="continuous"))
                self.assertEqual(scale.unsolicited(s, time.monotonic()), want.encode("latin-1"))
                # Not again before the period is over.
                self.assertIsNone(scale.unsolicited(s, time.monotonic()))

    def test_a_zero_settles_then_reads_zero(self):
        scale = scaleemu.Scale("/nonexistent", None)
        s = state({"weight": "00.010", "zeroMs": 50})
        scale.reply("Z", s)
        self.assertEqual(scale.reply("W", s), (LF + "10" + CR + ETX).encode())
        time.sleep(0.08)
        self.assertEqual(scale.reply("W", s), (LF + "00.000KG" + CR + LF + "20" + CR + ETX).encode())

    def test_barcodes_come_unasked(self):
        scale = scaleemu.Scale("/nonexistent", None)
        s = state({"protocol": "scanner", "barcodeEveryMs": 20})
        self.assertIsNone(scale.unsolicited(s, 1.0))  # the first period starts
        self.assertEqual(scale.unsolicited(s, 1.03), b"S08A012345678905\r")

    def test_dialog06_asks_again_after_weighings_and_after_an_error(self):
        """DIVA p. 55: after power-on, after an error, and every 50 weighings (here every 2)."""
        scale = scaleemu.Scale("/nonexistent", None)
        s = state(dict(D06, weight="1.234", checksumEvery=2))
        ask = (STX + "11" + E + "247" + ETX).encode()
        self.assertEqual(scale.reply(PRICE, s), ask)
        scale.reply(CHECK, s)
        scale.reply(ENQ_, s)
        for _ in range(2):
            self.assertEqual(scale.reply(PRICE, s), ACK.encode())
            self.assertEqual(scale.reply(ENQ_, s)[:3], (STX + "02").encode())
        self.assertEqual(scale.reply(PRICE, s), ask, "after two weighings")
        scale.reply(CHECK, s)
        scale.reply(ENQ_, s)
        self.assertEqual(scale.reply(PRICE, s), ACK.encode())
        self.assertEqual(scale.reply(ENQ_, state(dict(s, status="02"))), NAK.encode())
        self.assertEqual(scale.reply(PRICE, s), ask, "after a parity error")

    def test_commands_split_as_the_scale_reads_them(self):
        cases = [
            (scaleemu.Ecr, b"W\rS", ["W"], b"S"),
            (scaleemu.Stx, b"W\rZ", ["W", "Z"], b""),
            (scaleemu.Scanner, b"S14\rS1", ["S14"], b"S1"),
            (scaleemu.Cas, b"\x05\x11", ["ENQ", "DC1"], b""),
            (scaleemu.Cas, b"x\x05", ["ENQ"], b""),
            (scaleemu.Cas, b"<ZK>\t\x11", ["DC1"], b""),  # no zero command: bytes the scale does not know
            (scaleemu.Dialog, b"\x04\x0201\x1b000250\x1b\x03\x04\x05", ["01\x1b000250\x1b", "EOT ENQ"], b""),
            (scaleemu.Dialog, b"xx\x04\x0208\x03\x04\x0203", ["08"], b"\x04\x0203"),  # a record not ended yet
            (scaleemu.Dialog, b"\x04", [], b"\x04"),
        ]
        for proto, data, want, rest in cases:
            with self.subTest(protocol=proto.name, data=data):
                got, left = proto.commands(data)
                self.assertEqual([c for c, _ in got], want)
                self.assertEqual(left, rest)


class Pacing(unittest.TestCase):
    class Sink:
        def __init__(self):
            self.data = b""

        def write(self, b):
            self.data += b

    def test_unpaced_and_paced_send_the_same_bytes(self):
        for baud in (0, 115200):
            with self.subTest(baud=baud):
                sink = self.Sink()
                scaleemu.send(sink, b"\n01.250KG\r\n00\r\x03", baud)
                self.assertEqual(sink.data, b"\n01.250KG\r\n00\r\x03")


if __name__ == "__main__":
    unittest.main(verbosity=2)
