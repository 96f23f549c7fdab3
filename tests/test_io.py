"""The io submodule as a whole: its function table in order, and the published
signatures and docstrings of its JSON, Parquet, Arrow IPC, SQLite, NPY, NPZ and Avro
functions."""
import sys

import pytest

from dizidoda import _native

# The full table of the submodule, in registration order; formats land one at a
# time, each at its place.
TABLE = ["read_csv", "write_csv", "read_json", "write_json", "read_parquet", "write_parquet", "read_excel",
         "write_excel", "read_arrow", "write_arrow", "read_sql", "read_npy", "write_npy", "read_npz", "write_npz",
         "read_hdf5_dataset", "write_hdf5_dataset", "list_hdf5_datasets", "read_orc", "write_orc", "read_avro",
         "write_avro"]


def test_functions_are_registered_in_table_order():
    m = _native.io
    registered = [n for n in TABLE if hasattr(m, n)]
    assert m.__all__ == registered
    assert {"read_csv", "write_csv", "read_json", "write_json", "read_parquet", "write_parquet", "read_arrow",
            "write_arrow", "read_sql", "read_npy", "write_npy", "read_npz", "write_npz", "read_avro",
            "write_avro"} <= set(registered)
    assert "io" in _native.__all__ and _native.__all__.index("io") == _native.__all__.index("random") + 1
    assert not any(k.endswith(".io") and v is m for k, v in sys.modules.items())


@pytest.mark.parametrize("name, signature, doc", [
    ("read_json", "(path, orient=None)",
     'Read a JSON file into a DataFrame.\n\n  df = od.io.read_json("data.json")\n'
     '  df = od.io.read_json("data.json", orient="columns")'),
    ("write_json", "(df, path, orient=None, pretty=None)",
     'Write a DataFrame to a JSON file.\n\n  od.io.write_json(df, "output.json")\n'
     '  od.io.write_json(df, "output.json", orient="columns", pretty=True)'),
    ("read_parquet", "(path)", 'Read a Parquet file into a DataFrame.\n\n  df = od.io.read_parquet("data.parquet")'),
    ("write_parquet", "(df, path)",
     'Write a DataFrame to a Parquet file.\n\n  od.io.write_parquet(df, "output.parquet")'),
    ("read_arrow", "(path)", 'Read an Arrow IPC file into a DataFrame.\n\n  df = od.io.read_arrow("data.arrow")'),
    ("write_arrow", "(df, path)",
     'Write a DataFrame to an Arrow IPC file.\n\n  od.io.write_arrow(df, "output.arrow")'),
    ("read_sql", "(query, db_path)",
     "Execute a SQL query against a SQLite database and return the results\nas a DataFrame.\n\n"
     '  df = od.io.read_sql("SELECT * FROM users", "data.db")'),
    ("read_npy", "(path)", 'Read a `.npy` file into a Tensor.\n\n  t = od.io.read_npy("data.npy")'),
    ("write_npy", "(tensor, path)", 'Write a Tensor to a `.npy` file.\n\n  od.io.write_npy(tensor, "output.npy")'),
    ("read_npz", "(path)",
     'Read a `.npz` archive into a dict of Tensors.\n\n  tensors = od.io.read_npz("data.npz")  # -> {"arr_0": Tensor, ...}'),
    ("write_npz", "(tensors, path)",
     'Write a dict of Tensors to a `.npz` archive.\n\n  od.io.write_npz({"a": tensor_a, "b": tensor_b}, "output.npz")'),
    ("read_avro", "(path)", 'Read an Avro container file into a DataFrame.\n\n  df = od.io.read_avro("data.avro")'),
    ("write_avro", "(df, path)", 'Write a DataFrame to an Avro container file.\n\n  od.io.write_avro(df, "output.avro")'),
])
def test_signatures_and_docstrings(name, signature, doc):
    f = getattr(_native.io, name)
    assert f.__text_signature__ == signature and f.__doc__ == doc
