#!/usr/bin/env python3
"""The management API of the real webagent on the real ekipmsvc, simulated.

    test_redfish.py WEBAGENT EKIPMSVC UMADMIN WEB_DIR SYSTEM_PYTHON [unittest args...]

SYSTEM_PYTHON is Debian's own /usr/bin/python3, which has sushy. The
sensors are the health table of the sensor views' tests, so that what the
API says of each sensor can be held against the page, the JSON and the
metrics of the same agent.
"""
import base64
import json
import os
import re
import shutil
import socket
import ssl
import subprocess
import sys
import tempfile
import time
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "support"))
sys.path.insert(0, os.path.join(HERE, "..", "sensors"))
from ektest import Agent, exchange, free_port  # noqa: E402
import test_sensors as ts  # noqa: E402

AGENT = SVC = UMADMIN = WEB = SYSPY = None
TIMEOUT = 30.0
ROOT = "/redfish/v1"
JSON_TYPE = "application/json;charset=utf-8"

# Users: an administrator, an operator, a reader, a disabled one and one of
# a group with no privilege.
GROUPS = [("admins", 7, 3, []), ("ops", 3, 2, []), ("viewers", 1, 2, []), ("nopriv", 0, 2, [])]
USERS = [("alice", "admins", "Alice-pass1", []), ("olga", "ops", "Olga-pass1", []),
         ("rita", "viewers", "Rita-pass1", []), ("dora", "viewers", "Dora-pass1", ["--disabled"]),
         ("nick", "nopriv", "Nick-pass1", []), ("lena", "viewers", "Lena-pass1", [])]
ADMIN = ("alice", "Alice-pass1")
READER = ("rita", "Rita-pass1")


def provision(data):
    def umadmin(*args, password=None):
        subprocess.run([UMADMIN, "--data-dir", data, *args], input=password, text=True,
                       capture_output=True, check=True)
    for group, priv, method, extra in GROUPS:
        umadmin("add-group", group, "--priv", str(priv), "--method", str(method), *extra)
    for user, group, password, extra in USERS:
        umadmin("add-user", user, "--group", group, *extra, password=password + "\n")
    # A limit that covers the API changes nothing of it: it answers itself.
    umadmin("add-limit", "/redfish", "--method", "3", "--group", "admins")


def basic(user, password):
    return "Authorization: Basic %s\r\n" % base64.b64encode(f"{user}:{password}".encode()).decode()


def request(port, method, target, creds=ADMIN, headers="", body=None, tls=False):
    """(status, headers as a dict of lower-case names, body bytes)."""
    data = b"" if body is None else (body if isinstance(body, bytes) else body.encode())
    head = f"{method} {target} HTTP/1.1\r\nHost: 127.0.0.1:{port}\r\nConnection: close\r\n"
    if creds is not None:
        head += basic(*creds)
    head += headers
    if body is not None:
        head += "Content-Type: application/json\r\nContent-Length: %d\r\n" % len(data)
    raw = head.encode() + b"\r\n" + data
    with socket.create_connection(("127.0.0.1", port), timeout=TIMEOUT) as s:
        if tls:
            ctx = ssl.create_default_context()
            ctx.check_hostname = False
            ctx.verify_mode = ssl.CERT_NONE
            s = ctx.wrap_socket(s)
        try:
            s.sendall(raw)
        except (BrokenPipeError, ConnectionResetError):
            pass  # refused before the body was all sent: the answer is read below
        out = b""
        while True:
            try:
                chunk = s.recv(65536)
            except (ssl.SSLError, ConnectionResetError):
                break
            if not chunk:
                break
            out += chunk
    head, _, rest = out.partition(b"\r\n\r\n")
    lines = head.decode("latin-1").split("\r\n")
    status = int(lines[0].split()[1])
    hdrs = {}
    for line in lines[1:]:
        name, _, value = line.partition(":")
        hdrs[name.strip().lower()] = value.strip()
    return status, hdrs, rest


def get_json(port, target, creds=ADMIN):
    status, hdrs, body = request(port, "GET", target, creds)
    assert status == 200, (target, status, body[:300])
    return hdrs, json.loads(body)


def message_id(body):
    doc = json.loads(body)
    return doc["error"]["code"], [m["MessageId"] for m in doc["error"]["@Message.ExtendedInfo"]]


class Case(unittest.TestCase):
    tls = False

    @classmethod
    def setUpClass(cls):
        cls.tmp = tempfile.mkdtemp(prefix="rf", dir="/tmp")
        cls.svc = ts.Service(cls.tmp, ts.HEALTH_CONFIG)
        cls.data = os.path.join(cls.tmp, "data")
        os.mkdir(cls.data)
        provision(cls.data)
        extra = ["--sensor-pipe", cls.svc.pipe, "--sensor-wait-ms", "2000"]
        cls.tls_port = None
        if cls.tls:
            for _ in range(3):
                cls.tls_port = free_port()
                cls.agent = Agent(AGENT, WEB, cls.data, extra + ["--tls-port", str(cls.tls_port)])
                deadline = time.monotonic() + 20
                while time.monotonic() < deadline and "Listening for HTTPS" not in cls.log():
                    if cls.agent.proc.poll() is not None:
                        break
                    time.sleep(0.05)
                if cls.agent.proc.poll() is None:
                    break
        else:
            cls.agent = Agent(AGENT, WEB, cls.data, extra)
        cls.port = cls.agent.port

    @classmethod
    def log(cls):
        cls.agent.log.seek(0)
        return cls.agent.log.read()

    @classmethod
    def tearDownClass(cls):
        try:
            cls.agent.stop_cleanly()
        finally:
            cls.svc.stop()
            shutil.rmtree(cls.tmp, ignore_errors=True)


