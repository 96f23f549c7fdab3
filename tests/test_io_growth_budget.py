"""Reading under an address-space limit. The readers whose table grows as the
rows arrive read a file of about 150 MB under a limit of 1.5 times what the
same read takes without one: the memory budget asks only for what each step
maps, not again for what the table already holds. And every reader, on a file
of a few tens of MiB, climbs a ladder of limits from 0.3 to 1.5 times its own
growth, each rung ending in the table or in a MemoryError that names a size.
Each read runs in a child process, first without a limit (its peak, VmPeak,
taken after the read) and then under RLIMIT_AS; both must give the same
table."""
import json
import os
import re
import sqlite3
import struct
import subprocess
import sys
import zipfile

import h5py
import numpy as np
import pandas as pd
import pyarrow as pa
import pyarrow.csv as pacsv
import pyarrow.ipc as ipc
import pyarrow.orc as po
import pyarrow.parquet as pq
import pytest

from helpers import avro_bytes, zz
from sweep_harness import SANITIZED

COLS = "abcdefghij"

# The child: reads the file with the reader named, under the given address-space
# limit (0: none), and prints the row count, each column's sum, the address
# space mapped before the read (VmSize) and the peak (VmPeak), or the text of
# the MemoryError it got. Tensors count as one column of their values.
CHILD = r"""
import json, math, resource, sys
import dizidoda as od
kind, path, limit = sys.argv[1], sys.argv[2], int(sys.argv[3])
read = {
    "csv": od.io.read_csv, "json": od.io.read_json, "json_reference": od.io.read_json, "avro": od.io.read_avro,
    "excel": od.io.read_excel, "parquet": od.io.read_parquet, "arrow": od.io.read_arrow, "orc": od.io.read_orc,
    "sql": lambda p: od.io.read_sql("SELECT * FROM t", p),
    "hdf5": lambda p: od.io.read_hdf5_dataset(p, "x"), "npy": od.io.read_npy,
}[kind]
def status(key):
    with open("/proc/self/status") as f:
        return next(int(line.split()[1]) * 1024 for line in f if line.startswith(key + ":"))
base = status("VmSize")
if limit:
    resource.setrlimit(resource.RLIMIT_AS, (limit, resource.RLIM_INFINITY))
try:
    df = read(path)
except MemoryError as e:
    print(json.dumps({"refused": str(e)}))
    sys.exit(0)
except BaseException as e:
    print(json.dumps({"failed": type(e).__name__ + ": " + str(e)}))
    sys.exit(0)
peak = status("VmPeak")
resource.setrlimit(resource.RLIMIT_AS, (resource.RLIM_INFINITY, resource.RLIM_INFINITY))  # for the sums' lists
if isinstance(df, od.Tensor):
    flat = lambda v: [x for e in v for x in flat(e)] if isinstance(v, list) else [v]
    names, sums, rows = ["values"], [math.fsum(flat(df.tolist()))], df.shape()[0]
else:
    names, rows = df.column_names(), df.nrows()
    sums = [math.fsum(df[c]) for c in names]
print(json.dumps({"rows": rows, "names": names, "sums": sums, "base": base, "peak": peak}))
"""


def run_child(kind, path, limit=0, env=None):
    out = subprocess.run([sys.executable, "-c", CHILD, kind, str(path), str(limit)], capture_output=True, text=True,
                         timeout=120, env=env)
    assert out.returncode == 0, out.stderr[-2000:]
    return json.loads(out.stdout.strip().splitlines()[-1])


def normal(rows, seed):
    return np.random.default_rng(seed).normal(size=(rows, len(COLS)))


def arrow_table(values):
    return pa.table({c: values[:, i] for i, c in enumerate(COLS)})


# --- the files (written by fast writers or as raw bytes) ---------------------------------------

def write_csv(path, rows):
    pacsv.write_csv(arrow_table(normal(rows, 1)), str(path))


def write_json(path, rows):
    pd.DataFrame(normal(rows, 2), columns=list(COLS)).to_json(path, orient="records", double_precision=15)


def write_json_reference(path, rows):
    # One integer beyond 64 bits, in the last record: the fast parser refuses
    # the document and the reference parser reads it.
    write_json(path, rows - 1)
    with open(path, "r+b") as f:
        f.seek(-1, os.SEEK_END)
        assert f.read(1) == b"]"
        f.seek(-1, os.SEEK_END)
        f.write(b',{"a":100000000000000000000' + b"".join(b',"%s":%d' % (c.encode(), i) for i, c in enumerate(COLS[1:]))
                + b"}]")


