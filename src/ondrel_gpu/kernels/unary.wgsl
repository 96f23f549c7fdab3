// One operand, element by element.
@group(0) @binding(0) var<storage, read> input: array<f32>;
@group(0) @binding(1) var<storage, read_write> result: array<f32>;

// Beyond this magnitude exp overflows f32 and the quotient below would be
// inf / inf; tanh is ±1 there (it already is from |x| ≈ 9).
const TANH_SATURATION: f32 = 88.0;

@compute @workgroup_size(256, 1, 1)
fn relu_kernel(@builtin(global_invocation_id) gid: vec3<u32>) {
    let idx = gid.x;
    if (idx < arrayLength(&input)) {
        result[idx] = max(input[idx], 0.0);
    }
}

@compute @workgroup_size(256, 1, 1)
fn sigmoid_kernel(@builtin(global_invocation_id) gid: vec3<u32>) {
    let idx = gid.x;
    if (idx < arrayLength(&input)) {
        result[idx] = 1.0 / (1.0 + exp(-input[idx]));
    }
}

@compute @workgroup_size(256, 1, 1)
fn tanh_kernel(@builtin(global_invocation_id) gid: vec3<u32>) {
    let idx = gid.x;
    if (idx < arrayLength(&input)) {
        let x = input[idx];
        let e = exp(x);
        let em = exp(-x);
        result[idx] = select((e - em) / (e + em), sign(x), abs(x) > TANH_SATURATION);
    }
}

@compute @workgroup_size(256, 1, 1)
fn negate_kernel(@builtin(global_invocation_id) gid: vec3<u32>) {
    let idx = gid.x;
    if (idx < arrayLength(&input)) {
        result[idx] = -input[idx];
    }
}

@compute @workgroup_size(256, 1, 1)
fn exp_kernel(@builtin(global_invocation_id) gid: vec3<u32>) {
    let idx = gid.x;
    if (idx < arrayLength(&input)) {
        result[idx] = exp(input[idx]);
    }
}

@compute @workgroup_size(256, 1, 1)
fn log_kernel(@builtin(global_invocation_id) gid: vec3<u32>) {
    let idx = gid.x;
    if (idx < arrayLength(&input)) {
        result[idx] = log(input[idx]);
    }
}
