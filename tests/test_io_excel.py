"""read_excel and write_excel: XLSX workbooks made by openpyxl and xlsxwriter and
ODS workbooks made by odfpy (through pandas) read against a reference mapping of
python-calamine's cells, our XLSX read back by openpyxl, workbook detection, and
hostile packages as one table."""
import datetime
import decimal
import io
import math
import re
import sys
import zipfile

import numpy as np

import openpyxl
import pandas as pd
import pytest
import python_calamine
import xlsxwriter

from conftest import raises
from dizidoda import _native
from helpers import put
from sweep_harness import SANITIZED
from test_io_growth_budget import run_child, write_excel as write_stored_xlsx

read_excel = _native.io.read_excel
write_excel = _native.io.write_excel
DataFrame = _native.DataFrame

NULL_WORDS = {"", "-", ".", "NA", "na", "N/A", "n/a", "NaN", "nan", "null", "NULL", "Null", "None", "none"}
TRUE_WORDS = {"1", "yes", "Yes", "YES", "true", "True", "TRUE"}
FALSE_WORDS = {"0", "no", "No", "NO", "false", "False", "FALSE"}
INT_RE = re.compile(r"[+-]?[0-9]+\Z")
FLOAT_RE = re.compile(r"[+-]?([0-9]+\.?[0-9]*|\.[0-9]+)([eE][+-]?[0-9]+)?\Z|[+-]?(inf|infinity|nan)\Z", re.I)
EPOCH = datetime.datetime(1899, 12, 30)


# --- the reference mapping -------------------------------------------------------------------

def shortest(v):
    if math.isnan(v):
        return "NaN"
    if math.isinf(v):
        return "inf" if v > 0 else "-inf"
    text = format(decimal.Decimal(repr(v)), "f")
    return text[:-2] if text.endswith(".0") else text


def cell_text(v, iso_dates=False):
    """A calamine cell as its text: dates as serial day numbers (the styles that
    mark a number as a date are not read), or as the ISO text an ODS cell holds."""
    if iso_dates and isinstance(v, (datetime.date, datetime.datetime)):
        return v.isoformat()
    if v is None or v == "":
        return ""
    if isinstance(v, bool):
        return "true" if v else "false"
    if isinstance(v, int):
        return str(v)
    if isinstance(v, float):
        return shortest(v)
    if isinstance(v, datetime.datetime):
        return shortest((v - EPOCH) / datetime.timedelta(days=1))
    if isinstance(v, datetime.date):
        return str((v - EPOCH.date()).days)
    if isinstance(v, datetime.time):
        return shortest((v.hour * 3600 + v.minute * 60 + v.second + v.microsecond / 1e6) / 86400)
    if isinstance(v, datetime.timedelta):
        return shortest(v / datetime.timedelta(days=1))
    return str(v)


def is_int(s):
    return bool(INT_RE.match(s)) and -2**63 <= int(s) < 2**63


def typed_column(texts):
    present = [t for t in texts if t not in NULL_WORDS]
    if present and all(is_int(t) for t in present):
        return "I64", [int(t) if is_int(t) else None for t in texts]
    if present and all(FLOAT_RE.match(t) for t in present):
        return "F64", [None if t in NULL_WORDS else float(t) for t in texts]
    if present and all(t in TRUE_WORDS | FALSE_WORDS for t in present):
        return "U8", [None if t in NULL_WORDS else int(t in TRUE_WORDS) for t in texts]
    return "Str", [None if t in NULL_WORDS else t for t in texts]


def reference(rows, iso_dates=False):
    """The table the rows of a used range make: names from the first row, every
    column typed over all its cells."""
    if not rows:
        return {}
    texts = [[cell_text(v, iso_dates) for v in row] for row in rows]
    names = [t or f"column_{i}" for i, t in enumerate(texts[0])]
    return {n: typed_column([row[i] for row in texts[1:]]) for i, n in enumerate(names)}


def table(df):
    convert = {"I64": int, "U8": int, "F64": float, "Str": str}
    return {n: (t, [None if v == "null" else convert[t](v) for v in df.column_str(n)])
            for n, t in zip(df.column_names(), df.dtypes())}


def calamine_rows(path):
    return python_calamine.CalamineWorkbook.from_path(str(path)).get_sheet_by_index(0).to_python()


# --- fixtures --------------------------------------------------------------------------------

def openpyxl_book(path, *sheets):
    """Each sheet a list of rows; a text that is an error literal ('#N/A',
    '#DIV/0!', ...) is stored as an error cell."""
    wb = openpyxl.Workbook()
    wb.remove(wb.active)
    for i, rows in enumerate(sheets):
        ws = wb.create_sheet(f"S{i}")
        for r, row in enumerate(rows, 1):
            for c, v in enumerate(row, 1):
                if v is None:
                    continue
                cell = ws.cell(r, c, v)
                if isinstance(v, str) and v in ("#N/A", "#DIV/0!", "#NAME?", "#NULL!", "#NUM!", "#REF!", "#VALUE!"):
                    cell.data_type = "e"
    wb.save(path)
    return str(path)


def xlsxwriter_book(path, *sheets):
    wb = xlsxwriter.Workbook(str(path))
    date_format = wb.add_format({"num_format": "yyyy-mm-dd"})
    for rows in sheets:
        ws = wb.add_worksheet()
        for r, row in enumerate(rows):
            for c, v in enumerate(row):
                if isinstance(v, (datetime.date, datetime.datetime)):
                    ws.write_datetime(r, c, v, date_format)
                elif v is not None:
                    ws.write(r, c, v)
    wb.close()
    return str(path)


