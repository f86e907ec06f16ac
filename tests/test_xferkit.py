"""zelvo.utils.xferkit.plugins.localhost.ftp.xferkit: the FTP plug-in, against a real FTP server."""
import calendar
import datetime
import ftplib
import gc
import logging
import os
import pwd
import socket
import stat
import time
import types
import weakref
from urllib.parse import urlsplit

import pytest

from conftest import run_python
from ftp_server import PASSWORD, USER, FtpServer
from zelvo.datastructures import AttrDict
from zelvo.utils.xferkit.exceptions import TimeLimitExceededOnFileTransfer
from zelvo.utils.xferkit.plugins import localhost
from zelvo.utils.xferkit.plugins.localhost.ftp import xferkit
from zelvo.utils.xferkit.plugins.localhost.ftp.xferkit import Xferkit, filemode_to_mode

BLOCK = 8192
TIMEOUT = 10


@pytest.fixture
def root(tmp_path):
    root = tmp_path / "root"
    (root / "pub").mkdir(parents=True)
    return root


@pytest.fixture
def server(root):
    with FtpServer(root) as server:
        yield server


@pytest.fixture
def kit():
    return Xferkit({"127.0.0.1": (USER, PASSWORD)})


def payload(size, seed=0):
    return bytes((i * 7 + seed + (i >> 8)) % 256 for i in range(size))


def eventual_size(path, expected):
    """The size of `path` once it is `expected`, or as it stands after 30 s."""
    deadline = time.monotonic() + 30
    while path.stat().st_size != expected and time.monotonic() < deadline:
        time.sleep(0.01)
    return path.stat().st_size


class FakeClock:
    """Stands in for the module `time` in the plug-in's namespace: time() gives `start`, then
    `start + step` for every further reading."""

    timezone = time.timezone

    def __init__(self, start=1_000_000.0, step=0.0):
        self.now, self.step, self.readings = start, step, 0

    def time(self):
        value = self.now + self.step * self.readings
        self.readings += 1
        return value


# ---- The module and the class ------------------------------------------------------------------


def test_module_names_and_class():
    assert issubclass(Xferkit, localhost.Xferkit)
    assert xferkit.XferkitLinuxBase is localhost.Xferkit
    assert xferkit.AttrDict is AttrDict
    assert xferkit.TimeLimitExceededOnFileTransfer is TimeLimitExceededOnFileTransfer
    assert xferkit.FTP is ftplib.FTP
    assert xferkit.libstat is stat
    assert xferkit.logger.name == "zelvo.utils.xferkit.plugins.localhost.ftp.xferkit"
    assert Xferkit.PROGRESS_IGNORE_COUNT == 30
    assert Xferkit.__doc__ is None
    assert "NotImplementedError" in xferkit.__doc__
    assert xferkit.DATETIME_PAT_RECENT == "%b %d %H:%M %Y"
    assert xferkit.DATETIME_PAT_NOT_RECENT == "%b %d %Y"
    methods = ["copyfile", "_normalize_filename", "dir", "stat", "chmod", "deletefile", "renamefile", "getspace"]
    assert [name for name in vars(Xferkit) if name in methods] == methods


def test_signatures():
    import inspect

    assert str(inspect.signature(Xferkit.copyfile)) == (
        "(self, source, destination, timeout_seconds, *args, upload, strip_leading_slash=True, **kwargs)"
    )
    assert str(inspect.signature(Xferkit.getspace)) == "(self, target, timeout_seconds, *args, **kwargs)"
    assert str(inspect.signature(Xferkit._normalize_filename)) == "(self, filename, parent_path)"


# ---- copyfile ----------------------------------------------------------------------------------


@pytest.mark.parametrize("size", [0, 1, BLOCK, 31 * BLOCK + 5, 100_003])
def test_upload_then_download_is_byte_exact(server, kit, root, tmp_path, size):
    data = payload(size, seed=size)
    local = tmp_path / "local.bin"
    local.write_bytes(data)
    assert kit.copyfile(str(local), server.url("/pub/up.bin"), TIMEOUT, upload=True) is None
    assert (root / "pub" / "up.bin").read_bytes() == data

    back = tmp_path / "back.bin"
    assert kit.copyfile(server.url("/pub/up.bin"), str(back), TIMEOUT, upload=False) is None
    assert back.read_bytes() == data
    assert server.sent("STOR") == ["pub/up.bin"]
    assert server.sent("RETR") == ["pub/up.bin"]
    assert server.lines.count("QUIT") == 2


def test_copy_takes_file_urls_and_keeps_the_local_leading_slash(server, kit, root, tmp_path):
    local = tmp_path / "local.bin"
    local.write_bytes(b"x" * 10)
    kit.copyfile("file://" + str(local), server.url("/pub/f.bin"), TIMEOUT, upload=True)
    kit.copyfile(server.url("/pub/f.bin"), "file://" + str(tmp_path / "g.bin"), TIMEOUT, upload=False)
    assert (tmp_path / "g.bin").read_bytes() == b"x" * 10


def test_copy_without_strip_sends_the_remote_path_as_given(server, kit, root, tmp_path):
    (root / "pub" / "a.bin").write_bytes(b"abc")
    kit.copyfile(server.url("/pub/a.bin"), str(tmp_path / "a.bin"), TIMEOUT, upload=False, strip_leading_slash=False)
    assert server.sent("RETR") == ["/pub/a.bin"]
    assert (tmp_path / "a.bin").read_bytes() == b"abc"


