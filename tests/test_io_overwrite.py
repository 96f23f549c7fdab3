"""A file written over an existing one: the writers hand its bytes to the disk
as they go (the system would otherwise write the truncated file out in one
uninterruptible step at its close), and it reads back whole."""
import numpy as np
import pytest

import dizidoda as od


@pytest.mark.parametrize("name", ["safetensors", "hdf5", "npy", "npz", "csv", "json", "avro", "parquet", "arrow", "orc"])
def test_a_file_written_over_reads_back_whole(tmp_path, name):
    # 12 MB of doubles, past the 8 MiB span of each hand-off; the second
    # write truncates the first one's file
    values = np.arange(1_500_000, dtype=float) * 0.5
    path = str(tmp_path / "f")
    for scale in (1.0, -3.0):
        v = values * scale
        if name == "safetensors":
            od.nn.save_safetensors(path, {"x": od.Tensor(v.tolist())})
            got = np.array(od.nn.load_safetensors(path)["x"].to_list())
        elif name == "hdf5":
            od.io.write_hdf5_dataset(od.Tensor(v.tolist()), path, "x")
            got = np.array(od.io.read_hdf5_dataset(path, "x").to_list())
        elif name == "npy":
            od.io.write_npy(od.Tensor(v.tolist()), path)
            got = np.load(path)
        elif name == "npz":
            od.io.write_npz({"x": od.Tensor(v.tolist())}, path)
            got = np.load(path)["x"]
        else:
            frame = od.DataFrame({"v": v.tolist()})
            getattr(od.io, "write_" + name)(frame, path)
            got = np.array(getattr(od.io, "read_" + name)(path)["v"])
    np.testing.assert_array_equal(got, values * -3.0)
