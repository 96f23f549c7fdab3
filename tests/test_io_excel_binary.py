"""read_excel of the binary workbook kinds: XLS written by xlwt and by LibreOffice
(the committed files in data/excel, converted from an openpyxl workbook, hold
error cells and formula results) read against xlrd and python-calamine,
hand-built compound files and BIFF8 records read against python-calamine, and
XLSB packages written by a helper here (no XLSB writer exists on the package
index) read against pyxlsb and python-calamine; hostile files as tables."""
import datetime
import io
import pathlib
import shutil
import struct
import zipfile

import pytest
import python_calamine
import pyxlsb
import xlrd
import xlwt

from conftest import raises
from dizidoda import _native
from test_io_excel import calamine_rows, reference, table
from helpers import put

read_excel = _native.io.read_excel
DATA = pathlib.Path(__file__).parent / "data" / "excel"


# --- compound files and BIFF8 records --------------------------------------------------------

ENDOFCHAIN, FREE, FATSECT, NOSTREAM = 0xFFFFFFFE, 0xFFFFFFFF, 0xFFFFFFFD, 0xFFFFFFFF


def dir_entry(name, kind, start, size, child=NOSTREAM):
    encoded = (name + "\0").encode("utf-16-le")
    return (encoded.ljust(64, b"\0") + struct.pack("<HBB", len(encoded), kind, 1)
            + struct.pack("<III", NOSTREAM, NOSTREAM, child) + bytes(16 + 4 + 16)
            + struct.pack("<III", start, size, 0))