def test_copy_ignores_extra_arguments(server, kit, root, tmp_path):
    (root / "pub" / "a.bin").write_bytes(b"abc")
    kit.copyfile(server.url("/pub/a.bin"), str(tmp_path / "a.bin"), TIMEOUT, "extra", 2, upload=0, other=1)
    assert (tmp_path / "a.bin").read_bytes() == b"abc"


def test_copy_logs_host_and_paths(server, kit, root, tmp_path, caplog):
    (root / "pub" / "a.bin").write_bytes(b"abc")
    local = tmp_path / "a.bin"
    with caplog.at_level(logging.DEBUG, logger=xferkit.logger.name):
        kit.copyfile(server.url("/pub/a.bin"), str(local), TIMEOUT, upload=False)
        kit.copyfile(str(local), server.url("/pub/b.bin"), 7.5, upload=True)
    mine = [r for r in caplog.records if r.name == xferkit.logger.name]
    assert all(r.levelno == logging.DEBUG for r in mine)
    assert [r.getMessage() for r in mine] == [
        f"Connecting to ftp host 127.0.0.1 port {server.port} with timeout {TIMEOUT} ...",
        f"Copying remote file pub/a.bin to local location {local} ...",
        f"Connecting to ftp host 127.0.0.1 port {server.port} with timeout 7.5 ...",
        f"Copying local file {local} to remote location pub/b.bin ...",
    ]


def test_copy_requires_upload_before_anything_else(kit):
    class Watched(Xferkit):
        def validate_and_parse_url(self, url, operation):
            raise AssertionError("split")

    with pytest.raises(TypeError, match="upload"):
        Watched().copyfile("a", "b", 1)


def test_upload_of_a_missing_local_file_fails_after_login(server, kit, tmp_path):
    with pytest.raises(FileNotFoundError):
        kit.copyfile(str(tmp_path / "missing"), server.url("/pub/x"), TIMEOUT, upload=True)
    assert server.sent("USER") == [USER]
    assert server.sent("STOR") == []
    assert "QUIT" in server.lines


# A failed download keeps what was at the destination.


def leftovers(directory):
    return sorted(p.name for p in directory.iterdir())


def test_refused_download_keeps_an_existing_local_file(server, kit, tmp_path):
    local = tmp_path / "keep.txt"
    local.write_bytes(b"precious")
    with pytest.raises(ftplib.error_perm, match="^550"):
        kit.copyfile(server.url("/pub/missing"), str(local), TIMEOUT, upload=False)
    assert local.read_bytes() == b"precious"
    assert leftovers(tmp_path) == ["keep.txt", "root"]


def test_refused_download_creates_no_local_file(server, kit, tmp_path):
    with pytest.raises(ftplib.error_perm):
        kit.copyfile(server.url("/pub/missing"), str(tmp_path / "new.txt"), TIMEOUT, upload=False)
    assert leftovers(tmp_path) == ["root"]


def test_download_replaces_the_file_and_keeps_its_mode(server, kit, root, tmp_path):
    (root / "pub" / "a.bin").write_bytes(b"new content")
    local = tmp_path / "a.bin"
    local.write_bytes(b"old")
    local.chmod(0o640)
    kit.copyfile(server.url("/pub/a.bin"), str(local), TIMEOUT, upload=False)
    assert local.read_bytes() == b"new content"
    assert stat.S_IMODE(local.stat().st_mode) == 0o640
    assert leftovers(tmp_path) == ["a.bin", "root"]


def test_download_through_a_symbolic_link_writes_its_target(server, kit, root, tmp_path):
    (root / "pub" / "a.bin").write_bytes(b"new")
    target = tmp_path / "target.bin"
    target.write_bytes(b"old")
    link = tmp_path / "link.bin"
    link.symlink_to(target)
    kit.copyfile(server.url("/pub/a.bin"), str(link), TIMEOUT, upload=False)
    assert link.is_symlink() and target.read_bytes() == b"new"


def test_download_into_a_directory_fails_before_retr(server, kit, root, tmp_path):
    (root / "pub" / "a.bin").write_bytes(b"new")
    with pytest.raises(IsADirectoryError):
        kit.copyfile(server.url("/pub/a.bin"), str(tmp_path), TIMEOUT, upload=False)
    assert server.sent("RETR") == []


@pytest.mark.parametrize(
    "where, error",
    [("missing/out.bin", FileNotFoundError), ("plain.txt/out.bin", NotADirectoryError)],
)
def test_download_to_a_path_that_cannot_be_opened_names_the_destination(server, kit, root, tmp_path, where, error):
    (root / "pub" / "a.bin").write_bytes(b"new")
    (tmp_path / "plain.txt").write_bytes(b"")
    destination = str(tmp_path / where)
    with pytest.raises(error) as info:
        kit.copyfile(server.url("/pub/a.bin"), destination, TIMEOUT, upload=False)
    assert info.value.filename == destination and destination in str(info.value)
    assert ".part" not in str(info.value)
    assert server.sent("USER") == [USER] and server.sent("RETR") == []
    assert leftovers(tmp_path) == ["plain.txt", "root"]


@pytest.mark.skipif(os.geteuid() == 0, reason="the superuser writes into any directory")
def test_download_into_a_directory_that_takes_no_new_files_writes_the_destination_in_place(server, kit, root, tmp_path):
    (root / "pub" / "a.bin").write_bytes(b"new")
    closed = tmp_path / "closed"
    closed.mkdir()
    destination = closed / "out.bin"
    destination.write_bytes(b"old")
    closed.chmod(0o555)
    try:
        assert kit.copyfile(server.url("/pub/a.bin"), str(destination), TIMEOUT, upload=False) is None
        assert destination.read_bytes() == b"new" and leftovers(closed) == ["out.bin"]
    finally:
        closed.chmod(0o755)