def ods_book(path, *sheets):
    with pd.ExcelWriter(path, engine="odf") as w:
        for i, rows in enumerate(sheets):
            pd.DataFrame(rows).to_excel(w, sheet_name=f"S{i}", header=False, index=False)
    return str(path)


MIXED = [
    ["id", "price", "name", "flag", None, "when"],
    [1, 1.5, "apple", True, 7, datetime.datetime(2024, 1, 1)],
    [2, 2.0, "pear", False, None, datetime.datetime(2024, 1, 1, 6)],
    [3, -0.25, None, True, 9, datetime.datetime(2023, 12, 31)],
    [4, 1e20, "NA", None, 10, datetime.datetime(2024, 2, 29, 18)],
]
SECOND = [["other"], ["x"]]


@pytest.mark.parametrize("make", [openpyxl_book, xlsxwriter_book, ods_book])
def test_workbooks_read_as_the_reference_mapping_of_calamine(tmp_path, make):
    ext = "ods" if make is ods_book else "xlsx"
    path = make(tmp_path / f"mixed.{ext}", MIXED, SECOND)
    assert table(read_excel(path)) == reference(calamine_rows(path), iso_dates=make is ods_book)


def test_the_mixed_fixture_reads_to_these_columns(tmp_path):
    got = table(read_excel(openpyxl_book(tmp_path / "m.xlsx", MIXED)))
    assert got == {
        "id": ("I64", [1, 2, 3, 4]),
        "price": ("F64", [1.5, 2.0, -0.25, 1e20]),
        "name": ("Str", ["apple", "pear", None, None]),
        "flag": ("U8", [1, 0, 1, None]),
        "column_4": ("I64", [7, None, 9, 10]),
        "when": ("F64", [45292.0, 45292.25, 45291.0, 45351.75]),
    }


@pytest.mark.parametrize("rows, expected", [
    ([], {}),
    ([["a", "b"]], {"a": ("Str", []), "b": ("Str", [])}),
    ([[2020.0, "x"], [1.0, "y"]], {"2020": ("I64", [1]), "x": ("Str", ["y"])}),
    ([["a", None, "c"], [1, 2, 3]], {"a": ("I64", [1]), "column_1": ("I64", [2]), "c": ("I64", [3])}),
    ([["f"], [1.0], [2.0]], {"f": ("I64", [1, 2])}),
    ([["f"], [1.5], [2]], {"f": ("F64", [1.5, 2.0])}),
    ([["d"], [datetime.date(2024, 1, 1)], [datetime.date(2024, 1, 2)]], {"d": ("I64", [45292, 45293])}),
    ([["b"], [True], [None], [False]], {"b": ("U8", [1, None, 0])}),
    ([["e"], ["#N/A"], [None], ["#DIV/0!"]], {"e": ("Str", ["#ERR:NA", None, "#ERR:Div0"])}),
    ([["e"], ["#NAME?"], ["#NULL!"], ["#NUM!"], ["#REF!"], ["#VALUE!"]],
     {"e": ("Str", ["#ERR:Name", "#ERR:Null", "#ERR:Num", "#ERR:Ref", "#ERR:Value"])}),
    ([["s"], ["007"], ["yes"]], {"s": ("Str", ["007", "yes"])}),
])
def test_cells_become_typed_columns(tmp_path, rows, expected):
    assert table(read_excel(openpyxl_book(tmp_path / "t.xlsx", rows))) == expected


def test_the_used_range_starts_at_the_first_used_cell(tmp_path):
    wb = openpyxl.Workbook()
    ws = wb.active
    ws["C4"], ws["D4"], ws["C5"], ws["D6"] = "a", "b", 1, 2.5
    wb.save(tmp_path / "offset.xlsx")
    assert table(read_excel(str(tmp_path / "offset.xlsx"))) == {"a": ("I64", [1, None]), "b": ("F64", [None, 2.5])}


def test_the_first_sheet_is_read_and_a_repeated_header_is_a_frame_error(tmp_path):
    path = openpyxl_book(tmp_path / "two.xlsx", [["a", "a"], [1, 2]], SECOND)
    with raises(OSError, "frame error: "):
        read_excel(path)
    assert table(read_excel(openpyxl_book(tmp_path / "b.xlsx", SECOND, MIXED))) == {"other": ("Str", ["x"])}


def test_shared_rich_and_inline_strings(tmp_path):
    sheet = ('<row r="1"><c r="A1" t="s"><v>0</v></c><c r="B1" t="inlineStr"><is><t>in</t></is></c>'
             '<c r="C1" t="str"><v>f</v></c></row>'
             '<row r="2"><c r="A2" t="s"><v>1</v></c><c r="B2" t="inlineStr"><is><r><t>a</t></r><r><t>b</t></r></is></c>'
             '<c r="C2" t="d"><v>2024-01-02T03:04:05</v></c></row>')
    sst = '<si><t>head</t></si><si><r><t>ri</t></r><r><t>ch_x000D_</t></r><rPh><t>skip</t></rPh></si>'
    path = put(tmp_path, xlsx_parts(sheet, sst), "s.xlsx")
    assert table(read_excel(path)) == {"head": ("Str", ["rich\r"]), "in": ("Str", ["ab"]),
                                       "f": ("Str", ["2024-01-02T03:04:05"])}
    assert calamine_rows(path)[1][:2] == ["rich\r", "ab"]


def calamine_a1(path):
    """The value calamine reads at A1, '' where its range leaves A1 out."""
    sheet = python_calamine.CalamineWorkbook.from_path(path).get_sheet_by_index(0)
    return sheet.to_python()[0][0] if sheet.start == (0, 0) else ""


