"""Readers in other processes that follow a writer (open(..., read_only=True, follow=True)):
every read is consistent with one committed state, refresh() moves forward, and neither
compaction (by hand or automatic) nor a writer killed mid-commit pulls pages from under them."""

import fcntl
import json
import os
import signal
import struct
import subprocess
import sys
import time
from pathlib import Path

import pytest

import ormel
from conftest import DIMS, PASSPHRASE, vec

pytestmark = pytest.mark.usefixtures("file_format")

WORKER = Path(__file__).with_name("follow_worker.py")
COUNTER_ID = "0000000000000000000000000C"
READ_SECONDS = 4.0

WRITER = """
import sys, ormel
sys.path.insert(0, sys.argv[3])
from test_follow import commit
db = ormel.open(sys.argv[1], sys.argv[2])
db.set_auto_compact(min_bytes=1 << 18, ratio=0.0)
db.set_max_snapshots(4)
k = int(db.get("0000000000000000000000000C")["content"])
print("writing", flush=True)
while True:
    k += 1
    commit(db, k)
"""


def commit(db, k):
    """Transaction k: memory m<k>, and the counter memory and cache entry set to k (cache_put
    commits everything staged with it, as one transaction)."""
    db.remember(f"m{k}", "semantic", vec(1, k % 7), metadata={"k": k})
    db.remember(str(k), "working", vec(0, 1), id=COUNTER_ID)
    db.cache_put("follow", "counter", str(k))


def seeded(path):
    """A database at transaction "0": the counter and the cache entry, no memory m<k> yet."""
    db = ormel.open(path, PASSPHRASE, dimensions=DIMS)
    db.remember("0", "working", vec(0, 1), id=COUNTER_ID)
    db.cache_put("follow", "counter", "0")
    return db


def start_readers(path, n=3):
    return [subprocess.Popen([sys.executable, str(WORKER), path, PASSPHRASE, str(READ_SECONDS)],
                             stdout=subprocess.PIPE, text=True) for _ in range(n)]


def reports(readers):
    out = []
    for reader in readers:
        stdout, _ = reader.communicate(timeout=120)
        out.append(json.loads(stdout))
    return out


def test_readers_follow_a_writer_through_commits_and_compactions(db_path):
    db = seeded(db_path)
    db.set_auto_compact(min_bytes=1 << 18, ratio=0.0)  # compacts every few dozen commits (version 8)
    db.set_max_snapshots(4)  # so that a version 9 writer soon finds pages to hand out again
    readers = start_readers(db_path)
    k, deadline = 0, time.monotonic() + READ_SECONDS + 60
    while any(r.poll() is None for r in readers) and time.monotonic() < deadline:
        k += 1
        commit(db, k)
        if k % 40 == 0:
            db.compact()
        if k % 90 == 0:
            db.compact(keep_history=False)
    results = reports(readers)
    for result in results:
        assert result["problems"] == []
        assert len(set(result["seen"])) >= 2, "the reader never moved on"
    follower = ormel.open(db_path, PASSPHRASE, read_only=True, follow=True)
    assert int(follower.get(COUNTER_ID)["content"]) == k
    db.flush()
    assert follower.refresh() is False


def committed_at_least(db_path, k, seconds):
    """Waits (following the writer) until its counter reaches k, or the time is up."""
    follower = ormel.open(db_path, PASSPHRASE, read_only=True, follow=True)
    deadline = time.monotonic() + seconds
    while int(follower.get(COUNTER_ID)["content"]) < k and time.monotonic() < deadline:
        time.sleep(0.02)
        follower.refresh()
    follower.release()  # a follower left behind would hold reuse back


