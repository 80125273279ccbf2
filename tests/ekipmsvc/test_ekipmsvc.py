#!/usr/bin/env python3
"""End-to-end tests of ekipmsvc through real FIFOs, on the simulated library.

    test_ekipmsvc.py EKIPMSVC EKIPMQUERY [unittest arguments...]

Every expected record below is written out by hand from the protocol's
tables; nothing is produced by the code under test.
"""
import contextlib
import fcntl
import os
import select
import shutil
import signal
import stat
import struct
import subprocess
import sys
import tempfile
import termios
import time
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))
from ektest import pids_with_arg  # noqa: E402

SVC = QUERY = None
TIMEOUT = 30.0  # generous: the sanitizer build under ctest -j is slow

SVC_DATA_TRUNCATED = 0x100012
SVC_NO_CONTROLLER = 0x100103
SVC_NO_SENSOR = 0x100201
SVC_NO_PACKAGE = 0x100202

# --- hand-written library data --------------------------------------------

# Analogue reading: type 1, sensor type 1, raw 0x2d, status 0x01, units 1,
# modifier 0, 45.5 as an IEEE double.
READING = ('01000000' '01000000' '2d' '01' '01000000' '00000000' '0000000000c04640')
# Discrete reading: type 2, sensor type 5, state assertions 0x0102.
DISCRETE = '02000000' '05000000' '0201' + '00' * 16


def h(s):
    return bytes.fromhex(s.replace(' ', ''))


# Stored records in which the byte at offset k is k, so every field shows
# where it came from. Old layouts carry one entity code (offset 46 or 25).
def old_full(entity_code, record_id='3412'):
    return h(record_id + '10 01 3b') + bytes(range(5, 46)) + bytes([entity_code]) + bytes(range(47, 64))


OLD_COMPACT = h('0201 90 02 26') + bytes(range(5, 25)) + b'\x2c' + bytes(range(26, 43))
NEW_FULL = h('0500 01 01 3b') + bytes(range(5, 64))
NEW_COMPACT = h('0600 01 02 2b') + bytes(range(5, 48))
BAD_VERSION = h('0700 51 01 3b') + bytes(range(5, 64))
BAD_TYPE = h('0800 01 03 3b') + bytes(range(5, 64))

# The same records in the pipe layout, field by field.
PIPE_OLD_FULL = h('3412 01 11 05 06 07 0a02 0b 0d 0e 0f10 0000 1112 131415 0000 2d 2f'
                  '303132333435363738393a3b3c3d3e3f')
PIPE_OLD_COMPACT = h('0201 01 11 05 06 07 0a01 0b 0f 10 1112 0000 1314 151617 0d0e 18 1a'
                     '1b1c1d1e1f202122232425262728292a')
PIPE_NEW_FULL = h('0500 01 11 05 06 07 0809 0a 0c 0d 0e0f 1011 1213 141516 0000 2e 2f'
                  '303132333435363738393a3b3c3d3e3f')
PIPE_NEW_COMPACT = h('0600 01 11 05 06 07 0809 0a 0c 0d 0e0f 1011 1213 141516 1718 1e 1f'
                     '202122232425262728292a2b2c2d2e2f')

CONFIG = f"""# three packages: full, without controller, with an old controller answer
package
controller address=0x20 deviceid=0a002001035200000000000000
fru-count 2
sensor reading={READING} sdr={old_full(0x2d).hex()}          # 0 0
sensor reading-error=0x1234 sdr={old_full(0x05).hex()}     # 0 1: code not in the table
sensor reading-throw=0xbeef sdr={old_full(0x01).hex()}     # 0 2: 0x01 -> instance 0
sensor reading={DISCRETE} sdr={OLD_COMPACT.hex()}          # 0 3
sensor reading={READING} sdr={NEW_FULL.hex()}              # 0 4
sensor reading={READING} sdr={NEW_COMPACT.hex()}           # 0 5
sensor reading={READING} sdr={BAD_VERSION.hex()}           # 0 6
sensor reading={READING} sdr={BAD_TYPE.hex()}              # 0 7
sensor reading={READING} sdr=none                          # 0 8
package
fru-count 5
sensor reading={READING} sdr=none
package
controller address=0x24 deviceid=08002002071000000000000000
"""

