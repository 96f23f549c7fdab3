// [rows, cols] to [cols, rows]; x runs over the input's rows, y over its columns.
struct Dims {
    rows: u32,
    cols: u32,
    _pad0: u32,
    _pad1: u32,
}

@group(0) @binding(0) var<storage, read> input: array<f32>;
@group(0) @binding(1) var<storage, read_write> result: array<f32>;
@group(0) @binding(2) var<uniform> dims: Dims;

@compute @workgroup_size(16, 16, 1)
fn transpose_kernel(@builtin(global_invocation_id) gid: vec3<u32>) {
    let row = gid.x;
    let col = gid.y;
    if (row >= dims.rows || col >= dims.cols) {
        return;
    }
    result[col * dims.rows + row] = input[row * dims.cols + col];
}