def test_readers_keep_reading_when_the_writer_is_killed_mid_commit(db_path):
    db = seeded(db_path)
    db.release()
    writer = subprocess.Popen([sys.executable, "-c", WRITER, db_path, PASSPHRASE, str(Path(__file__).parent)],
                              stdout=subprocess.PIPE, text=True)
    assert writer.stdout.readline() == "writing\n"
    readers = start_readers(db_path)
    # Far enough for a version 9 writer, keeping four snapshots, to hand pages out again
    # while the readers follow it (once every reader has moved past its sweep).
    committed_at_least(db_path, 300, READ_SECONDS / 2)
    writer.send_signal(signal.SIGKILL)
    writer.wait(30)
    results = reports(readers)
    for result in results:
        assert result["problems"] == []
    # The next writer recovers whatever the killed one left, and readers go on from there.
    recovered = ormel.open(db_path, PASSPHRASE)
    k = int(recovered.get(COUNTER_ID)["content"])
    assert len(recovered.ids()) == k + 1
    follower = ormel.open(db_path, PASSPHRASE, read_only=True, follow=True)
    commit(recovered, k + 1)
    assert follower.refresh() is True
    assert int(follower.get(COUNTER_ID)["content"]) == k + 1


FOLLOWER = """
import sys, time, ormel
follower = ormel.open(sys.argv[1], sys.argv[2], read_only=True, follow=True)
print("following", flush=True)
time.sleep(120)
"""


def live_pins(db_path):
    """The txn of every live slot of the reader table beside db_path that names its file
    (a slot is live while some open file description holds the write lock on its 32 bytes)."""
    st = os.stat(db_path)
    pins = []
    with open(db_path + "-readers", "rb") as table:
        data = table.read(64 * 32).ljust(64 * 32, b"\0")
        for slot in range(64):
            magic, version, device, inode, txn = struct.unpack_from("<4sIQQQ", data, slot * 32)
            if (magic, version, device, inode) != (b"ORRD", 1, st.st_dev, st.st_ino):
                continue
            probe = struct.pack("hhxxxxqqixxxx", fcntl.F_WRLCK, os.SEEK_SET, slot * 32, 32, 0)
            held = fcntl.fcntl(table.fileno(), fcntl.F_OFD_GETLK, probe)
            if struct.unpack_from("h", held)[0] != fcntl.F_UNLCK:
                pins.append(txn)
    return sorted(pins)


def test_followers_pin_the_state_they_read_beside_a_version_9_file(db_path, file_format):
    db = seeded(db_path)
    os.chmod(db_path, 0o640)
    opened_at = db.snapshots()[-1]["txn_id"]
    other = subprocess.Popen([sys.executable, "-c", FOLLOWER, db_path, PASSPHRASE], stdout=subprocess.PIPE, text=True)
    try:
        assert other.stdout.readline() == "following\n"
        follower = ormel.open(db_path, PASSPHRASE, read_only=True, follow=True)
        if file_format == 8:
            assert not os.path.exists(db_path + "-readers")
            return
        assert os.stat(db_path + "-readers").st_mode & 0o7777 == 0o640
        assert live_pins(db_path) == [opened_at, opened_at]
        commit(db, 1)
        assert follower.refresh() is True
        assert live_pins(db_path) == [opened_at, db.snapshots()[-1]["txn_id"]]
        other.send_signal(signal.SIGKILL)
        other.wait(30)
        assert live_pins(db_path) == [db.snapshots()[-1]["txn_id"]]
        follower.release()
        assert live_pins(db_path) == []
    finally:
        other.kill()
        other.wait(30)


def test_follow_rules(db_path):
    db = ormel.open(db_path, PASSPHRASE, dimensions=DIMS)
    memory_id = db.remember("x", "semantic", vec(1))
    db.flush()
    with pytest.raises(ValueError, match="'follow' needs read_only=True"):
        ormel.open(db_path, PASSPHRASE, follow=True)
    with pytest.raises(ormel.Locked):
        ormel.open(db_path, PASSPHRASE, read_only=True)  # without follow, as documented
    follower = ormel.open(db_path, PASSPHRASE, read_only=True, follow=True)
    assert follower.get(memory_id)["content"] == "x"
    with pytest.raises(ormel.ReadOnly):
        follower.remember("y", "semantic", vec(1))
    with pytest.raises(ormel.InvalidArgument, match="refresh\\(\\) needs a handle opened with follow=True"):
        db.refresh()
    db.release()
    ormel.open(db_path, PASSPHRASE).release()  # a follower holds no lock
    with pytest.raises(ValueError, match="read_only=True cannot create"):
        ormel.open(db_path + ".missing", PASSPHRASE, read_only=True, follow=True)
    assert not os.path.exists(db_path + ".missing")