# Every resource: its @odata.type and the properties it must carry.
RESOURCES = [
    (ROOT + "/", "#ServiceRoot.v1_20_0.ServiceRoot", ["Id", "Name", "RedfishVersion", "UUID", "Links"]),
    (ROOT + "/Chassis", "#ChassisCollection.ChassisCollection", ["Name", "Members", "Members@odata.count"]),
    (ROOT + "/Chassis/p0", "#Chassis.v1_28_0.Chassis", ["Id", "Name", "ChassisType", "Status", "Sensors"]),
    (ROOT + "/Chassis/p0/Sensors", "#SensorCollection.SensorCollection", ["Name", "Members", "Members@odata.count"]),
    (ROOT + "/Chassis/p0/Sensors/p0.s0.n01", "#Sensor.v1_12_0.Sensor",
     ["Id", "Name", "Reading", "ReadingType", "ReadingUnits", "Status"]),
    (ROOT + "/Systems", "#ComputerSystemCollection.ComputerSystemCollection", ["Name", "Members"]),
    (ROOT + "/Systems/system", "#ComputerSystem.v1_27_0.ComputerSystem",
     ["Id", "Name", "SystemType", "HostName", "Status", "Links"]),
    (ROOT + "/Managers", "#ManagerCollection.ManagerCollection", ["Name", "Members"]),
    (ROOT + "/Managers/agent", "#Manager.v1_24_0.Manager",
     ["Id", "Name", "ManagerType", "FirmwareVersion", "DateTime", "NetworkProtocol"]),
    (ROOT + "/Managers/agent/NetworkProtocol", "#ManagerNetworkProtocol.v1_12_0.ManagerNetworkProtocol",
     ["Id", "Name", "HTTP", "HTTPS"]),
    (ROOT + "/AccountService", "#AccountService.v1_18_1.AccountService", ["Id", "Name", "Accounts", "Roles"]),
    (ROOT + "/AccountService/Accounts", "#ManagerAccountCollection.ManagerAccountCollection",
     ["Name", "Members", "Members@odata.count"]),
    (ROOT + "/AccountService/Accounts/rita", "#ManagerAccount.v1_14_1.ManagerAccount",
     ["Id", "Name", "UserName", "RoleId", "Enabled", "Locked", "AccountTypes"]),
    (ROOT + "/AccountService/Roles", "#RoleCollection.RoleCollection", ["Name", "Members"]),
    (ROOT + "/AccountService/Roles/ReadOnly", "#Role.v1_3_3.Role",
     ["Id", "Name", "RoleId", "IsPredefined", "AssignedPrivileges"]),
    (ROOT + "/SessionService", "#SessionService.v1_2_0.SessionService",
     ["Id", "Name", "ServiceEnabled", "SessionTimeout", "Sessions"]),
    (ROOT + "/SessionService/Sessions", "#SessionCollection.SessionCollection",
     ["Name", "Members", "Members@odata.count"]),
    (ROOT + "/Managers/agent/LogServices", "#LogServiceCollection.LogServiceCollection", ["Name", "Members"]),
    (ROOT + "/Managers/agent/LogServices/Audit", "#LogService.v1_9_0.LogService",
     ["Id", "Name", "MaxNumberOfRecords", "OverWritePolicy", "Entries"]),
    (ROOT + "/Managers/agent/LogServices/Audit/Entries", "#LogEntryCollection.LogEntryCollection",
     ["Name", "Members", "Members@odata.count"]),
]
SESSIONS = ROOT + "/SessionService/Sessions"
ALLOW = {ROOT + "/AccountService/Accounts": "GET, HEAD, POST",
         ROOT + "/AccountService/Accounts/rita": "GET, HEAD, PATCH, DELETE",
         SESSIONS: "GET, HEAD, POST"}


def log_in(port, user, password, tls=False, path=SESSIONS):
    """(status, headers, parsed body) of a session log-in, without Basic."""
    status, hdrs, body = request(port, "POST", path, creds=None, tls=tls,
                                 body=json.dumps({"UserName": user, "Password": password}))
    return status, hdrs, json.loads(body) if body else None


def token(value):
    return "X-Auth-Token: %s\r\n" % value


def audit_entries(port):
    return get_json(port, ROOT + "/Managers/agent/LogServices/Audit/Entries")[1]["Members"]


