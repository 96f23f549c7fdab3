"""Excel workbooks: reading a 10^5 x 10 XLSX (five number and five short-text
columns) against pandas with openpyxl and against python-calamine, and writing
the same table against pandas with xlsxwriter.

The workbook read is written by xlsxwriter. pandas and calamine hand back their
own objects (a pandas frame, lists of cells); both sides read the whole first
sheet. Files live in /dev/shm when there is one.
"""
import atexit
import os
import shutil
import tempfile

from harness import Case

ROWS = 10**5
# At least as fast as the pandas paths.
TARGET = 1.0


def cases():
    import numpy as np
    import pandas as pd
    import python_calamine
    from dizidoda import _native

    io = _native.io
    folder = tempfile.mkdtemp(prefix="bench_io_excel_", dir="/dev/shm" if os.path.isdir("/dev/shm") else None)
    atexit.register(shutil.rmtree, folder, True)
    rng = np.random.default_rng(0)
    data = {}
    for i in range(5):
        data[f"n{i}"] = rng.standard_normal(ROWS) if i % 2 == 0 else rng.integers(-10**6, 10**6, ROWS)
        data[f"s{i}"] = [f"w{v}" for v in rng.integers(0, 5000, ROWS)]
    frame = pd.DataFrame(data)
    source = os.path.join(folder, "in.xlsx")
    frame.to_excel(source, index=False, engine="xlsxwriter")

    yield Case(f"read_excel xlsx {ROWS:.0e} x 10", lambda: io.read_excel(source),
               lambda: pd.read_excel(source, engine="openpyxl"), peer_name="openpyxl", repeat=3, target=TARGET)
    yield Case(f"read_excel xlsx {ROWS:.0e} x 10", lambda: io.read_excel(source),
               lambda: python_calamine.CalamineWorkbook.from_path(source).get_sheet_by_index(0).to_python(),
               peer_name="calamine", repeat=5)

    table = io.read_excel(source)
    yield Case(f"write_excel {ROWS:.0e} x 10", lambda: io.write_excel(table, os.path.join(folder, "ours.xlsx")),
               lambda: frame.to_excel(os.path.join(folder, "peer.xlsx"), index=False, engine="xlsxwriter"),
               peer_name="xlsxwrtr", repeat=3, target=TARGET)