# One value a cell: an inline string's <is> runs, other kinds their first <v>;
# an empty <v/> is an empty cell. `peers`: openpyxl and calamine read A1 so too.
@pytest.mark.parametrize("xml, name, peers", [
    ('<c r="A1" t="s"><v/></c>', "column_0", True),
    ('<c r="A1" t="b"><v/></c>', "column_0", True),
    ('<c r="A1" t="e"><v></v></c>', "column_0", True),
    ('<c r="A1" t="str"><v/></c>', "column_0", True),
    ('<c r="A1" t="inlineStr"><v>1.0</v><is><r><t>1.</t></r></is></c>', "1.", True),
    ('<c r="A1" t="inlineStr"><is><t>x</t></is><v>2</v></c>', "x", False),
    ('<c r="A1" t="inlineStr"><is><t>a</t></is><is><t>b</t></is></c>', "a", False),
    ('<c r="A1" t="inlineStr"><is><t>a</t><r><t>b</t></r><rPh sb="0" eb="1"><t>p</t></rPh><r><t>c</t></r></is></c>',
     "abc", True),
    ('<c r="A1" t="inlineStr"><v>only v</v></c>', "column_0", True),
    ('<c r="A1" t="str"><f>B9&amp;"z"</f><v>y</v></c>', "y", True),
    ('<c r="A1" t="s"><v>0</v><is><t>z</t></is></c>', "shared", False),
    ('<c r="A1"><is><t>q</t></is></c>', "column_0", False),
    ('<c r="A1"><v>3</v><v>4</v></c>', "3", False),
])
def test_a_cell_reads_one_value_of_its_elements(tmp_path, xml, name, peers):
    sheet = cells(xml, '<c r="B1" t="inlineStr"><is><t>b</t></is></c>') + '<row r="2"><c r="B2"><v>5</v></c></row>'
    path = put(tmp_path, xlsx_parts(sheet, "<si><t>shared</t></si>"), "v.xlsx")
    assert read_excel(path).column_names() == [name, "b"]
    if peers:
        ours = "" if name == "column_0" else name
        assert cell_text(calamine_a1(path)) == ours
        assert cell_text(openpyxl.load_workbook(path, data_only=True).active["A1"].value) == ours


def padded(path, pad):
    """A copy of the workbook at `path` whose every <v> value stands between the
    blanks of `pad`."""
    out = str(path).replace(".xlsx", "-padded.xlsx")
    with zipfile.ZipFile(path) as src, zipfile.ZipFile(out, "w") as dst:
        for item in src.infolist():
            data = src.read(item.filename)
            if item.filename.startswith("xl/worksheets/"):
                data = re.sub(rb"<v>([^<]*)</v>", lambda m: b"<v>" + pad + m.group(1) + pad + b"</v>", data)
            dst.writestr(item, data)
    return out


@pytest.mark.parametrize("pad", [b" ", b"\n\t\r\n "])
def test_values_between_xml_blanks_read_as_openpyxl_reads_them(tmp_path, pad):
    # Shared-string indexes, numbers, booleans and errors as xlsxwriter writes
    # them, every <v> then padded: openpyxl reads the values of the first four
    # kinds as if unpadded, and so do we; a formula's text result keeps its
    # blanks in both. (openpyxl reads a padded error as the text ' #N/A '.)
    plain = tmp_path / "plain.xlsx"
    wb = xlsxwriter.Workbook(str(plain))
    ws = wb.add_worksheet()
    ws.write_row(0, 0, ["name", "int", "float", "flag", "text", "error"])
    for r, (name, i, f, b) in enumerate([("x", 7, -2.5, True), ("y", -3, 1e20, False)], 1):
        ws.write_row(r, 0, [name, i, f, b])
        ws.write_formula(r, 4, f'="t"&"{r}"', None, f"t{r}")
        ws.write_formula(r, 5, "=NA()", None, "#N/A")
    wb.close()
    path = padded(plain, pad)
    blanks = pad.decode().replace("\r\n", "\n")  # as XML reads line ends
    texts = [f"{blanks}t1{blanks}", f"{blanks}t2{blanks}"]
    assert table(read_excel(path)) == {
        "name": ("Str", ["x", "y"]), "int": ("I64", [7, -3]), "float": ("F64", [-2.5, 1e20]), "flag": ("U8", [1, 0]),
        "text": ("Str", texts), "error": ("Str", ["#ERR:NA", "#ERR:NA"])}
    rows = [[c.value for c in row][:5] for row in openpyxl.load_workbook(path, data_only=True).active.iter_rows()]
    assert rows == [["name", "int", "float", "flag", "text"], ["x", 7, -2.5, True, texts[0]], ["y", -3, 1e20, False, texts[1]]]


@pytest.mark.parametrize("xml, column", [
    # openpyxl refuses a padded date; it reads as the date.
    ('<c r="A2" t="d"><v> 2024-01-02T03:04:05\n</v></c>', ("Str", ["2024-01-02T03:04:05"])),
    ('<c r="A2" t="b"><v>\t1 </v></c>', ("U8", [1])),
    ('<c r="A2" t="e"><v> #DIV/0! </v></c>', ("Str", ["#ERR:Div0"])),
    # Blanks alone are no value: the cell is empty, as <v/> is.
    ('<c r="A2"><v> \t </v></c>', ("Str", [None])),
    ('<c r="A2" t="s"><v>\n</v></c>', ("Str", [None])),
    # Texts keep their blanks.
    ('<c r="A2" t="str"><v> s </v></c>', ("Str", [" s "])),
    ('<c r="A2" t="inlineStr"><is><t> i </t></is></c>', ("Str", [" i "])),
])
def test_blanks_around_a_value_are_not_part_of_it(tmp_path, xml, column):
    sheet = cells('<c r="A1" t="inlineStr"><is><t>h</t></is></c>') + f'<row r="2">{xml}</row>'
    assert table(read_excel(put(tmp_path, xlsx_parts(sheet, "<si><t>s</t></si>"), "b.xlsx"))) == {"h": column}


