attribute vec2 a_pos;
attribute vec2 a_loc;
attribute vec3 a_c;
attribute vec3 a_par;
uniform vec2 u_res;
uniform vec2 u_shake;
varying vec2 v_loc;
varying vec3 v_c;
varying vec3 v_par;
void main() {
  vec2 clip = (a_pos + u_shake) / u_res * 2.0 - 1.0;
  gl_Position = vec4(clip.x, -clip.y, 0.0, 1.0);
  v_loc = a_loc;
  v_c = a_c;
  v_par = a_par;
}
