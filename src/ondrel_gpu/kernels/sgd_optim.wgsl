// One SGD step in place: L2 weight decay, then momentum, then the update.
struct Hyperparams {
    lr: f32,
    momentum: f32,
    weight_decay: f32,
    _pad: f32,
}

@group(0) @binding(0) var<storage, read_write> params: array<f32>;
@group(0) @binding(1) var<storage, read> grads: array<f32>;
@group(0) @binding(2) var<storage, read_write> velocity: array<f32>;
@group(0) @binding(3) var<uniform> hp: Hyperparams;

@compute @workgroup_size(256, 1, 1)
fn sgd_step(@builtin(global_invocation_id) gid: vec3<u32>) {
    let idx = gid.x;
    if (idx >= arrayLength(&params)) {
        return;
    }
    var g = grads[idx];
    if (hp.weight_decay > 0.0) {
        g = g + hp.weight_decay * params[idx];
    }
    if (hp.momentum > 0.0) {
        let v = hp.momentum * velocity[idx] + g;
        velocity[idx] = v;
        g = v;
    }
    params[idx] = params[idx] - hp.lr * g;
}