# The time limit, with a clock of our own: it is read after login and every 31st block.


def test_clock_is_read_every_31st_block(server, kit, tmp_path, monkeypatch):
    clock = FakeClock()
    monkeypatch.setattr(xferkit, "time", clock)
    local = tmp_path / "up.bin"
    local.write_bytes(payload(70 * BLOCK))
    kit.copyfile(str(local), server.url("/pub/up.bin"), TIMEOUT, upload=True)
    assert clock.readings == 1 + 2  # the start, then blocks 31 and 62


def test_progress_ignore_count_is_read_through_the_instance(server, kit, tmp_path, monkeypatch):
    clock = FakeClock()
    monkeypatch.setattr(xferkit, "time", clock)
    local = tmp_path / "up.bin"
    local.write_bytes(payload(5 * BLOCK + 1))
    kit.PROGRESS_IGNORE_COUNT = 0
    kit.copyfile(str(local), server.url("/pub/up.bin"), TIMEOUT, upload=True)
    assert clock.readings == 1 + 6


@pytest.mark.parametrize("step, stopped", [(TIMEOUT, False), (TIMEOUT + 0.001, True)])
def test_limit_is_exceeded_only_past_timeout(server, kit, root, tmp_path, monkeypatch, step, stopped):
    monkeypatch.setattr(xferkit, "time", FakeClock(step=step))
    local = tmp_path / "up.bin"
    local.write_bytes(payload(40 * BLOCK))
    if stopped:
        with pytest.raises(TimeLimitExceededOnFileTransfer):
            kit.copyfile(str(local), server.url("/pub/up.bin"), TIMEOUT, upload=True)
        # The block that was checked had been sent: the server keeps 31 blocks (once it has
        # read them: it answers QUIT without waiting for the data connection).
        assert eventual_size(root / "pub" / "up.bin", 31 * BLOCK) == 31 * BLOCK
    else:
        kit.copyfile(str(local), server.url("/pub/up.bin"), TIMEOUT, upload=True)
        assert (root / "pub" / "up.bin").stat().st_size == 40 * BLOCK


def test_short_transfer_is_never_held_against_the_limit(server, kit, root, tmp_path, monkeypatch):
    clock = FakeClock(step=1e9)
    monkeypatch.setattr(xferkit, "time", clock)
    local = tmp_path / "up.bin"
    local.write_bytes(payload(30 * BLOCK))
    assert kit.copyfile(str(local), server.url("/pub/up.bin"), TIMEOUT, upload=True) is None
    assert (root / "pub" / "up.bin").read_bytes() == local.read_bytes()
    assert clock.readings == 1  # the start only


# The time limit against a slow server: it answers TYPE, PASV, RETR and STOR after 0.4 s each, so
# 1.2 s have passed before the first block; the limit is 1 s.  It takes up QUIT only after 0.3 s,
# when it has answered the aborted transfer.

SLOW = dict(delay=0.4, quit_delay=0.3)
LIMIT = 1.0


@pytest.fixture
def slow_server(root):
    with FtpServer(root, **SLOW) as server:
        yield server


def test_slow_upload_is_stopped_by_the_time_limit(slow_server, kit, root, tmp_path):
    local = tmp_path / "up.bin"
    local.write_bytes(payload(64 * BLOCK))
    with pytest.raises(TimeLimitExceededOnFileTransfer):
        kit.copyfile(str(local), slow_server.url("/pub/up.bin"), LIMIT, upload=True)


def test_slow_download_is_stopped_by_the_time_limit_and_keeps_the_local_file(slow_server, kit, root, tmp_path):
    # Larger than what the sockets buffer: the server is still sending when the copy stops.
    (root / "pub" / "big.bin").write_bytes(os.urandom(32 * 1024 * 1024))
    local = tmp_path / "keep.bin"
    local.write_bytes(b"precious")
    with pytest.raises(TimeLimitExceededOnFileTransfer) as info:
        kit.copyfile(slow_server.url("/pub/big.bin"), str(local), LIMIT, upload=False)
    # The server's late reply to the aborted transfer is not what the caller sees.
    assert not isinstance(info.value.__context__, ftplib.Error)
    assert local.read_bytes() == b"precious"
    assert leftovers(tmp_path) == ["keep.bin", "root"]


def test_closing_errors_do_not_replace_the_operation_error(server, kit, root, tmp_path, monkeypatch):
    """Unit test: a QUIT that fails while an error propagates (a real server shows this only
    under the time limit, tested above)."""

    class FailingQuit(ftplib.FTP):
        def quit(self):
            super().quit()
            raise ftplib.error_temp("421 closing")

    monkeypatch.setattr(xferkit, "FTP", FailingQuit)
    with pytest.raises(ftplib.error_perm, match="^550"):
        kit.deletefile(server.url("/pub/missing"), TIMEOUT)
    # Without an error on its way, a failing QUIT is reported.
    (root / "pub" / "a").write_bytes(b"")
    with pytest.raises(ftplib.error_temp):
        kit.deletefile(server.url("/pub/a"), TIMEOUT)