# --- the service and its clients ------------------------------------------


def tmpdir(prefix):
    # Under /tmp so reply paths stay within their 26 characters.
    return tempfile.mkdtemp(prefix=prefix, dir='/tmp')


@contextlib.contextmanager
def scratch(prefix):
    d = tmpdir(prefix)
    try:
        yield d
    finally:
        shutil.rmtree(d, ignore_errors=True)


def read_trace(path):
    try:
        with open(path) as f:
            return f.read().split()
    except FileNotFoundError:
        return []


class Service:
    def __init__(self, config=CONFIG, args=None, env=None, pipe=None, umask=None, foreground=True):
        self.dir = tmpdir('ekt')
        self.foreground = foreground
        self.pipe = pipe or os.path.join(self.dir, 'pipe.in')
        self.trace = os.path.join(self.dir, 'trace')
        e = dict(os.environ, EKIPM_SIM_TRACE=self.trace)
        e.pop('EK_PLATFORM_SUPPORTED', None)
        if config is not None:
            self.config = os.path.join(self.dir, 'sim.conf')
            with open(self.config, 'w') as f:
                f.write(config)
            e['EKIPM_SIM_CONFIG'] = self.config
        else:
            e.pop('EKIPM_SIM_CONFIG', None)
        e.update(env or {})
        # Detached, it logs to a socket of the test's own, not the machine's log.
        mode = ['--foreground'] if foreground else ['--log-socket', os.path.join(self.dir, 'log')]
        argv = [SVC] + mode + ['--pipe', self.pipe] + (args or [])
        preexec = (lambda: os.umask(umask)) if umask is not None else None
        self.proc = subprocess.Popen(argv, env=e, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                                     preexec_fn=preexec)

    def wait_ready(self):
        """Until the service holds its request pipe open (a writer can open it)."""
        deadline = time.monotonic() + TIMEOUT
        while time.monotonic() < deadline:
            try:
                fd = os.open(self.pipe, os.O_WRONLY | os.O_NONBLOCK)
                os.close(fd)
                return self
            except OSError:
                if self.foreground and self.proc.poll() is not None:
                    raise AssertionError('service ended: ' + self.proc.stderr.read().decode())
                time.sleep(0.02)
        raise AssertionError('service not ready')

    def wait_exit(self):
        try:
            out, err = self.proc.communicate(timeout=TIMEOUT)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            self.proc.communicate()
            raise AssertionError('service did not end')
        return self.proc.returncode, out.decode(), err.decode()

    def stop(self, sig=signal.SIGTERM):
        if self.proc.poll() is None:
            self.proc.send_signal(sig)
        return self.wait_exit()

    def close(self):
        if self.proc.poll() is None:
            self.proc.kill()
        self.proc.communicate()
        shutil.rmtree(self.dir, ignore_errors=True)

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()


def request(op, max_size=41, package=0, unit=0):
    # opCode, status, cbMaxSize, iPackage, iUnit, params
    return struct.pack('<5I12x', op, 0, max_size, package, unit)


