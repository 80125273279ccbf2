#!/usr/bin/env python3
"""The sensor views of the real webagent on the real ekipmsvc, simulated.

    test_sensors.py WEBAGENT EKIPMSVC WEB_DIR SYSTEM_PYTHON SHOT_DIR [unittest args...]

SYSTEM_PYTHON is Debian's own /usr/bin/python3, which has the
prometheus_client parser; SHOT_DIR receives the sensors page's screenshot.
Every expected value below is written out by hand from the simulated
system's lines, never produced by the code under test.
"""
import base64
import json
import os
import re
import shutil
import socket
import stat
import struct
import subprocess
import sys
import tempfile
import threading
import time
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))
from ektest import Agent, exchange  # noqa: E402

AGENT = SVC = WEB = SYSPY = SHOTS = None
TIMEOUT = 30.0
SLACK = 3.0  # scheduling slack over a bound (the sanitizer build under ctest -j is slow)

SVC_NO_CONTROLLER = 0x100103
SVC_NO_SENSOR = 0x100201


def analog(value, units, sensor_type=1):
    # ReadingType 1, sensor type, raw 0x2d, threshold status 0, units, modifier 0, value
    return struct.pack("<IIBBIId", 1, sensor_type, 0x2D, 0, units, 0, value).hex()


def discrete(bits):
    return (struct.pack("<IIH", 2, 5, bits) + bytes(16)).hex()


def record(record_id, entity, instance, name):
    """A new-layout full record (version 0x01, type 1) with the name at 48."""
    b = bytearray(64)
    struct.pack_into("<HBBB", b, 0, record_id, 0x01, 0x01, 59)
    b[5], b[7], b[8], b[9], b[12] = 0x20, record_id, entity, instance, 1
    b[47] = 0xC0 | len(name)
    b[48:48 + len(name)] = name
    return b.hex()


ODD_NAME = b'Fan "A"\\<b>\x01z'   # quote, backslash, markup, an unprintable byte
ODD_SHOWN = 'Fan "A"\\<b>.z'

CONFIG = f"""package
controller address=0x20 deviceid=0a002001035200000000000000
fru-count 2
sensor reading={analog(45.5, 1)} sdr={record(1, 0x03, 1, b"CPU1 Temp")}
sensor reading={analog(1.2345678901234567, 4)} sdr={record(2, 0x0A, 2, ODD_NAME)}
sensor reading-error=0x1234 sdr={record(3, 0x07, 1, b"Board Temp")}
sensor reading-throw=0xbeef sdr={record(4, 0x1D, 1, b"FAN1")}
sensor reading={discrete(0x0102)} sdr={record(5, 0x17, 1, b"Intrusion")}
sensor reading={analog(12000.0, 18)} sdr=none
sensor reading={analog(1e-7, 5)} sdr={record(7, 0x0A, 3, b"Leak")}
package
fru-count 5
sensor reading={analog(-3.25, 1)} sdr={record(8, 0x07, 2, b"Ambient")}
"""

# package, sensor, name, entity, instance, kind, value text, unit, state, status
SENSORS = [
    (0, 0, "CPU1 Temp", 0x03, 1, "analog", "45.5", "degrees C", "ok", 0),
    (0, 1, ODD_SHOWN, 0x0A, 2, "analog", "1.2345678901234567", "V", "ok", 0),
    (0, 2, "Board Temp", 0x07, 1, None, None, None, "failed", 0x1234),
    (0, 3, "FAN1", 0x1D, 1, None, None, None, "failed", 0xBEEF),
    (0, 4, "Intrusion", 0x17, 1, "discrete", None, None, "ok", 0),
    (0, 5, None, None, None, "analog", "12000", "RPM", "no record", SVC_NO_SENSOR),
    (0, 6, "Leak", 0x0A, 3, "analog", "1e-07", "A", "ok", 0),
    (1, 0, "Ambient", 0x07, 2, "analog", "-3.25", "degrees C", "ok", 0),
]


def get(port, target, method="GET"):
    return exchange(port, f"{method} {target} HTTP/1.0\r\nHost: 127.0.0.1\r\n\r\n".encode(),
                    timeout=TIMEOUT)


def body_of(response):
    head, sep, body = response.partition(b"\r\n\r\n")
    assert sep, response[:200]
    return head.decode("latin-1"), body