@pytest.mark.parametrize("upload", [True, False], ids=["upload", "download"])
def test_a_cycle_through_a_block_callback_is_freed(server, root, tmp_path, monkeypatch, upload):
    # The caller keeps the error on the instance: its traceback holds the FTP client's frame, whose
    # `callback` carries the instance.  The collector frees that cycle, as it frees the same
    # callback written as a Python closure.
    monkeypatch.setattr(xferkit, "time", FakeClock(step=TIMEOUT + 1))
    local = tmp_path / "local.bin"
    local.write_bytes(payload(3 * BLOCK))
    (root / "pub" / "remote.bin").write_bytes(payload(3 * BLOCK))
    refs = []
    for _ in range(3):
        kit = Xferkit({"127.0.0.1": (USER, PASSWORD)})
        kit.PROGRESS_IGNORE_COUNT = 0  # the clock is read at the first block, past the limit
        with pytest.raises(TimeLimitExceededOnFileTransfer) as info:
            if upload:
                kit.copyfile(str(local), server.url("/pub/up.bin"), TIMEOUT, upload=True)
            else:
                kit.copyfile(server.url("/pub/remote.bin"), str(tmp_path / "down.bin"), TIMEOUT, upload=False)
        kit.last_error = info.value
        refs.append(weakref.ref(kit))
        del kit, info
    gc.collect()
    assert [ref() for ref in refs] == [None] * 3


# ---- The frame ---------------------------------------------------------------------------------


def test_rejected_login_raises_the_clients_error(server, tmp_path):
    kit = Xferkit({"127.0.0.1": (USER, "wrong")})
    with pytest.raises(ftplib.error_perm, match="^530"):
        kit.stat(server.url("/pub"), TIMEOUT)
    assert server.sent("USER") == [USER]
    assert "QUIT" in server.lines


def test_unknown_server_has_no_credentials(server):
    with pytest.raises(LookupError):
        Xferkit().dir(server.url("/pub"), TIMEOUT)
    assert server.lines == []


class Recording(Xferkit):
    """Records the base-class calls; `parsed(result, url)` replaces the split URL when set."""

    def __init__(self, server, parsed=None, auth=(USER, PASSWORD)):
        super().__init__()
        self.server, self.parsed, self.auth, self.calls = server, parsed, auth, []

    def validate_and_parse_url(self, url, operation):
        self.calls.append(("split", url, operation))
        result = super().validate_and_parse_url(url, operation)
        return self.parsed(result, url) if self.parsed else result

    def get_auth(self, server_name):
        self.calls.append(("auth", server_name))
        return self.auth


@pytest.mark.parametrize(
    "method, args, kwargs",
    [
        ("dir", ("/pub",), {}),
        ("stat", ("/pub/a",), {}),
        ("chmod", ("/pub/a", 0o644), {}),
        ("deletefile", ("/pub/a",), {}),
        ("renamefile", ("/pub/a", "/pub/b"), {}),
        ("copyfile", ("/pub/a", "LOCAL"), {"upload": False}),
    ],
)
def test_operation_names_reach_the_base_class(server, root, tmp_path, method, args, kwargs):
    (root / "pub" / "a").write_bytes(b"1")
    kit = Recording(server)
    urls = [str(tmp_path / "l") if a == "LOCAL" else server.url(a) if isinstance(a, str) else a for a in args]
    getattr(kit, method)(*urls, TIMEOUT, "ignored", also="ignored", **kwargs)
    splits = [c for c in kit.calls if c[0] == "split"]
    assert [c[2] for c in splits] == [method] * len(splits)
    assert [c[1] for c in splits] == [u for u in urls if isinstance(u, str)]
    assert kit.calls[-1] == ("auth", "127.0.0.1")


@pytest.mark.parametrize("result, message", [((1, 2), "not enough values"), ((1, 2, 3, 4), "too many values")])
def test_split_of_the_wrong_length_fails_before_connecting(server, result, message):
    kit = Recording(server, parsed=lambda parsed, url: result)
    with pytest.raises(ValueError, match=message):
        kit.stat(server.url("/pub"), TIMEOUT)
    assert server.lines == []


def test_credentials_of_the_wrong_length_fail_before_connecting(server):
    with pytest.raises(ValueError, match="expected 2"):
        Recording(server, auth=("a", "b", "c")).dir(server.url("/pub"), TIMEOUT)
    assert server.lines == []


@pytest.mark.parametrize(
    "path, strip, sent",
    [
        ("/pub/a", True, "pub/a"),
        ("//pub/a", True, "/pub/a"),
        ("/pub/a", False, "/pub/a"),
        ("pub/a", True, "pub/a"),
    ],
)
def test_leading_slash_rule(server, root, path, strip, sent):
    (root / "pub" / "a").write_bytes(b"")
    kit = Recording(server, parsed=lambda parsed, url: (parsed[0], parsed[1], path))
    kit.chmod(server.url("/x"), 0o644, TIMEOUT, strip_leading_slash=strip)
    assert server.sent("SITE CHMOD") == ["644 " + sent]


@pytest.mark.parametrize("path", ["/", ""])
def test_root_paths_become_the_empty_path(server, root, path):
    (root / "top.txt").write_bytes(b"")
    kit = Recording(server, parsed=lambda parsed, url: (parsed[0], parsed[1], path))
    assert sorted(kit.dir(server.url("/x"), TIMEOUT)) == [server.url("/pub"), server.url("/top.txt")]


def test_a_url_without_port_connects_to_the_default_port(kit, monkeypatch):
    seen = []

    class Client(ftplib.FTP):
        def connect(self, host="", port=0, timeout=-999, source_address=None):
            seen.append((host, port, timeout, self.port))
            raise ConnectionRefusedError("not here")

    monkeypatch.setattr(xferkit, "FTP", Client)
    with pytest.raises(ConnectionRefusedError):
        kit.stat("ftp://127.0.0.1/pub/a", 3)
    assert seen == [("127.0.0.1", 0, 3, ftplib.FTP_PORT)]


