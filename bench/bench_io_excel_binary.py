"""Binary workbooks: reading an XLS (xlwt's, 65535 rows: the format's limit
short of the header row) and a 10^5-row XLSB (built by the record helper of the
tests, no XLSB writer being on the package index), ten columns each, five of
numbers and five of short texts from a shared table, against pandas (engines
xlrd and pyxlsb) and python-calamine. Files live in /dev/shm when there is one.
"""
import atexit
import os
import pathlib
import shutil
import struct
import sys
import tempfile

from harness import Case

XLS_ROWS = 65535
XLSB_ROWS = 10**5
# At least as fast as pandas.
TARGET = 1.0


def columns(rng, rows):
    out = {}
    for i in range(5):
        out[f"n{i}"] = (rng.standard_normal(rows) if i % 2 == 0 else rng.integers(-10**6, 10**6, rows)).tolist()
        out[f"s{i}"] = [f"w{v}" for v in rng.integers(0, 5000, rows)]
    return out


def write_xls(path, data):
    import xlwt

    wb = xlwt.Workbook()
    ws = wb.add_sheet("data")
    for c, (name, values) in enumerate(data.items()):
        ws.write(0, c, name)
        for r, v in enumerate(values, 1):
            ws.write(r, c, v)
    wb.save(path)


def write_xlsb(path, data):
    sys.path.insert(0, str(pathlib.Path(__file__).resolve().parent.parent / "tests"))
    from test_io_excel_binary import bcell, row_header, xlsb

    names = list(data)
    strings = names + [f"w{i}" for i in range(5000)]
    index = {s: i for i, s in enumerate(strings)}
    rows = len(data[names[0]])
    parts = [row_header(0) + b"".join(bcell(7, c, struct.pack("<I", index[n])) for c, n in enumerate(names))]
    for r in range(rows):
        cells = [row_header(r + 1)]
        for c, n in enumerate(names):
            v = data[n][r]
            cells.append(bcell(7, c, struct.pack("<I", index[v])) if isinstance(v, str)
                         else bcell(5, c, struct.pack("<d", float(v))))
        parts.append(b"".join(cells))
    with open(path, "wb") as f:
        f.write(xlsb([("data", b"".join(parts))], strings, dims=(0, rows, 0, len(names) - 1)))


def cases():
    import numpy as np
    import pandas as pd
    import python_calamine
    from dizidoda import _native

    io = _native.io
    folder = tempfile.mkdtemp(prefix="bench_io_excel_binary_", dir="/dev/shm" if os.path.isdir("/dev/shm") else None)
    atexit.register(shutil.rmtree, folder, True)
    rng = np.random.default_rng(0)
    xls = os.path.join(folder, "in.xls")
    write_xls(xls, columns(rng, XLS_ROWS))
    xlsb = os.path.join(folder, "in.xlsb")
    write_xlsb(xlsb, columns(rng, XLSB_ROWS))

    def calamine(path):
        return lambda: python_calamine.CalamineWorkbook.from_path(path).get_sheet_by_index(0).to_python()

    yield Case(f"read_excel xls {XLS_ROWS} x 10", lambda: io.read_excel(xls),
               lambda: pd.read_excel(xls, engine="xlrd"), peer_name="xlrd", repeat=3, target=TARGET)
    yield Case(f"read_excel xls {XLS_ROWS} x 10", lambda: io.read_excel(xls), calamine(xls),
               peer_name="calamine", repeat=5)
    yield Case(f"read_excel xlsb {XLSB_ROWS:.0e} x 10", lambda: io.read_excel(xlsb),
               lambda: pd.read_excel(xlsb, engine="pyxlsb"), peer_name="pyxlsb", repeat=3, target=TARGET)
    yield Case(f"read_excel xlsb {XLSB_ROWS:.0e} x 10", lambda: io.read_excel(xlsb), calamine(xlsb),
               peer_name="calamine", repeat=5)