class Client:
    """A client as the service expects it: its own reply FIFO, open for
    reading before the message goes out."""

    def __init__(self, path=None):
        self.dir = tmpdir('ekc')
        self.path = path or os.path.join(self.dir, 'r')
        os.mkfifo(self.path, 0o600)
        self.fd = os.open(self.path, os.O_RDONLY | os.O_NONBLOCK)

    def message(self, req):
        name = self.path.encode()
        assert len(name) <= 26
        return name.ljust(26, b'\0') + req

    def send(self, service, req):
        send_raw(service.pipe, self.message(req))

    def answer(self):
        data = b''
        deadline = time.monotonic() + TIMEOUT
        while len(data) < 53:
            left = deadline - time.monotonic()
            if left <= 0 or not select.select([self.fd], [], [], left)[0]:
                raise AssertionError(f'no answer ({len(data)} bytes)')
            try:
                chunk = os.read(self.fd, 53 - len(data))
            except BlockingIOError:
                # The last writer's hang-up woke select, and the service
                # opened the FIFO before writing: no data yet.
                chunk = b''
            if not chunk:
                time.sleep(0.01)  # writer came and went without data so far
            data += chunk
        return data

    def pending(self):
        try:
            return os.read(self.fd, 100)
        except BlockingIOError:
            return b''

    def ask(self, service, req):
        self.send(service, req)
        return self.answer()

    def close(self):
        os.close(self.fd)
        shutil.rmtree(self.dir, ignore_errors=True)

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()


def send_raw(pipe, message):
    fd = os.open(pipe, os.O_WRONLY | os.O_NONBLOCK)
    try:
        assert os.write(fd, message) == len(message)
    finally:
        os.close(fd)


def unpack(answer):
    op, status, cb = struct.unpack_from('<3I', answer)
    return op, status, cb, answer[12:]


def response(op, status, cb, data):
    return struct.pack('<3I', op, status, cb) + data.ljust(41, b'\0')


class ServiceCase(unittest.TestCase):
    """One service on the test system for the whole class."""
    config = CONFIG

    @classmethod
    def setUpClass(cls):
        cls.svc = Service(cls.config).wait_ready()

    @classmethod
    def tearDownClass(cls):
        cls.svc.close()

    def ask(self, op, **kw):
        with Client() as c:
            return c.ask(self.svc, request(op, **kw))


# --- the request protocol --------------------------------------------------


class ProtocolTests(ServiceCase):
    SYSTEM = h('0a035201 03000000 0a000000 07000000')

    def test_system_info(self):
        self.assertEqual(self.ask(1), response(1, 0, 16, self.SYSTEM))

    def test_truncation_keeps_the_whole_record(self):
        self.assertEqual(self.ask(1, max_size=8), response(1, SVC_DATA_TRUNCATED, 8, self.SYSTEM))
        self.assertEqual(self.ask(12, max_size=0, package=0, unit=4),
                         response(12, SVC_DATA_TRUNCATED, 0, PIPE_NEW_FULL))
        # Only a successful answer is truncated.
        self.assertEqual(self.ask(2, max_size=0, package=3), response(2, SVC_NO_PACKAGE, 29, b''))

    def test_package_info(self):
        cases = [
            # package, status, data
            (0, 0, h('09000000 02000000') + b'B.03.52'.ljust(20, b'\0') + b'\x20'),
            (1, SVC_NO_CONTROLLER, h('01000000 05000000')),
            # Version byte 8: address, but no firmware text.
            (2, 0, h('00000000 00000000') + bytes(20) + b'\x24'),
            (3, SVC_NO_PACKAGE, b''),
            (0xFFFFFFFF, SVC_NO_PACKAGE, b''),
        ]
        for package, status, data in cases:
            with self.subTest(package=package):
                self.assertEqual(self.ask(2, package=package), response(2, status, 29, data))

    def test_sensor_reading(self):
        cases = [
            # package, unit, status, data
            (0, 0, 0, h(READING)),
            (0, 3, 0, h(DISCRETE)),
            (0, 1, 0x1234, b''),  # the library's result
            (0, 2, 0xBEEF, b''),  # the library's exception
            (0, 9, SVC_NO_SENSOR, b''),
            (1, 0, 0, h(READING)),
            (3, 0, SVC_NO_SENSOR, b''),
        ]
        for package, unit, status, data in cases:
            with self.subTest(package=package, unit=unit):
                self.assertEqual(self.ask(11, package=package, unit=unit), response(11, status, 26, data))

    def test_unknown_operation_codes_answer_ok_without_leftovers(self):
        for op in (0, 3, 5, 13, 0xFFFFFFFF):
            with self.subTest(op=op):
                with Client() as c:
                    # The first answer fills the shared buffer...
                    self.assertEqual(unpack(c.ask(self.svc, request(12, package=0, unit=4)))[1], 0)
                    # ...and the next one carries nothing of it.
                    self.assertEqual(c.ask(self.svc, request(op, max_size=0)), response(op, 0, 0, b''))

    def test_error_answers_carry_no_leftovers(self):
        with Client() as c:
            c.ask(self.svc, request(12, package=0, unit=5))
            self.assertEqual(c.ask(self.svc, request(11, package=0, unit=2)), response(11, 0xBEEF, 26, b''))


