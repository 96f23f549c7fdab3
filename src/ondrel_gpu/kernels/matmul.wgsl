// [m, k] @ [k, n] in 16 x 16 tiles staged in workgroup memory; x runs over the
// result's rows from row0, y over its columns from col0 (one dispatch covers
// a block of the result).
struct Dims {
    m: u32,
    n: u32,
    k: u32,
    row0: u32,
    col0: u32,
    _pad0: u32,
    _pad1: u32,
    _pad2: u32,
}

@group(0) @binding(0) var<storage, read> a: array<f32>;
@group(0) @binding(1) var<storage, read> b: array<f32>;
@group(0) @binding(2) var<storage, read_write> result: array<f32>;
@group(0) @binding(3) var<uniform> dims: Dims;

const TS: u32 = 16u;

var<workgroup> tile_a: array<f32, 256>;
var<workgroup> tile_b: array<f32, 256>;

@compute @workgroup_size(16, 16, 1)
fn matmul_kernel(@builtin(global_invocation_id) gid: vec3<u32>,
                 @builtin(local_invocation_id) lid: vec3<u32>) {
    let row = gid.x + dims.row0;
    let col = gid.y + dims.col0;
    let lr = lid.x;
    let lc = lid.y;
    var sum = 0.0;
    let tiles = (dims.k + TS - 1u) / TS;
    // Every invocation loads (zeros past the edges) and meets the barriers,
    // also those outside the result.
    for (var t = 0u; t < tiles; t = t + 1u) {
        let a_col = t * TS + lc;
        var av = 0.0;
        if (row < dims.m && a_col < dims.k) {
            av = a[row * dims.k + a_col];
        }
        tile_a[lr * TS + lc] = av;
        let b_row = t * TS + lr;
        var bv = 0.0;
        if (b_row < dims.k && col < dims.n) {
            bv = b[b_row * dims.n + col];
        }
        tile_b[lr * TS + lc] = bv;
        workgroupBarrier();
        for (var i = 0u; i < TS; i = i + 1u) {
            sum = sum + tile_a[lr * TS + i] * tile_b[i * TS + lc];
        }
        workgroupBarrier();
    }
    if (row < dims.m && col < dims.n) {
        result[row * dims.n + col] = sum;
    }
}
