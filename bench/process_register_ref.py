#!/usr/bin/env python3
"""References for bench_process_register: the same keys and values kept by python's json module
(whole file by temp, fsync and rename at each key creation and each flush), by python's sqlite3
module (one commit at each key creation and each flush), and 100,000 set/get pairs of
configparser in memory. Prints "name write_seconds read_seconds" lines."""
import configparser
import json
import os
import sqlite3
import subprocess
import sys
import time

KEYS, VALUES_PER_KEY, MEMORY_PAIRS = 1000, 4, 100000
BLOB = bytes(range(16))


def key_values(k):
    return {"name": "value %d" % k, "count": k, "blob": BLOB.hex().upper(), "path": "c:\\games\\client\\%d" % k}


def save_json(path, data):
    with open(path + ".tmp", "w") as f:
        json.dump(data, f)
        f.flush()
        os.fsync(f.fileno())
    os.replace(path + ".tmp", path)


def json_write(path):
    data = {}
    for k in range(KEYS):
        values = data.setdefault("root/bench/k%04d" % k, {})
        save_json(path, data)  # the key's creation
        values.update(key_values(k))
        save_json(path, data)  # the flush


def json_read(path):
    with open(path) as f:
        data = json.load(f)
    for k in range(KEYS):
        assert data["root/bench/k%04d" % k] == key_values(k)


def sqlite_write(path):
    db = sqlite3.connect(path)
    db.execute("create table v (key text, name text, value text, primary key (key, name))")
    db.execute("create table k (key text primary key)")
    db.commit()
    for k in range(KEYS):
        key = "root/bench/k%04d" % k
        db.execute("insert into k values (?)", (key,))
        db.commit()
        for name, value in key_values(k).items():
            db.execute("insert or replace into v values (?, ?, ?)", (key, name, str(value)))
        db.commit()
    db.close()


def sqlite_read(path):
    db = sqlite3.connect(path)
    for k in range(KEYS):
        rows = dict(db.execute("select name, value from v where key = ?", ("root/bench/k%04d" % k,)))
        assert rows == {n: str(v) for n, v in key_values(k).items()}
    db.close()


def timed_read(kind, path):
    start = time.perf_counter()
    subprocess.run([sys.executable, __file__, "read-" + kind, path], check=True)
    return time.perf_counter() - start


def configparser_pairs():
    parser = configparser.ConfigParser()
    parser.add_section("bench")
    start = time.perf_counter()
    for i in range(MEMORY_PAIRS):
        name = "v%d" % i
        parser.set("bench", name, "value %d" % i)
        assert parser.get("bench", name) == "value %d" % i
    return time.perf_counter() - start


def main():
    if sys.argv[1] == "read-json":
        return json_read(sys.argv[2])
    if sys.argv[1] == "read-sqlite":
        return sqlite_read(sys.argv[2])
    folder, result = sys.argv[1], sys.argv[2]
    lines = []
    for kind, write in (("json", json_write), ("sqlite", sqlite_write)):
        path = os.path.join(folder, "ref." + kind)
        if os.path.exists(path):
            os.remove(path)
        start = time.perf_counter()
        write(path)
        seconds = time.perf_counter() - start
        lines.append("%s %.3f %.3f" % (kind, seconds, timed_read(kind, path)))
    lines.append("configparser %.3f 0" % configparser_pairs())
    with open(result + ".tmp", "w") as f:
        f.write("\n".join(lines) + "\n")
    os.replace(result + ".tmp", result)


if __name__ == "__main__":
    main()
