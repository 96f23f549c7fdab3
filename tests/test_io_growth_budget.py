"""The readers whose table grows as the rows arrive read a file of about 150 MB
under an address-space limit of 1.5 times what the same read takes without
one: the memory budget asks only for what each step maps, not again for what
the table already holds. Each read runs in a child process, first without a
limit (its peak, VmPeak, taken after the read) and then under RLIMIT_AS at 1.5
times that peak; both must give the same table."""
import json
import os
import sqlite3
import struct
import subprocess
import sys
import zipfile

import numpy as np
import pandas as pd
import pyarrow as pa
import pyarrow.csv as pacsv
import pyarrow.ipc as ipc
import pyarrow.parquet as pq
import pytest

from helpers import avro_bytes, zz

COLS = "abcdefghij"

# The child: reads the file with the reader named, under the given address-space
# limit (0: none), and prints the row count, each column's sum and the peak.
CHILD = r"""
import json, math, resource, sys
import dizidoda as od
kind, path, limit = sys.argv[1], sys.argv[2], int(sys.argv[3])
read = {
    "csv": od.io.read_csv, "json": od.io.read_json, "avro": od.io.read_avro, "excel": od.io.read_excel,
    "parquet": od.io.read_parquet, "arrow": od.io.read_arrow,
    "sql": lambda p: od.io.read_sql("SELECT * FROM t", p),
}[kind]
if limit:
    resource.setrlimit(resource.RLIMIT_AS, (limit, resource.RLIM_INFINITY))
try:
    df = read(path)
except MemoryError as e:
    print(json.dumps({"refused": str(e)}))
    sys.exit(0)
with open("/proc/self/status") as f:
    peak = next(int(line.split()[1]) * 1024 for line in f if line.startswith("VmPeak:"))
resource.setrlimit(resource.RLIMIT_AS, (resource.RLIM_INFINITY, resource.RLIM_INFINITY))  # for the sums' lists
print(json.dumps({"rows": df.nrows(), "names": df.column_names(), "sums": [math.fsum(df[c]) for c in df.column_names()],
                  "peak": peak}))
"""


def run_child(kind, path, limit=0):
    out = subprocess.run([sys.executable, "-c", CHILD, kind, str(path), str(limit)], capture_output=True, text=True,
                         timeout=120)
    assert out.returncode == 0, out.stderr[-2000:]
    return json.loads(out.stdout.strip().splitlines()[-1])


def normal(rows, seed):
    return np.random.default_rng(seed).normal(size=(rows, len(COLS)))


def arrow_table(values):
    return pa.table({c: values[:, i] for i, c in enumerate(COLS)})


# --- the files (each ~150 MB, written by fast writers or as raw bytes) ------------------------

def write_csv(path):
    pacsv.write_csv(arrow_table(normal(800_000, 1)), str(path))
    return 800_000


def write_json(path):
    rows = 650_000
    pd.DataFrame(normal(rows, 2), columns=list(COLS)).to_json(path, orient="records", double_precision=15)
    return rows


def write_sql(path):
    rows = 1_500_000
    con = sqlite3.connect(str(path))
    cols = ", ".join(f"i * {k + 1}.0625 + 0.5 AS {c}" for k, c in enumerate(COLS))
    con.execute(f"CREATE TABLE t AS WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < {rows}) "
                f"SELECT {cols} FROM n")
    con.commit()
    con.close()
    return rows


def write_avro(path):
    # A container file of ten double fields, its blocks the values' raw bytes.
    rows, block = 1_875_000, 125_000
    schema = json.dumps({"type": "record", "name": "r", "fields": [{"name": c, "type": "double"} for c in COLS]})
    sync = bytes(range(16))
    with open(path, "wb") as f:
        f.write(b"Obj\x01" + zz(2) + avro_bytes(b"avro.schema") + avro_bytes(schema.encode())
                + avro_bytes(b"avro.codec") + avro_bytes(b"null") + zz(0) + sync)
        for start in range(0, rows, block):
            data = normal(block, 3 + start).astype("<f8").tobytes()
            f.write(zz(block) + zz(len(data)) + data + sync)
    return rows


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
    run = 10_000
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
    return rows // run * run


def write_parquet(path):
    pq.write_table(arrow_table(normal(1_875_000, 5)), str(path), compression="none")
    return 1_875_000


def write_arrow(path):
    table = arrow_table(normal(1_875_000, 6))
    with ipc.new_file(str(path), table.schema) as w:
        w.write_table(table)
    return 1_875_000


WRITERS = {
    "csv": write_csv, "json": write_json, "sql": write_sql, "avro": write_avro,
    "excel": lambda p: write_excel(p, 680_000), "parquet": write_parquet, "arrow": write_arrow,
}
SUFFIX = {"csv": "csv", "json": "json", "sql": "db", "avro": "avro", "excel": "xlsx", "parquet": "parquet",
          "arrow": "arrow"}


@pytest.fixture(scope="module")
def folder(tmp_path_factory):
    d = tmp_path_factory.mktemp("growth")
    yield d
    for f in d.iterdir():
        f.unlink()
    d.rmdir()


@pytest.mark.parametrize("kind", list(WRITERS))
def test_a_read_fits_in_one_and_a_half_times_its_own_peak(folder, kind):
    path = folder / f"table.{SUFFIX[kind]}"
    rows = WRITERS[kind](path)
    try:
        free = run_child(kind, path)
        assert "refused" not in free, free
        assert free["rows"] == rows and free["names"] == list(COLS)
        limit = int(free["peak"] * 1.5)
        held = run_child(kind, path, limit)
        assert "refused" not in held, f"{kind} ({path.stat().st_size >> 20} MiB) under {limit >> 20} MiB: {held}"
        assert (held["rows"], held["sums"]) == (free["rows"], free["sums"])
    finally:
        path.unlink()