# ---- stat --------------------------------------------------------------------------------------


def owner_name():
    try:
        return pwd.getpwuid(os.getuid()).pw_name
    except KeyError:
        return os.getuid()


def test_stat_of_a_recent_file(server, kit, root):
    path = root / "pub" / "a.txt"
    path.write_bytes(b"x" * 123)
    path.chmod(0o644)
    minute = int(time.time()) // 60 * 60 - 3600
    os.utime(path, (minute, minute))
    record = kit.stat(server.url("/pub/a.txt"), TIMEOUT, "extra", ignored=1)
    assert type(record) is AttrDict
    assert list(record) == ["st_mode", "st_nlink", "st_uid", "st_gid", "st_size", "st_mtime"]
    assert record.st_mode == stat.S_IFREG | 0o644
    assert record.st_nlink == 1
    assert record.st_uid == owner_name()
    assert record.st_size == 123
    assert record.st_mtime == minute


def test_stat_of_an_old_file_reads_the_year_form(server, kit, root):
    path = root / "pub" / "old.txt"
    path.write_bytes(b"")
    when = calendar.timegm((2020, 3, 5, 14, 7, 0))
    os.utime(path, (when, when))
    record = kit.stat(server.url("/pub/old.txt"), TIMEOUT)
    assert record.st_mtime == calendar.timegm((2020, 3, 5, 0, 0, 0))


def test_stat_reads_dates_as_utc_on_a_host_with_daylight_saving_time(server, kit, root, monkeypatch):
    monkeypatch.setenv("TZ", "CET-1CEST,M3.5.0,M10.5.0/3")
    time.tzset()
    try:
        path = root / "pub" / "summer.txt"
        path.write_bytes(b"")
        when = calendar.timegm((2020, 7, 5, 12, 0, 0))
        os.utime(path, (when, when))
        assert kit.stat(server.url("/pub/summer.txt"), TIMEOUT).st_mtime == calendar.timegm((2020, 7, 5, 0, 0, 0))
    finally:
        monkeypatch.undo()
        time.tzset()


@pytest.fixture
def january(monkeypatch):
    """The host's clock stands at 10 January 2025, 08:00 UTC."""
    now = calendar.timegm((2025, 1, 10, 8, 0, 0))

    class Date(datetime.date):
        @classmethod
        def today(cls):
            return cls(2025, 1, 10)

    fake_datetime = types.SimpleNamespace(date=Date, datetime=datetime.datetime)
    monkeypatch.setattr(xferkit, "datetime", fake_datetime)
    monkeypatch.setattr(xferkit, "time", FakeClock(start=now))


@pytest.mark.parametrize(
    "date, expected",
    [
        ("Dec 20 10:00", (2024, 12, 20, 10, 0)),  # last month: last year
        ("Jan 10 07:30", (2025, 1, 10, 7, 30)),  # today
        ("Jan 11 06:00", (2025, 1, 11, 6, 0)),  # a server ahead of us by less than a day
        ("Jan 12 06:00", (2024, 1, 12, 6, 0)),  # more than a day ahead: last year
    ],
)
def test_recent_dates_never_lie_more_than_a_day_ahead(server, kit, root, january, date, expected):
    (root / "pub" / "f").write_bytes(b"")
    server.listings["/pub/f"] = [f"-rw-r--r--   1 ftp      ftp           7 {date} f"]
    assert kit.stat(server.url("/pub/f"), TIMEOUT).st_mtime == calendar.timegm(expected + (0,))


def test_recent_february_29_fails_outside_leap_years(server, kit, root, january):
    (root / "pub" / "f").write_bytes(b"")
    server.listings["/pub/f"] = ["-rw-r--r--   1 ftp      ftp           7 Feb 29 10:00 f"]
    with pytest.raises(ValueError):
        kit.stat(server.url("/pub/f"), TIMEOUT)


@pytest.mark.parametrize(
    "line, fields",
    [
        (
            "-rw-r--r--   1 ftp      ftp           123 Mar 05 14:07 a.txt",
            dict(st_mode=stat.S_IFREG | 0o644, st_nlink=1, st_uid="ftp", st_gid="ftp", st_size=123),
        ),
        (
            "drwxr-xr-x   3 500      500          4096 Mar 05  2019 d",
            dict(st_mode=stat.S_IFDIR | 0o755, st_nlink=3, st_uid=500, st_gid=500, st_size=4096),
        ),
        (
            "-rw-r--r-- 1 ftp 123 Mar 05 14:07 a.txt",
            dict(st_uid="ftp", st_gid="", st_size=123),
        ),
        (
            "   -rwsr-xr-x 2 1_0 _1 9 Mar 05 14:07 a.txt   ",
            dict(st_mode=stat.S_IFREG | stat.S_ISUID | 0o755, st_uid=10, st_gid="_1", st_size=9),
        ),
    ],
)
def test_stat_of_listing_lines(server, kit, root, line, fields):
    (root / "pub" / "f").write_bytes(b"")
    server.listings["/pub/f"] = [line]
    record = kit.stat(server.url("/pub/f"), TIMEOUT)
    assert {key: record[key] for key in fields} == fields