class RecordTests(ServiceCase):
    def test_each_layout(self):
        cases = [
            ('old full, entity 0x2d', 0, PIPE_OLD_FULL),
            ('old compact', 3, PIPE_OLD_COMPACT),
            ('new full', 4, PIPE_NEW_FULL),
            ('new compact', 5, PIPE_NEW_COMPACT),
        ]
        for name, unit, expected in cases:
            with self.subTest(name):
                self.assertEqual(self.ask(12, package=0, unit=unit), response(12, 0, 41, expected))

    def test_entity_table(self):
        cases = [
            # unit, entity id and instance written at offsets 7 and 8
            (0, b'\x0a\x02'),  # 0x2d
            (1, b'\x00\x00'),  # 0x05 is not in the table
            (2, b'\x07\x00'),  # 0x01 maps to instance 0
        ]
        for unit, entity in cases:
            with self.subTest(unit=unit):
                op, status, cb, data = unpack(self.ask(12, package=0, unit=unit))
                self.assertEqual((status, cb), (0, 41))
                self.assertEqual(data[7:9], entity)
                self.assertEqual(data[9:], PIPE_OLD_FULL[9:])

    def test_unknown_version_or_type_converts_the_header_only(self):
        self.assertEqual(self.ask(12, package=0, unit=6), response(12, 0, 41, h('0700 01 11')))
        self.assertEqual(self.ask(12, package=0, unit=7), response(12, 0, 41, h('0800 01 11')))

    def test_missing_record_or_sensor(self):
        for package, unit in ((0, 8), (1, 0), (0, 9), (2, 0), (3, 0)):
            with self.subTest(package=package, unit=unit):
                self.assertEqual(self.ask(12, package=package, unit=unit),
                                 response(12, SVC_NO_SENSOR, 41, b''))


# --- the transport ---------------------------------------------------------


