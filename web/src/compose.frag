precision mediump float;
// The sparks' layer (colour and opacity kept apart) premultiplied, to be
// laid over what the canvas holds.
uniform sampler2D u_layer;
uniform vec2 u_size;
void main() {
  vec4 s = texture2D(u_layer, gl_FragCoord.xy / u_size);
  gl_FragColor = vec4(s.rgb * s.a, s.a);
}
