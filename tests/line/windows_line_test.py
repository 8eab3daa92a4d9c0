#!/usr/bin/python3
"""A Windows station (the cross-built CLI under Wine) on a line database, beside Linux stations,
on a throwaway PostgreSQL server of its own: TLS verified against a CA in a non-ASCII folder, a
foreign CA and a password in the location refused, a password from the account's password file
(a wrong one refused), and a mixed line that goes on through a
server crash while the Windows station is killed and started again on its journal: every unit
in the database once, no serial number held twice, the Windows rows like the Linux ones.

  windows_line_test.py --windows-cli EXE --wine-run SCRIPT --cluster SCRIPT --roles SQL
                       --cli PATH --make-image PATH
Exits 77 (skipped) when the Linux programs (the debug build's) are missing.
"""
import argparse
import json
import os
import shutil
import signal
import subprocess
import sys
import tempfile
import time
import unittest

ARGS = None
RIG = None


def wait_for(condition, what, deadline=120):
    """Polls `condition` until it holds; the deadline only keeps a broken run from hanging."""
    end = time.monotonic() + deadline
    while not condition():
        if time.monotonic() > end:
            raise AssertionError('still waiting: ' + what)
        time.sleep(0.2)


def processes_naming(text):
    found = []
    for pid in filter(str.isdigit, os.listdir('/proc')):
        try:
            with open('/proc/%s/cmdline' % pid, 'rb') as file:
                if text.encode() in file.read():
                    found.append(pid)
        except OSError:
            pass
    return found


def json_lines(path):
    with open(path, encoding='utf-8') as file:
        return [json.loads(line) for line in file if line.startswith('{')]


class Rig:
    """The cluster, the sample image and the programs."""

    def __init__(self, folder):
        self.folder = folder
        self.cluster = os.path.join(folder, 'pg')
        subprocess.run(['bash', ARGS.cluster, 'start', self.cluster], check=True)
        with open(os.path.join(self.cluster, 'port')) as file:
            self.port = file.read().strip()
        self.image = os.path.join(folder, 'image.bin')
        subprocess.run([ARGS.make_image, self.image], check=True, stdout=subprocess.DEVNULL)

    def url(self, user, database, query=''):
        return 'postgresql://%s@127.0.0.1:%s/%s%s' % (user, self.port, database, query)

    def sql(self, database, statement):
        return subprocess.run(['psql', '-X', '-qAt', '-v', 'ON_ERROR_STOP=1',
                               self.url('postgres', database), '-c', statement],
                              check=True, capture_output=True, text=True).stdout.strip()

    def line_database(self, name):
        """A database with the schema (made by the Linux CLI) and the roles' privileges."""
        self.sql('postgres', 'CREATE DATABASE ' + name)
        subprocess.run([ARGS.cli, 'log', '--log', self.url('postgres', name), '--upgrade-schema'],
                       check=True, stdout=subprocess.DEVNULL)
        subprocess.run(['psql', '-X', '-q', '-v', 'ON_ERROR_STOP=1', '-f', ARGS.roles,
                        self.url('postgres', name)], check=True, stdout=subprocess.DEVNULL)

    def server(self, command):
        subprocess.run(['bash', ARGS.cluster, command, self.cluster], check=True)

    def station(self, windows, name, url, journal, units, *extra, wait=True, env=None):
        """A station run writing its JSON Lines to a file: the finished run's (exit, lines,
        stderr), or, with wait=False, the process and its output files."""
        program = [ARGS.wine_run, ARGS.windows_cli] if windows else [ARGS.cli]
        out = os.path.join(self.folder, '%s-%d.out' % (name, time.monotonic_ns()))
        with open(out, 'w') as stdout, open(out + '.err', 'w') as stderr:
            process = subprocess.Popen(
                program + ['station', self.image, '--loop', '--units', str(units), '--all-ports',
                           '--station', name, '--journal', journal, '--log', url, '--json',
                           *extra], stdout=stdout, stderr=stderr, env=env)
        if not wait:
            return process, out
        return self.finish(process, out)

    @staticmethod
    def finish(process, out):
        code = process.wait()
        with open(out + '.err', encoding='utf-8') as file:
            return code, json_lines(out), file.read()