class TransportTests(ServiceCase):
    def test_clients_back_to_back_each_get_their_own_answer(self):
        clients = [Client() for _ in range(8)]
        try:
            # All messages are queued before any answer is read.
            for i, c in enumerate(clients):
                c.send(self.svc, request(2, package=i % 4))
            for i, c in enumerate(clients):
                op, status, cb, data = unpack(c.answer())
                self.assertEqual((op, cb), (2, 29))
                self.assertEqual(status, [0, SVC_NO_CONTROLLER, 0, SVC_NO_PACKAGE][i % 4])
                self.assertEqual(c.pending(), b'')
        finally:
            for c in clients:
                c.close()

    def assert_dropped_then_next_served(self, message):
        """The bad message and a good one are queued together: the good one
        is answered, so a dropped message loses nobody else's."""
        with Client() as good:
            fd = os.open(self.svc.pipe, os.O_WRONLY | os.O_NONBLOCK)
            try:
                os.write(fd, message)
                os.write(fd, good.message(request(1)))
            finally:
                os.close(fd)
            self.assertEqual(unpack(good.answer())[:3], (1, 0, 16))

    def test_reply_path_that_does_not_exist(self):
        with scratch('ekx') as d:
            self.assert_dropped_then_next_served(os.path.join(d, 'gone').encode().ljust(26, b'\0') + request(1))

    def test_reply_path_that_is_not_a_fifo(self):
        with scratch('ekx') as d:
            victim = os.path.join(d, 'file')
            with open(victim, 'wb') as f:
                f.write(b'precious contents')
            os.symlink(victim, os.path.join(d, 'link'))
            for name in ('file', 'link', '.'):
                with self.subTest(name):
                    path = os.path.normpath(os.path.join(d, name)).encode()
                    self.assert_dropped_then_next_served(path.ljust(26, b'\0') + request(1))
            with open(victim, 'rb') as f:
                self.assertEqual(f.read(), b'precious contents')

    def test_reply_path_answered_before_then_swapped_for_a_file(self):
        """A path that was a client's pipe a moment ago is still checked once
        opened: swapped for a file (or a link to one) it gets nothing, and
        made a pipe again it is answered again."""
        with scratch('ekx') as d:
            victim = os.path.join(d, 'file')
            with open(victim, 'wb') as f:
                f.write(b'precious contents')
            path = os.path.join(d, 'r')
            for swap in ('file', 'link'):
                with self.subTest(swap):
                    with Client(path) as c:
                        self.assertEqual(unpack(c.ask(self.svc, request(1)))[:3], (1, 0, 16))
                    os.unlink(path)
                    if swap == 'file':
                        shutil.copy(victim, path)
                    else:
                        os.symlink(victim, path)
                    self.assert_dropped_then_next_served(path.encode().ljust(26, b'\0') + request(1))
                    os.unlink(path)
            with open(victim, 'rb') as f:
                self.assertEqual(f.read(), b'precious contents')
            self.assertEqual(os.listdir(d), ['file'])

    def test_reply_path_of_26_characters_without_terminator(self):
        with scratch('ekx') as d:
            path = d + '/' + 'r' * (26 - len(d) - 1)
            self.assertEqual(len(path), 26)
            with Client(path) as c:
                msg = c.message(request(1))
                self.assertNotIn(b'\0', msg[:26])
                self.assertEqual(unpack(c.ask(self.svc, request(1)))[:3], (1, 0, 16))

    def test_short_message_is_dropped(self):
        with Client() as c:
            fd = os.open(self.svc.pipe, os.O_WRONLY | os.O_NONBLOCK)
            try:
                os.write(fd, c.message(request(1))[:40])
                # Wait until the service has taken the short message alone.
                deadline = time.monotonic() + TIMEOUT
                while struct.unpack('i', fcntl.ioctl(fd, termios.FIONREAD, b'\0\0\0\0'))[0]:
                    self.assertLess(time.monotonic(), deadline)
                    time.sleep(0.01)
            finally:
                os.close(fd)
            # A later request of the same client gets exactly one answer.
            self.assertEqual(unpack(c.ask(self.svc, request(2, package=0)))[:3], (2, 0, 29))
            self.assertEqual(c.pending(), b'')


# --- start-up and shutdown -------------------------------------------------