class ProtocolTests(Case):
    """Protocol cases on plain HTTP (no TLS port)."""

    def test_resources(self):
        for path, otype, required in RESOURCES:
            with self.subTest(path=path):
                hdrs, doc = get_json(self.port, path)
                self.assertEqual(doc["@odata.id"], path)
                self.assertEqual(doc["@odata.type"], otype)
                for prop in required:
                    self.assertIn(prop, doc)
                if "Id" in doc:
                    self.assertEqual(doc["Id"], path.rstrip("/").split("/")[-1] if path != ROOT + "/" else "RootService")
                if "Members" in doc:
                    self.assertEqual(doc["Members@odata.count"], len(doc["Members"]))
                    for m in doc["Members"]:
                        if doc["@odata.type"] != "#LogEntryCollection.LogEntryCollection":
                            self.assertEqual(list(m), ["@odata.id"])
                        self.assertEqual(request(self.port, "GET", m["@odata.id"])[0], 200, m)
                self.assertEqual(hdrs["content-type"], JSON_TYPE)
                self.assertEqual(hdrs["odata-version"], "4.0")
                self.assertRegex(hdrs["etag"], r'^(W/)?"[\x21\x23-\x7e]*"$')
                self.assertEqual(hdrs["allow"], ALLOW.get(path, "GET, HEAD"))

    def test_public_documents(self):
        status, hdrs, body = request(self.port, "GET", "/redfish", creds=None)
        self.assertEqual((status, json.loads(body)), (200, {"v1": "/redfish/v1/"}))
        for path in (ROOT + "/", ROOT):
            status, _, body = request(self.port, "GET", path, creds=None)
            self.assertEqual((status, json.loads(body)["@odata.id"]), (200, ROOT + "/"))
        status, hdrs, body = request(self.port, "GET", ROOT + "/odata", creds=None)
        doc = json.loads(body)
        self.assertEqual((status, doc["@odata.context"]), (200, ROOT + "/$metadata"))
        self.assertIn({"name": "Service", "kind": "Singleton", "url": ROOT + "/"}, doc["value"])
        self.assertIn({"name": "Sessions", "kind": "Singleton", "url": SESSIONS}, doc["value"])
        root = json.loads(request(self.port, "GET", ROOT + "/", creds=None)[2])
        service = get_json(self.port, ROOT + "/SessionService")[1]
        self.assertEqual(root["Links"]["Sessions"], service["Sessions"])
        self.assertEqual(root["SessionService"], {"@odata.id": ROOT + "/SessionService"})
        self.assertNotIn("EventService", root)
        status, hdrs, body = request(self.port, "GET", ROOT + "/$metadata", creds=None)
        self.assertEqual((status, hdrs["content-type"]), (200, "application/xml"))
        import xml.etree.ElementTree as ET
        tree = ET.fromstring(body)
        edm = "{http://docs.oasis-open.org/odata/ns/edm}"
        edmx = "{http://docs.oasis-open.org/odata/ns/edmx}"
        first = tree.find(edmx + "DataServices").find(edm + "Schema")
        self.assertIsNotNone(first.find(edm + "EntityContainer"))
        includes = {i.get("Namespace") for i in tree.iter(edmx + "Include")}
        for _, otype, _ in RESOURCES:
            ns = otype[1:].rsplit(".", 1)[0]
            self.assertIn(ns, includes)

    def test_uuid_is_kept_privately(self):
        doc = get_json(self.port, ROOT + "/", creds=None)[1]
        self.assertRegex(doc["UUID"], r"^[0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{12}$")
        path = os.path.join(self.data, "redfish-uuid")
        self.assertEqual(os.stat(path).st_mode & 0o777, 0o600)
        with open(path) as f:
            self.assertEqual(f.read().strip(), doc["UUID"])

    def test_credentials_needed_elsewhere(self):
        wrong = ("mallory", "nope")  # a name of no user: a real one would be locked out
        for path, _, _ in RESOURCES[1:] + [(ROOT + "/NoSuchThing", None, None)]:
            for creds, headers in ((None, ""), (wrong, ""), (None, "X-Auth-Token: 0123456789abcdef\r\n"),
                                   (None, 'If-None-Match: "x"\r\n')):
                with self.subTest(path=path, creds=creds, headers=headers):
                    status, hdrs, body = request(self.port, "GET", path, creds=creds, headers=headers)
                    self.assertEqual(status, 401)
                    self.assertEqual(hdrs["www-authenticate"], 'Basic realm="Redfish"')
                    self.assertEqual(message_id(body), ("Base.1.22.NoValidSession", ["Base.1.22.NoValidSession"]))

    def test_who_may_log_in(self):
        for user, status in (("alice", 200), ("olga", 200), ("rita", 200), ("dora", 401), ("nick", 403)):
            password = dict((u, p) for u, _, p, _ in USERS)[user]
            with self.subTest(user=user):
                self.assertEqual(request(self.port, "GET", ROOT + "/Chassis", creds=(user, password))[0], status)

    def test_the_pages_cookie_counts_for_nothing(self):
        status, _, _ = request(self.port, "GET", ROOT + "/Chassis", creds=None,
                               headers="Cookie: session=0123456789abcdef0123456789abcdef\r\n")
        self.assertEqual(status, 401)
        # Not even with a live session's token in the pages' cookie.
        live = log_in(self.port, *ADMIN)[1]["x-auth-token"]
        status, _, _ = request(self.port, "GET", ROOT + "/Chassis", creds=None,
                               headers="Cookie: EKSESSION=%s\r\n" % live)
        self.assertEqual(status, 401)
        self.assertEqual(request(self.port, "GET", ROOT + "/Chassis", creds=None, headers=token(live))[0], 200)

    def test_session_log_in_and_out(self):
        for path in (SESSIONS, SESSIONS + "/Members"):
            with self.subTest(path=path):
                status, hdrs, doc = log_in(self.port, *READER, path=path)
                self.assertEqual(status, 201, doc)
                self.assertRegex(hdrs["x-auth-token"], r"^[0-9a-f]{32}$")
                self.assertNotIn("set-cookie", hdrs)
                self.assertEqual(hdrs["location"], doc["@odata.id"])
                self.assertRegex(doc["@odata.id"], "^" + re.escape(SESSIONS) + r"/[0-9]+$")
                self.assertEqual((doc["@odata.type"], doc["UserName"], doc["Id"]),
                                 ("#Session.v1_8_0.Session", "rita", doc["@odata.id"].rsplit("/", 1)[1]))
                self.assertNotIn(READER[1], json.dumps(doc))
                self.assertNotIn(hdrs["x-auth-token"], json.dumps(doc))
                tok = token(hdrs["x-auth-token"])
                # The token alone, for every resource the user may read.
                for target in (ROOT + "/Chassis", ROOT + "/AccountService/Accounts/rita", hdrs["location"]):
                    self.assertEqual(request(self.port, "GET", target, creds=None, headers=tok)[0], 200, target)
                got = json.loads(request(self.port, "GET", hdrs["location"], creds=None, headers=tok)[2])
                self.assertEqual((got["Id"], got["UserName"]), (doc["Id"], "rita"))
                # Its own sessions only, for a reader; all of them, for an administrator.
                mine = json.loads(request(self.port, "GET", SESSIONS, creds=None, headers=tok)[2])
                self.assertIn({"@odata.id": hdrs["location"]}, mine["Members"])
                self.assertEqual(mine["Members@odata.count"], len(mine["Members"]))
                other = log_in(self.port, *ADMIN)[1]["location"]
                self.assertEqual(request(self.port, "GET", other, creds=None, headers=tok)[0], 404)
                self.assertEqual(request(self.port, "GET", hdrs["location"])[0], 200)
                # Log-out: the token is gone.
                status, _, body = request(self.port, "DELETE", hdrs["location"], creds=None, headers=tok)
                self.assertEqual((status, body), (204, b""))
                status, hdrs2, body = request(self.port, "GET", ROOT + "/Chassis", creds=None, headers=tok)
                self.assertEqual((status, message_id(body)[0]), (401, "Base.1.22.NoValidSession"))
                self.assertEqual(hdrs2["www-authenticate"], 'Basic realm="Redfish"')
                self.assertEqual(request(self.port, "GET", hdrs["location"])[0], 404)
                self.assertEqual(request(self.port, "DELETE", other)[0], 204)

    def test_session_log_in_refused(self):
        before = len([e for e in audit_entries(self.port) if "login failed" in e["Message"]])
        cases = [({"UserName": "olga", "Password": "wrong"}, 401, "NoValidSession"),
                 ({"UserName": "dora", "Password": "Dora-pass1"}, 401, "NoValidSession"),
                 ({"UserName": "nick", "Password": "Nick-pass1"}, 401, "NoValidSession"),
                 ({"UserName": "olga"}, 400, "PropertyMissing"),
                 ({"UserName": "olga", "Password": 5}, 400, "PropertyValueTypeError"),
                 ({"UserName": "olga", "Password": "x", "Bogus": 1}, 400, "PropertyUnknown"),
                 ("{nope", 400, "MalformedJSON")]
        for body, status, key in cases:
            with self.subTest(body=body):
                text = body if isinstance(body, str) else json.dumps(body)
                got, hdrs, reply = request(self.port, "POST", SESSIONS, creds=None, body=text)
                self.assertEqual((got, message_id(reply)[0]), (status, "Base.1.22." + key))
                self.assertNotIn("x-auth-token", hdrs)
                self.assertNotIn(b"wrong", reply)
        # The wrong password counts as a failed log-in, as the form's does.
        failed = [e for e in audit_entries(self.port) if "login failed" in e["Message"]]
        self.assertIn("olga", [e["MessageArgs"][0] for e in failed[before:]])
        status, _, body = request(self.port, "GET", ROOT + "/Chassis", creds=None, headers=token("f" * 32))
        self.assertEqual((status, message_id(body)[0]), (401, "Base.1.22.NoValidSession"))

    def test_audit_log(self):
        service = get_json(self.port, ROOT + "/Managers/agent/LogServices/Audit")[1]
        self.assertEqual((service["MaxNumberOfRecords"], service["OverWritePolicy"]), (512, "WrapsWhenFull"))
        self.assertEqual(request(self.port, "GET", ROOT + "/Managers/agent/LogServices/Audit/Entries",
                                 creds=READER)[0], 403)
        acc = ROOT + "/AccountService/Accounts"
        self.assertEqual(request(self.port, "POST", acc, body=json.dumps(
            {"UserName": "audited", "Password": "Audited-pass1", "RoleId": "Operator"}))[0], 201)
        self.assertEqual(request(self.port, "PATCH", acc + "/audited", body='{"Enabled": false}')[0], 200)
        self.assertEqual(request(self.port, "DELETE", acc + "/audited")[0], 204)
        entries = audit_entries(self.port)
        mine = [e["MessageArgs"] for e in entries if "audited" in e["MessageArgs"][3]]
        self.assertEqual([(m[0], m[2], m[4]) for m in mine[-3:]],
                         [("alice", "user added", "ok"), ("alice", "user changed", "ok"),
                          ("alice", "user deleted", "ok")])
        last = entries[-1]
        self.assertEqual(last["@odata.type"], "#LogEntry.v1_21_0.LogEntry")
        self.assertEqual(get_json(self.port, last["@odata.id"])[1]["Id"], last["Id"])
        self.assertNotIn("Audited-pass1", json.dumps(entries))

    def test_redfishtool_session(self):
        def done(action):
            return [e for e in audit_entries(self.port)
                    if e["MessageArgs"][0] == "olga" and e["MessageArgs"][2] == action]
        before = (len(done("login")), len(done("logout")))
        run = subprocess.run(["redfishtool", "-r", f"127.0.0.1:{self.port}", "-u", "olga", "-p", "Olga-pass1",
                              "-A", "Session", "-S", "Never", "-T", "20", "raw", "GET",
                              ROOT + "/Chassis/p0"], capture_output=True, text=True, timeout=120)
        self.assertEqual(run.returncode, 0, run.stdout + run.stderr)
        self.assertEqual(json.loads(run.stdout)["Id"], "p0")
        # It logged in with a session, read with its token and logged out.
        self.assertEqual((len(done("login")), len(done("logout"))), (before[0] + 1, before[1] + 1))
        self.assertIn("management API", done("login")[-1]["MessageArgs"][3])
        sessions = get_json(self.port, SESSIONS)[1]["Members"]
        self.assertEqual([s for s in sessions if get_json(self.port, s["@odata.id"])[1]["UserName"] == "olga"], [])

    def test_errors(self):
        cases = [
            ("GET", ROOT + "/Chassis/p9", ADMIN, "", None, 404, "ResourceNotFound"),
            ("GET", ROOT + "/Nothing/here", ADMIN, "", None, 404, "ResourceNotFound"),
            ("GET", ROOT + "/AccountService/Accounts/alice", READER, "", None, 403, "InsufficientPrivilege"),
            ("GET", ROOT + "/Chassis?$expand=.", ADMIN, "", None, 501, "QueryParameterUnsupported"),
            ("GET", ROOT + "/", ADMIN, "OData-Version: 4.1\r\n", None, 412, "GeneralError"),
            ("POST", ROOT + "/", ADMIN, "", "{}", 405, "OperationNotAllowed"),
            ("PATCH", ROOT + "/", ADMIN, "", "{}", 405, "OperationNotAllowed"),
            ("DELETE", ROOT + "/", ADMIN, "", None, 405, "OperationNotAllowed"),
            ("DELETE", ROOT + "/AccountService/Accounts", ADMIN, "", None, 405, "OperationNotAllowed"),
            ("DELETE", ROOT + "/Chassis/p0", ADMIN, "", None, 405, "OperationNotAllowed"),
            ("PATCH", ROOT + "/Chassis/p0/Sensors/p0.s0.n01", ADMIN, "", "{}", 405, "OperationNotAllowed"),
            ("POST", ROOT + "/", ADMIN, "", "x" * (1 << 20), 413, "GeneralError"),
        ]
        for method, path, creds, headers, body, status, key in cases:
            with self.subTest(method=method, path=path, status=status):
                got, hdrs, text = request(self.port, method, path, creds, headers, body)
                self.assertEqual(got, status, text[:300])
                code, ids = message_id(text)
                self.assertEqual(code, "Base.1.22." + key)
                self.assertEqual(ids, [] if key == "GeneralError" else ["Base.1.22." + key])
                self.assertEqual(hdrs["content-type"], JSON_TYPE)
                if status == 405:
                    self.assertEqual(hdrs["allow"], "GET, HEAD, POST" if path.endswith("Accounts") else "GET, HEAD")

    def test_body_without_length(self):
        raw = (f"POST {ROOT}/ HTTP/1.1\r\nHost: x\r\n" + basic(*ADMIN) +
               "Transfer-Encoding: chunked\r\n\r\n2\r\n{}\r\n0\r\n\r\n").encode()
        out = exchange(self.port, raw, timeout=TIMEOUT)
        self.assertTrue(out.startswith(b"HTTP/1.1 4"), out[:200])

    def test_get_with_a_body_and_head(self):
        status, hdrs, body = request(self.port, "GET", ROOT + "/Managers", body="{}")
        self.assertEqual(status, 200)
        status, hhdrs, hbody = request(self.port, "HEAD", ROOT + "/Managers")
        self.assertEqual((status, hbody), (200, b""))
        self.assertEqual(hhdrs["content-length"], hdrs["content-length"])
        self.assertEqual(hhdrs["etag"], hdrs["etag"])

    def test_etag_and_if_none_match(self):
        hdrs, _ = get_json(self.port, ROOT + "/AccountService/Accounts/rita")
        status, _, body = request(self.port, "GET", ROOT + "/AccountService/Accounts/rita",
                                  headers="If-None-Match: %s\r\n" % hdrs["etag"])
        self.assertEqual((status, body), (304, b""))
        status, _, _ = request(self.port, "GET", ROOT + "/AccountService/Accounts/rita",
                               headers='If-None-Match: "other"\r\n')
        self.assertEqual(status, 200)

    def test_methods_elsewhere_unchanged(self):
        for method in ("PATCH", "DELETE", "PUT"):
            with self.subTest(method=method):
                status, _, body = request(self.port, method, "/index.html", creds=None)
                self.assertEqual(status, 400)
                # Refused before the URL is read, as before: the page names none.
                self.assertIn(b"<b>(null)</b><br><p>Bad request type</p>", body)
        status, _, body = request(self.port, "PUT", ROOT + "/", creds=None)
        self.assertEqual(status, 400)

    def test_roles_and_accounts(self):
        want = {"Administrator": ["Login", "ConfigureManager", "ConfigureUsers", "ConfigureComponents", "ConfigureSelf"],
                "Operator": ["Login", "ConfigureComponents", "ConfigureSelf"],
                "ReadOnly": ["Login", "ConfigureSelf"]}
        for role, privileges in want.items():
            doc = get_json(self.port, ROOT + "/AccountService/Roles/" + role)[1]
            self.assertEqual((doc["RoleId"], doc["IsPredefined"], sorted(doc["AssignedPrivileges"])),
                             (role, True, sorted(privileges)))
        roles = {"alice": "Administrator", "olga": "Operator", "rita": "ReadOnly", "dora": "ReadOnly", "nick": None}
        # (lena is locked out by another case; its lockout shows there)
        for user, role in roles.items():
            doc = get_json(self.port, ROOT + "/AccountService/Accounts/" + user)[1]
            self.assertEqual((doc["UserName"], doc["RoleId"], doc["Enabled"], doc["Locked"], doc["Password"],
                              doc["AccountTypes"]), (user, role, user != "dora", False, None, ["Redfish"]))
        # A reader sees its own account.
        self.assertEqual(get_json(self.port, ROOT + "/AccountService/Accounts/rita", READER)[1]["UserName"], "rita")

    def test_account_writes(self):
        acc = ROOT + "/AccountService/Accounts"
        status, hdrs, body = request(self.port, "POST", acc, body=json.dumps(
            {"UserName": "newbie", "Password": "Newbie-pass1", "RoleId": "ReadOnly"}))
        self.assertEqual(status, 201, body)
        self.assertEqual(hdrs["location"], acc + "/newbie")
        self.assertEqual(json.loads(body)["RoleId"], "ReadOnly")
        # Saved at once, in the data file, into the first group of that role.
        listed = subprocess.run([UMADMIN, "--data-dir", self.data, "list"], capture_output=True, text=True).stdout
        self.assertIn("user\tnewbie\tgroup=viewers", listed)
        me = ("newbie", "Newbie-pass1")
        self.assertEqual(request(self.port, "GET", acc + "/newbie", creds=me)[0], 200)
        # Its own password, by itself; nothing else of it, nor of others.
        status, hdrs, body = request(self.port, "PATCH", acc + "/newbie", creds=me,
                                     body='{"Password": "Newbie-pass2"}')
        self.assertEqual(status, 200, body)
        me = ("newbie", "Newbie-pass2")
        self.assertEqual(request(self.port, "GET", acc + "/newbie", creds=me)[0], 200)
        for path, patch in ((acc + "/newbie", {"RoleId": "Administrator"}), (acc + "/rita", {"Password": "x-Y-z-123"})):
            status, _, body = request(self.port, "PATCH", path, creds=me, body=json.dumps(patch))
            self.assertEqual((status, message_id(body)[0]), (403, "Base.1.22.InsufficientPrivilege"))
        # An administrator: role and enabled, with the ETag as precondition.
        etag = request(self.port, "GET", acc + "/newbie")[1]["etag"]
        status, _, body = request(self.port, "PATCH", acc + "/newbie", headers='If-Match: "stale"\r\n',
                                  body='{"RoleId": "Operator"}')
        self.assertEqual((status, message_id(body)[0]), (412, "Base.1.22.GeneralError"))
        status, hdrs, body = request(self.port, "PATCH", acc + "/newbie", headers="If-Match: %s\r\n" % etag,
                                     body='{"RoleId": "Operator", "Enabled": false}')
        self.assertEqual(status, 200, body)
        self.assertEqual((json.loads(body)["RoleId"], json.loads(body)["Enabled"]), ("Operator", False))
        self.assertNotEqual(request(self.port, "GET", acc + "/newbie")[1]["etag"], etag)
        self.assertEqual(request(self.port, "GET", acc + "/newbie", creds=me)[0], 401)
        # Bad bodies change nothing.
        cases = [("{nope", 400, "MalformedJSON"), ("[" * 1000 + "]" * 1000, 400, "MalformedJSON"),
                 ('{"a":' * 1000 + "1" + "}" * 1000, 400, "MalformedJSON"), ("[]", 400, "MalformedJSON"),
                 ('{"BogusProp": "foo"}', 400, "PropertyUnknown"), ('{"UserName": "x"}', 400, "PropertyNotWritable"),
                 ('{"RoleId": "Superuser"}', 400, "PropertyValueNotInList"),
                 ('{"Locked": true}', 400, "PropertyValueNotInList"),
                 ('{"Enabled": "yes"}', 400, "PropertyValueTypeError"), ("{}", 400, "NoOperation"),
                 ('{"Password": "' + "p" * (1 << 20) + '"}', 413, "GeneralError")]
        before = request(self.port, "GET", acc + "/newbie")[2]
        for text, status, key in cases:
            with self.subTest(body=text[:20]):
                got, _, body = request(self.port, "PATCH", acc + "/newbie", body=text)
                self.assertEqual((got, message_id(body)[0]), (status, "Base.1.22." + key))
                if key == "PropertyUnknown":
                    self.assertIn("BogusProp", json.loads(body)["error"]["@Message.ExtendedInfo"][0]["MessageArgs"])
        self.assertEqual(request(self.port, "GET", acc + "/newbie")[2], before)
        status, _, body = request(self.port, "POST", acc, body='{"UserName": "rita", "Password": "p-Q-1", "RoleId": "ReadOnly"}')
        self.assertEqual((status, message_id(body)[0]), (409, "Base.1.22.ResourceAlreadyExists"))
        status, _, body = request(self.port, "POST", acc, body='{"UserName": "zed", "RoleId": "ReadOnly"}')
        self.assertEqual((status, message_id(body)[0]), (400, "Base.1.22.PropertyMissing"))
        status, _, body = request(self.port, "DELETE", acc + "/newbie", creds=READER)
        self.assertEqual(status, 403)
        self.assertEqual(request(self.port, "DELETE", acc + "/newbie")[0], 204)
        self.assertEqual(request(self.port, "GET", acc + "/newbie")[0], 404)
        listed = subprocess.run([UMADMIN, "--data-dir", self.data, "list"], capture_output=True, text=True).stdout
        self.assertNotIn("newbie", listed)

    def test_write_that_cannot_be_saved_changes_nothing(self):
        import fcntl
        acc = ROOT + "/AccountService/Accounts"
        before = request(self.port, "GET", acc + "/olga")[2]
        with open(os.path.join(self.data, "data.lock"), "a") as lock:
            fcntl.lockf(lock, fcntl.LOCK_EX)  # the save lock, held past the save's wait
            try:
                cases = [("PATCH", acc + "/olga", '{"Enabled": false, "Password": "Other-pass1"}'),
                         ("POST", acc, '{"UserName": "ghost", "Password": "Ghost-pass1", "RoleId": "Operator"}'),
                         ("DELETE", acc + "/olga", None)]
                for method, path, body in cases:
                    with self.subTest(method=method):
                        status, _, text = request(self.port, method, path, body=body)
                        self.assertEqual((status, message_id(text)[0]), (500, "Base.1.22.InternalError"))
            finally:
                fcntl.lockf(lock, fcntl.LOCK_UN)
        self.assertEqual(request(self.port, "GET", acc + "/olga")[2], before)
        self.assertEqual(request(self.port, "GET", acc + "/ghost")[0], 404)
        self.assertEqual(request(self.port, "GET", ROOT + "/Chassis", creds=("olga", "Olga-pass1"))[0], 200)

    def test_redfishtool_accounts(self):
        base = ["redfishtool", "-r", f"127.0.0.1:{self.port}", "-u", ADMIN[0], "-p", ADMIN[1], "-A", "Basic",
                "-S", "Never", "-T", "20", "AccountService"]
        for args in (["adduser", "toolie", "Toolie-pass1", "Operator"], ["setpassword", "toolie", "Toolie-pass2"]):
            run = subprocess.run(base + args, capture_output=True, text=True, timeout=120)
            self.assertEqual(run.returncode, 0, run.stdout + run.stderr)
        self.assertEqual(request(self.port, "GET", ROOT + "/Chassis", creds=("toolie", "Toolie-pass2"))[0], 200)
        run = subprocess.run(base + ["deleteuser", "toolie"], capture_output=True, text=True, timeout=120)
        self.assertEqual(run.returncode, 0, run.stdout + run.stderr)
        self.assertEqual(request(self.port, "GET", ROOT + "/AccountService/Accounts/toolie")[0], 404)

    def test_lockout_applies_and_shows(self):
        for _ in range(10):
            request(self.port, "GET", ROOT + "/Chassis", creds=("lena", "wrong"))
        self.assertEqual(request(self.port, "GET", ROOT + "/Chassis", creds=("lena", "Lena-pass1"))[0], 401)
        self.assertIs(get_json(self.port, ROOT + "/AccountService/Accounts/lena")[1]["Locked"], True)

    def test_health_agrees_with_the_views(self):
        """The health table through Sensors and HealthRollup, against the JSON,
        the metrics and the page of the same agent."""
        api = json.loads(ts.body_of(ts.get(self.port, "/api/sensors"))[1])
        sensors = get_json(self.port, ROOT + "/Chassis/p0/Sensors")[1]
        ids = [m["@odata.id"].rsplit("/", 1)[1] for m in sensors["Members"]]
        self.assertEqual(ids, [s["id"] for s in api["sensors"]])
        metrics = ts.body_of(ts.get(self.port, "/metrics"))[1].decode()
        page = ts.body_of(ts.get(self.port, "/sensors.asp"))[1].decode()
        names = {"ok": "OK", "warning": "Warning", "critical": "Critical", "unknown": None}
        for sid, got, (name, _, _, health, _) in zip(ids, api["sensors"], ts.HEALTH):
            with self.subTest(sensor=sid):
                doc = get_json(self.port, ROOT + "/Chassis/p0/Sensors/" + sid)[1]
                self.assertEqual(doc["Status"]["Health"], names[health])
                self.assertEqual(got["health"], health)
                self.assertIn('<tr class="health-%s" id="sensor-%s">' % (health, sid), page)
                value = ts.HEALTH_VALUE[health]
                self.assertRegex(metrics, r'ekipmsvc_sensor_health\{[^}]*name="%s"[^}]*\} %s' %
                                 (re.escape(name or ""), value))
                if got["kind"] == "analog":
                    self.assertEqual(doc["Reading"], got["value"])
                    self.assertEqual((doc["ReadingType"], doc["ReadingUnits"]),
                                     {"degrees C": ("Temperature", "Cel"), "V": ("Voltage", "V"),
                                      "RPM": ("Rotational", "{rev}/min")}[got["unit"]])
                else:
                    self.assertNotIn("Reading", doc)
        chassis = get_json(self.port, ROOT + "/Chassis/p0")[1]
        self.assertEqual(chassis["Status"]["HealthRollup"], names[api["packages"][0]["health"]])
        system = get_json(self.port, ROOT + "/Systems/system")[1]
        self.assertEqual(system["Status"]["HealthRollup"], names[api["health"]])
        self.assertEqual(system["HostName"], api["host_name"])
        self.assertEqual(system["Links"]["Chassis"], [{"@odata.id": ROOT + "/Chassis/p0"}])

    def test_sensors_json_unchanged(self):
        # The document the JSON library writes keeps the old text's numbers.
        raw = ts.body_of(ts.get(self.port, "/api/sensors"))[1].decode()
        self.assertIn('"value":91,', raw)
        self.assertTrue(raw.endswith("}\n"))

    def test_redfishtool(self):
        base = ["redfishtool", "-r", f"127.0.0.1:{self.port}", "-u", ADMIN[0], "-p", ADMIN[1], "-A", "Basic",
                "-S", "Never", "-T", "20"]

        def tool(*args):
            run = subprocess.run(base + list(args), capture_output=True, text=True, timeout=120)
            self.assertEqual(run.returncode, 0, run.stdout + run.stderr)
            return json.loads(run.stdout)
        self.assertEqual(tool("root")["UUID"], get_json(self.port, ROOT + "/", None)[1]["UUID"])
        self.assertEqual([m["@odata.id"] for m in tool("Chassis", "list")["Members"]], [ROOT + "/Chassis/p0"])
        self.assertEqual(tool("Chassis", "-I", "p0", "get")["ChassisType"], "Module")
        self.assertEqual(tool("Systems", "-I", "system", "get")["SystemType"], "Physical")
        self.assertEqual(tool("Managers", "-I", "agent", "get")["ManagerType"], "Service")
        accounts = tool("AccountService", "Accounts")
        self.assertEqual(accounts["Members@odata.count"], len(USERS))
        sensor = tool("raw", "GET", ROOT + "/Chassis/p0/Sensors/p0.s0.n01")
        self.assertEqual(sensor["Status"]["Health"], "Critical")

    def test_sushy(self):
        for how in ("BasicAuth", "SessionAuth", "SessionOrBasicAuth"):
            with self.subTest(auth=how):
                self.sushy_reads(how)
        # The sessions it made are its to end; none is left of a basic one.

    def sushy_reads(self, how):
        script = r'''
import json, sys, sushy
from sushy import auth
url, user, password, how = sys.argv[1:5]
s = sushy.Sushy(url, auth=getattr(auth, how)(user, password), verify=False)
system = s.get_system("/redfish/v1/Systems/system")
chassis = s.get_chassis("/redfish/v1/Chassis/p0")
manager = s.get_manager("/redfish/v1/Managers/agent")
# This sushy has no account or sensor classes: its connection reads them.
conn = s._conn
accounts = [conn.get(m["@odata.id"]).json() for m in
            conn.get("/redfish/v1/AccountService/Accounts").json()["Members"]]
sensors = conn.get("/redfish/v1/Chassis/p0/Sensors").json()
print(json.dumps({"uuid": s.uuid, "system": [system.identity, system.hostname, str(system.system_type)],
                  "chassis": [chassis.identity, str(chassis.chassis_type)],
                  "manager": [manager.identity, str(manager.manager_type), manager.firmware_version],
                  "sensors": sensors["Members@odata.count"],
                  "accounts": sorted([a["UserName"], a["RoleId"], a["Enabled"], a["Locked"]] for a in accounts),
                  "token": bool(getattr(s._auth, "_session_key", None) or
                                getattr(getattr(s._auth, "_session_auth", None), "_session_key", None))}))
'''
        run = subprocess.run([SYSPY, "-c", script, f"http://127.0.0.1:{self.port}/redfish/v1/", *ADMIN, how],
                             capture_output=True, text=True, timeout=120)
        self.assertEqual(run.returncode, 0, run.stdout + run.stderr)
        got = json.loads(run.stdout.strip().splitlines()[-1])
        self.assertEqual(got["uuid"], get_json(self.port, ROOT + "/", None)[1]["UUID"])
        self.assertEqual(got["system"][:2], ["system", socket.gethostname()])
        self.assertEqual(got["chassis"][0], "p0")
        self.assertEqual(got["manager"][0], "agent")
        self.assertEqual(got["sensors"], len(ts.HEALTH))
        self.assertIn("Service".lower(), got["manager"][1].lower())
        # lena's lock depends on whether its lockout case ran first.
        self.assertEqual([a for a in got["accounts"] if a[0] != "lena"], sorted([
            ["alice", "Administrator", True, False], ["dora", "ReadOnly", False, False],
            ["nick", None, True, False], ["olga", "Operator", True, False],
            ["rita", "ReadOnly", True, False]]))
        self.assertEqual(got["token"], how != "BasicAuth")


