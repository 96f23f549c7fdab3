// One operand and one scalar.
struct Params {
    scalar: f32,
}

@group(0) @binding(0) var<storage, read> input: array<f32>;
@group(0) @binding(1) var<storage, read_write> result: array<f32>;
@group(0) @binding(2) var<uniform> params: Params;

@compute @workgroup_size(256, 1, 1)
fn add_scalar_kernel(@builtin(global_invocation_id) gid: vec3<u32>) {
    let idx = gid.x;
    if (idx < arrayLength(&input)) {
        result[idx] = input[idx] + params.scalar;
    }
}

@compute @workgroup_size(256, 1, 1)
fn mul_scalar_kernel(@builtin(global_invocation_id) gid: vec3<u32>) {
    let idx = gid.x;
    if (idx < arrayLength(&input)) {
        result[idx] = input[idx] * params.scalar;
    }
}