def test_ods_repeats_are_clipped_to_the_used_range(tmp_path):
    empty = '<table:table-cell table:number-columns-repeated="{}"/>'.format
    body = ('<table:table table:name="T"><table:table-column table:number-columns-repeated="1024"/>'
            f'<table:table-row table:number-rows-repeated="2">{empty(3)}</table:table-row>'
            f'<table:table-row>{empty(2)}<table:table-cell office:value-type="string"><text:p>a</text:p>'
            '<text:p>b<text:s text:c="2"/>c</text:p><office:annotation><text:p>note</text:p></office:annotation>'
            '</table:table-cell><table:table-cell office:value-type="string" office:string-value="h"/>'
            f'{empty(16380)}</table:table-row>'
            f'<table:table-row table:number-rows-repeated="2">{empty(2)}'
            '<table:table-cell office:value-type="float" office:value="2.5" table:number-columns-repeated="2"/>'
            f'</table:table-row><table:table-row>{empty(3)}'
            '<table:table-cell office:value-type="boolean" office:boolean-value="true"/>'
            '<table:table-cell office:value-type="date" office:date-value="2024-01-02"/>'
            '<table:table-cell office:value-type="time" office:time-value="PT01H30M00S"/></table:table-row>'
            f'<table:table-row table:number-rows-repeated="1048570">{empty(16384)}</table:table-row></table:table>')
    path = put(tmp_path, ods_parts(body), "r.ods")
    assert table(read_excel(path)) == {"a\nb  c": ("F64", [2.5, 2.5, None]), "h": ("Str", ["2.5", "2.5", "true"]),
                                       "column_2": ("Str", [None, None, "2024-01-02"]),
                                       "column_3": ("Str", [None, None, "PT01H30M00S"])}


def test_ods_drawings_in_a_sheet_are_not_its_cells(tmp_path):
    # A chart whose frame holds its own document with a data table, in the
    # sheet's shapes and anchored in a cell, and a shape's text in a cell.
    draw = 'xmlns:draw="urn:oasis:names:tc:opendocument:xmlns:drawing:1.0"'
    chart = (f'<draw:frame {draw}><draw:object><office:document><office:body><office:chart>'
             '<table:table table:name="local-table"><table:table-row>'
             '<table:table-cell office:value-type="string"><text:p>series</text:p></table:table-cell>'
             '<table:table-cell office:value-type="float" office:value="9"/></table:table-row></table:table>'
             '</office:chart></office:body></office:document></draw:object></draw:frame>')
    shape = f"<draw:custom-shape {draw}><text:p>shape</text:p></draw:custom-shape>"
    text = '<table:table-cell office:value-type="string"><text:p>{}</text:p>{}</table:table-cell>'.format
    body = (f'<table:table table:name="T"><table:shapes>{chart}</table:shapes>'
            f'<table:table-row>{text("a", "")}{text("b", chart)}</table:table-row>'
            f'<table:table-row>{text("x", shape)}<table:table-cell office:value-type="float" office:value="2"/>'
            '</table:table-row></table:table>')
    path = put(tmp_path, ods_parts(body), "d.ods")
    assert table(read_excel(path)) == {"a": ("Str", ["x"]), "b": ("I64", [2])}


# --- hand-made packages ----------------------------------------------------------------------

def zipped(parts):
    out = io.BytesIO()
    with zipfile.ZipFile(out, "w", zipfile.ZIP_DEFLATED) as z:
        for name, text in parts.items():
            z.writestr(name, text)
    return out.getvalue()


MAIN = 'xmlns="http://schemas.openxmlformats.org/spreadsheetml/2006/main"'
RELNS = 'xmlns:r="http://schemas.openxmlformats.org/officeDocument/2006/relationships"'
PKG = "http://schemas.openxmlformats.org/package/2006/relationships"
DOC = "http://schemas.openxmlformats.org/officeDocument/2006/relationships"


# What openpyxl needs to open a hand-made package.
XLSX_TYPES = ('<Types xmlns="http://schemas.openxmlformats.org/package/2006/content-types">'
              '<Default Extension="rels" ContentType="application/vnd.openxmlformats-package.relationships+xml"/>'
              '<Default Extension="xml" ContentType="application/xml"/>'
              '<Override PartName="/xl/workbook.xml" '
              'ContentType="application/vnd.openxmlformats-officedocument.spreadsheetml.sheet.main+xml"/></Types>')