@pytest.mark.parametrize(
    "line",
    [
        "lrwxrwxrwx   1 ftp      ftp             5 Mar 05 14:07 link -> a.txt",
        "-rw-r--r--   1 ftp      ftp             5 Mar 05 14:07 two words",
        "-rw-r--r--   1 ftp      5 Mar 05  2019 a.txt",
    ],
)
def test_stat_of_lines_of_neither_form(server, kit, root, line):
    (root / "pub" / "f").write_bytes(b"")
    server.listings["/pub/f"] = [line]
    with pytest.raises(Exception, match=r"^File pub/f was not found on remote server 127\.0\.0\.1\.$") as info:
        kit.stat(server.url("/pub/f"), TIMEOUT)
    assert type(info.value) is Exception


def test_stat_of_a_directory(server, kit, root):
    (root / "pub" / "a").write_bytes(b"")
    (root / "pub" / "b").write_bytes(b"")
    with pytest.raises(Exception, match=r"^More than one result was found, did you request a stat of a directory \?$"):
        kit.stat(server.url("/pub"), TIMEOUT)


def test_stat_of_an_empty_listing(server, kit, root):
    (root / "pub" / "empty").mkdir()
    with pytest.raises(Exception, match=r"^File pub/empty not found on server 127\.0\.0\.1\.$"):
        kit.stat(server.url("/pub/empty"), TIMEOUT)


def test_stat_of_a_missing_file_is_the_servers_error(server, kit):
    with pytest.raises(ftplib.error_perm, match="^550"):
        kit.stat(server.url("/pub/missing"), TIMEOUT)


def test_stat_logs(server, kit, root, caplog):
    (root / "pub" / "f").write_bytes(b"")
    line = "-rw-r--r-- 1 ftp ftp 1 Mar 05  2019 f"
    server.listings["/pub/f"] = [line]
    with caplog.at_level(logging.DEBUG, logger=xferkit.logger.name):
        kit.stat(server.url("/pub/f"), TIMEOUT)
    assert [r.getMessage() for r in caplog.records if r.name == xferkit.logger.name] == [
        str([line]),
        "Checking for files matching pattern " + xferkit.STAT_DIR_FORMAT_SCAN_PATTERN_RECENT,
        "Checking for files matching pattern " + xferkit.STAT_DIR_FORMAT_SCAN_PATTERN_NOT_RECENT,
    ]


@pytest.mark.parametrize(
    "text, mode",
    [
        ("-rw-r--r--", stat.S_IFREG | 0o644),
        ("drwxr-xr-x", stat.S_IFDIR | 0o755),
        ("lrwxrwxrwx", stat.S_IFLNK | 0o777),
        ("-rwsr-xr-x", stat.S_IFREG | stat.S_ISUID | 0o755),
        ("drwxrwxrwt", stat.S_IFDIR | stat.S_ISVTX | 0o777),
        ("-rwSr-Sr-T", stat.S_IFREG | stat.S_ISUID | stat.S_ISGID | stat.S_ISVTX | 0o644),
        ("d", stat.S_IFDIR),
        ("", 0),
        ("?---------", 0),
    ],
)
def test_filemode_to_mode(text, mode):
    assert filemode_to_mode(text) == mode
    assert filemode_to_mode(filemode=text) == mode


def test_filemode_to_mode_refuses_more_than_ten_characters():
    with pytest.raises(IndexError):
        filemode_to_mode("-rw-r--r--x")


def test_filemode_to_mode_round_trips_through_stat_filemode():
    for mode in (0o100644, 0o040755, 0o120777, 0o104755, 0o041777):
        assert filemode_to_mode(stat.filemode(mode)) == mode


# ---- dir ---------------------------------------------------------------------------------------


def test_dir_lists_entry_urls_in_the_servers_order(server, kit, root):
    (root / "pub" / "b.txt").write_bytes(b"")
    (root / "pub" / "a.txt").write_bytes(b"")
    server.names["/pub"] = ["b.txt", "pub/a.txt"]
    assert kit.dir(server.url("/pub"), TIMEOUT, "extra", ignored=1) == [
        server.url("/pub/b.txt"),
        server.url("/pub/a.txt"),
    ]


def test_dir_of_an_empty_directory(server, kit, root):
    assert kit.dir(server.url("/pub"), TIMEOUT) == []


def test_dir_keeps_user_info_port_query_and_fragment(server, kit, root):
    (root / "pub" / "a").write_bytes(b"")
    target = f"FTP://someone@127.0.0.1:{server.port}/pub/?q=1#frag"
    assert kit.dir(target, TIMEOUT, strip_leading_slash=False) == [f"ftp://someone@127.0.0.1:{server.port}/pub/a?q=1#frag"]
    assert server.sent("NLST") == ["/pub/"]


def test_dir_entry_urls_name_the_listed_files(server, kit, root, tmp_path):
    names = ["a#b.txt", "100%.txt", "what?.txt", "two words.txt", "ünï.txt"]
    for name in names:
        (root / "pub" / name).write_bytes(name.encode())
    urls = kit.dir(server.url("/pub"), TIMEOUT)
    assert sorted(kit.validate_and_parse_url(url, "stat")[2] for url in urls) == sorted("/pub/" + n for n in names)
    assert all(urlsplit(url).query == urlsplit(url).fragment == "" for url in urls)
    # Each entry URL reaches its file.
    for url in urls:
        local = tmp_path / "copy"
        kit.copyfile(url, str(local), TIMEOUT, upload=False)
        assert local.read_bytes().decode() == kit.validate_and_parse_url(url, "copyfile")[2][len("/pub/"):]


