precision mediump float;
// SPARK constants
varying vec3 v_c;
varying float v_a;
void main() {
  float d = length(gl_PointCoord - vec2(0.5));
  float s = clamp((0.5 - d) / RIM, 0.0, 1.0);
  float a = s * s * (3.0 - 2.0 * s);
  float q = clamp((CORE - d) / CORE, 0.0, 1.0);
  float core = q * q * (3.0 - 2.0 * q);
  gl_FragColor = vec4(v_c * (GLOW + core), clamp(a * v_a * GAIN, 0.0, 1.0));
}