def compound(stream, name="Workbook", fat_patch=None):
    """A version-3 compound file holding one stream in regular sectors: the FAT
    sectors first, then the directory, then the stream. `fat_patch` maps FAT
    indexes to replacement entries."""
    size = max(len(stream), 4096)
    data = stream.ljust((size + 511) // 512 * 512, b"\0")
    n_stream = len(data) // 512
    n_fat = 1
    while n_fat * 128 < n_fat + 1 + n_stream:
        n_fat += 1
    fat = [FATSECT] * n_fat + [ENDOFCHAIN]
    first = n_fat + 1
    fat += [first + i + 1 for i in range(n_stream - 1)] + [ENDOFCHAIN]
    for k, v in (fat_patch or {}).items():
        fat[k] = v
    fat += [FREE] * (n_fat * 128 - len(fat))
    difat = list(range(n_fat)) + [FREE] * (109 - n_fat)
    header = (bytes.fromhex("D0CF11E0A1B11AE1") + bytes(16) + struct.pack("<HHHHH", 0x3E, 3, 0xFFFE, 9, 6)
              + bytes(6) + struct.pack("<IIIIIIIII", 0, n_fat, n_fat, 0, 4096, ENDOFCHAIN, 0, ENDOFCHAIN, 0)
              + struct.pack("<109I", *difat))
    directory = (dir_entry("Root Entry", 5, ENDOFCHAIN, 0, child=1) + dir_entry(name, 2, first, size)
                 + bytes(128 * 2))
    return header + struct.pack(f"<{len(fat)}I", *fat) + directory + data


def compound_mini(stream, mini_patch=None):
    """A version-3 compound file whose stream (under 4096 bytes) lives in the mini
    stream: FAT, directory, mini FAT, then the root's sectors holding the 64-byte
    mini sectors. `mini_patch` maps mini FAT indexes to replacement entries."""
    n_mini = (len(stream) + 63) // 64
    container = stream.ljust(n_mini * 64, b"\0")
    n_root = (len(container) + 511) // 512
    fat = [FATSECT, ENDOFCHAIN, ENDOFCHAIN] + [3 + i + 1 for i in range(n_root - 1)] + [ENDOFCHAIN]
    fat += [FREE] * (128 - len(fat))
    mini = [i + 1 for i in range(n_mini - 1)] + [ENDOFCHAIN]
    for k, v in (mini_patch or {}).items():
        mini[k] = v
    mini += [FREE] * (128 - len(mini))
    header = (bytes.fromhex("D0CF11E0A1B11AE1") + bytes(16) + struct.pack("<HHHHH", 0x3E, 3, 0xFFFE, 9, 6)
              + bytes(6) + struct.pack("<IIIIIIIII", 0, 1, 1, 0, 4096, 2, 1, ENDOFCHAIN, 0)
              + struct.pack("<109I", 0, *[FREE] * 108))
    directory = (dir_entry("Root Entry", 5, 3, len(container), child=1) + dir_entry("Workbook", 2, 0, len(stream))
                 + bytes(128 * 2))
    return (header + struct.pack("<128I", *fat) + directory + struct.pack("<128I", *mini)
            + container.ljust(n_root * 512, b"\0"))


def rec(kind, data=b""):
    return struct.pack("<HH", kind, len(data)) + data


def bof(kind):
    return rec(0x0809, struct.pack("<HHHHII", 0x0600, kind, 0x0DBB, 0x07CC, 0, 6))


def short_string(s):
    return struct.pack("<BB", len(s), 0) + s.encode("latin-1")


def xl_string(s):
    """An XLUnicodeString: Latin-1 when it fits, else UTF-16."""
    try:
        return struct.pack("<HB", len(s), 0) + s.encode("latin-1")
    except UnicodeEncodeError:
        return struct.pack("<HB", len(s), 1) + s.encode("utf-16-le")


def sst(strings):
    return rec(0x00FC, struct.pack("<II", len(strings), len(strings)) + b"".join(xl_string(x) for x in strings))


def cell(kind, row, col, payload):
    return rec(kind, struct.pack("<HHH", row, col, 15) + payload)


def number(row, col, v):
    return cell(0x0203, row, col, struct.pack("<d", v))


def rk(row, col, raw):
    return cell(0x027E, row, col, struct.pack("<I", raw))


def label_sst(row, col, i):
    return cell(0x00FD, row, col, struct.pack("<I", i))


def mulrk(row, first, raws, last=None):
    last = first + len(raws) - 1 if last is None else last
    return rec(0x00BD, struct.pack("<HH", row, first) + b"".join(struct.pack("<HI", 15, r) for r in raws)
               + struct.pack("<H", last))


def boolerr(row, col, value, is_error):
    return cell(0x0205, row, col, struct.pack("<BB", value, is_error))


def formula(row, col, value8, string=None):
    out = cell(0x0006, row, col, value8 + struct.pack("<HI", 0, 0) + b"\x00\x00")
    return out + (rec(0x0207, xl_string(string)) if string is not None else b"")


def tagged(kind, value=0):
    return struct.pack("<BBBBBBH", kind, 0, value, 0, 0, 0, 0xFFFF)


# The BOF substream type of each BOUNDSHEET sheet type: worksheet (or dialog
# sheet), macro sheet, chart sheet, module.
BOF_OF_SHEET = {0: 0x0010, 1: 0x0040, 2: 0x0020, 6: 0x0010}


def workbook(*sheets, strings=(), globals_extra=b""):
    """A BIFF8 Workbook stream: the globals (sheet list and string table), then each
    sheet's cell records between BOF and EOF. `sheets` holds (name, records) pairs,
    or (name, records, sheet type) triples for sheets other than worksheets."""
    sheets = [(s + (0,))[:3] for s in sheets]
    substreams = [bof(BOF_OF_SHEET[kind]) + records + rec(0x000A) for _, records, kind in sheets]

    def globals_for(offsets):
        out = bof(0x0005) + globals_extra
        for (name, _, kind), off in zip(sheets, offsets):
            out += rec(0x0085, struct.pack("<IBB", off, 0, kind) + short_string(name))
        return out + (sst(list(strings)) if strings else b"") + rec(0x000A)

    offsets = [0] * len(sheets)
    start = len(globals_for(offsets))
    for i, sub in enumerate(substreams):
        offsets[i] = start
        start += len(sub)
    return globals_for(offsets) + b"".join(substreams)


MADE = workbook(
    ("First", label_sst(0, 0, 0) + label_sst(0, 1, 1) + label_sst(0, 2, 2) + label_sst(0, 3, 3) + label_sst(0, 4, 4)
     + number(1, 0, 1.5) + rk(1, 1, (7 << 2) | 2) + boolerr(1, 2, 1, 0) + boolerr(1, 3, 0x2A, 1)
     + formula(1, 4, tagged(0), "from formula")
     + rk(2, 0, 0x3FF00000 | 1) + rk(2, 1, ((-1234 & 0x3FFFFFFF) << 2) | 3) + formula(2, 2, tagged(1, 0))
     + formula(2, 3, tagged(2, 0x07)) + formula(2, 4, struct.pack("<d", 2.5))
     + mulrk(3, 0, [(5 << 2) | 2, 0x40000000, (9 << 2) | 2])
     + cell(0x0204, 3, 3, xl_string("ünï")) + formula(3, 4, tagged(3))),
    ("Second", number(0, 0, 1.0)),
    strings=["a", "b", "c", "d", "e"])


def test_built_records_read_as_xlrd_and_calamine_read_them(tmp_path):
    path = put(tmp_path, compound(MADE), "made.xls")
    assert table(read_excel(path)) == {
        "a": ("F64", [1.5, 0.01, 5.0]),
        "b": ("F64", [7.0, -12.34, 2.0]),
        "c": ("Str", ["true", "false", "9"]),
        "d": ("Str", ["#ERR:NA", "#ERR:Div0", "ünï"]),
        "e": ("Str", ["from formula", "2.5", None]),
    }
    # calamine gives error cells as empty texts.
    book = python_calamine.CalamineWorkbook.from_path(path)
    assert book.sheet_names == ["First", "Second"]
    assert book.get_sheet_by_index(0).to_python() == [["a", "b", "c", "d", "e"], [1.5, 7, True, "", "from formula"],
                                                     [0.01, -12.34, False, "", 2.5], [5, 2.0, 9, "ünï", ""]]


def xlwt_book(path, *sheets):
    wb = xlwt.Workbook()
    date_style = xlwt.easyxf(num_format_str="yyyy-mm-dd hh:mm")
    for i, rows in enumerate(sheets):
        ws = wb.add_sheet(f"S{i}")
        for r, row in enumerate(rows):
            for c, v in enumerate(row):
                if isinstance(v, (datetime.date, datetime.datetime)):
                    ws.write(r, c, v, date_style)
                elif v is not None:
                    ws.write(r, c, v)
    wb.save(str(path))
    return str(path)


MIXED = [
    ["id", "price", "name", "flag", None, "when"],
    [1, 1.5, "apple", True, 7, datetime.datetime(2024, 1, 1)],
    [2, 2.0, "pëar", False, None, datetime.datetime(2024, 1, 1, 6)],
    [3, -0.25, None, True, 9, datetime.datetime(2023, 12, 31)],
    [-40000, 1e20, "NA", None, 10, datetime.datetime(2024, 2, 29, 18)],
]


def test_xlwt_workbooks_read_as_the_reference_mapping_of_calamine(tmp_path):
    path = xlwt_book(tmp_path / "mixed.xls", MIXED, [["other"], ["x"]])
    got = table(read_excel(path))
    assert got == reference(calamine_rows(path))
    assert got["when"] == ("F64", [45292.0, 45292.25, 45291.0, 45351.75])
    assert got["column_4"] == ("I64", [7, None, 9, 10])


def test_long_and_many_strings_cross_record_boundaries(tmp_path):
    """xlwt splits the string table into CONTINUE records; a long UTF-16 text
    crosses several of them."""
    long_text = "αβγ" * 5000
    rows = [["k", "v"]] + [[f"key{i}", f"value {i} é"] for i in range(3000)] + [["long", long_text]]
    path = xlwt_book(tmp_path / "strings.xls", rows)
    got = table(read_excel(path))
    sheet = xlrd.open_workbook(path).sheet_by_index(0)
    assert got["v"][1] == [sheet.cell_value(r, 1) for r in range(1, sheet.nrows)]
    assert got["v"][1][-1] == long_text


@pytest.mark.parametrize("string_table", [
    # Cut inside the characters of 'world': the CONTINUE starts with an option
    # byte, here switching the rest to UTF-16.
    rec(0x00FC, struct.pack("<II", 2, 2) + xl_string("hello") + struct.pack("<HB", 5, 0) + b"wo")
    + rec(0x003C, b"\x01" + "rld".encode("utf-16-le")),
    # Cut between a string's header and its characters: the option byte comes first.
    rec(0x00FC, struct.pack("<II", 2, 2) + xl_string("hello") + struct.pack("<HB", 5, 1))
    + rec(0x003C, b"\x00world"),
    # Cut between two strings: no option byte.
    rec(0x00FC, struct.pack("<II", 2, 2) + xl_string("hello")) + rec(0x003C, xl_string("world")),
], ids=["inside-characters", "after-header", "between-strings"])
def test_string_table_continue_records(tmp_path, string_table):
    data = workbook(("S", label_sst(0, 0, 0) + label_sst(1, 0, 1)), globals_extra=string_table)
    path = put(tmp_path, compound(data), "c.xls")
    assert table(read_excel(path)) == {"hello": ("Str", ["world"])}
    assert calamine_rows(path) == [["hello"], ["world"]]


def test_libreoffice_workbooks_hold_formula_results_and_errors():
    """formulas.xls and formulas.ods: LibreOffice's conversions of one openpyxl
    workbook of formulas; xlrd reads the same cached results and error codes."""
    expected = {
        "num": ("F64", [1.5, 3.0, 2147483648.0, None, None, None, None]),
        "text": ("Str", ["plain", "ab", "zzz", None, None, None, None]),
        "bool": ("U8", [1, 1, 0, None, None, None, None]),
        "err": ("Str", [None, "#ERR:Div0", "#ERR:NA", "#ERR:Value", "#ERR:Name", "#ERR:Value", "#ERR:Ref"]),
        "empty": ("Str", [None] * 7),
    }
    assert table(read_excel(str(DATA / "formulas.xls"))) == expected
    sheet = xlrd.open_workbook(str(DATA / "formulas.xls")).sheet_by_index(0)
    codes = {7: "Div0", 42: "NA", 15: "Value", 29: "Name", 23: "Ref"}
    assert [f"#ERR:{codes[sheet.cell_value(r, 3)]}" for r in range(2, 8)] == expected["err"][1][1:]
    # LibreOffice keeps its own error texts for what has no standard kind.
    ods = table(read_excel(str(DATA / "formulas.ods")))
    assert ods["err"] == ("Str", [None, "#ERR:Div0", "#ERR:NA", "Err:502", "#ERR:Name", "#ERR:Value", "#ERR:Ref"])
    # Its ODS stores the booleans as numbers with a boolean format.
    assert ods["bool"] == ("I64", [1, 1, 0, None, None, None, None])
    assert {k: v for k, v in ods.items() if k not in ("err", "bool")} == {
        k: v for k, v in expected.items() if k not in ("err", "bool")}


def test_a_small_stream_is_read_from_the_mini_stream(tmp_path):
    data = workbook(("S", label_sst(0, 0, 0) + number(1, 0, 2.5) + label_sst(2, 0, 1)), strings=["a", "b"])
    path = put(tmp_path, compound_mini(data), "mini.xls")
    assert table(read_excel(path)) == {"a": ("Str", ["2.5", "b"])}
    assert calamine_rows(path) == [["a"], [2.5], ["b"]]


def chart(*records):
    """An embedded chart substream: its own BOF and EOF around its records."""
    return bof(0x0020) + b"".join(records) + rec(0x000A)


def test_an_embedded_chart_is_not_part_of_the_sheet(tmp_path):
    # The chart's cached values name cells over and beside the sheet's, one of
    # them after a substream nested in the chart; the sheet's own cells go on
    # after the chart's EOF.
    inner = chart(number(4, 0, 8.0), label_sst(6, 3, 2))
    records = (label_sst(0, 0, 0) + number(1, 0, 1.5) + label_sst(2, 0, 3)
               + chart(number(0, 0, 1.0), label_sst(1, 1, 2), rk(3, 2, (5 << 2) | 2), inner, number(0, 4, 1.75))
               + label_sst(0, 1, 1) + number(2, 1, 2.5))
    path = put(tmp_path, compound(workbook(("S", records), strings=["a", "b", "chart", "text"])), "chart.xls")
    assert table(read_excel(path)) == {"a": ("Str", ["1.5", "text"]), "b": ("F64", [None, 2.5])}


def test_xls_detection(tmp_path):
    path = xlwt_book(tmp_path / "book.xls", [["a"], [1]])
    for name in ("noext", "book.XLS", "book.xla"):
        shutil.copy(path, tmp_path / name)
        assert table(read_excel(str(tmp_path / name))) == {"a": ("I64", [1])}
    with raises(OSError, "format error: xls: not a compound file", whole=True):
        read_excel(put(tmp_path, b"PK\x03\x04" + bytes(600), "fake.xls"))


# --- hostile files ---------------------------------------------------------------------------

GOOD = workbook(("S", label_sst(0, 0, 0) + number(1, 0, 1.0)), strings=["a"])


def patched(data, at, new):
    return data[:at] + new + data[at + len(new):]


# The stream starts at sector 2 (one FAT sector, one directory sector).
HOSTILE = [
    (compound(GOOD)[:1500], "xls: sector chain leaves the file"),
    (compound(GOOD)[:300], "xls: not a compound file"),
    (compound(GOOD, fat_patch={3: 2}), "xls: cyclic sector chain"),
    (compound(GOOD, fat_patch={2: 500}), "xls: sector chain leaves the file"),
    (compound(GOOD, fat_patch={2: FREE}), "xls: sector chain broken"),
    (compound(GOOD, fat_patch={1: 1}), "xls: cyclic sector chain"),
    (patched(compound(GOOD), 0x1E, struct.pack("<H", 20)), "xls: bad sector sizes"),
    (patched(compound(GOOD), 0x2C, struct.pack("<I", 5000)), "xls: FAT sector list cut short"),
    (patched(compound(GOOD), 512 + 512 + 128 + 0x78, struct.pack("<I", 10**9)), "xls: stream shorter than its size"),
    (compound_mini(GOOD, mini_patch={1: 0}), "xls: cyclic sector chain"),
    (compound_mini(GOOD, mini_patch={0: 40}), "xls: sector chain leaves the file"),
    (compound_mini(GOOD)[:-512], "xls: sector chain leaves the file"),
    (compound(GOOD, name="Book"), "xls: BIFF5 workbooks are not supported"),
    (compound(GOOD, name="Other"), "xls: no Workbook stream"),
    (compound(rec(0x0809, struct.pack("<HH", 0x0500, 5))), "xls: only BIFF8 workbooks are supported"),
    (compound(rec(0x000A)), "xls: substream does not start with BOF"),
    (compound(bof(5) + rec(0x002F, b"\x00" * 6)), "xls: encrypted workbooks are not supported"),
    (compound(bof(5) + rec(0x0085, struct.pack("<IBB", 10**6, 0, 0) + short_string("S")) + rec(0x000A)),
     "xls: sheet offset past the end of the stream"),
    (compound(bof(5) + rec(0x00FC, struct.pack("<II", 1, 1) + struct.pack("<HB", 60000, 0) + b"ab")),
     "xls: string truncated"),
    (compound(bof(5) + rec(0x00FC, struct.pack("<II", 2**32 - 1, 2**32 - 1)) + rec(0x000A)),
     "xls: string table truncated"),
    (compound(bof(5) + struct.pack("<HH", 0x00FC, 5000) + b"\x00" * 10), "xls: record runs past the end"),
    (compound(workbook(("S", label_sst(0, 0, 3)), strings=["a"])), "xls: shared string index 3 out of range"),
    (compound(workbook(("S", rec(0x0203, b"\x00\x00")))), "xls: record truncated"),
    (compound(workbook(("S", cell(0x0204, 0, 0, struct.pack("<HB", 900, 1) + b"ab")))), "xls: string truncated"),
    (compound(workbook(("S", boolerr(0, 0, 0x99, 1)))), "xls: unknown error code 153"),
    (compound(workbook(("S", formula(0, 0, tagged(0))))), "xls: formula text result without its STRING record"),
    (compound(workbook(("S", mulrk(0, 250, [2, 2], last=240)))), "xls: bad MULRK record"),
    (compound(workbook(("S", mulrk(0, 255, [2, 2])))),
     "xls: cell position (0, 256) past the worksheet's limits"),
    # Beyond 4096 bytes the stream ends where its records do.
    (compound(workbook(("S", rec(0x1234, bytes(5000))))[:-4]), "xls: sheet substream without EOF"),
    # The sheet's EOF closes the inner of two nested substreams.
    (compound(workbook(("S", chart(bof(0x0020), rec(0x1234, bytes(5000)))[:-4]))),
     "xls: embedded substream without EOF"),
]


@pytest.mark.parametrize("data, message", HOSTILE, ids=[m for _, m in HOSTILE])
def test_hostile_xls_files_fail_with_a_format_error(tmp_path, data, message):
    with raises(OSError, "format error: " + message):
        read_excel(put(tmp_path, data, "h.xls"))


# --- XLSB ------------------------------------------------------------------------------------

def brt(kind, data=b""):
    """One XLSB record: the type in one or two bytes, the size in up to four, both
    seven bits a byte."""
    head = bytearray([kind & 0x7F | (0x80 if kind >= 0x80 else 0)] + ([kind >> 7] if kind >= 0x80 else []))
    n = len(data)
    while True:
        head.append(n & 0x7F | (0x80 if n >= 0x80 else 0))
        n >>= 7
        if not n:
            break
    return bytes(head) + data


def wide(s):
    u = s.encode("utf-16-le")
    return struct.pack("<I", len(u) // 2) + u


def row_header(row):
    return brt(0, struct.pack("<IIHHBI", row, 0, 300, 0, 0, 0))


def bcell(kind, col, payload=b""):
    return brt(kind, struct.pack("<II", col, 0) + payload)


XLSB_TYPES = ('<Types xmlns="http://schemas.openxmlformats.org/package/2006/content-types">'
              '<Default Extension="bin" ContentType="application/vnd.ms-excel.sheet.binary.macroEnabled.main"/>'
              '<Default Extension="rels" ContentType="application/vnd.openxmlformats-package.relationships+xml"/>'
              '</Types>')
PKG = "http://schemas.openxmlformats.org/package/2006/relationships"
DOC = "http://schemas.openxmlformats.org/officeDocument/2006/relationships"


def sheet_relationship(kind):
    """The relationship type of a sheet kind ("worksheet", "chartsheet",
    "dialogsheet", "xlMacrosheet", "xlIntlMacrosheet")."""
    return ("http://schemas.microsoft.com/office/2006/relationships" if kind.startswith("xl") else DOC) + "/" + kind


def xlsb(sheets, strings=None, workbook_records=None, dims=(0, 0, 0, 0), kinds=None):
    """An XLSB package: `sheets` holds (name, cell records) pairs; `strings` the
    shared strings, when there is a table of them; `dims` the first and last
    row and column every sheet declares (which pyxlsb sizes its rows by);
    `kinds` the sheets' relationship kinds, worksheets when not given."""
    kinds = kinds or ["worksheet"] * len(sheets)
    rels = "".join(f'<Relationship Id="rId{i + 1}" Type="{sheet_relationship(k)}" Target="worksheets/sheet{i + 1}.bin"/>'
                   for i, k in enumerate(kinds))
    if strings is not None:
        rels += f'<Relationship Id="rIdS" Type="{DOC}/sharedStrings" Target="sharedStrings.bin"/>'
    book = workbook_records if workbook_records is not None else (
        brt(131) + brt(143) + b"".join(brt(156, struct.pack("<II", 0, i + 1) + wide(f"rId{i + 1}") + wide(name))
                                       for i, (name, _) in enumerate(sheets)) + brt(144) + brt(132))
    parts = {
        "[Content_Types].xml": XLSB_TYPES,
        "_rels/.rels": f'<Relationships xmlns="{PKG}"><Relationship Id="rId1" Type="{DOC}/officeDocument" '
                       'Target="xl/workbook.bin"/></Relationships>',
        "xl/workbook.bin": book,
        "xl/_rels/workbook.bin.rels": f'<Relationships xmlns="{PKG}">{rels}</Relationships>',
    }
    if strings is not None:
        parts["xl/sharedStrings.bin"] = (brt(159, struct.pack("<II", len(strings), len(strings)))
                                         + b"".join(brt(19, b"\x00" + wide(x)) for x in strings) + brt(160))
    for i, (_, records) in enumerate(sheets):
        parts[f"xl/worksheets/sheet{i + 1}.bin"] = brt(129) + brt(148, struct.pack("<IIII", *dims)) + brt(145) + records + brt(146) + brt(130)
    out = io.BytesIO()
    with zipfile.ZipFile(out, "w", zipfile.ZIP_DEFLATED) as z:
        for name, data in parts.items():
            z.writestr(name, data)
    return out.getvalue()


XLSB_MADE = xlsb([
    ("Data",
     row_header(0) + bcell(7, 0, struct.pack("<I", 0)) + bcell(7, 1, struct.pack("<I", 1)) + bcell(6, 2, wide("c"))
     + bcell(7, 3, struct.pack("<I", 2)) + bcell(62, 4, b"\x00" + wide("e"))
     + row_header(1) + bcell(5, 0, struct.pack("<d", 1.5)) + bcell(2, 1, struct.pack("<I", (7 << 2) | 2))
     + bcell(4, 2, b"\x01") + bcell(3, 3, b"\x2a") + bcell(8, 4, wide("from formula") + b"\x00\x00")
     + row_header(2) + bcell(2, 0, struct.pack("<I", 0x3FF00000 | 1)) + bcell(2, 1, struct.pack("<I", ((-1234 & 0x3FFFFFFF) << 2) | 3))
     + bcell(10, 2, b"\x00\x00\x00") + bcell(11, 3, b"\x07\x00\x00") + bcell(9, 4, struct.pack("<d", 2.5) + b"\x00\x00")
     + row_header(3) + bcell(1, 0) + bcell(6, 3, wide("ünï")) + bcell(7, 4, struct.pack("<I", 3))),
    ("Second", row_header(0) + bcell(5, 0, struct.pack("<d", 1.0))),
], strings=["a", "b", "d", "x̃"], dims=(0, 3, 0, 4))


def test_xlsb_records_read_as_pyxlsb_and_calamine_read_them(tmp_path):
    path = put(tmp_path, XLSB_MADE, "made.xlsb")
    assert table(read_excel(path)) == {
        "a": ("F64", [1.5, 0.01, None]),
        "b": ("F64", [7.0, -12.34, None]),
        "c": ("U8", [1, 0, None]),
        "d": ("Str", ["#ERR:NA", "#ERR:Div0", "ünï"]),
        "e": ("Str", ["from formula", "2.5", "x̃"]),
    }
    with pyxlsb.open_workbook(path) as book:
        assert book.sheets == ["Data", "Second"]
        with book.get_sheet(1) as sheet:
            rows = [[c.v for c in row] for row in sheet.rows()]
    # pyxlsb skips the inline string cells (record types 6 and 62); calamine reads them.
    assert rows[0] == ["a", "b", None, "d", None]
    assert rows[1][:3] == [1.5, 7, True] and rows[1][4] == "from formula"
    assert rows[2][:3] == [0.01, -12.34, False] and rows[2][4] == 2.5
    assert rows[3][3:] == [None, "x̃"]
    # calamine skips the rich string cell (type 62).
    assert calamine_rows(path) == [["a", "b", "c", "d", ""], [1.5, 7, True, "", "from formula"], [0.01, -12.34, False, "", 2.5],
                                       ["", "", "", "ünï", "x̃"]]


def test_xlsb_detection(tmp_path):
    path = put(tmp_path, XLSB_MADE, "made.xlsb")
    for name in ("noext", "made.XLSB"):
        shutil.copy(path, tmp_path / name)
        assert read_excel(str(tmp_path / name)).column_names() == ["a", "b", "c", "d", "e"]
    with raises(OSError, "format error: xlsb: no workbook part", whole=True):
        read_excel(put(tmp_path, zipfile_bytes({"xl/workbook.xml": "<workbook/>"}), "xml.xlsb"))


def zipfile_bytes(parts):
    out = io.BytesIO()
    with zipfile.ZipFile(out, "w") as z:
        for name, data in parts.items():
            z.writestr(name, data)
    return out.getvalue()


def one_sheet(records, strings=None):
    return xlsb([("S", records)], strings)


XLSB_HOSTILE = [
    (one_sheet(row_header(0) + bcell(7, 0, struct.pack("<I", 1)), ["a"]), "xlsb: shared string index 1 out of range"),
    (one_sheet(row_header(0) + bcell(7, 0, struct.pack("<I", 0))), "xlsb: shared string index 0 out of range"),
    (one_sheet(row_header(0) + bcell(6, 0, struct.pack("<I", 30000) + b"ab")), "xlsb: record truncated"),
    (one_sheet(row_header(0) + bcell(6, 0, struct.pack("<I", 2**31))), "xlsb: string of 2147483648 characters"),
    (one_sheet(row_header(0) + bcell(5, 0, b"\x00")), "xlsb: record truncated"),
    (one_sheet(row_header(0) + bcell(3, 0, b"\x99")), "xlsb: unknown error code 153"),
    (one_sheet(row_header(2**20) + bcell(5, 0, struct.pack("<d", 1))), "xlsb: row 1048576 past the worksheet's limits"),
    (one_sheet(row_header(0) + bcell(5, 16384, struct.pack("<d", 1))), "xlsb: cell position (0, 16384) past"),
    (one_sheet(bcell(5, 0, struct.pack("<d", 1))), "xlsb: cell before any row"),
    (one_sheet(row_header(0) + b"\x05\xff\xff\xff\xff\x01"), "xlsb: bad record size"),
    (one_sheet(row_header(0) + b"\x05\x7f" + bytes(10)), "xlsb: record runs past the end of its part"),
    (xlsb([("S", b"")], workbook_records=b"\x9c"), "xlsb: record header truncated"),
    (xlsb([("S", b"")], workbook_records=brt(156, struct.pack("<III", 0, 1, 2**30))), "xlsb: relationship id too long"),
    (xlsb([("S", b"")], workbook_records=brt(156, struct.pack("<II", 0, 1) + wide("rId9") + wide("S"))),
     "xlsb: worksheet 'S' has no part"),
]


@pytest.mark.parametrize("data, message", XLSB_HOSTILE, ids=[m for _, m in XLSB_HOSTILE])
def test_hostile_xlsb_files_fail_with_a_format_error(tmp_path, data, message):
    with raises(OSError, "format error: " + message):
        read_excel(put(tmp_path, data, "h.xlsb"))


@pytest.mark.parametrize("ext", ["xls", "xlsb"])
def test_two_cells_far_apart_read_as_a_table_of_nulls_between(tmp_path, ext):
    # 1,376,256 cells that two fill: read however sparse, as XLSX and ODS are.
    if ext == "xls":
        data = compound(workbook(("S", number(0, 0, 1.0) + number(65535, 20, 2.0))))
    else:
        data = one_sheet(row_header(0) + bcell(5, 0, struct.pack("<d", 1)) + row_header(65535)
                         + bcell(5, 20, struct.pack("<d", 2)))
    df = read_excel(put(tmp_path, data, f"sparse.{ext}"))
    assert df.shape() == (65535, 21)
    assert df.column_names() == ["1"] + [f"column_{i}" for i in range(1, 21)]
    assert df.column_str("column_20") == ["null"] * 65534 + ["2"]
    assert all(df.column_str(n) == ["null"] * 65535 for n in df.column_names()[:-1])


def test_an_xlsb_range_beyond_memory_is_refused_with_its_size(tmp_path):
    data = one_sheet(row_header(0) + bcell(5, 0, struct.pack("<d", 1)) + row_header(2**20 - 1)
                     + bcell(5, 16383, struct.pack("<d", 1)))
    with raises(MemoryError, "xlsb: a sheet of 1048576 rows by 16384 columns and its table needs "):
        read_excel(put(tmp_path, data, "huge.xlsb"))
