"""read_excel reads the first worksheet: chart sheets, dialog sheets, macro sheets and
modules before it are passed over in XLSX (a workbook written by xlsxwriter, and
hand-made packages), XLSB and XLS (hand-built records); openpyxl, xlrd and pandas
read the same sheet. An ODS workbook has no sheets of those kinds: a chart there is
a drawing in a table, and a table that holds only a chart is an empty worksheet."""
import io
import struct
import zipfile

import openpyxl
import pandas as pd
import pytest
import xlrd
import xlsxwriter

from conftest import raises
from dizidoda import _native
from helpers import put
from test_io_excel import DOC, MAIN, PKG, RELNS, XLSX_TYPES, ods_parts, table, zipped
from test_io_excel_binary import (bcell, bof, compound, label_sst, number, rec, row_header, sheet_relationship,
                                  wide, workbook, xlsb)

read_excel = _native.io.read_excel

DATA = {"a": ("I64", [1, 2]), "b": ("F64", [3.5, 4.0])}
NO_SHEET = "format error: sheet index 0 out of bounds"


def chart_first_xlsxwriter(path, worksheets):
    """A chart sheet, then `worksheets` (lists of rows), as xlsxwriter writes them."""
    wb = xlsxwriter.Workbook(str(path))
    chartsheet = wb.add_chartsheet()
    chart = wb.add_chart({"type": "line"})
    chart.add_series({"values": "=Data!$A$2:$A$3"})
    chartsheet.set_chart(chart)
    for i, rows in enumerate(worksheets):
        ws = wb.add_worksheet("Data" if i == 0 else f"More{i}")
        for r, row in enumerate(rows):
            ws.write_row(r, 0, row)
    wb.close()
    return str(path)


ROWS = [["a", "b"], [1, 3.5], [2, 4]]


def test_an_xlsxwriter_chart_sheet_before_the_data_is_passed_over(tmp_path):
    path = chart_first_xlsxwriter(tmp_path / "chart.xlsx", [ROWS])
    assert table(read_excel(path)) == DATA
    book = openpyxl.load_workbook(path)
    assert book.sheetnames == ["Chart1", "Data"] and [ws.title for ws in book.worksheets] == ["Data"]
    assert pd.read_excel(path, engine="openpyxl").to_dict("list") == {"a": [1, 2], "b": [3.5, 4.0]}


def test_an_empty_first_worksheet_after_a_chart_sheet_reads_as_empty(tmp_path):
    path = chart_first_xlsxwriter(tmp_path / "empty.xlsx", [[], ROWS])
    assert read_excel(path).shape() == (0, 0)
    assert pd.read_excel(path, engine="openpyxl").shape == (0, 0)


# --- hand-made packages, one per kind of sheet ------------------------------------------------

def cells_xml(rows):
    """<sheetData> rows of inline strings and numbers."""
    def cell(r, c, v):
        ref = f"{'ABCDEFGH'[c]}{r + 1}"
        if isinstance(v, str):
            return f'<c r="{ref}" t="inlineStr"><is><t>{v}</t></is></c>'
        return f'<c r="{ref}"><v>{v}</v></c>'
    return "<sheetData>" + "".join(f'<row r="{r + 1}">' + "".join(cell(r, c, v) for c, v in enumerate(row)) + "</row>"
                                   for r, row in enumerate(rows)) + "</sheetData>"


# Each kind's part as a writer lays it out; the dialog and macro sheets hold cells of
# their own, which a reader that took them for worksheets would read.
OTHER_XLSX = {
    "chartsheet": f'<chartsheet {MAIN} {RELNS}><sheetViews><sheetView workbookViewId="0"/></sheetViews>'
                  '<drawing r:id="rId1"/></chartsheet>',
    "dialogsheet": f'<dialogsheet {MAIN}>{cells_xml([["dialog"], ["x"]])}</dialogsheet>',
    "xlMacrosheet": f'<xm:macrosheet xmlns:xm="http://schemas.microsoft.com/office/excel/2006/main" {MAIN}>'
                    f'{cells_xml([["macro"], ["=RETURN()"]])}</xm:macrosheet>',
    "xlIntlMacrosheet": f'<xm:macrosheet xmlns:xm="http://schemas.microsoft.com/office/excel/2006/main" {MAIN}>'
                        f'{cells_xml([["intl"], [1]])}</xm:macrosheet>',
}
WORKSHEET = f"<worksheet {MAIN}>{cells_xml(ROWS)}</worksheet>"
EMPTY_WORKSHEET = f"<worksheet {MAIN}><sheetData/></worksheet>"