class TlsTests(Case):
    """With a TLS port: plain requests are sent there, method and body kept."""
    tls = True

    def test_plain_requests_go_to_tls(self):
        for method, path, body in (("GET", ROOT + "/Chassis?x=1", None), ("POST", ROOT + "/", "{}"),
                                   ("GET", "/redfish", None)):
            with self.subTest(method=method, path=path):
                status, hdrs, _ = request(self.port, method, path, creds=None, body=body)
                self.assertEqual(status, 308)
                self.assertEqual(hdrs["location"], f"https://127.0.0.1:{self.tls_port}{path}")

    def test_served_over_tls(self):
        status, hdrs, body = request(self.tls_port, "GET", ROOT + "/Chassis/p0", tls=True)
        self.assertEqual(status, 200, body[:300])
        self.assertEqual(json.loads(body)["Id"], "p0")
        doc = json.loads(request(self.tls_port, "GET", ROOT + "/Managers/agent/NetworkProtocol", tls=True)[2])
        self.assertEqual(doc["HTTP"], {"ProtocolEnabled": True, "Port": self.port})
        self.assertEqual(doc["HTTPS"], {"ProtocolEnabled": True, "Port": self.tls_port})

    def test_tls_token_not_over_plain_http(self):
        status, hdrs, _ = log_in(self.tls_port, *ADMIN, tls=True)
        self.assertEqual(status, 201)
        tok = token(hdrs["x-auth-token"])
        self.assertEqual(request(self.tls_port, "GET", ROOT + "/Chassis", creds=None, headers=tok, tls=True)[0], 200)
        # Over plain HTTP it is sent to TLS and never served.
        status, _, body = request(self.port, "GET", ROOT + "/Chassis", creds=None, headers=tok)
        self.assertEqual((status, body), (308, b""))
        self.assertEqual(request(self.tls_port, "DELETE", hdrs["location"], creds=None, headers=tok, tls=True)[0], 204)

    def test_pages_unchanged(self):
        status, _, _ = request(self.port, "GET", "/api/sensors", creds=None)
        self.assertEqual(status, 200)

    def test_redfishtool_over_tls(self):
        run = subprocess.run(["redfishtool", "-r", f"127.0.0.1:{self.tls_port}", "-u", ADMIN[0], "-p", ADMIN[1],
                              "-A", "Basic", "-S", "Always", "-T", "20", "raw", "GET", ROOT + "/Chassis/p0/Sensors"],
                             capture_output=True, text=True, timeout=120)
        self.assertEqual(run.returncode, 0, run.stdout + run.stderr)
        self.assertEqual(json.loads(run.stdout)["Members@odata.count"], len(ts.HEALTH))


if __name__ == "__main__":
    AGENT, SVC, UMADMIN, WEB, SYSPY = (os.path.abspath(a) for a in sys.argv[1:6])
    ts.SVC = SVC
    unittest.main(argv=[sys.argv[0]] + sys.argv[6:])