def xlsx_parts(sheet_data, sst=None, sheets=("Sheet1",), raw_sheet=None):
    rels = [f'<Relationship Id="rId{i + 1}" Type="{DOC}/worksheet" Target="worksheets/sheet{i + 1}.xml"/>'
            for i in range(len(sheets))]
    parts = {
        "[Content_Types].xml": XLSX_TYPES,
        "_rels/.rels": f'<Relationships xmlns="{PKG}"><Relationship Id="rId1" Type="{DOC}/officeDocument" '
                       'Target="xl/workbook.xml"/></Relationships>',
        "xl/workbook.xml": f'<workbook {MAIN} {RELNS}><sheets>'
                           + "".join(f'<sheet name="{n}" sheetId="{i + 1}" r:id="rId{i + 1}"/>'
                                     for i, n in enumerate(sheets)) + "</sheets></workbook>",
    }
    if sst is not None:
        rels.append(f'<Relationship Id="rIdS" Type="{DOC}/sharedStrings" Target="/xl/sharedStrings.xml"/>')
        parts["xl/sharedStrings.xml"] = f"<sst {MAIN}>{sst}</sst>"
    parts["xl/_rels/workbook.xml.rels"] = f'<Relationships xmlns="{PKG}">{"".join(rels)}</Relationships>'
    for i in range(len(sheets)):
        parts[f"xl/worksheets/sheet{i + 1}.xml"] = (
            raw_sheet if raw_sheet is not None else f"<worksheet {MAIN}><sheetData>{sheet_data}</sheetData></worksheet>")
    return zipped(parts)


ODS_NS = ('xmlns:office="urn:oasis:names:tc:opendocument:xmlns:office:1.0" '
          'xmlns:table="urn:oasis:names:tc:opendocument:xmlns:table:1.0" '
          'xmlns:text="urn:oasis:names:tc:opendocument:xmlns:text:1.0"')


def ods_parts(tables):
    return zipped({
        "mimetype": "application/vnd.oasis.opendocument.spreadsheet",
        "content.xml": f"<office:document-content {ODS_NS}><office:body><office:spreadsheet>{tables}"
                       "</office:spreadsheet></office:body></office:document-content>",
    })


def cells(*xml):
    return '<row r="1">' + "".join(xml) + "</row>"


BOMB = ('<?xml version="1.0"?><!DOCTYPE w [<!ENTITY a "aaaaaaaaaa"><!ENTITY b "&a;&a;&a;&a;&a;&a;&a;&a;">]>'
        f'<worksheet {MAIN}><sheetData><row r="1"><c r="A1" t="inlineStr"><is><t>&b;</t></is></c></row>'
        '</sheetData></worksheet>')


@pytest.mark.parametrize("data, message", [
    (xlsx_parts(cells('<c r="A0"><v>1</v></c>')), "xlsx: bad cell reference 'A0'"),
    (xlsx_parts(cells('<c r="XFE1"><v>1</v></c>')), "xlsx: bad cell reference 'XFE1'"),
    (xlsx_parts(cells('<c r="A1048577"><v>1</v></c>')), "xlsx: bad cell reference 'A1048577'"),
    (xlsx_parts(cells('<c r="1A"><v>1</v></c>')), "xlsx: bad cell reference '1A'"),
    (xlsx_parts(cells('<c r="A1" t="s"><v>1</v></c>'), "<si><t>only</t></si>"), "xlsx: shared string index 1 out of"),
    (xlsx_parts(cells('<c r="A1" t="s"><v>0</v></c>')), "xlsx: shared string index 0 out of range"),
    (xlsx_parts(cells('<c r="A1" t="s"><v>-1</v></c>')), "xlsx: bad shared string index '-1'"),
    (xlsx_parts(cells('<c r="A1"><v>1,5</v></c>')), "xlsx: bad number '1,5'"),
    (xlsx_parts(cells('<c r="A1"><v> 1 2 </v></c>')), "xlsx: bad number '1 2'"),
    (xlsx_parts(cells('<c r="A1" t="s"><v> 0 0 </v></c>'), "<si><t>s</t></si>"), "xlsx: bad shared string index '0 0'"),
    (xlsx_parts(cells('<c r="A1" t="b"><v>2</v></c>')), "xlsx: bad boolean '2'"),
    (xlsx_parts(cells('<c r="A1" t="e"><v>#OOPS</v></c>')), "xlsx: unknown error value '#OOPS'"),
    (xlsx_parts(cells('<c r="A1" t="q"><v>1</v></c>')), "xlsx: unknown cell type 'q'"),
    (xlsx_parts('<row r="0"/>'), "xlsx: bad row number '0'"),
    (xlsx_parts("", raw_sheet=f"<worksheet {MAIN}><sheetData><row>"), "format error: xl/worksheets/sheet1.xml: malformed"),
    (xlsx_parts("", raw_sheet=BOMB), "format error: XML entity declarations are not allowed"),
    (zipped({"a.txt": "x"}), "xlsx: no workbook part"),
    (ods_parts('<table:table table:name="T"><table:table-row><table:table-cell office:value-type="string">'
               + '<text:p>' + '<text:s text:c="60000"/>' * 3 + "</text:p></table:table-cell></table:table-row>"
               "</table:table>"), "ods: cell text too long"),
    (ods_parts('<table:table table:name="T"><table:table-row><table:table-cell office:value-type="float" '
               'office:value="x"/></table:table-row></table:table>'), "ods: bad number in a cell"),
    (ods_parts('<table:table table:name="T"><table:table-row table:number-rows-repeated="0"/></table:table>'),
     "ods: bad repeat count '0'"),
])
def test_hostile_workbooks_fail_with_a_format_error(tmp_path, data, message):
    ext = "ods" if message.startswith("ods") else "xlsx"
    text = message if message.startswith("format error: ") else "format error: " + message
    with raises(OSError, text):
        read_excel(put(tmp_path, data, f"h.{ext}"))