class Service:
    def __init__(self, d, config=CONFIG):
        self.pipe = os.path.join(d, "pipe.in")
        conf = os.path.join(d, "sim.conf")
        with open(conf, "w") as f:
            f.write(config)
        env = dict(os.environ, EKIPM_SIM_CONFIG=conf)
        env.pop("EK_PLATFORM_SUPPORTED", None)
        self.proc = subprocess.Popen([SVC, "--foreground", "--pipe", self.pipe], env=env,
                                     stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        deadline = time.monotonic() + TIMEOUT
        while time.monotonic() < deadline:
            try:
                os.close(os.open(self.pipe, os.O_WRONLY | os.O_NONBLOCK))
                return
            except OSError:
                time.sleep(0.02)
        raise AssertionError("service not ready")

    def stop(self):
        self.proc.terminate()
        self.proc.wait(timeout=TIMEOUT)


class AgentCase(unittest.TestCase):
    """One agent per class on the shipped pages, asking the pipe of pipe()."""
    wait_ms = 300
    cache_ms = 2000

    @classmethod
    def start_agent(cls, pipe):
        cls.data = os.path.join(cls.tmp, "data")
        os.mkdir(cls.data)
        cls.agent = Agent(AGENT, WEB, cls.data,
                          extra=("--sensor-pipe", pipe, "--sensor-wait-ms", str(cls.wait_ms),
                                 "--sensor-cache-ms", str(cls.cache_ms)))
        cls.port = cls.agent.port

    @classmethod
    def setUpClass(cls):
        cls.tmp = tempfile.mkdtemp(prefix="sen", dir="/tmp")

    @classmethod
    def tearDownClass(cls):
        try:
            if getattr(cls, "agent", None):
                cls.agent.stop_cleanly()
        finally:
            shutil.rmtree(cls.tmp, ignore_errors=True)

    def fetch(self, target):
        head, body = body_of(get(self.port, target))
        self.assertTrue(head.startswith("HTTP/1.0 200 OK\r\n"), head)
        return head, body

    def api(self):
        head, body = self.fetch("/api/sensors")
        self.assertIn("\r\nContent-Type: application/json\r\n", head)
        return body, json.loads(body)


class ViewTests(AgentCase):
    """The simulated values, exactly, in the JSON, the metrics and the page."""

    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        cls.svc = Service(cls.tmp)
        cls.start_agent(cls.svc.pipe)

    @classmethod
    def tearDownClass(cls):
        cls.svc.stop()
        super().tearDownClass()

    def test_json(self):
        raw, doc = self.api()
        self.assertIs(doc["answered"], True)
        self.assertIsNone(doc["error"])
        self.assertEqual(doc["system"], {
            "status": 0, "status_name": "SVC_OK", "version": 10, "firmware_revision": "3.52",
            "device_revision": 1, "packages": 2, "sensors": 8, "frus": 7})
        self.assertEqual(doc["packages"], [
            {"package": 0, "state": "ok", "status": 0, "status_name": "SVC_OK", "sensors": 7, "frus": 2,
             "firmware": "B.03.52", "controller_address": 0x20, "health": "unknown",
             "reason": "4 unknown, 3 ok", "counts": {"ok": 3, "warning": 0, "critical": 0, "unknown": 4}},
            {"package": 1, "state": "no controller", "status": SVC_NO_CONTROLLER,
             "status_name": "SVC_NO_CONTROLLER", "sensors": 1, "frus": 5, "health": "ok", "reason": "1 ok",
             "counts": {"ok": 1, "warning": 0, "critical": 0, "unknown": 0}}])
        self.assertEqual(len(doc["sensors"]), len(SENSORS))
        for got, (p, s, name, entity, inst, kind, value, unit, state, status) in zip(doc["sensors"], SENSORS):
            with self.subTest(package=p, sensor=s):
                self.assertEqual((got["package"], got["sensor"], got["name"], got["entity"],
                                  got["entity_instance"], got["kind"], got["unit"], got["state"], got["status"]),
                                 (p, s, name, entity, inst, kind, unit, state, status))
                self.assertEqual(got["value"], None if value is None else float(value))
        # Numbers in their shortest round-trip form, names escaped for JSON.
        for text in ('"value":45.5,', '"value":1.2345678901234567,', '"value":12000,', '"value":1e-07,',
                     '"value":-3.25,', '"name":"Fan \\"A\\"\\\\<b>.z"', '"assertions":258'):
            self.assertIn(text, raw.decode())
        self.assertEqual(doc["sensors"][2]["reading_status"], 0x1234)
        self.assertEqual(doc["sensors"][3]["reading_status"], 0xBEEF)
        self.assertEqual(doc["sensors"][5]["record_status"], SVC_NO_SENSOR)

    def parse_metrics(self, text):
        """Families as the prometheus_client parser reads them: name -> (type, [(labels, value)])."""
        script = ("import json, sys\n"
                  "from prometheus_client.parser import text_string_to_metric_families\n"
                  "out = {f.name: [f.type, [[s.name, s.labels, repr(s.value)] for s in f.samples]]\n"
                  "       for f in text_string_to_metric_families(sys.stdin.read())}\n"
                  "print(json.dumps(out))\n")
        r = subprocess.run([SYSPY, "-c", script], input=text, capture_output=True, text=True, timeout=TIMEOUT)
        self.assertEqual(r.returncode, 0, r.stderr)
        return json.loads(r.stdout)

    def test_metrics(self):
        head, body = self.fetch("/metrics")
        self.assertIn("\r\nContent-Type: text/plain; version=0.0.4; charset=utf-8\r\n", head)
        text = body.decode()
        fams = self.parse_metrics(text)
        self.assertEqual(sorted(fams), sorted([
            "ekipmsvc_up", "ekipmsvc_health", "ekipmsvc_data_age_seconds", "ekipmsvc_system_status",
            "ekipmsvc_package_status", "ekipmsvc_sensor_value", "ekipmsvc_sensor_state_assertions",
            "ekipmsvc_sensor_status", "ekipmsvc_sensor_health"]))
        for name, (ftype, _) in fams.items():
            self.assertEqual(ftype, "gauge", name)
        self.assertEqual(fams["ekipmsvc_up"][1], [["ekipmsvc_up", {}, "1.0"]])
        self.assertEqual(fams["ekipmsvc_package_status"][1], [
            ["ekipmsvc_package_status", {"package": "0", "firmware": "B.03.52"}, "0.0"],
            ["ekipmsvc_package_status", {"package": "1", "firmware": ""}, repr(float(SVC_NO_CONTROLLER))]])

        def labels(p, s, name, entity, inst):
            return {"package": str(p), "sensor": str(s), "name": name or "",
                    "entity": "" if entity is None else "0x%02x" % entity,
                    "instance": "" if inst is None else str(inst),
                    "entity_instance": "" if inst is None else str(inst)}
        values, statuses = [], []
        for p, s, name, entity, inst, kind, value, unit, state, status in SENSORS:
            if kind == "analog":
                values.append(["ekipmsvc_sensor_value", dict(labels(p, s, name, entity, inst), unit=unit),
                               repr(float(value))])
            statuses.append(["ekipmsvc_sensor_status", labels(p, s, name, entity, inst), repr(float(status))])
        self.assertEqual(fams["ekipmsvc_sensor_value"][1], values)
        self.assertEqual(fams["ekipmsvc_sensor_status"][1], statuses)
        self.assertEqual(fams["ekipmsvc_sensor_state_assertions"][1], [
            ["ekipmsvc_sensor_state_assertions", labels(0, 4, "Intrusion", 0x17, 1), "258.0"]])
        # The exposition text itself: escaped label, shortest numbers.
        self.assertIn('name="Fan \\"A\\"\\\\<b>.z"', text)
        self.assertIn('unit="V"} 1.2345678901234567\n', text)
        self.assertIn('unit="A"} 1e-07\n', text)

    def test_page(self):
        _, body = self.fetch("/sensors.asp")
        page = body.decode()
        self.assertIn('<meta http-equiv="refresh" content="5">', page)
        self.assertRegex(page, r"Read from the sensor cache service \d+\.\d s ago\.")
        ok = '<span class="health health-ok">ok</span> <small>within its thresholds</small>'
        unknown = '<span class="health health-unknown">unknown</span> <small>%s</small>'
        rows = [
            '<tr class="health-ok" id="sensor-p0.s0.n01"><td data-label="Sensor">CPU1 Temp <small>package 0, sensor 0</small></td>'
            '<td data-label="Entity"><span title="entity 0x03, instance 1">Processor 1</span></td><td data-label=\"Value\">45.5 degrees C</td>'
            '<td data-label="Health">' + ok + '</td></tr>',
            '<tr class="health-ok" id="sensor-p0.s1.n02"><td data-label="Sensor">Fan &quot;A&quot;\\&lt;b&gt;.z <small>package 0, '
            'sensor 1</small></td><td data-label="Entity"><span title="entity 0x0a, instance 2">Power supply 2</span></td>'
            '<td data-label=\"Value\">1.2345678901234567 V</td><td data-label=\"Health\">' + ok + '</td></tr>',
            '<tr class="health-unknown" id="sensor-p0.s2.n03"><td data-label="Sensor">Board Temp <small>package 0, sensor 2</small>'
            '</td><td data-label="Entity"><span title="entity 0x07, instance 1">System board 1</span></td><td data-label=\"Value\">&mdash;</td>'
            '<td data-label="Health">' + unknown % "reading failed: library error (0x1234)" + '</td></tr>',
            '<tr class="health-unknown" id="sensor-p0.s3.n04"><td data-label="Sensor">FAN1 <small>package 0, sensor 3</small></td>'
            '<td data-label="Entity"><span title="entity 0x1d, instance 1">Fan 1</span></td><td data-label=\"Value\">&mdash;</td>'
            '<td data-label="Health">' + unknown % "reading failed: library error (0xbeef)" + '</td></tr>',
            # Type 5 in the reading, but the record says sensor type 1 with no
            # event type: not interpreted, so not called ok.
            '<tr class="health-unknown" id="sensor-p0.s4.n05"><td data-label="Sensor">Intrusion <small>package 0, sensor 4</small>'
            '</td><td data-label="Entity"><span title="entity 0x17, instance 1">System chassis 1</span></td>'
            '<td data-label=\"Value\">state assertions 0x0102</td><td data-label=\"Health\">' +
            unknown % "states 0x0102 of sensor type 0x01, event type 0x00 not interpreted" + '</td></tr>',
            '<tr class="health-unknown" id="sensor-p0.s5"><td data-label="Sensor">&mdash; <small>package 0, sensor 5</small></td>'
            '<td data-label="Entity">&mdash;</td><td data-label="Value">12000 RPM</td><td data-label="Health">' + unknown % "no record: SVC_NO_SENSOR (0x100201)" +
            '</td></tr>',
            '<tr class="health-ok" id="sensor-p0.s6.n07"><td data-label="Sensor">Leak <small>package 0, sensor 6</small></td>'
            '<td data-label="Entity"><span title="entity 0x0a, instance 3">Power supply 3</span></td><td data-label=\"Value\">1e-07 A</td>'
            '<td data-label="Health">' + ok + '</td></tr>',
            '<tr class="health-ok" id="sensor-p1.s0.n08"><td data-label="Sensor">Ambient <small>package 1, sensor 0</small></td>'
            '<td data-label="Entity"><span title="entity 0x07, instance 2">System board 2</span></td><td data-label=\"Value\">-3.25 degrees C</td>'
            '<td data-label="Health">' + ok + '</td></tr>',
            '<tr><td data-label="Package">0</td><td data-label="Firmware">B.03.52</td>'
            '<td data-label="Controller">0x20</td><td data-label="Sensors">7</td><td data-label="FRUs">2</td>'
            '<td data-label="State">ok</td></tr>',
            '<tr class="bad"><td data-label="Package">1</td><td data-label="Firmware">&mdash;</td>'
            '<td data-label="Controller">&mdash;</td><td data-label="Sensors">1</td><td data-label="FRUs">5</td>'
            '<td data-label="State">no controller: SVC_NO_CONTROLLER (0x100103)</td></tr>',
            '<tr><th scope="row">Firmware revision</th><td>3.52</td></tr>',
        ]
        for row in rows:
            self.assertIn(row, page)

    def test_home_links_the_page(self):
        _, body = self.fetch("/home.asp")
        self.assertIn(b'<li><a href="/sensors.asp">Sensors</a></li>', body)

    def test_exact_paths_only_and_head(self):
        for target in ("/api/sensorsx", "/api/sensors/x", "/metricsfoo"):
            with self.subTest(target=target):
                head, _ = body_of(get(self.port, target))
                self.assertNotIn("application/json", head)
                self.assertNotIn("version=0.0.4", head)
        head, body = body_of(get(self.port, "/metrics", method="HEAD"))
        self.assertIn("version=0.0.4", head)
        self.assertEqual(body, b"")

    def test_viewers_within_the_lifetime_share_one_refresh(self):
        # A fresh cache answers at once and carries the same data.
        _, first = self.api()
        _, second = self.api()
        self.assertLessEqual(second["age_ms"] - first["age_ms"], 2000)
        self.assertEqual(first["sensors"], second["sensors"])


def analog_status(value, units, status, sensor_type=1):
    return struct.pack("<IIBBIId", 1, sensor_type, 0x2D, status, units, 0, value).hex()


def discrete_of(sensor_type, bits):
    return (struct.pack("<IIH", 2, sensor_type, bits) + bytes(16)).hex()


def full(number, entity, instance, sensor_type, ert, mask, name):
    """A new-layout full record; mask is its settable/readable threshold mask."""
    b = bytearray(64)
    struct.pack_into("<HBBB", b, 0, number, 0x01, 0x01, 59)
    b[5], b[7], b[8], b[9], b[12], b[13] = 0x20, number, entity, instance, sensor_type, ert
    struct.pack_into("<H", b, 18, mask)
    b[47] = 0xC0 | len(name)
    b[48:48 + len(name)] = name
    return b.hex()


def compact(number, entity, instance, sensor_type, ert, mask, name):
    """A new-layout compact record sharing nothing; mask is its event reading mask."""
    b = bytearray(48)
    struct.pack_into("<HBBB", b, 0, number, 0x01, 0x02, 43)
    b[5], b[7], b[8], b[9], b[12], b[13] = 0x20, number, entity, instance, sensor_type, ert
    struct.pack_into("<H", b, 18, mask)
    struct.pack_into("<H", b, 23, 0x0001)
    b[31] = 0xC0 | len(name)
    b[32:32 + len(name)] = name
    return b.hex()


# name, reading, record, health, reason: every expectation written by hand.
HEALTH = [
    ("CPU hot", analog_status(91.0, 1, 0x18), full(1, 0x03, 1, 0x01, 0x01, 0x3F3F, b"CPU hot"),
     "critical", "above upper critical"),
    ("Fan slow", analog_status(600.0, 18, 0x01, 4), compact(2, 0x1D, 3, 0x04, 0x01, 0, b"Fan slow"),
     "warning", "below lower non-critical"),
    ("Lower NR", analog_status(-40.0, 1, 0x04), full(3, 0x07, 1, 0x01, 0x01, 0x3F3F, b"Lower NR"),
     "critical", "below lower non-recoverable"),
    ("Unreadable", analog_status(99.0, 1, 0x20), full(4, 0x07, 2, 0x01, 0x01, 0x3F1F, b"Unreadable"),
     "ok", "within its thresholds"),
    ("Upper NC", analog_status(70.0, 1, 0x08), full(5, 0x07, 3, 0x01, 0x01, 0x3F3F, b"Upper NC"),
     "warning", "above upper non-critical"),
    ("Both NC", analog_status(1.0, 4, 0x09, 2), full(6, 0x0A, 1, 0x02, 0x01, 0x3F3F, b"Both NC"),
     "warning", "below lower non-critical, above upper non-critical"),
    ("Normal", analog_status(40.0, 1, 0x00), full(7, 0x03, 2, 0x01, 0x01, 0x3F3F, b"Normal"),
     "ok", "within its thresholds"),
    ("CPU here", discrete_of(0x07, 0x0080), full(8, 0x03, 1, 0x07, 0x6F, 0, b"CPU here"),
     "ok", "presence detected"),
    ("CPU IERR", discrete_of(0x07, 0x0081), full(9, 0x03, 2, 0x07, 0x6F, 0, b"CPU IERR"),
     "critical", "internal error, presence detected"),
    ("PSU fail", discrete_of(0x08, 0x0003), full(10, 0x0A, 1, 0x08, 0x6F, 0, b"PSU fail"),
     "critical", "presence detected, power supply failure"),
    ("Intrusion", discrete_of(0x05, 0x0001), compact(11, 0x17, 1, 0x05, 0x6F, 0, b"Intrusion"),
     "warning", "general chassis intrusion"),
    ("Fan redund", discrete_of(0x04, 0x0004), compact(12, 0x1E, 1, 0x04, 0x0B, 0, b"Fan redund"),
     "warning", "redundancy degraded"),
    ("Fan absent", discrete_of(0x04, 0x0001), compact(13, 0x1D, 4, 0x04, 0x08, 0, b"Fan absent"),
     "warning", "device absent"),
    ("Disk pred", discrete_of(0x0D, 0x0002), compact(14, 0x04, 1, 0x0D, 0x04, 0, b"Disk pred"),
     "warning", "predictive failure"),
    ("Severity", discrete_of(0x01, 0x0004), compact(15, 0x07, 1, 0x01, 0x07, 0, b"Severity"),
     "critical", "transition to critical"),
    ("Odd states", discrete_of(0x01, 0x0002), compact(16, 0x07, 4, 0x01, 0x03, 0, b"Odd states"),
     "unknown", "states 0x0002 of sensor type 0x01, event type 0x03 not interpreted"),
    ("Failed", None, full(17, 0x07, 5, 0x01, 0x01, 0x3F3F, b"Failed"),
     "unknown", "reading failed: library error (0x1234)"),
    (None, analog_status(20.0, 1, 0x00), None, "unknown", "no record: SVC_NO_SENSOR (0x100201)"),
]
HEALTH_CONFIG = "package\ncontroller address=0x20 deviceid=0a002001035200000000000000\n" + "".join(
    "sensor %s sdr=%s\n" % ("reading-error=0x1234" if reading is None else "reading=" + reading,
                            "none" if record is None else record)
    for _, reading, record, _, _ in HEALTH)
HEALTH_VALUE = {"ok": 0, "warning": 1, "critical": 2, "unknown": 3}


class HealthTests(AgentCase):
    """Each sensor's health and reason, the same in the JSON, the metrics and
    the pages, and the roll-ups of the package and the server."""

    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        cls.svc = Service(cls.tmp, HEALTH_CONFIG)
        cls.start_agent(cls.svc.pipe)

    @classmethod
    def tearDownClass(cls):
        cls.svc.stop()
        super().tearDownClass()

    def test_json(self):
        _, doc = self.api()
        self.assertEqual(len(doc["sensors"]), len(HEALTH))
        for k, (got, (name, _, _, health, reason)) in enumerate(zip(doc["sensors"], HEALTH)):
            with self.subTest(sensor=name):
                self.assertEqual((got["name"], got["health"], got["reason"]), (name, health, reason))
                self.assertRegex(got["id"], r"^[A-Za-z0-9_.-]+$")
                self.assertEqual(got["id"], "p0.s%d.n%02x" % (k, k + 1) if got["name"] else "p0.s%d" % k)
        self.assertEqual(doc["sensors"][0]["threshold_status"], 0x18)
        self.assertIsNone(doc["sensors"][7]["threshold_status"])
        counts = {"ok": 3, "warning": 7, "critical": 5, "unknown": 3}
        self.assertEqual((doc["health"], doc["reason"], doc["counts"]),
                         ("critical", "5 critical, 7 warning, 3 unknown, 3 ok", counts))
        self.assertEqual((doc["packages"][0]["health"], doc["packages"][0]["counts"]), ("critical", counts))
        self.assertRegex(doc["read_at"], r"^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}Z$")
        self.assertEqual(doc["host_name"], socket.gethostname())
        if os.path.exists("/etc/machine-id"):
            with open("/etc/machine-id") as f:
                self.assertEqual(doc["machine_id"], f.read().strip() or None)

    def test_metrics(self):
        text = self.fetch("/metrics")[1].decode()
        fams = ViewTests.parse_metrics(self, text)
        self.assertEqual(fams["ekipmsvc_health"][1], [["ekipmsvc_health", {}, "2.0"]])
        got = [(s[1]["name"], s[1]["entity_instance"], s[2]) for s in fams["ekipmsvc_sensor_health"][1]]
        want = []
        for name, _, record, health, _ in HEALTH:
            inst = "" if record is None else str(bytes.fromhex(record)[9])
            want.append((name or "", inst, repr(float(HEALTH_VALUE[health]))))
        self.assertEqual(got, want)
        for sample in fams["ekipmsvc_sensor_status"][1]:
            self.assertEqual(sample[1]["instance"], sample[1]["entity_instance"])
        promtool = shutil.which("promtool")
        self.assertIsNotNone(promtool, "promtool is missing (package prometheus)")
        r = subprocess.run([promtool, "check", "metrics"], input=text, capture_output=True, text=True,
                           timeout=TIMEOUT)
        self.assertEqual(r.returncode, 0, r.stdout + r.stderr)

    def test_pages(self):
        page = self.fetch("/sensors.asp")[1].decode()
        self.assertIn("Health: <span class=\"health health-critical\">critical</span> &mdash; "
                      "5 critical, 7 warning, 3 unknown, 3 ok", page)
        self.assertIn('<tr class="health-critical" id="sensor-p0.s0.n01"><td data-label="Sensor">CPU hot <small>package 0, '
                      'sensor 0</small></td><td data-label="Entity"><span title="entity 0x03, instance 1">Processor 1'
                      '</span></td><td data-label="Value">91 degrees C</td><td data-label="Health">'
                      '<span class="health health-critical">critical</span> '
                      '<small>above upper critical</small></td></tr>', page)
        self.assertIn('<span title="entity 0x1d, instance 3">Fan 3</span>', page)
        for name, _, _, health, reason in HEALTH:
            with self.subTest(sensor=name):
                self.assertRegex(page, r'<tr class="health-%s"[^>]*><td data-label="Sensor">%s .*<span class="health health-%s">'
                                 r'%s</span> <small>%s</small></td></tr>' % (
                                     health, re.escape(name or "&mdash;"), health, health,
                                     re.escape(reason)))
        home = self.fetch("/home.asp")[1].decode()
        self.assertIn("Health: <span class=\"health health-critical\">critical</span>", home)
        worst = re.findall(r"<li><span class=\"health health-(\w+)\">", home)
        self.assertEqual(worst, ["critical"] * 5)
        self.assertIn('<a href="/sensors.asp">All sensors</a>', home)


class ScreenshotTests(AgentCase):
    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        cls.svc = Service(cls.tmp)
        cls.start_agent(cls.svc.pipe)

    @classmethod
    def tearDownClass(cls):
        cls.svc.stop()
        super().tearDownClass()

    def test_sensors_page_renders(self):
        self.api()  # the page shows what the cache holds: fill it first
        shot = os.path.join(SHOTS, "sensors.png")
        if os.path.exists(shot):
            os.unlink(shot)
        profile = tempfile.mkdtemp(prefix="chr", dir=self.tmp)
        args = [shutil.which("chromium") or "chromium", "--headless", "--disable-gpu", "--disable-quic",
                "--no-first-run", "--disable-background-networking", "--disable-component-update",
                "--disable-sync", "--user-data-dir=" + profile, "--hide-scrollbars",
                "--screenshot=" + shot, "--window-size=1100,1500"]
        if os.geteuid() == 0:
            args.append("--no-sandbox")
        args.append("http://127.0.0.1:%d/sensors.asp" % self.port)
        r = subprocess.run(args, capture_output=True, timeout=120)
        self.assertTrue(os.path.exists(shot), r.stderr.decode(errors="replace")[-2000:])
        with open(shot, "rb") as f:
            png = f.read()
        self.assertEqual(png[:8], b"\x89PNG\r\n\x1a\n")
        width, height = struct.unpack(">II", png[16:24])
        self.assertEqual((width, height), (1100, 1500))
        self.assertGreater(len(png), 20000)  # a rendered page, not a blank one


class StoppedServiceTests(AgentCase):
    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        cls.start_agent(os.path.join(cls.tmp, "no-service", "pipe.in"))

    def test_not_answered_at_once(self):
        start = time.monotonic()
        _, doc = self.api()
        self.assertLess(time.monotonic() - start, self.wait_ms / 1000 + SLACK)
        self.assertIs(doc["answered"], False)
        self.assertIn("cannot open", doc["error"])
        self.assertEqual((doc["system"], doc["sensors"]), (None, []))
        _, body = self.fetch("/metrics")
        self.assertIn(b"\nekipmsvc_up 0\n", body)
        self.assertNotIn(b"ekipmsvc_sensor_value", body)
        _, page = self.fetch("/sensors.asp")
        self.assertIn(b"<strong>Not answered:</strong>", page)
        self.assertIn(b"<p>No sensor data.</p>", page)

    def test_service_that_stopped_leaves_the_last_data_with_its_age(self):
        d = os.path.join(self.tmp, "later")
        os.mkdir(d)
        svc = Service(d)
        try:
            agent = Agent(AGENT, WEB, d, extra=("--sensor-pipe", svc.pipe, "--sensor-cache-ms", "0"))
            try:
                self.assertIs(json.loads(body_of(get(agent.port, "/api/sensors"))[1])["answered"], True)
                # The home page's health is kept between refreshes, never past one.
                home = body_of(get(agent.port, "/home.asp"))[1].decode()
                self.assertIn("unknown</span> &mdash; 4 unknown, 4 ok</p>", home)
                svc.stop()
                for _ in range(2):
                    home = body_of(get(agent.port, "/home.asp"))[1].decode()
                    self.assertIn('<p class="health-summary health-unknown" role="status">Health: '
                                  '<span class="health health-unknown">unknown</span> &mdash; the sensor '
                                  'cache service did not answer (', home)
                doc = json.loads(body_of(get(agent.port, "/api/sensors"))[1])
                self.assertIs(doc["answered"], False)
                self.assertEqual(len(doc["sensors"]), len(SENSORS))
                self.assertIsInstance(doc["age_ms"], int)
                page = body_of(get(agent.port, "/sensors.asp"))[1].decode()
                self.assertIn("<strong>Not answered:</strong>", page)
                self.assertRegex(page, r"The data below was read \d+\.\d s ago\.")
                self.assertIn("45.5 degrees C", page)
            finally:
                agent.stop_cleanly()
        finally:
            if svc.proc.poll() is None:
                svc.stop()


class ProtectedViewTests(AgentCase):
    """The README's recipe: a Basic limit for a scraper's own user."""

    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        svc_dir = os.path.join(cls.tmp, "svc")
        os.mkdir(svc_dir)
        cls.svc = Service(svc_dir)
        cls.data = os.path.join(cls.tmp, "data")
        os.mkdir(cls.data)
        umadmin = os.path.join(os.path.dirname(AGENT), "umadmin")
        for args, stdin in ((["add-group", "monitoring", "--priv", "1", "--method", "2"], b""),
                            (["add-user", "prometheus", "--group", "monitoring"], b"scrape\n"),
                            (["add-limit", "/metrics", "--method", "2", "--group", "monitoring"], b""),
                            (["add-limit", "/api/sensors", "--method", "2", "--group", "monitoring"],
                             b"")):
            subprocess.run([umadmin, "--data-dir", cls.data, *args], input=stdin, check=True,
                           stdout=subprocess.DEVNULL)
        cls.agent = Agent(AGENT, WEB, cls.data, extra=("--sensor-pipe", cls.svc.pipe))
        cls.port = cls.agent.port

    @classmethod
    def tearDownClass(cls):
        try:
            super().tearDownClass()
        finally:
            cls.svc.stop()

    def test_limits_protect_the_machine_views(self):
        good = "Basic " + base64.b64encode(b"prometheus:scrape").decode()
        bad = "Basic " + base64.b64encode(b"prometheus:guess").decode()
        for target in ("/metrics", "/api/sensors"):
            with self.subTest(target=target):
                for auth, status in ((None, "401"), (bad, "401"), (good, "200")):
                    extra = "" if auth is None else f"Authorization: {auth}\r\n"
                    response = exchange(self.port, f"GET {target} HTTP/1.0\r\nHost: 127.0.0.1\r\n"
                                        f"{extra}\r\n".encode(), timeout=TIMEOUT)
                    self.assertIn(f" {status} ", response.split(b"\r\n", 1)[0].decode())
                    if status == "200":
                        self.assertIn(b"ekipmsvc_up" if target == "/metrics" else b'"answered"',
                                      response)


    def test_refusals_answer_json_clients_in_json(self):
        bad = "Basic " + base64.b64encode(b"prometheus:guess").decode()
        asked = "Access to this document requires a User ID"
        wrong = "Access Denied\nUnknown User or Wrong Password"
        cases = [  # target, extra header, the error in JSON (None: the HTML page)
            ("/api/sensors", "", asked),
            ("/api/sensors", f"Authorization: {bad}\r\n", wrong),
            ("/metrics", "Accept: application/json\r\n", asked),
            ("/metrics", "", None),
        ]
        for target, extra, error in cases:
            with self.subTest(target=target, extra=extra):
                response = exchange(self.port, f"GET {target} HTTP/1.0\r\nHost: 127.0.0.1\r\n"
                                    f"{extra}\r\n".encode(), timeout=TIMEOUT)
                head, body = body_of(response)
                head += "\r\n"
                self.assertTrue(head.startswith("HTTP/1.1 401 "), head)
                self.assertIn('\r\nWWW-Authenticate: Basic realm="', head)
                if error is not None:
                    self.assertIn("\r\nContent-Type: application/json\r\n", head)
                    self.assertEqual(json.loads(body), {"error": error})
                else:
                    self.assertIn("\r\nContent-Type: text/html\r\n", head)
                    self.assertIn(b"<h2>Access Error: ", body)


def owner_marker(pid, start=None, boot=None):
    """The text the agent writes into its temporary directories' marker."""
    with open(f"/proc/{pid}/stat") as f:
        started = int(f.read().rsplit(")", 1)[1].split()[19])
    with open("/proc/sys/kernel/random/boot_id") as f:
        boot_id = f.read().strip()
    return "pid=%d start=%d boot=%s\n" % (pid, started if start is None else start,
                                         boot_id if boot is None else boot)


class KilledAgentTests(unittest.TestCase):
    """An agent killed with SIGKILL cannot remove its temporary directories
    (the CGI files' and the reply FIFO's); the next one does, and only
    those whose maker is gone."""
    RUNS = 20

    def setUp(self):
        self.tmp = tempfile.mkdtemp(prefix="sen", dir="/tmp")
        # The agent's own TMPDIR, short enough for the reply FIFO's path
        # (26 characters in the message) to go below it.
        self.tmpdir = tempfile.mkdtemp(prefix="", dir="/tmp")
        self.assertLessEqual(len(self.tmpdir), 14)
        self.web = os.path.join(self.tmp, "web")
        os.makedirs(os.path.join(self.web, "cgi-bin"))
        hello = os.path.join(self.web, "cgi-bin", "hello.sh")
        with open(hello, "w") as f:
            f.write("#!/bin/sh\nprintf 'Content-type: text/plain\\n\\nhello'\n")
        os.chmod(hello, 0o755)
        self.data = os.path.join(self.tmp, "data")
        os.mkdir(self.data)
        self.svc = Service(self.tmp)
        self.sleeper = subprocess.Popen(["sleep", "600"])

    def tearDown(self):
        self.sleeper.kill()
        self.sleeper.wait()
        self.svc.stop()
        shutil.rmtree(self.tmp, ignore_errors=True)
        shutil.rmtree(self.tmpdir, ignore_errors=True)

    def start(self):
        # A wide wait bound: an answer that came late would only rename the FIFO.
        return Agent(AGENT, self.web, self.data, env=dict(os.environ, TMPDIR=self.tmpdir),
                     extra=("--sensor-pipe", self.svc.pipe, "--sensor-wait-ms", "5000"))

    def leftovers(self):
        return sorted(n for n in os.listdir(self.tmpdir)
                      if n.startswith("webagent-") or n.startswith("ekw"))

    def plant(self, name, marker=None, files=(), subdir=False):
        d = os.path.join(self.tmpdir, name)
        os.mkdir(d, 0o700)
        if marker is not None:
            with open(os.path.join(d, ".owner"), "w") as f:
                f.write(marker)
        for n in files:
            open(os.path.join(d, n), "w").close()
        if subdir:
            os.mkdir(os.path.join(d, "sub"))
        return d

    def test_directories_of_killed_agents_are_removed_at_the_next_start(self):
        killed = set()
        for _ in range(self.RUNS):
            agent = self.start()
            try:
                # Each start removes what the runs killed before it left.
                self.assertEqual(set(self.leftovers()) & killed, set())
                self.assertTrue(get(agent.port, "/cgi-bin/hello.sh").endswith(b"\n\nhello"))
                self.assertIs(json.loads(body_of(get(agent.port, "/api/sensors"))[1])["answered"],
                              True)
                mine = set(self.leftovers())
                self.assertEqual(sorted(n[:3] for n in mine), ["ekw", "web"], mine)
                fifos = os.path.join(self.tmpdir, [n for n in mine if n.startswith("ekw")][0])
                self.assertTrue(any(stat.S_ISFIFO(os.lstat(os.path.join(fifos, n)).st_mode)
                                    for n in os.listdir(fifos)), os.listdir(fifos))
            finally:
                agent.proc.kill()
                agent.stop()
            killed |= mine
        self.assertEqual(set(self.leftovers()), mine)  # the last killed run's

        # What is not the agent's to remove, beside what is.
        live, gone = self.sleeper.pid, owner_marker(self.sleeper.pid, start=1)
        outside = tempfile.mkdtemp(dir=self.tmp)
        with open(os.path.join(outside, ".owner"), "w") as f:
            f.write(gone)
        kept = {
            "webagent-Live01": self.plant("webagent-Live01", owner_marker(live), ["cgiAbCdEf"]),
            "ekwLive02": self.plant("ekwLive02", owner_marker(live), ["r"]),
            "webagent-NoMark": self.plant("webagent-NoMark"),
            "webagent-Sub001": self.plant("webagent-Sub001", gone, subdir=True),
            "webagent-toolong": self.plant("webagent-toolong", gone),
            "ekw12345": self.plant("ekw12345", gone),
        }
        os.symlink(outside, os.path.join(self.tmpdir, "webagent-Link01"))
        stale = {
            # The pid is alive but started at another time: reused.
            "webagent-Reuse1": self.plant("webagent-Reuse1", gone, ["cgiXyZ123"]),
            "ekwBoot01": self.plant("ekwBoot01", owner_marker(live, boot="another-boot"), ["r", "r7"]),
        }

        agent = self.start()
        try:
            for name in killed | set(stale):
                self.assertFalse(os.path.lexists(os.path.join(self.tmpdir, name)), name)
            for name, d in kept.items():
                self.assertTrue(os.path.isdir(d), name)
            self.assertEqual(sorted(os.listdir(kept["webagent-Live01"])), [".owner", "cgiAbCdEf"])
            self.assertTrue(os.path.islink(os.path.join(self.tmpdir, "webagent-Link01")))
            self.assertTrue(os.path.exists(os.path.join(outside, ".owner")))
            self.assertIn("removed %d temporary directories" % (len(mine) + len(stale)),
                          open(os.path.join(self.data, "agent.log")).read())
            self.assertTrue(get(agent.port, "/cgi-bin/hello.sh").endswith(b"\n\nhello"))
        finally:
            agent.stop_cleanly()
        self.assertEqual(set(self.leftovers()), set(kept) | {"webagent-Link01"})


class SilentService:
    """A request pipe held open by a process that reads the messages and
    answers none of them, unless told to answer one (possibly late)."""

    def __init__(self, d):
        self.pipe = os.path.join(d, "pipe.in")
        os.mkfifo(self.pipe, 0o600)
        self.fd = os.open(self.pipe, os.O_RDWR)
        self.messages = []
        self.cond = threading.Condition()
        self.stopped = False
        self.thread = threading.Thread(target=self.run, daemon=True)
        self.thread.start()

    def run(self):
        while not self.stopped:
            try:
                msg = os.read(self.fd, 58)
            except OSError:
                return
            if len(msg) != 58:
                continue
            with self.cond:
                self.messages.append(msg)
                self.cond.notify_all()

    def wait_messages(self, n):
        with self.cond:
            self.assert_(self.cond.wait_for(lambda: len(self.messages) >= n, TIMEOUT), n)
            return self.messages[n - 1]

    @staticmethod
    def assert_(ok, n):
        if not ok:
            raise AssertionError("no message %d" % n)

    @staticmethod
    def answer(msg, version):
        """Writes a system-information answer with no packages to the
        message's reply path; False when that path is gone."""
        path = msg[:26].split(b"\0", 1)[0].decode()
        rsp = struct.pack("<3I", 1, 0, 16) + struct.pack("<4B3I", version, 3, 0x52, 1, 0, 0, 0).ljust(41, b"\0")
        try:
            fd = os.open(path, os.O_WRONLY | os.O_NONBLOCK)
        except OSError:
            return False
        try:
            os.write(fd, rsp)
        finally:
            os.close(fd)
        return True

    def close(self):
        self.stopped = True
        os.close(self.fd)


class SilentServiceTests(AgentCase):
    wait_ms = 1500
    cache_ms = 0

    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        cls.svc = SilentService(cls.tmp)
        cls.start_agent(cls.svc.pipe)

    @classmethod
    def tearDownClass(cls):
        super().tearDownClass()
        cls.svc.close()

    def test_bounded_wait_while_others_are_served(self):
        result = {}

        def ask():
            start = time.monotonic()
            result["doc"] = json.loads(body_of(get(self.port, "/api/sensors"))[1])
            result["elapsed"] = time.monotonic() - start

        n = len(self.svc.messages)
        t = threading.Thread(target=ask)
        t.start()
        self.svc.wait_messages(n + 1)
        # The JSON request is parked: a page that shows no sensors is served
        # meanwhile (the sensor pages wait for the same refresh).
        start = time.monotonic()
        _, page = self.fetch("/demo.asp")
        self.assertIn(b"Server management", page)
        self.assertTrue(t.is_alive(), "the JSON request did not wait for the service")
        # The page must not wait out the bound; that the JSON request is
        # still parked shows it did not, so the time gets the same slack.
        self.assertLess(time.monotonic() - start, self.wait_ms / 1000 + SLACK)
        t.join(TIMEOUT)
        self.assertGreaterEqual(result["elapsed"], self.wait_ms / 1000 * 0.9)
        self.assertLess(result["elapsed"], self.wait_ms / 1000 + SLACK)
        self.assertIs(result["doc"]["answered"], False)
        self.assertEqual(result["doc"]["error"], "no answer within 1500 ms")

    def test_late_answer_is_never_taken_for_the_next_question(self):
        n = len(self.svc.messages)
        t = threading.Thread(target=lambda: get(self.port, "/api/sensors"))
        t.start()
        first = self.svc.wait_messages(n + 1)
        t.join(TIMEOUT)  # timed out
        # The next question goes to a new reply pipe; the late answer to the
        # first finds its pipe gone.
        result = {}
        t = threading.Thread(target=lambda: result.update(
            doc=json.loads(body_of(get(self.port, "/api/sensors"))[1])))
        t.start()
        second = self.svc.wait_messages(n + 2)
        self.assertNotEqual(first[:26], second[:26])
        self.assertFalse(SilentService.answer(first, 66))
        self.assertTrue(SilentService.answer(second, 77))
        t.join(TIMEOUT)
        self.assertIs(result["doc"]["answered"], True)
        self.assertEqual(result["doc"]["system"]["version"], 77)


if __name__ == "__main__":
    AGENT, SVC, WEB, SYSPY, SHOTS = (os.path.abspath(a) for a in sys.argv[1:6])
    unittest.main(argv=[sys.argv[0]] + sys.argv[6:])