def xlsx_package(sheets):
    """An XLSX package of `sheets`, (name, relationship kind, part XML) triples."""
    rels = "".join(f'<Relationship Id="rId{i + 1}" Type="{sheet_relationship(kind)}" Target="sheets/s{i + 1}.xml"/>'
                   for i, (_, kind, _) in enumerate(sheets))
    parts = {
        "[Content_Types].xml": XLSX_TYPES,
        "_rels/.rels": f'<Relationships xmlns="{PKG}"><Relationship Id="rId1" Type="{DOC}/officeDocument" '
                       'Target="xl/workbook.xml"/></Relationships>',
        "xl/workbook.xml": f'<workbook {MAIN} {RELNS}><sheets>'
                           + "".join(f'<sheet name="{name}" sheetId="{i + 1}" r:id="rId{i + 1}"/>'
                                     for i, (name, _, _) in enumerate(sheets)) + "</sheets></workbook>",
        "xl/_rels/workbook.xml.rels": f'<Relationships xmlns="{PKG}">{rels}</Relationships>',
    }
    parts.update({f"xl/sheets/s{i + 1}.xml": xml for i, (_, _, xml) in enumerate(sheets)})
    return zipped(parts)


def xlsx_book(first, then):
    """`first`: the kinds of the sheets before the worksheets `then` (parts)."""
    return xlsx_package([(f"{k}{i}", k, OTHER_XLSX[k]) for i, k in enumerate(first)]
                        + [(f"W{i}", "worksheet", xml) for i, xml in enumerate(then)])


XLSB_ROWS = (row_header(0) + bcell(6, 0, wide("a")) + bcell(6, 1, wide("b"))
             + row_header(1) + bcell(5, 0, struct.pack("<d", 1)) + bcell(5, 1, struct.pack("<d", 3.5))
             + row_header(2) + bcell(5, 0, struct.pack("<d", 2)) + bcell(5, 1, struct.pack("<d", 4)))
OTHER_XLSB = row_header(0) + bcell(6, 0, wide("z"))


def xlsb_book(first, then):
    sheets = [(f"{k}{i}", OTHER_XLSB) for i, k in enumerate(first)] + [(f"W{i}", r) for i, r in enumerate(then)]
    return xlsb(sheets, kinds=list(first) + ["worksheet"] * len(then))


XLS_STRINGS = ["a", "b", "other"]
XLS_ROWS = (label_sst(0, 0, 0) + label_sst(0, 1, 1) + number(1, 0, 1.0) + number(1, 1, 3.5)
            + number(2, 0, 2.0) + number(2, 1, 4.0))
# A worksheet's opening records as writers put them (no dialog flag in WSBOOL),
# and a dialog sheet's: the same with fDialog set.
WSBOOL = rec(0x0081, struct.pack("<H", 0x04C1))
DIALOG_WSBOOL = rec(0x0081, struct.pack("<H", 0x04D1))
OPENING = rec(0x000D, struct.pack("<H", 1)) + rec(0x000C, struct.pack("<H", 100))  # CALCMODE, CALCCOUNT
OTHER_XLS = {
    "chart": lambda: (rec(0x1002, bytes(16)), 2),  # the chart's CHART record
    "macro": lambda: (label_sst(0, 0, 2), 1),
    "module": lambda: (b"", 6),
    "dialog": lambda: (OPENING + DIALOG_WSBOOL + label_sst(0, 0, 2), 0),
}


def xls_book(first, then):
    sheets = [(f"{k}{i}", *OTHER_XLS[k]()) for i, k in enumerate(first)]
    sheets += [(f"W{i}", OPENING + WSBOOL + r) for i, r in enumerate(then)]
    return compound(workbook(*sheets, strings=XLS_STRINGS))