@pytest.mark.parametrize("value", [None, 5], ids=["valueless", "valued"])
def test_a_stray_cell_far_away_widens_the_table_with_nulls(tmp_path, value):
    # However little of the range the cells fill. A valueless cell counts as
    # openpyxl's extent of the sheet counts it (pandas trims trailing empty
    # rows and columns, which would drop a table's trailing rows of nulls).
    wb = openpyxl.Workbook()
    ws = wb.active
    ws["A1"], ws["B1"], ws["A2"], ws["B2"] = "a", "b", 1, 2.5
    ws.cell(100_000, 26, value)
    wb.save(tmp_path / "made.xlsx")
    path = str(tmp_path / "stray.xlsx")
    with zipfile.ZipFile(tmp_path / "made.xlsx") as src, zipfile.ZipFile(path, "w") as dst:
        for item in src.infolist():
            data = src.read(item.filename)
            if item.filename == "xl/worksheets/sheet1.xml":  # openpyxl leaves a valueless cell out
                data = data.replace(b'<row r="100000"></row>', b'<row r="100000"><c r="Z100000"/></row>')
            dst.writestr(item, data)
    ws = openpyxl.load_workbook(path).active
    assert (ws.max_row, ws.max_column) == (100_000, 26)
    nulls = [None] * 99_998
    expected = {"a": ("I64", [1] + nulls), "b": ("F64", [2.5] + nulls)}
    expected.update({f"column_{i}": ("Str", [None] + nulls) for i in range(2, 25)})
    expected["column_25"] = ("Str", [None] + nulls) if value is None else ("I64", nulls + [value])
    got = table(read_excel(path))
    assert list(got) == list(expected) and got == expected


@pytest.mark.parametrize("data, ext, size", [
    (xlsx_parts(cells('<c r="A1"><v>1</v></c>') + '<row r="1048576"><c r="XFD1048576"/></row>'), "xlsx",
     "xlsx: a sheet of 1048576 rows by 16384 columns and its table needs "),
    (ods_parts('<table:table table:name="T"><table:table-row table:number-rows-repeated="1048576">'
               '<table:table-cell office:value-type="float" office:value="1" table:number-columns-repeated="16384"/>'
               "</table:table-row></table:table>"), "ods",
     "ods: a worksheet whose repeat counts make 17179869184 cells needs "),
], ids=["xlsx-stray-cell", "ods-repeats"])
def test_a_range_beyond_memory_is_refused_with_its_size(tmp_path, data, ext, size):
    with raises(MemoryError, size) as info:
        read_excel(put(tmp_path, data, f"huge.{ext}"))
    assert re.search(r"needs \d+\.\d GiB, more than the ", str(info.value))


@pytest.mark.skipif(SANITIZED, reason="the sanitizer's shadow memory does not fit under an address-space limit")
def test_a_read_under_a_memory_limit_gives_the_table_or_a_memory_error_naming_the_size(tmp_path):
    # Children read the same workbook under address-space limits from below
    # to above their unlimited peak: each ends in the table or in a
    # MemoryError whose text names a size, never a failed allocation or a
    # signal (run_child checks the exit).
    path = tmp_path / "ladder.xlsx"
    rows = 200_000
    write_stored_xlsx(path, rows)
    free = run_child("excel", path)
    assert free["rows"] == rows
    outcomes = set()
    for fraction in (0.3, 0.5, 0.7, 0.8, 0.9, 0.95, 1.0, 1.2, 1.5):
        got = run_child("excel", path, int(free["peak"] * fraction))
        if "refused" in got:
            assert "allocation failed" not in got["refused"], (fraction, got)
            assert re.search(r"\d (bytes|[MG]iB|cells|rows|columns)\b", got["refused"]), (fraction, got)
            outcomes.add("refused")
        else:
            assert (got["rows"], got["sums"]) == (free["rows"], free["sums"]), fraction
            outcomes.add("read")
    assert outcomes == {"read", "refused"}


@pytest.mark.parametrize("data, ext", [(xlsx_parts("", sheets=()), "xlsx"), (ods_parts(""), "ods")])
def test_a_workbook_without_sheets(tmp_path, data, ext):
    with raises(OSError, "format error: sheet index 0 out of bounds", whole=True):
        read_excel(put(tmp_path, data, f"none.{ext}"))


# --- detection -------------------------------------------------------------------------------

@pytest.mark.parametrize("make, name", [
    (openpyxl_book, "upper.XLSX"),
    (openpyxl_book, "noext"),
    (openpyxl_book, ".xlsx"),
    (openpyxl_book, "book.xlsm"),
    (ods_book, "sheet.data"),
    (xlsxwriter_book, "dir.ods/book"),
])
def test_workbooks_open_by_extension_or_by_trial(tmp_path, make, name):
    (tmp_path / "dir.ods").mkdir()
    path = make(tmp_path / name, [["a"], [1]])
    assert table(read_excel(path)) == {"a": ("I64", [1])}


@pytest.mark.parametrize("name, data, message", [
    ("data.csv", b"a,b\n1,2\n", "format error: Cannot detect file format"),
    ("missing", None, "format error: Cannot detect file format"),
    ("missing.xlsx", None, "format error: cannot open xlsx workbook: No such file or directory (os error 2)"),
    ("missing.ods", None, "format error: cannot open ods workbook: No such file or directory (os error 2)"),
    ("empty.xlsx", b"", "format error: xlsx: no workbook part"),
    ("cut.xlsx", xlsx_parts("")[:-30], "format error: xlsx: not a zip archive"),
    ("odf.xlsx", ods_parts(""), "format error: xlsx: no workbook part"),
    ("book.xlsx.ods", xlsx_parts(""), "format error: ods: no content.xml"),
])
def test_detection_failures(tmp_path, name, data, message):
    path = tmp_path / name
    if data is not None:
        path.write_bytes(data)
    with raises(OSError, message):
        read_excel(str(path))


# --- writing ---------------------------------------------------------------------------------