def write_sql(path, rows):
    con = sqlite3.connect(str(path))
    cols = ", ".join(f"i * {k + 1}.0625 + 0.5 AS {c}" for k, c in enumerate(COLS))
    con.execute(f"CREATE TABLE t AS WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < {rows}) "
                f"SELECT {cols} FROM n")
    con.commit()
    con.close()


def write_avro(path, rows):
    # A container file of ten double fields, its blocks the values' raw bytes.
    block = 125_000
    schema = json.dumps({"type": "record", "name": "r", "fields": [{"name": c, "type": "double"} for c in COLS]})
    sync = bytes(range(16))
    with open(path, "wb") as f:
        f.write(b"Obj\x01" + zz(2) + avro_bytes(b"avro.schema") + avro_bytes(schema.encode())
                + avro_bytes(b"avro.codec") + avro_bytes(b"null") + zz(0) + sync)
        for start in range(0, rows, block):
            n = min(block, rows - start)
            data = normal(n, 3 + start).astype("<f8").tobytes()
            f.write(zz(n) + zz(len(data)) + data + sync)


XLSX_PARTS = {
    "[Content_Types].xml": '<?xml version="1.0"?><Types xmlns="http://schemas.openxmlformats.org/package/2006/content-types">'
    '<Default Extension="rels" ContentType="application/vnd.openxmlformats-package.relationships+xml"/>'
    '<Default Extension="xml" ContentType="application/xml"/>'
    '<Override PartName="/xl/workbook.xml" ContentType="application/vnd.openxmlformats-officedocument.spreadsheetml.sheet.main+xml"/>'
    '<Override PartName="/xl/worksheets/sheet1.xml" ContentType="application/vnd.openxmlformats-officedocument.spreadsheetml.worksheet+xml"/></Types>',
    "_rels/.rels": '<?xml version="1.0"?><Relationships xmlns="http://schemas.openxmlformats.org/package/2006/relationships">'
    '<Relationship Id="rId1" Type="http://schemas.openxmlformats.org/officeDocument/2006/relationships/officeDocument" Target="xl/workbook.xml"/></Relationships>',
    "xl/workbook.xml": '<?xml version="1.0"?><workbook xmlns="http://schemas.openxmlformats.org/spreadsheetml/2006/main" '
    'xmlns:r="http://schemas.openxmlformats.org/officeDocument/2006/relationships"><sheets><sheet name="S" sheetId="1" r:id="rId1"/></sheets></workbook>',
    "xl/_rels/workbook.xml.rels": '<?xml version="1.0"?><Relationships xmlns="http://schemas.openxmlformats.org/package/2006/relationships">'
    '<Relationship Id="rId1" Type="http://schemas.openxmlformats.org/officeDocument/2006/relationships/worksheet" Target="worksheets/sheet1.xml"/></Relationships>',
}