FORMATS = {
    "xlsx": (xlsx_book, WORKSHEET, EMPTY_WORKSHEET, list(OTHER_XLSX)),
    "xlsb": (xlsb_book, XLSB_ROWS, b"", ["chartsheet", "dialogsheet", "xlMacrosheet", "xlIntlMacrosheet"]),
    "xls": (xls_book, XLS_ROWS, b"", list(OTHER_XLS)),
}
CASES = [(ext, kind) for ext, (_, _, _, kinds) in FORMATS.items() for kind in kinds]


@pytest.mark.parametrize("ext, kind", CASES)
def test_sheets_that_are_not_worksheets_are_passed_over(tmp_path, ext, kind):
    make, rows, empty, _ = FORMATS[ext]
    path = put(tmp_path, make([kind], [rows]), f"first.{ext}")
    assert table(read_excel(path)) == DATA
    # An empty worksheet is still the first one, and reads as empty.
    path = put(tmp_path, make([kind, kind], [empty, rows]), f"empty.{ext}")
    assert read_excel(path).shape() == (0, 0)


@pytest.mark.parametrize("ext", FORMATS)
def test_a_workbook_of_other_sheets_only_has_no_first_worksheet(tmp_path, ext):
    make, _, _, kinds = FORMATS[ext]
    with raises(OSError, NO_SHEET, whole=True):
        read_excel(put(tmp_path, make(kinds, []), f"none.{ext}"))


@pytest.mark.filterwarnings("ignore:Unknown worksheet reference")  # the chart's data is in no sheet
def test_peers_read_the_same_first_worksheet(tmp_path):
    # pandas finds no worksheet in a workbook of a chart sheet alone. xlrd leaves
    # chart and macro sheets and modules out of its sheets (a dialog sheet, of the
    # worksheet kind, it reads as one).
    with pytest.raises(ValueError, match="0 worksheets found"):
        pd.read_excel(chart_first_xlsxwriter(tmp_path / "only.xlsx", []), engine="openpyxl")
    path = put(tmp_path, xls_book(["chart", "macro", "module", "dialog"], [XLS_ROWS]), "peer.xls")
    assert xlrd.open_workbook(path, on_demand=True).sheet_names() == ["dialog3", "W0"]
    assert table(read_excel(path)) == DATA


MANIFEST = ('<manifest:manifest xmlns:manifest="urn:oasis:names:tc:opendocument:xmlns:manifest:1.0" '
            'manifest:version="1.2"><manifest:file-entry manifest:full-path="/" '
            'manifest:media-type="application/vnd.oasis.opendocument.spreadsheet"/>'
            '<manifest:file-entry manifest:full-path="content.xml" manifest:media-type="text/xml"/>'
            '</manifest:manifest>')


def test_an_ods_table_that_holds_only_a_chart_is_an_empty_worksheet(tmp_path):
    # What a spreadsheet program makes of a chart sheet in ODS: a table with the
    # chart's frame among its shapes and no cells. It is read, as pandas reads it.
    chart = ('<table:shapes><draw:frame xmlns:draw="urn:oasis:names:tc:opendocument:xmlns:drawing:1.0">'
             '<draw:object><office:document><office:body><office:chart><table:table table:name="local">'
             '<table:table-row><table:table-cell office:value-type="float" office:value="9"/></table:table-row>'
             '</table:table></office:chart></office:body></office:document></draw:object></draw:frame>'
             '</table:shapes>')
    data = ('<table:table table:name="Data"><table:table-row>'
            '<table:table-cell office:value-type="string"><text:p>a</text:p></table:table-cell></table:table-row>'
            '<table:table-row><table:table-cell office:value-type="float" office:value="1"/></table:table-row>'
            '</table:table>')
    content = ods_parts(f'<table:table table:name="Chart1">{chart}</table:table>{data}')
    with zipfile.ZipFile(io.BytesIO(content)) as z:
        parts = {name: z.read(name) for name in z.namelist()}
    parts["META-INF/manifest.xml"] = MANIFEST  # what odfpy needs beside
    path = put(tmp_path, zipped(parts), "c.ods")
    assert read_excel(path).shape() == (0, 0)
    assert pd.read_excel(path, engine="odf").shape == (0, 0)