def openpyxl_cells(path):
    ws = openpyxl.load_workbook(path).active
    assert ws.title == "Sheet1"
    return [[(c.data_type, c.value) for c in row] for row in ws.iter_rows()]


def csv_frame(tmp_path, text):
    """A table with nulls, which only a reader makes."""
    p = tmp_path / "t.csv"
    p.write_text(text)
    return _native.io.read_csv(str(p))


def test_written_cells_are_typed_by_their_text(tmp_path):
    texts = csv_frame(tmp_path, "s\nabc\n12\n\n007\n1e3\nTRUE\ntrue\ninf\n-Infinity\n")
    path = str(tmp_path / "s.xlsx")
    write_excel(texts, path)
    assert openpyxl_cells(path) == [[("s", "s")], [("s", "abc")], [("n", 12)], [("n", None)], [("n", 7)],
                                    [("n", 1000)], [("s", "TRUE")], [("b", True)], [("s", "inf")], [("s", "-Infinity")]]
    numbers = DataFrame({"f": [1.5, float("nan"), float("inf"), float("-inf"), -0.0, 1e300],
                         "i": [1, 2, 3, -4, 5, 2**62]})
    write_excel(numbers, path)
    got = openpyxl_cells(path)
    assert got[0] == [("s", "f"), ("s", "i")]
    assert got[1:] == [[("n", 1.5), ("n", 1)], [("s", "NaN"), ("n", 2)], [("s", "inf"), ("n", 3)],
                       [("s", "-inf"), ("n", -4)], [("n", 0), ("n", 5)], [("n", 1e300), ("n", 2**62)]]


def test_written_numbers_read_back_as_the_same_doubles(tmp_path):
    # Random bit patterns cover every exponent; the extremes and subnormals are
    # where a 16-digit text rounds away (the largest double even to inf).
    bits = np.random.default_rng(7).integers(0, 2**64, 20000, dtype=np.uint64).view(np.float64)
    edges = [0.1 + 0.2, 1.2345678901234567e300, sys.float_info.max, -sys.float_info.max, 5e-324, -5e-324,
             sys.float_info.min, 2.225073858507201e-308, 9007199254740993.0, 123456789012345678.0, -0.0, 1e-300]
    values = np.concatenate([bits[np.isfinite(bits)], edges])
    path = str(tmp_path / "doubles.xlsx")
    write_excel(DataFrame({"x": values.tolist()}), path)
    ours = np.array(read_excel(path)["x"])
    theirs = np.array([float(row[0].value) for row in openpyxl.load_workbook(path).active.iter_rows(min_row=2)])
    for got in (ours, theirs):
        assert got.view(np.uint64).tolist() == values.view(np.uint64).tolist()


def test_boolean_columns_are_written_as_numbers(tmp_path):
    path = put(tmp_path, xlsx_parts(cells('<c r="A1" t="inlineStr"><is><t>b</t></is></c>')
                                    + '<row r="2"><c r="A2" t="b"><v>1</v></c></row>'
                                    + '<row r="3"><c r="A3" t="b"><v>0</v></c></row>'), "bools.xlsx")
    df = read_excel(path)
    assert df.dtypes() == ["U8"]
    out = str(tmp_path / "back.xlsx")
    write_excel(df, out)
    assert openpyxl_cells(out)[1:] == [[("n", 1)], [("n", 0)]]


def test_round_trip_keeps_types_and_values(tmp_path):
    df = csv_frame(tmp_path, 'i,whole,f,s\n1,1.0,0.1,a\n-2,2.0,1e-300,\n,3.0,,"b\nc"\n9007199254740992,,-2.5,é\n')
    path = str(tmp_path / "rt.xlsx")
    write_excel(df, path)
    assert table(read_excel(path)) == {"i": ("I64", [1, -2, None, 2**53]), "whole": ("I64", [1, 2, 3, None]),
                                       "f": ("F64", [0.1, 1e-300, None, -2.5]), "s": ("Str", ["a", None, "b\nc", "é"])}
    assert table(read_excel(path)) == reference(calamine_rows(path))


def test_texts_that_look_like_escapes_or_hold_control_characters_round_trip(tmp_path):
    texts = ["_x0041_", "a\x01b", "c\x00d", "_x00_", "tab\tand\nnewline"]
    df = DataFrame({"_x0042_": texts})
    path = str(tmp_path / "esc.xlsx")
    write_excel(df, path)
    assert table(read_excel(path)) == {"_x0042_": ("Str", texts)}
    assert calamine_rows(path) == [["_x0042_"]] + [[t] for t in texts]


def test_characters_xml_cannot_hold_are_escaped_in_cells_and_names(tmp_path):
    # Each of these written raw makes a sheet no XML parser accepts.
    texts = ["a\ufffeb", "\uffff", "c\rd", "\x7f\x9f\ufffd\U0001f600", "_xFFFE_"]
    df = DataFrame({"k\uffff": texts, "\ufffe": ["x"] * len(texts)})
    path = str(tmp_path / "nc.xlsx")
    write_excel(df, path)
    assert table(read_excel(path)) == {"k\uffff": ("Str", texts), "\ufffe": ("Str", ["x"] * len(texts))}
    assert calamine_rows(path) == [["k\uffff", "\ufffe"]] + [[t, "x"] for t in texts]
    # openpyxl keeps the escapes as they stand, but parses the sheet.
    rows = openpyxl_cells(path)
    assert [v for _, v in rows[0]] == ["k_xFFFF_", "_xFFFE_"]
    assert [row[0][1] for row in rows[1:]] == ["a_xFFFE_b", "_xFFFF_", "c_x000D_d", texts[3], "_x005F_xFFFE_"]
    assert pd.read_excel(path, engine="openpyxl").shape == (len(texts), 2)


