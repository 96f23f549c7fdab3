// One partial sum per run of 256 consecutive values, added as a fixed pairwise
// tree: strides 128, 64, ..., 1.
@group(0) @binding(0) var<storage, read> input: array<f32>;
@group(0) @binding(1) var<storage, read_write> result: array<f32>;

var<workgroup> wg_data: array<f32, 256>;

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
    // Every invocation reaches every barrier; only the lower half adds.
    for (var stride = 128u; stride > 0u; stride = stride / 2u) {
        if (lidx < stride) {
            wg_data[lidx] = wg_data[lidx] + wg_data[lidx + stride];
        }
        workgroupBarrier();
    }
    if (lidx == 0u) {
        result[wid.x] = wg_data[0];
    }
}
