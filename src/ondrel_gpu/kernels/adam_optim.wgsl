// One Adam step in place, with the bias corrections of this step (no weight decay).
// The root of v is taken before the bias correction divides it: v itself stays
// finite for gradients up to about 5.8e20, where v / bc2 (1000 g^2 on the first
// step) would overflow from about 1.8e19 and stop the step.
struct Hyperparams {
    lr: f32,
    beta1: f32,
    beta2: f32,
    eps: f32,
    bc1: f32,
    bc2: f32,
    _pad0: f32,
    _pad1: f32,
}

@group(0) @binding(0) var<storage, read_write> params: array<f32>;
@group(0) @binding(1) var<storage, read> grads: array<f32>;
@group(0) @binding(2) var<storage, read_write> m: array<f32>;
@group(0) @binding(3) var<storage, read_write> v: array<f32>;
@group(0) @binding(4) var<uniform> hp: Hyperparams;

@compute @workgroup_size(256, 1, 1)
fn adam_step(@builtin(global_invocation_id) gid: vec3<u32>) {
    let idx = gid.x;
    if (idx >= arrayLength(&params)) {
        return;
    }
    let g = grads[idx];
    let new_m = hp.beta1 * m[idx] + (1.0 - hp.beta1) * g;
    m[idx] = new_m;
    let new_v = hp.beta2 * v[idx] + (1.0 - hp.beta2) * g * g;
    v[idx] = new_v;
    let m_hat = new_m / hp.bc1;
    let v_hat_root = sqrt(new_v) / sqrt(hp.bc2);
    params[idx] = params[idx] - hp.lr * m_hat / (v_hat_root + hp.eps);
}