@pytest.mark.parametrize("text, units", [
    ("a" * 32767, 32767),
    ("\x01" * 5000, 5000),  # 35,000 bytes once escaped, 5,000 characters
    ("\U0001f600" * 16383 + "a", 32767),
    ("\U0001f600" * 16384, 32768),
    ("é" * 32768, 32768),
], ids=["ascii", "controls", "astral-32767", "astral-32768", "two-byte-32768"])
def test_the_length_limit_counts_utf16_units_of_the_text(tmp_path, text, units):
    path = str(tmp_path / "len.xlsx")
    for df in (DataFrame({"a": [text]}), DataFrame({text: ["x"]})):
        if units <= 32767:
            write_excel(df, path)
            assert read_excel(path).column_names() == df.column_names()
            assert read_excel(path).column_str(df.column_names()[0]) == df.column_str(df.column_names()[0])
        else:
            with raises(OSError, "format error: String exceeds Excel's limit of 32,767 characters.", whole=True):
                write_excel(df, path)


@pytest.mark.parametrize("refused", [
    lambda: DataFrame({"a": ["x" * 40000]}),
    lambda: DataFrame({"a": ["\U0001f600" * 20000]}),
    lambda: DataFrame({"a": ["ok"] * 3 + ["x" * 32768]}),
    lambda: DataFrame({"n" * 32768: [1.0]}),
    lambda: DataFrame({f"c{i}": [1.0] for i in range(16385)}),
], ids=["40000-chars", "40000-utf16-units", "last-row-too-long", "long-name", "16385-columns"])
def test_a_refused_write_leaves_the_file_there_as_it_was(tmp_path, refused):
    path = tmp_path / "keep.xlsx"
    write_excel(DataFrame({"a": [1.0, 2.0], "b": ["x", "y"]}), str(path))
    before = path.read_bytes()
    with raises(OSError, "format error: "):
        write_excel(refused(), str(path))
    assert path.read_bytes() == before
    assert table(read_excel(str(path))) == {"a": ("I64", [1, 2]), "b": ("Str", ["x", "y"])}
    # A write refused before any file exists creates none.
    with raises(OSError, "format error: "):
        write_excel(refused(), str(tmp_path / "new.xlsx"))
    assert not (tmp_path / "new.xlsx").exists()


@pytest.mark.parametrize("text, rows", [
    ("a,b\n1,x\n,\n,\n4,y\n,\n", 5),
    ("a,b\n,\n,\n", 2),
    ("a\n1\n\n", 2),
])
def test_rows_of_nulls_keep_their_places_to_the_last(tmp_path, text, rows):
    df = csv_frame(tmp_path, text)
    assert df.shape() == (rows, len(df.column_names()))
    path = str(tmp_path / "nulls.xlsx")
    write_excel(df, path)
    back = read_excel(path)
    assert back.shape() == df.shape()
    for name in df.column_names():
        assert back.column_str(name) == df.column_str(name)
    ws = openpyxl.load_workbook(path).active
    assert ws.max_row == rows + 1 and ws.max_column == len(df.column_names())
    assert openpyxl.load_workbook(path, read_only=True).active.max_row == rows + 1


@pytest.mark.parametrize("lead, middle, trail", [(0, 0, 600_000), (0, 600_000, 1), (600_000, 0, 1)],
                         ids=["end", "middle", "start"])
def test_long_runs_of_null_rows_round_trip(tmp_path, lead, middle, trail):
    # A sheet that holds a few cells over 600,000 rows: its used range is read
    # however sparsely they fill it.
    text = "a,b\n" + ",\n" * lead + "1,x\n" + ",\n" * middle + ("2,y\n" if middle else "") + ",\n" * trail
    df = csv_frame(tmp_path, text)
    rows = lead + 1 + middle + (1 if middle else 0) + trail
    assert df.shape() == (rows, 2)
    path = str(tmp_path / "runs.xlsx")
    write_excel(df, path)
    back = read_excel(path)
    # Each column is typed over all its cells (the CSV reader types "a" from
    # its first rows, all null where the run leads).
    assert back.shape() == df.shape() and back.dtypes() == ["I64", "Str"]
    for name in df.column_names():
        assert back.column_str(name) == df.column_str(name)


def test_an_empty_table_writes_an_empty_sheet(tmp_path):
    path = str(tmp_path / "e.xlsx")
    write_excel(DataFrame(), path)
    assert read_excel(path).shape() == (0, 0)
    assert openpyxl.load_workbook(path).sheetnames == ["Sheet1"]


def test_write_failures(tmp_path):
    with raises(OSError, "format error: No such file or directory (os error 2)", whole=True):
        write_excel(DataFrame({"a": [1.0]}), str(tmp_path / "missing" / "w.xlsx"))
    with raises(OSError, "format error: String exceeds Excel's limit of 32,767 characters.", whole=True):
        write_excel(DataFrame({"a": ["x" * 40000]}), str(tmp_path / "long.xlsx"))
    # One column more than a worksheet holds.
    with raises(OSError, "format error: Worksheet row or column index out of range.", whole=True):
        write_excel(DataFrame({f"c{i}": [1.0] for i in range(16385)}), str(tmp_path / "wide.xlsx"))


@pytest.mark.parametrize("call, name", [
    (lambda: read_excel(b"x.xlsx"), "path"),
    (lambda: write_excel({"a": [1]}, "x.xlsx"), "df"),
    (lambda: write_excel(DataFrame(), 3), "path"),
])
def test_argument_errors(call, name):
    with raises(TypeError, f"argument '{name}': "):
        call()
