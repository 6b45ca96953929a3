"""Opening a large database and its first recall, as a new process would.

For each size, a database of that many memories (384 dims, a short text, committed in one
transaction) per ormel format version given with --format, and the same rows in SQLCipher
(id, content, vector blob, metadata JSON). Each measurement runs in a fresh process with the
file in the OS cache: ormel opens the file (the passphrase's key derivation included) and
recalls the top 5, which reads every record once; SQLCipher connects, reads every vector into
a numpy matrix, takes one product and fetches the 5 rows. The second recall is shown too.
Ratios are ormel / SQLCipher (below 1: ormel faster); the median of --repeats processes.

    ./scripts/bench.sh bench/bench_open.py [--sizes 1000000] [--format 8 9] [--repeats 3]
"""

from __future__ import annotations

import argparse
import json
import os
import statistics
import subprocess
import sys

import numpy as np

from common import (PASSPHRASE, add_format_option, available_formats, clustered_vectors, fmt, open_ormel,
                    print_formats_table, scratch_dir, sqlcipher_connect)

CHUNK = 50_000
TOP_K = 5

# Each measuring process prints {"open": s, "first": s, "second": s}.
ORMEL_PROBE = """
import json, sys, time, numpy as np, ormel
query = np.load(sys.argv[3])
start = time.perf_counter()
db = ormel.open(sys.argv[1], sys.argv[2])
opened = time.perf_counter()
db.recall(query, top_k=%d)
first = time.perf_counter()
db.recall(query, top_k=%d)
second = time.perf_counter()
print(json.dumps({"open": opened - start, "first": first - opened, "second": second - first}))
""" % (TOP_K, TOP_K)

SQLCIPHER_PROBE = """
import json, sys, time, numpy as np
sys.path.insert(0, sys.argv[4])
from common import sqlcipher_connect
query = np.load(sys.argv[3])

def recall(conn):
    rows = conn.execute("SELECT rowid, vector FROM memories").fetchall()
    matrix = np.frombuffer(b"".join(v for _, v in rows), dtype=np.float32).reshape(len(rows), -1)
    scores = matrix @ query
    best = np.argpartition(-scores, %d - 1)[:%d]
    picked = [rows[int(i)][0] for i in best[np.argsort(-scores[best])]]
    found = conn.execute("SELECT id, content, metadata FROM memories WHERE rowid IN (%s)", picked).fetchall()
    for _, _, metadata in found:
        json.loads(metadata)

start = time.perf_counter()
conn = sqlcipher_connect(sys.argv[1])
conn.execute("SELECT count(*) FROM sqlite_master").fetchone()
opened = time.perf_counter()
recall(conn)
first = time.perf_counter()
recall(conn)
second = time.perf_counter()
print(json.dumps({"open": opened - start, "first": first - opened, "second": second - first}))
""" % (TOP_K, TOP_K, ",".join("?" * TOP_K))


def texts(start: int, count: int) -> list[str]:
    return [f"memory {i}: the agent noted fact number {i} about the project" for i in range(start, start + count)]


def build_ormel(path: str, vectors: np.ndarray, version: int) -> None:
    db = open_ormel(path, version, dimensions=vectors.shape[1])
    for start in range(0, len(vectors), CHUNK):
        rows = vectors[start:start + CHUNK]
        db.remember_many(texts(start, len(rows)), "semantic", rows, metadata={"source": "bench"})
    db.flush()
    db.release()


def build_sqlcipher(path: str, vectors: np.ndarray) -> None:
    conn = sqlcipher_connect(path)
    conn.execute("CREATE TABLE memories (id TEXT PRIMARY KEY, content TEXT, vector BLOB, metadata TEXT)")
    metadata = json.dumps({"source": "bench"})
    conn.execute("BEGIN")
    for start in range(0, len(vectors), CHUNK):
        rows = vectors[start:start + CHUNK]
        conn.executemany("INSERT INTO memories VALUES (?, ?, ?, ?)",
                         ((f"m{start + i:08d}", text, row.tobytes(), metadata)
                          for i, (text, row) in enumerate(zip(texts(start, len(rows)), rows))))
    conn.execute("COMMIT")
    conn.close()


def measured(probe: str, path: str, query_path: str, repeats: int) -> dict[str, float]:
    """The median over `repeats` fresh processes of each step's seconds."""
    runs = []
    bench_dir = os.path.dirname(os.path.abspath(__file__))
    for _ in range(repeats):
        out = subprocess.run([sys.executable, "-c", probe, path, PASSPHRASE, query_path, bench_dir],
                             check=True, capture_output=True, text=True).stdout
        runs.append(json.loads(out.strip().splitlines()[-1]))
    steps = {key: statistics.median(run[key] for run in runs) for key in runs[0]}
    steps["total"] = statistics.median(run["open"] + run["first"] for run in runs)
    return steps


def run_size(n: int, dims: int, formats: list[int], repeats: int) -> None:
    vectors = clustered_vectors(n, dims)
    with scratch_dir("ormel-bench-open-") as directory:
        query_path = os.path.join(directory, "query.npy")
        np.save(query_path, vectors[n // 2] + 0.01)
        ours = {}
        for version in formats:
            path = os.path.join(directory, f"open-v{version}.ormel")
            build_ormel(path, vectors, version)
            ours[version] = measured(ORMEL_PROBE, path, query_path, repeats)
        peer_path = os.path.join(directory, "open.sqlcipher")
        build_sqlcipher(peer_path, vectors)
        del vectors
        theirs = measured(SQLCIPHER_PROBE, peer_path, query_path, repeats)
    rows = [(label, {v: ours[v][key] for v in formats}, theirs[key], fmt)
            for label, key in (("open", "open"), ("first recall", "first"), ("open + first recall", "total"),
                               ("second recall", "second"))]
    print_formats_table(f"{n:,} memories, {dims} dims (median of {repeats} processes)", formats, "SQLCipher", rows)


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--sizes", type=int, nargs="+", default=[1_000_000])
    parser.add_argument("--dims", type=int, default=384)
    parser.add_argument("--repeats", type=int, default=3)
    add_format_option(parser)
    args = parser.parse_args()
    formats = available_formats(args.formats)
    for n in args.sizes:
        run_size(n, args.dims, formats, args.repeats)


if __name__ == "__main__":
    main()
