attribute vec2 a_o;
attribute vec2 a_v;
attribute float a_t0;
attribute float a_life;
attribute vec3 a_c;
attribute float a_s;
uniform float u_t;
uniform vec2 u_res;
uniform float u_dpr;
uniform vec2 u_shake;
varying vec3 v_c;
varying float v_a;
// SPARK constants
void main() {
  float age = u_t - a_t0;
  if (age < 0.0 || age > a_life) {
    gl_Position = vec4(2.0, 2.0, 2.0, 1.0);
    gl_PointSize = 0.0;
    v_c = vec3(0.0);
    v_a = 0.0;
    return;
  }
  float e = (1.0 - exp(-DRAG * age)) / DRAG;
  vec2 p = a_o + a_v * e + vec2(0.0, GRAVITY) * (age - e) / DRAG + u_shake;
  vec2 clip = p / u_res * 2.0 - 1.0;
  gl_Position = vec4(clip.x, -clip.y, 0.0, 1.0);
  float f = age / a_life;
  v_a = 1.0 - f * f;
  float s = min(1.0, f / COLOR_AFTER);
  v_c = mix(WHITE, a_c, s * s * (3.0 - 2.0 * s));
  gl_PointSize = a_s * u_dpr * (1.0 - SHRINK * f);
}
