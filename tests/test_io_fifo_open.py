"""Ctrl-C while a reader or a writer waits in the open of a FIFO that no
process opens at its other end, or a reader in its first read of a FIFO whose
writer writes nothing: the call raises KeyboardInterrupt at once, with no
descriptor left open and no file made beside the FIFO."""
import pytest

from helpers import interrupted_at_a_fifo

# Each family of files opened through the file layer: the FIFO's name (whose
# extension picks the format where the call goes by it), its writer and its
# reader (None where the family has none).
FAMILIES = {
    "npy": ("fifo", "od.io.write_npy(t, path)", "od.io.read_npy(path)"),
    "npz": ("fifo", "od.io.write_npz({'x': t}, path)", "od.io.read_npz(path)"),
    "hdf5": ("fifo", "od.io.write_hdf5_dataset(t, path, 'x')", "od.io.read_hdf5_dataset(path, 'x')"),
    "csv": ("fifo", "od.io.write_csv(df, path)", "od.io.read_csv(path)"),
    "json": ("fifo", "od.io.write_json(df, path)", "od.io.read_json(path)"),
    "avro": ("fifo", "od.io.write_avro(df, path)", "od.io.read_avro(path)"),
    "orc": ("fifo", "od.io.write_orc(df, path)", "od.io.read_orc(path)"),
    "parquet": ("fifo", "od.io.write_parquet(df, path)", "od.io.read_parquet(path)"),
    "arrow": ("fifo", "od.io.write_arrow(df, path)", "od.io.read_arrow(path)"),
    "excel": ("fifo.xlsx", "od.io.write_excel(df, path)", "od.io.read_excel(path)"),
    "safetensors": ("fifo", "od.nn.save_safetensors(path, {'x': t})", "od.nn.load_safetensors(path)"),
    "weights": ("fifo", "od.nn.save_weights(path, [od.nn.Variable([1.0])])", "od.nn.load_weights(path)"),
    "onnx": ("fifo", None, "od.nn.load_onnx_model(path)"),
    "model": ("fifo", "od.ml.save_model('PCA', path, od.ml.PCA(1))", "od.ml.load_model('PCA', path)"),
    "image": ("fifo.ppm", "od.image.Image.zeros(2, 2).save(path)", "od.image.Image.open(path)"),
    "audio": ("fifo.wav", "od.signal.write_wav(path, [0.0, 0.5])", "od.signal.read_wav(path)"),
    "chart": ("fifo.svg", "od.viz.Figure().save_svg(path)", None),
}

STOPPED = {"outcome": "KeyboardInterrupt", "left_open": []}

# Read only by seeking to their ends: a pipe is refused at once, before any read.
SEEKING = {"npz", "hdf5", "parquet", "arrow"}


@pytest.mark.parametrize("family", [f for f, (_, write, _) in FAMILIES.items() if write])
def test_ctrl_c_stops_a_writer_waiting_for_a_reader(tmp_path, family):
    name, write, _ = FAMILIES[family]
    assert interrupted_at_a_fifo(tmp_path, write, name) == STOPPED


@pytest.mark.parametrize("family, waits_in", [(f, waits_in) for f, (_, _, read) in FAMILIES.items() if read
                                             for waits_in in ("open", "read") if waits_in == "open" or f not in SEEKING])
def test_ctrl_c_stops_a_reader_waiting_for_a_writer(tmp_path, family, waits_in):
    # In the read, a writer holds the FIFO open and writes nothing.
    name, _, read = FAMILIES[family]
    assert interrupted_at_a_fifo(tmp_path, read, name, held=waits_in == "read") == STOPPED
