#ifdef GL_FRAGMENT_PRECISION_HIGH
precision highp float;
#else
precision mediump float;
#endif
// What one quad shows (u_kind): 0 a trail, 1 a missile's head, 2 a ring,
// 3 a hot spot on the server's lid. v_loc is the point in the shape's own
// frame in CSS pixels; v_par holds the shape's figures. The output is
// premultiplied.
uniform int u_kind;
uniform float u_dpr;
varying vec2 v_loc;
varying vec3 v_c;
varying vec3 v_par;

// Coverage of the band -h <= x <= h by a pixel centred at t (device pixels).
float band(float t, float h) {
  return clamp(min(t + 0.5, h) - max(t - 0.5, -h), 0.0, 1.0);
}

// Coverage of a disc of radius r at distance d from its centre (CSS pixels).
float disc(float d, float r) {
  return clamp((r - d) * u_dpr + 0.5, 0.0, 1.0);
}

void main() {
  if (u_kind == 0) {
    // x runs along the trail from its start, y across it; v_par: length,
    // fade, half width. Transparent at the start, 0.9 x fade at the head
    // and past it.
    float len = v_par.x;
    float half_w = v_par.z;
    float a = 0.9 * v_par.y * clamp(v_loc.x / len, 0.0, 1.0);
    float half_l = 0.5 * (len + half_w);
    a *= band(v_loc.y * u_dpr, half_w * u_dpr) * band((v_loc.x - half_l) * u_dpr, half_l * u_dpr);
    gl_FragColor = vec4(v_c * a, a);
  } else if (u_kind == 1) {
    // A glow of radius 5 at a quarter opacity under a white 3x3 square.
    float glow = 0.25 * disc(length(v_loc), 5.0);
    float sq = band(v_loc.x * u_dpr, 1.5 * u_dpr) * band(v_loc.y * u_dpr, 1.5 * u_dpr);
    gl_FragColor = vec4(vec3(sq) + v_c * glow * (1.0 - sq), sq + glow * (1.0 - sq));
  } else if (u_kind == 2) {
    // v_par: radius, life, white outline (1) or coloured (0). A fill at
    // 0.18 under a 2 px outline, all at the ring's life as opacity.
    float d = length(v_loc);
    float fill = 0.18 * v_par.y * disc(d, v_par.x);
    float line = v_par.y * band((d - v_par.x) * u_dpr, u_dpr);
    vec3 lc = mix(v_c, vec3(1.0), v_par.z);
    gl_FragColor = vec4(lc * line + v_c * fill * (1.0 - line), line + fill * (1.0 - line));
  } else {
    // v_par: radius, life. Warm white at the centre, the colour at 0.4 of
    // the radius, transparent at the rim; interpolated before premultiplying.
    float t = length(v_loc) / v_par.x;
    vec4 hot = vec4(1.0, 240.0 / 255.0, 200.0 / 255.0, 0.55 * v_par.y);
    vec4 mid = vec4(v_c, 0.35 * v_par.y);
    vec4 rim = vec4(v_c, 0.0);
    vec4 c = t < 0.4 ? mix(hot, mid, t / 0.4) : mix(mid, rim, clamp((t - 0.4) / 0.6, 0.0, 1.0));
    gl_FragColor = vec4(c.rgb * c.a, c.a);
  }
}