class StartUpTests(unittest.TestCase):
    # A service that cannot start exits 255 with one line that says why, so
    # a service manager sees the failure.
    def assert_refused(self, svc, why):
        rc, out, err = svc.wait_exit()
        self.assertEqual(rc, 255, err)
        lines = [l for l in err.splitlines() if l.startswith('ekipmsvc: ')]
        self.assertEqual(len(lines), 1, err)
        self.assertIn(why, lines[0])
        return err

    def test_library_exception_three_times_ends_the_service(self):
        with Service('throw-on-startup=0x4242\n' + CONFIG) as svc:
            self.assert_refused(svc, 'no platform-management session after 3 attempts')
            self.assertFalse(os.path.exists(svc.pipe))
            self.assertEqual(read_trace(svc.trace), ['RegisterWithAPI', 'CreateIPMSystem'] + ['StartUp'] * 3
                             + ['DestroyIPMSystem', 'UnRegisterWithAPI'])

    def test_no_system_three_times_ends_the_service(self):
        cases = {
            'no packages': 'sdr-count 4\n',
            'no records': 'sdr-count 0\n' + CONFIG,
        }
        for name, config in cases.items():
            with self.subTest(name), Service(config) as svc:
                self.assert_refused(svc, 'no platform-management session after 3 attempts')
                self.assertFalse(os.path.exists(svc.pipe))
                # The system object of the first attempt is reused.
                self.assertEqual(read_trace(svc.trace), ['RegisterWithAPI', 'CreateIPMSystem']
                                 + ['StartUp'] * 3 + ['DestroyIPMSystem', 'UnRegisterWithAPI'])

    def test_malformed_configuration_names_file_and_line(self):
        with Service('package\nfru-count 1\nsensor reading=zz sdr=none\n') as svc:
            err = self.assert_refused(svc, 'no platform-management session')
            self.assertIn(svc.config + ':3: bad hex bytes for reading', err)
            self.assertFalse(os.path.exists(svc.pipe))
            self.assertEqual(read_trace(svc.trace), ['RegisterWithAPI'] + ['CreateIPMSystem'] * 3
                             + ['UnRegisterWithAPI'])

    def test_unusable_pipe_directory_ends_at_once(self):
        with scratch('ekm') as d:
            with open(os.path.join(d, 'file'), 'w'):
                pass
            cases = [
                (os.path.join(d, 'missing', 'pipe.in'), 'pipe directory %s/missing: No such file' % d),
                (os.path.join(d, 'file', 'pipe.in'), 'pipe directory %s/file: not a directory' % d),
            ]
            for path, why in cases:
                for foreground in (True, False):
                    # Refused before detaching, so the launching shell sees it too.
                    with self.subTest(path=path, foreground=foreground), \
                            Service(pipe=path, foreground=foreground) as svc:
                        self.assert_refused(svc, why)
                        self.assertNotIn('RegisterWithAPI', read_trace(svc.trace))

    def test_path_that_is_not_a_pipe_is_left_alone(self):
        with scratch('ekm') as d:
            path = os.path.join(d, 'pipe.in')
            with open(path, 'w') as f:
                f.write('not a pipe')
            with Service(pipe=path) as svc:
                self.assert_refused(svc, 'it exists and is not a pipe')
            with open(path) as f:
                self.assertEqual(f.read(), 'not a pipe')

    def test_existing_pipe_is_used(self):
        with scratch('ekm') as d:
            path = os.path.join(d, 'pipe.in')
            os.mkfifo(path, 0o600)
            with Service(pipe=path) as svc:
                svc.wait_ready()
                with Client() as c:
                    self.assertEqual(unpack(c.ask(svc, request(1)))[:3], (1, 0, 16))
                self.assertEqual(stat.S_IMODE(os.stat(path).st_mode), 0o600)
                self.assertEqual(svc.stop()[0], 0)
                self.assertFalse(os.path.exists(path))

    def test_request_pipe_has_a_reader_once_the_service_says_it_serves(self):
        # Clients start as soon as the line appears; a pipe still without its
        # reader would refuse them (ENXIO). Started a few times, as the gap
        # between the line and the open was short.
        for _ in range(10):
            with Service() as svc:
                line = svc.proc.stderr.readline().decode()
                self.assertEqual(line, 'ekipmsvc: serving requests on %s\n' % svc.pipe)
                send_raw(svc.pipe, b'')
                self.assertEqual(svc.stop()[0], 0)

    def test_pipe_mode_is_0700_whatever_the_mask(self):
        for mask in (0o022, 0o077, 0):
            with self.subTest(umask=oct(mask)), Service(umask=mask) as svc:
                svc.wait_ready()
                self.assertEqual(stat.S_IMODE(os.stat(svc.pipe).st_mode), 0o700)
                self.assertTrue(stat.S_ISFIFO(os.stat(svc.pipe).st_mode))

    def test_stop_signals_remove_the_pipe_and_end_the_session_in_order(self):
        for sig in (signal.SIGTERM, signal.SIGINT):
            with self.subTest(sig=sig.name), Service() as svc:
                svc.wait_ready()
                self.assertEqual(svc.stop(sig)[0], 0)
                self.assertFalse(os.path.exists(svc.pipe))
                self.assertEqual(read_trace(svc.trace), ['RegisterWithAPI', 'CreateIPMSystem', 'StartUp',
                                                         'DestroyIPMSystem', 'UnRegisterWithAPI'])

    def test_unsupported_platform(self):
        with scratch('ekm') as d:
            path = os.path.join(d, 'pipe.in')
            os.mkfifo(path, 0o700)
            with Service(pipe=path, env={'EK_PLATFORM_SUPPORTED': '0'}) as svc:
                rc, out, err = svc.wait_exit()
                self.assertEqual((rc, out), (255, ''))
                self.assertEqual(err, 'ekipmsvc: This system is either not an EK system or not an EK Ostrane.\n')
                self.assertTrue(stat.S_ISFIFO(os.stat(path).st_mode))
                self.assertNotIn('RegisterWithAPI', read_trace(svc.trace))

    def test_daemon_detaches_and_serves(self):
        with Service(foreground=False) as svc:
            self.assertEqual(svc.wait_exit()[0], 0)  # the parent leaves at once
            svc.wait_ready()
            with Client() as c:
                self.assertEqual(unpack(c.ask(svc, request(1)))[:3], (1, 0, 16))
            pid = find_daemon(svc.pipe)
            self.assertIsNotNone(pid)
            os.kill(pid, signal.SIGTERM)
            deadline = time.monotonic() + TIMEOUT
            while os.path.exists(svc.pipe) and time.monotonic() < deadline:
                time.sleep(0.02)
            self.assertFalse(os.path.exists(svc.pipe))
            self.assertEqual(read_trace(svc.trace)[-2:], ['DestroyIPMSystem', 'UnRegisterWithAPI'])


