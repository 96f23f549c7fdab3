// One partial sum per run of 256 consecutive values, added as a fixed pairwise
// tree: strides 128, 64, ..., 1.
@group(0) @binding(0) var<storage, read> input: array<f32>;
@group(0) @binding(1) var<storage, read_write> result: array<f32>;

var<workgroup> wg_data: array<f32, 256>;

fn tree_step(lidx: u32, stride: u32) {
    if (lidx < stride) {
        wg_data[lidx] = wg_data[lidx] + wg_data[lidx + stride];
    }
    workgroupBarrier();
}

@compute @workgroup_size(256, 1, 1)
fn sum_kernel(@builtin(global_invocation_id) gid: vec3<u32>,
              @builtin(local_invocation_id) lid: vec3<u32>,
              @builtin(workgroup_id) wid: vec3<u32>) {
    let gidx = gid.x;
    let lidx = lid.x;
    var value = 0.0;
    if (gidx < arrayLength(&input)) {
        value = input[gidx];
    }
    wg_data[lidx] = value;
    workgroupBarrier();
    // Every invocation reaches every barrier; only the lower half adds. The
    // steps are written out: llvmpipe runs a loop around a barrier about a
    // third slower.
    tree_step(lidx, 128u);
    tree_step(lidx, 64u);
    tree_step(lidx, 32u);
    tree_step(lidx, 16u);
    tree_step(lidx, 8u);
    tree_step(lidx, 4u);
    tree_step(lidx, 2u);
    tree_step(lidx, 1u);
    if (lidx == 0u) {
        result[wid.x] = wg_data[0];
    }
}