def write_excel(path, rows):
    # The sheet as text in a stored (uncompressed) package: a header row of
    # names, then one run of rows (cells without positions) written again and
    # again.
    run = min(rows, 10_000)
    values = normal(run, 4).round(6).astype(str).tolist()
    block = "".join("<row><c><v>" + "</v></c><c><v>".join(r) + "</v></c></row>" for r in values).encode()
    header = "<row>" + "".join(f"<c t=\"inlineStr\"><is><t>{n}</t></is></c>" for n in COLS) + "</row>"
    with zipfile.ZipFile(path, "w", zipfile.ZIP_STORED) as z:
        for name, text in XLSX_PARTS.items():
            z.writestr(name, text)
        with z.open("xl/worksheets/sheet1.xml", "w", force_zip64=True) as f:
            f.write(('<?xml version="1.0"?><worksheet xmlns="http://schemas.openxmlformats.org/spreadsheetml/2006/main">'
                     "<sheetData>" + header).encode())
            for _ in range(rows // run):
                f.write(block)
            f.write(b"</sheetData></worksheet>")


def write_parquet(path, rows):
    pq.write_table(arrow_table(normal(rows, 5)), str(path), compression="none")


def write_arrow(path, rows):
    table = arrow_table(normal(rows, 6))
    with ipc.new_file(str(path), table.schema) as w:
        w.write_table(table)


def write_orc(path, rows):
    po.write_table(arrow_table(normal(rows, 7)), str(path), compression="uncompressed")


def write_hdf5(path, rows):
    with h5py.File(path, "w") as f:
        f.create_dataset("x", data=normal(rows, 8))


def write_npy(path, rows):
    np.save(path, normal(rows, 9))


# name: (writer, suffix, rows of the growth test's ~150 MB file or None, rows of the ladder's file)
FILES = {
    "csv": (write_csv, "csv", 800_000, 100_000),
    "json": (write_json, "json", 650_000, 90_000),
    "json_reference": (write_json_reference, "json", None, 90_000),
    "sql": (write_sql, "db", 1_500_000, 200_000),
    "avro": (write_avro, "avro", 1_875_000, 250_000),
    "excel": (write_excel, "xlsx", 680_000, 40_000),
    "parquet": (write_parquet, "parquet", 1_875_000, 250_000),
    "arrow": (write_arrow, "arrow", 1_875_000, 250_000),
    "orc": (write_orc, "orc", None, 250_000),
    "hdf5": (write_hdf5, "h5", None, 250_000),
    "npy": (write_npy, "npy", None, 250_000),
}
GROWING = [k for k, f in FILES.items() if f[2]]


@pytest.fixture(scope="module")
def folder(tmp_path_factory):
    d = tmp_path_factory.mktemp("growth")
    yield d
    for f in d.iterdir():
        f.unlink()
    d.rmdir()


@pytest.mark.parametrize("kind", GROWING)
def test_a_read_fits_in_one_and_a_half_times_its_own_peak(folder, kind):
    write, suffix, rows, _ = FILES[kind]
    path = folder / f"table.{suffix}"
    write(path, rows)
    rows = rows // 10_000 * 10_000 if kind == "excel" else rows  # whole runs of the sheet's rows
    try:
        free = run_child(kind, path)
        assert "refused" not in free and "failed" not in free, free
        assert free["rows"] == rows and free["names"] == list(COLS)
        limit = int(free["peak"] * 1.5)
        held = run_child(kind, path, limit)
        assert "refused" not in held and "failed" not in held, \
            f"{kind} ({path.stat().st_size >> 20} MiB) under {limit >> 20} MiB: {held}"
        assert (held["rows"], held["sums"]) == (free["rows"], free["sums"])
    finally:
        path.unlink()


# A refusal names what it could not have: a size in bytes (or KiB..GiB) or in
# rows, not just "an allocation failed".
NAMES_A_SIZE = re.compile(r"\d+(\.\d+)? ?(bytes|KiB|MiB|GiB)\b|size \d+|\d+ rows")
# Rungs of the ladder: the limit leaves the read this share of what it maps
# beyond the interpreter when nothing limits it (its peak less the address
# space mapped before it starts). The rungs step around exactly 1.0, a limit at
# the unlimited run's very peak: there the outcome turns on the last pages
# mapped, which in a long test session need not be the read's own.
RUNGS = (0.3, 0.55, 0.8, 0.95, 1.05, 1.5)


# The ladder's children keep to one malloc arena: a thread of Arrow's allocator,
# started at import, reserves a 64 MiB arena of the C library whenever it first
# allocates, which may fall inside a read and would count as the read's growth
# in one run and not in the next.
ONE_ARENA = {**os.environ, "MALLOC_ARENA_MAX": "1"}


@pytest.mark.skipif(SANITIZED, reason="the sanitizer's shadow memory does not fit under an address-space limit")
@pytest.mark.parametrize("kind", list(FILES))
def test_every_rung_of_a_memory_ladder_gives_the_table_or_a_memory_error(folder, kind):
    """Each reader, on a file of a few tens of MiB, under address-space limits
    from 0.3 to 1.5 times its own growth: the child ends with the table the
    unlimited read gives or with a MemoryError naming a size, never with a
    signal (an abort while unwinding) or another exception."""
    write, suffix, _, rows = FILES[kind]
    path = folder / f"ladder.{suffix}"
    write(path, rows)
    try:
        free = run_child(kind, path, env=ONE_ARENA)
        assert "refused" not in free and "failed" not in free, free
        growth = free["peak"] - free["base"]
        for share in RUNGS:
            limit = free["base"] + int(growth * share)
            held = run_child(kind, path, limit, env=ONE_ARENA)
            where = f"{kind} ({path.stat().st_size >> 20} MiB, growth {growth >> 20} MiB) at {share}: {held}"
            assert "failed" not in held, where
            if "refused" in held:
                assert NAMES_A_SIZE.search(held["refused"]), where
            else:
                assert (held["rows"], held["names"], held["sums"]) == (free["rows"], free["names"], free["sums"]), where
    finally:
        path.unlink()