def find_daemon(pipe):
    """The detached service started for this pipe (its path is unique)."""
    pids = pids_with_arg(pipe, program=SVC)
    return pids[0] if pids else None


class OptionTests(unittest.TestCase):
    def run_svc(self, *args):
        return subprocess.run([SVC, *args], capture_output=True, text=True, timeout=TIMEOUT)

    def test_help_and_version(self):
        r = self.run_svc('--help')
        self.assertEqual(r.returncode, 0)
        self.assertIn('--pipe PATH', r.stdout)
        r = self.run_svc('--version')
        self.assertEqual(r.returncode, 0)
        self.assertRegex(r.stdout, r'^ekipmsvc \d+\.\d+\.\d+\n$')

    def test_bad_options(self):
        for args in (['--bogus'], ['--pipe'], ['--pipe', ''], ['-f', 'extra']):
            with self.subTest(args=args):
                r = self.run_svc(*args)
                self.assertEqual(r.returncode, 2)
                first, rest = r.stderr.split('\n', 1)
                self.assertTrue(first.startswith('ekipmsvc: '))
                self.assertEqual(rest, "Try 'ekipmsvc --help'\n")
                self.assertEqual(r.stdout, '')


# --- the client ------------------------------------------------------------


class ClientTests(ServiceCase):
    def query(self, *args):
        return subprocess.run([QUERY, '--pipe', self.svc.pipe, *args], capture_output=True, text=True,
                              timeout=TIMEOUT)

    def test_questions(self):
        cases = [
            # args, exit status, expected text
            (['system'], 0, 'packages: 3'),
            (['package', '0'], 0, 'firmware version: B.03.52'),
            (['package', '1'], 1, 'status: SVC_NO_CONTROLLER (0x100103)'),
            (['package', '3'], 1, 'status: SVC_NO_PACKAGE (0x100202)'),
            (['reading', '0', '0'], 0, 'analogue: 45.50 degrees C'),
            (['reading', '0', '3'], 0, 'state assertions 0x0102'),
            (['reading', '0', '1'], 1, 'status: library error (0x1234)'),
            (['record', '0', '0'], 0, 'entity: 0x0a instance 2'),
            (['record', '0', '8'], 1, 'SVC_NO_SENSOR'),
            (['--max-size', '8', 'system'], 0, 'SVC_DATA_TRUNCATED (0x100012), 8 data bytes'),
            (['--raw', 'system'], 0, response(1, 0, 16, ProtocolTests.SYSTEM).hex()),
        ]
        for args, rc, text in cases:
            with self.subTest(args=args):
                r = self.query(*args)
                self.assertEqual(r.returncode, rc, r.stderr)
                self.assertIn(text, r.stdout)

    def test_usage_errors(self):
        for args in ([], ['package'], ['record', '0'], ['reading', 'x', '0'], ['frobnicate'], ['--bogus']):
            with self.subTest(args=args):
                r = self.query(*args)
                self.assertEqual(r.returncode, 2)
                self.assertRegex(r.stderr, r"^ekipmquery: [^\n]+\nTry 'ekipmquery --help'\n$")

    def test_no_service(self):
        with scratch('ekn') as d:
            r = subprocess.run([QUERY, '--pipe', os.path.join(d, 'pipe.in'), 'system'], capture_output=True,
                               text=True, timeout=TIMEOUT)
            self.assertEqual(r.returncode, 1)
            self.assertIn('cannot open', r.stderr)