class WindowsStationOnTheLine(unittest.TestCase):
    def test_tls_with_a_non_ascii_ca_path_and_the_locations_it_refuses(self):
        RIG.line_database('tls')
        folder = os.path.join(RIG.folder, 'CA ü')
        os.mkdir(folder)
        ca = os.path.join(folder, 'ca ä.crt')
        shutil.copy(os.path.join(RIG.cluster, 'tls', 'ca.crt'), ca)
        journals = os.path.join(RIG.folder, 'jöurnal ß')
        os.mkdir(journals)
        quick = ('--simulate', '2', '--sim-virtual-time', '--serial-format', 'T-####')

        def run(name, query):
            return RIG.station(True, name, RIG.url('postgres', 'tls', query),
                               os.path.join(journals, name + '.sqlite3'), 2, *quick)

        code, lines, err = run('win-tls', '?sslmode=verify-full&sslrootcert=' + ca)
        self.assertEqual(code, 0, err)
        self.assertEqual(lines[-1], {'type': 'result', 'units': 2, 'passed': 2, 'failed': 0,
                                     'exit': 0})
        self.assertEqual(RIG.sql('tls', "SELECT string_agg(serial, ',' ORDER BY serial) FROM"
                                        " qz670x.units WHERE ended IS NOT NULL AND exit_code = 0"),
                         'T-0001,T-0002')

        # a connection service, as a station's account keeps it (PGSERVICEFILE in place of
        # %APPDATA%\\postgresql\\.pg_service.conf), read by `log`
        services = os.path.join(folder, 'sérvices.conf')
        with open(services, 'w', encoding='utf-8') as file:
            file.write('[line]\nhost=localhost\nport=%s\ndbname=tls\nuser=postgres\n'
                       'sslmode=verify-full\nsslrootcert=%s\n' % (RIG.port, ca))
        read = subprocess.run([ARGS.wine_run, ARGS.windows_cli, 'log', '--log', 'service=line'],
                              env=dict(os.environ, PGSERVICEFILE=services),
                              capture_output=True, text=True, encoding='utf-8')
        self.assertEqual(read.returncode, 0, read.stderr)
        self.assertIn('T-0002', read.stdout)

        other = os.path.join(RIG.cluster, 'tls', 'other-ca.crt')
        code, _, err = run('win-other-ca', '?sslmode=verify-full&sslrootcert=' + other)
        self.assertEqual(code, 74, err)
        self.assertIn('certificate verify failed', err)

        # refused before anything is opened: no connection, no journal
        location = 'postgresql://postgres:secret@127.0.0.1:%s/tls' % RIG.port
        code, _, err = RIG.station(True, 'win-password', location,
                                   os.path.join(journals, 'win-password.sqlite3'), 1, *quick)
        self.assertEqual(code, 64, err)
        self.assertIn('carries a password', err)
        self.assertNotIn('secret', err)
        self.assertFalse(os.path.exists(os.path.join(journals, 'win-password.sqlite3')))

    def test_a_station_account_with_a_password_from_its_password_file(self):
        """SCRAM over verified TLS, as a line with passwords has it: the right password from
        the account's password file lets both builds on; a wrong one is refused at once, before
        a unit, and its text is never shown."""
        RIG.line_database('pw')
        RIG.sql('pw', "CREATE ROLE station_pw LOGIN PASSWORD 'right horse' IN ROLE qz670x_station")
        hba = os.path.join(RIG.cluster, 'data', 'pg_hba.conf')
        with open(hba, encoding='utf-8') as file:
            rules = file.read()
        with open(hba, 'w', encoding='utf-8') as file:
            file.write('hostssl all station_pw 127.0.0.1/32 scram-sha-256\n' + rules)
        RIG.sql('postgres', 'SELECT pg_reload_conf()')
        ca = os.path.join(RIG.cluster, 'tls', 'ca.crt')
        location = RIG.url('station_pw', 'pw', '?sslmode=verify-full&sslrootcert=' + ca)
        quick = ('--simulate', '1', '--sim-virtual-time', '--serial-format', 'P-####')

        def run(windows, name, password, serials=True):
            passfile = os.path.join(RIG.folder, name + '.pgpass')
            with open(passfile, 'w', encoding='utf-8') as file:
                file.write('127.0.0.1:%s:pw:station_pw:%s\n' % (RIG.port, password))
            os.chmod(passfile, 0o600)
            return RIG.station(windows, name, location, os.path.join(RIG.folder, name + '.sqlite3'),
                               1, *(quick if serials else quick[:3]),
                               env=dict(os.environ, PGPASSFILE=passfile))

        for windows, build in ((True, 'win'), (False, 'lin')):
            code, lines, err = run(windows, build + '-pw', 'right horse')
            self.assertEqual(code, 0, err)
            self.assertEqual(lines[-1]['passed'], 1)
            code, lines, err = run(windows, build + '-wrong', 'wrong horse')
            self.assertEqual(code, 74, err)
            self.assertIn('password authentication failed for user "station_pw"', err)
            self.assertNotIn('wrong horse', err)
            self.assertEqual([line for line in lines if line['type'] == 'unit'], [])
            # without serial numbers the station programs on its journal, and says why the
            # line is away
            code, lines, err = run(windows, build + '-journal', 'wrong horse', serials=False)
            self.assertEqual(code, 0, err)
            away = [line for line in lines if line['type'] == 'line']
            self.assertTrue(away, lines)
            self.assertEqual(away[-1]['state'], 'offline')
            self.assertIn('password authentication failed', away[-1].get('why', ''))
            self.assertNotIn('wrong horse', away[-1].get('why', ''))
        self.assertEqual(RIG.sql('pw', "SELECT string_agg(station || '=' || serial, ','"
                                       " ORDER BY serial) FROM qz670x.units"),
                         'win-pw=P-0001,lin-pw=P-0002')

    def test_a_mixed_line_through_a_server_crash_and_a_killed_windows_station(self):
        RIG.line_database('line')
        stations = {'lin-1': False, 'lin-2': False, 'win-1': True}
        for name in stations:
            RIG.sql('line', 'CREATE ROLE "%s" LOGIN IN ROLE qz670x_station' % name)
        units = 4
        real_time = ('--simulate', '2', '--sim-pause', '0.1', '--serial-format', 'L7-####')

        def run(name, count, wait=False):
            journal = os.path.join(RIG.folder, 'journal ' + name, 'j.sqlite3')
            os.makedirs(os.path.dirname(journal), exist_ok=True)
            return RIG.station(stations[name], name, RIG.url(name, 'line'), journal, count,
                               *real_time, wait=wait)

        running = {name: run(name, units) for name in stations}
        windows_journal = os.path.join(RIG.folder, 'journal win-1')

        def finished(station):
            return int(RIG.sql('line', "SELECT count(*) FROM qz670x.units WHERE station = '%s'"
                                       " AND ended IS NOT NULL" % station))

        # the first Windows units reach the server; then it crashes and the Windows station is
        # killed in the middle of its next units
        wait_for(lambda: finished('win-1') > 0, 'the first Windows rows')
        RIG.server('halt')
        windows, out = running.pop('win-1')
        windows.send_signal(signal.SIGKILL)
        self.assertEqual(windows.wait(), -signal.SIGKILL)
        # nothing of the killed run lives on in Wine (its processes keep their arguments)
        wait_for(lambda: not processes_naming(windows_journal), 'the killed run gone')
        done_before = [line for line in json_lines(out) if line['type'] == 'unit']
        self.assertTrue(all(line['exit'] == 0 for line in done_before), done_before)
        RIG.server('resume')
        # started again on its journal: it pushes what the killed run left and ends the count
        code, lines, err = run('win-1', units - len(done_before), wait=True)
        self.assertEqual(code, 0, err)
        reported = {'win-1': len(done_before) + lines[-1]['passed']}
        for name, (process, out) in running.items():
            code, lines, err = RIG.finish(process, out)
            self.assertEqual(code, 0, err)
            reported[name] = lines[-1]['passed']
        self.assertEqual(reported, {name: units for name in stations})

        wait_for(lambda: all(finished(name) == units for name in stations),
                 'every station\'s units in the database')
        self.assertEqual(RIG.sql('line', 'SELECT count(*) = count(DISTINCT unit_uid) FROM'
                                         ' qz670x.units'), 't')
        # no number kept by two units, and every unit that holds one is in the held numbers
        self.assertEqual(RIG.sql('line', 'SELECT count(serial) = count(DISTINCT serial) FROM'
                                         ' qz670x.units WHERE NOT serial_released'), 't')
        self.assertEqual(RIG.sql('line', 'SELECT count(*) FROM qz670x.units u WHERE NOT'
                                         ' serial_released AND NOT EXISTS (SELECT 1 FROM'
                                         ' qz670x.serials_held h WHERE h.serial = u.serial'
                                         ' AND h.unit_id = u.id)'), '0')
        # and none lost: the numbers the units took and those back in the pool are 1..N, each
        # once; nothing stays leased once every station has ended
        self.assertEqual(RIG.sql('line', 'SELECT min(n) = 1 AND max(n) = count(DISTINCT n) AND'
                                         ' count(*) = count(DISTINCT n) FROM (SELECT serial_number'
                                         ' n FROM qz670x.units UNION ALL SELECT number FROM'
                                         ' qz670x.serials_released) numbers'), 't')
        self.assertEqual(RIG.sql('line', 'SELECT count(*) FROM qz670x.serial_leases'), '0')
        # the killed run's units in flight stay open rows of the Windows station, their numbers
        # held; nothing else is open
        open_rows = RIG.sql('line', 'SELECT station, port, serial ~ \'^L7-[0-9]{4}$\' FROM'
                                    ' qz670x.units WHERE ended IS NULL ORDER BY port')
        for row in filter(None, open_rows.split('\n')):
            self.assertRegex(row, r'^win-1\|sim-[12]\|t$')
        # the Windows rows look like the Linux ones
        shape = RIG.sql('line', "SELECT DISTINCT exit_code, message, mode, write_length,"
                                " image_sha256, serial_format, serial = 'L7-' ||"
                                " lpad(serial_number::text, 4, '0'), serial_released, replug,"
                                " job_name, job_revision, job_sha256, job_key, inserted_by ="
                                " station FROM qz670x.units WHERE ended IS NOT NULL")
        self.assertEqual(len(shape.split('\n')), 1, shape)
        self.assertRegex(shape, r'^0\|Write to EEPROM OK!\|developer\|\d+\|[0-9a-f]{64}\|L7-####'
                                r'\|t\|f\|\|\|\|\|\|t$')
        self.assertEqual(RIG.sql('line', "SELECT string_agg(station || ':' || (host <> '')::text"
                                         " || ':' || ended::text, ',' ORDER BY station) FROM"
                                         " qz670x.station_state"),
                         'lin-1:true:true,lin-2:true:true,win-1:true:true')


def main():
    global ARGS, RIG
    parser = argparse.ArgumentParser()
    for option in ('--windows-cli', '--wine-run', '--cluster', '--roles', '--cli', '--make-image'):
        parser.add_argument(option, required=True)
    ARGS, rest = parser.parse_known_args()
    for program in (ARGS.cli, ARGS.make_image):
        if not os.access(program, os.X_OK):
            print('SKIP: %s is missing: build the debug preset first' % program)
            return 77
    tmp = os.environ.get('QZ_TEST_TMPDIR')
    if tmp:
        os.makedirs(tmp, exist_ok=True)
    folder = tempfile.mkdtemp(prefix='qz-windows-line-', dir=tmp)
    os.chmod(folder, 0o755)  # as root the cluster's server runs as `postgres`
    try:
        RIG = Rig(folder)
        result = unittest.main(argv=[sys.argv[0]] + rest, exit=False).result
        return 0 if result.wasSuccessful() else 1
    finally:
        subprocess.run(['bash', ARGS.cluster, 'stop', os.path.join(folder, 'pg')])
        shutil.rmtree(folder, ignore_errors=True)


if __name__ == '__main__':
    sys.exit(main())