def test_dir_keeps_listed_directories_under_their_parent(server, kit, root):
    (root / "pub" / "sub").mkdir()
    server.names["/pub"] = ["sub/", "x/deeper/"]
    assert kit.dir(server.url("/pub"), TIMEOUT) == [server.url("/pub/sub/"), server.url("/pub/deeper/")]


@pytest.mark.parametrize(
    "filename, parent, expected",
    [
        ("a.txt", "pub", "/pub/a.txt"),
        ("pub/a.txt", "pub", "/pub/a.txt"),
        ("a.txt", "/pub/", "/pub/a.txt"),
        ("a.txt", "", "/a.txt"),
        ("x/y/a.txt", "pub", "/pub/a.txt"),
        ("a.txt", "pub//x/..", "/pub//x/../a.txt"),
        ("sub/", "pub", "/pub/sub/"),
        ("x/sub//", "/pub", "/pub/sub/"),
        ("", "pub", ""),
        ("/", "pub", "/"),
    ],
)
def test_normalize_filename(kit, filename, parent, expected):
    assert kit._normalize_filename(filename, parent) == expected
    assert kit._normalize_filename(filename=filename, parent_path=parent) == expected


def test_dir_uses_the_instances_normalize_filename(server, root):
    (root / "pub" / "a").write_bytes(b"")

    class Upper(Recording):
        def _normalize_filename(self, filename, parent_path):
            return "/" + filename.upper()

    assert Upper(server).dir(server.url("/pub"), TIMEOUT) == [server.url("/A")]


# ---- chmod, deletefile, renamefile, getspace ----------------------------------------------------


@pytest.mark.parametrize("mode, sent", [(420, "644"), (0o600, "600"), (644, "1204"), (0o4755, "4755")])
def test_chmod_sends_the_octal_mode(server, kit, root, mode, sent):
    path = root / "pub" / "f"
    path.write_bytes(b"")
    assert kit.chmod(server.url("/pub/f"), mode, TIMEOUT, "extra", ignored=True) is None
    assert server.sent("SITE CHMOD") == [f"{sent} pub/f"]
    assert stat.S_IMODE(path.stat().st_mode) == mode


@pytest.mark.parametrize("mode, sent", [(7, "7"), (0, "0"), (8, "10")])
def test_chmod_sends_short_modes_unpadded(server, kit, root, mode, sent):
    # This server takes three or four digits only: its refusal is the caller's error.
    (root / "pub" / "f").write_bytes(b"")
    with pytest.raises(ftplib.error_perm, match="^501"):
        kit.chmod(server.url("/pub/f"), mode, TIMEOUT)
    assert server.sent("SITE CHMOD") == [f"{sent} pub/f"]
    assert server.lines[-1] == "QUIT"


def test_chmod_refuses_a_negative_mode_before_connecting(server, kit):
    with pytest.raises(ValueError, match="-1"):
        kit.chmod(server.url("/pub/f"), -1, TIMEOUT)
    assert server.lines == []


def test_chmod_with_a_mode_that_is_no_integer_fails_after_login(server, kit, root):
    (root / "pub" / "f").write_bytes(b"")
    with pytest.raises(TypeError):
        kit.chmod(server.url("/pub/f"), "644", TIMEOUT)
    assert server.sent("SITE CHMOD") == []
    assert server.lines[-1] == "QUIT"


def test_chmod_of_a_missing_file(server, kit):
    with pytest.raises(ftplib.error_perm):
        kit.chmod(server.url("/pub/missing"), 0o644, TIMEOUT)


def test_deletefile(server, kit, root):
    (root / "pub" / "f").write_bytes(b"")
    assert kit.deletefile(server.url("/pub/f"), TIMEOUT, "x", y=1) is None
    assert not (root / "pub" / "f").exists()
    with pytest.raises(ftplib.error_perm, match="^550"):
        kit.deletefile(server.url("/pub/f"), TIMEOUT)


def test_renamefile(server, kit, root):
    (root / "pub" / "f").write_bytes(b"data")
    (root / "other").mkdir()
    assert kit.renamefile(server.url("/pub/f"), server.url("/other/g"), TIMEOUT, "x", y=1) is None
    assert (root / "other" / "g").read_bytes() == b"data"
    assert server.sent("RNFR") == ["pub/f"] and server.sent("RNTO") == ["other/g"]


def test_renamefile_without_strip_sends_both_paths_as_given(server, kit, root):
    (root / "pub" / "f").write_bytes(b"data")
    kit.renamefile(server.url("/pub/f"), server.url("/pub/g"), TIMEOUT, strip_leading_slash=False)
    assert server.sent("RNFR") == ["/pub/f"] and server.sent("RNTO") == ["/pub/g"]


@pytest.mark.parametrize(
    "source, destination, what",
    [
        ("ftp://a.example/f", "ftp://b.example/g", "server"),
        ("ftp://a.example/f", "ftp://A.example/g", "server"),
        ("ftp://a.example:21/f", "ftp://b.example:22/g", "server"),
        ("ftp://a.example/f", "ftp://a.example:21/g", "port"),
    ],
)
def test_renamefile_refuses_two_servers(source, destination, what):
    # Server names as written in the URL, letter case included.
    kit = Recording(None, parsed=lambda parsed, url: (urlsplit(url).netloc.split(":")[0], parsed[1], parsed[2]))
    with pytest.raises(Exception) as info:
        kit.renamefile(source, destination, TIMEOUT)
    assert type(info.value) is Exception
    assert str(info.value) == f"xferkit module {__name__} requires from/to files to be renamed to have the same {what}."
    assert [c[0] for c in kit.calls] == ["split", "split"]