class BuiltInSystemTests(unittest.TestCase):
    def test_all_on_the_built_in_system(self):
        with Service(config=None) as svc:
            svc.wait_ready()
            r = subprocess.run([QUERY, '--pipe', svc.pipe, 'all'], capture_output=True, text=True,
                               timeout=TIMEOUT)
            self.assertEqual(r.returncode, 0, r.stderr)
            for text in ('packages: 2', 'B.03.52', 'C.01.10', '"CPU1 Temp"', 'RPM', ' V (', 'discrete'):
                self.assertIn(text, r.stdout)
            # Records in each of the four stored layouts come out converted.
            self.assertEqual(r.stdout.count('(version 1, length 17)'), 8)
            self.assertEqual(r.stdout.count('status: SVC_OK'), 1 + 2 + 16)


class LoadTests(unittest.TestCase):
    CLIENTS = 48  # well above the cores, so the service is preempted anywhere
    ROUNDS = 60

    def test_many_clients_at_once_each_get_every_answer(self):
        """Each client asks its 19 questions through one reply pipe, opening
        a new reader per question, often while the service still holds the
        pipe from the previous answer: no answer may come out empty."""
        with Service(config=None) as svc:
            svc.wait_ready()
            failures = []
            for _ in range(self.ROUNDS):
                procs = [subprocess.Popen([QUERY, '--pipe', svc.pipe, 'all'], stdout=subprocess.PIPE,
                                          stderr=subprocess.PIPE, text=True)
                         for _ in range(self.CLIENTS)]
                for p in procs:
                    out, err = p.communicate(timeout=TIMEOUT * 4)
                    if p.returncode != 0 or out.count('status: SVC_OK') != 19:
                        failures.append(err.strip() or f'exit {p.returncode}')
            self.assertEqual(failures, [])
            self.assertIsNone(svc.proc.poll())


if __name__ == '__main__':
    SVC, QUERY = os.path.abspath(sys.argv[1]), os.path.abspath(sys.argv[2])
    unittest.main(argv=[sys.argv[0]] + sys.argv[3:])