def test_getspace_is_not_implemented():
    with pytest.raises(NotImplementedError) as info:
        Xferkit().getspace("ftp://h/x", 1, 2, strip_leading_slash=False)
    assert str(info.value) == (
        "The xferkit module zelvo.utils.xferkit.plugins.localhost.ftp.xferkit does not implement getspace."
    )
    with pytest.raises(NotImplementedError, match=f"module {__name__} does"):
        Recording(None).getspace("ftp://h/x", 1)


# ---- Context managers that swallow errors ------------------------------------------------------
# FTP and open are looked up in the module at each call, so a caller may put classes there whose
# __exit__ swallows the error of the block.  Each operation then goes on from the end of its `with`
# as Python would, reading only what was set before: these cases crashed the interpreter once, so
# they run in a fresh one.

SWALLOWING = """
    import ftplib, io, socket
    from zelvo.utils.xferkit.plugins.localhost.ftp import xferkit
    from zelvo.utils.xferkit.plugins.localhost.ftp.xferkit import Xferkit

    class SwallowingFTP(ftplib.FTP):
        def __exit__(self, *exc):
            super().__exit__(*exc)
            return True

    class SwallowingFile(io.FileIO):
        def __exit__(self, *exc):
            super().__exit__(*exc)
            return True

    def unbound_message(name):
        # What this interpreter says of a local variable that a swallowed `with` never set.
        class Swallow:
            def __enter__(self):
                return self

            def __exit__(self, *exc):
                return True

        def read():
            with Swallow():
                raise ValueError
                value = 1
            return value

        try:
            read()
        except UnboundLocalError as exc:
            return str(exc).replace("'value'", repr(name))

    def outcome(call):
        try:
            result = call()
        except Exception as exc:
            return f"{type(exc).__name__}: {exc}"
        return repr(result)
"""


def closed_port():
    with socket.socket() as probe:
        probe.bind(("127.0.0.1", 0))
        return probe.getsockname()[1]


@pytest.mark.parametrize("fault", ["login refused", "connection refused"])
@pytest.mark.parametrize(
    "operation, expected",
    [
        ("kit.stat(url('/pub/x'), 10)", "'Exception: File pub/x not found on server 127.0.0.1.'"),
        ("kit.dir(url('/pub'), 10)", "'UnboundLocalError: ' + unbound_message('files')"),
        ("kit.chmod(url('/pub/x'), 0o644, 10)", "'None'"),
        ("kit.deletefile(url('/pub/x'), 10)", "'None'"),
        ("kit.renamefile(url('/pub/x'), url('/pub/y'), 10)", "'None'"),
        ("kit.copyfile(local, url('/pub/x'), 10, upload=True)", "'None'"),
        ("kit.copyfile(url('/pub/x'), local, 10, upload=False)", "'None'"),
    ],
)
def test_operations_after_a_session_that_swallowed_its_error(server, root, tmp_path, fault, operation, expected):
    (root / "pub" / "x").write_bytes(b"remote")
    port = server.port if fault == "login refused" else closed_port()
    local = tmp_path / "local.bin"
    local.write_bytes(b"local")
    proc = run_python(SWALLOWING + f"""
    xferkit.FTP = SwallowingFTP
    kit = Xferkit({{"127.0.0.1": ({USER!r}, {"wrong" if fault == "login refused" else PASSWORD!r})}})
    url = lambda path: f"ftp://127.0.0.1:{port}" + path
    local = {str(local)!r}
    print(outcome(lambda: {operation}))
    print({expected})
    """)
    result, wanted = proc.stdout.splitlines()
    assert result == wanted
    # Nothing reached the server's files, and the local file is as it was.
    assert (root / "pub" / "x").read_bytes() == b"remote" and not (root / "pub" / "y").exists()
    assert local.read_bytes() == b"local" and leftovers(tmp_path) == ["local.bin", "root"]


def test_upload_from_a_file_that_swallows_its_read_error(server, root, tmp_path):
    local = tmp_path / "up.bin"
    local.write_bytes(b"data")
    proc = run_python(SWALLOWING + f"""
    class Unreadable(SwallowingFile):
        def read(self, *args):
            raise OSError("disk gone")

    xferkit.open = lambda path, mode: Unreadable(path, mode)
    kit = Xferkit({{"127.0.0.1": ({USER!r}, {PASSWORD!r})}})
    print(outcome(lambda: kit.copyfile({str(local)!r}, "ftp://127.0.0.1:{server.port}/pub/up.bin", 10, upload=True)))
    """)
    assert proc.stdout.strip() == "None"
    assert server.sent("STOR") == ["pub/up.bin"] and "QUIT" in server.lines
    assert local.read_bytes() == b"data"


def test_download_into_a_file_that_swallows_the_refusal(server, root, tmp_path):
    # The refused RETR ends the block normally: the destination takes what was written, nothing,
    # as a plain open of the destination would have left it.
    local = tmp_path / "down.bin"
    local.write_bytes(b"old")
    proc = run_python(SWALLOWING + f"""
    xferkit.open = lambda path, mode: SwallowingFile(path, mode)
    kit = Xferkit({{"127.0.0.1": ({USER!r}, {PASSWORD!r})}})
    print(outcome(lambda: kit.copyfile("ftp://127.0.0.1:{server.port}/pub/missing", {str(local)!r}, 10, upload=False)))
    """)
    assert proc.stdout.strip() == "None"
    assert server.sent("RETR") == ["pub/missing"]
    assert local.read_bytes() == b"" and leftovers(tmp_path) == ["down.bin", "root"]
