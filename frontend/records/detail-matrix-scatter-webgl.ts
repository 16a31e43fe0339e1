// Detection points of the detail matrix drawn by WebGL2: one instanced draw for the row bands and
// one for the points. Loaded on demand; any failure answers false and the matrix draws with Canvas 2D.
import type { DetectionMarker, RowGroups } from "./detail-matrix-view-model";
import { jitterOffsetPx } from "./detail-matrix-view-model";
import { DETECTION_ROW_CENTER, ROW_BAND_HEIGHT, ROW_BAND_OFFSET } from "./detail-matrix-geometry";
import type { MatrixBodyInput, PointHighlights } from "./detail-matrix-rendering";
import {
  POINT_RADIUS,
  RING_OUTER_RADIUS,
  SELF_PLUS_HALF_SIZE_PX,
  SELF_PLUS_HALF_WIDTH_PX,
  pointStyle,
  readMatrixColors,
  sizeCanvasForRatio,
  visibleRowsOf,
} from "./detail-matrix-rendering";

export interface ScatterWebglInput extends MatrixBodyInput, PointHighlights {
  onStats?: (stats: WebglDrawStats) => void;
}

export interface WebglDrawStats {
  renderer: "webgl2";
  total_ms: number;
  renderer_acquire_ms: number;
  context_created: boolean;
  canvas_resize_ms: number;
  style_ms: number;
  row_band_build_ms: number;
  point_build_ms: number;
  gpu_submit_ms: number;
  visible_row_count: number;
  row_band_count: number;
  source_detection_count: number;
  point_count: number;
  highlighted_point_count: number;
  muted_point_count: number;
  point_cache_hit: boolean;
  rect_buffer_bytes: number;
  point_buffer_bytes: number;
  rect_buffer_resized: boolean;
  point_buffer_resized: boolean;
  point_buffer_uploaded: boolean;
  dpr: number;
  canvas_width_px: number;
  canvas_height_px: number;
}

const BAND_FLOATS = 8;
const POINT_FLOATS = 17;

const BAND_VERTEX = `#version 300 es
precision highp float;
in vec2 aCorner;
in vec4 aRect;
in vec4 aColor;
uniform vec2 uViewport;
out vec4 vColor;
void main() {
  vec2 p = aRect.xy + aCorner * aRect.zw;
  gl_Position = vec4(p.x / uViewport.x * 2.0 - 1.0, 1.0 - p.y / uViewport.y * 2.0, 0.0, 1.0);
  vColor = aColor;
}`;

const BAND_FRAGMENT = `#version 300 es
precision mediump float;
in vec4 vColor;
out vec4 outColor;
void main() {
  outColor = vColor;
}`;

const POINT_VERTEX = `#version 300 es
precision highp float;
in vec2 aCorner;
in vec3 aTimeYRadius;
in vec4 aFillColor;
in vec4 aRingColor;
in vec2 aRingBounds;
in vec4 aOverlayColor;
uniform vec2 uViewport;
uniform vec2 uDomainMillis;
out vec2 vLocal;
out float vRadius;
out vec4 vFill;
out vec4 vRing;
out vec2 vRingBounds;
out vec4 vCross;
void main() {
  float x = (aTimeYRadius.x - uDomainMillis.x) / uDomainMillis.y * uViewport.x;
  float crossHalf = aOverlayColor.a > 0.001 ? ${SELF_PLUS_HALF_SIZE_PX.toFixed(2)} + 1.0 : 0.0;
  float halfSize = max(max(aRingBounds.y, aTimeYRadius.z), crossHalf);
  vec2 local = aCorner * halfSize;
  vec2 p = vec2(x, aTimeYRadius.y) + local;
  gl_Position = vec4(p.x / uViewport.x * 2.0 - 1.0, 1.0 - p.y / uViewport.y * 2.0, 0.0, 1.0);
  vLocal = local;
  vRadius = aTimeYRadius.z;
  vFill = aFillColor;
  vRing = aRingColor;
  vRingBounds = aRingBounds;
  vCross = aOverlayColor;
}`;

const POINT_FRAGMENT = `#version 300 es
precision mediump float;
in vec2 vLocal;
in float vRadius;
in vec4 vFill;
in vec4 vRing;
in vec2 vRingBounds;
in vec4 vCross;
out vec4 outColor;
const float SELF_PLUS_HALF_SIZE_PX = ${SELF_PLUS_HALF_SIZE_PX.toFixed(2)};
const float SELF_PLUS_HALF_WIDTH_PX = ${SELF_PLUS_HALF_WIDTH_PX.toFixed(2)};
float disc(float r, float d) {
  return 1.0 - smoothstep(r - 1.0, r + 1.0, d);
}
float bar(vec2 p, vec2 halfExtent) {
  vec2 inside = 1.0 - smoothstep(halfExtent - 0.5, halfExtent + 0.5, abs(p));
  return inside.x * inside.y;
}
void main() {
  float d = length(vLocal);
  float fillAlpha = vFill.a * disc(vRadius, d);
  float ringAlpha = vRing.a * max(disc(vRingBounds.y, d) - disc(vRingBounds.x, d), 0.0);
  float crossMask = max(
    bar(vLocal, vec2(SELF_PLUS_HALF_WIDTH_PX, SELF_PLUS_HALF_SIZE_PX)),
    bar(vLocal, vec2(SELF_PLUS_HALF_SIZE_PX, SELF_PLUS_HALF_WIDTH_PX)));
  float crossAlpha = vCross.a * crossMask;
  float alpha = max(fillAlpha, max(ringAlpha, crossAlpha));
  if (alpha <= 0.001) discard;
  vec3 color = vFill.rgb;
  if (ringAlpha > 0.001) color = vRing.rgb;
  if (crossAlpha > 0.001) color = vCross.rgb;
  outColor = vec4(color, alpha);
}`;

interface InstanceBuffer {
  buffer: WebGLBuffer;
  capacity: number;
}

interface ProgramState {
  program: WebGLProgram;
  corners: WebGLBuffer;
  instances: InstanceBuffer;
  uniforms: Record<string, WebGLUniformLocation>;
  attributes: Record<string, number>;
}

interface PointCache {
  rowSignature: string;
  detectionsByRow: RowGroups<DetectionMarker>;
  opacity: number;
  highlightedTransmitters: ReadonlySet<string>;
  highlightColorByTransmitter: ReadonlyMap<string, string>;
  highlightedReceivers: ReadonlySet<string>;
  colorByTransmitter: ReadonlyMap<string, string>;
  foreground: readonly number[];
  data: Float32Array;
  timeBaseMicros: number;
  sourceCount: number;
  highlightedCount: number;
  mutedCount: number;
}

interface RendererState {
  gl: WebGL2RenderingContext;
  bands: ProgramState;
  points: ProgramState;
  uploadedPoints: Float32Array | null;
  uploadedPointBytes: number;
  pointCache: PointCache | null;
}

const renderers = new WeakMap<HTMLCanvasElement, RendererState>();
const failedCanvases = new WeakSet<HTMLCanvasElement>();
const colorTable = new Map<string, readonly number[]>();
let colorSurface: CanvasRenderingContext2D | null | undefined;

const now = () => performance.now();

/** A colour text as four floats 0-1, painted over black and read back; cached per text. */
function colorFloats(color: string): readonly number[] {
  const cached = colorTable.get(color);
  if (cached) return cached;
  if (colorSurface === undefined) {
    colorSurface =
      typeof document === "undefined"
        ? null
        : (() => {
            const surface = document.createElement("canvas");
            surface.width = 1;
            surface.height = 1;
            return surface.getContext("2d", { willReadFrequently: true });
          })();
  }
  let floats: readonly number[] = [0, 0, 0, 1];
  if (colorSurface) {
    colorSurface.globalAlpha = 1;
    colorSurface.fillStyle = "#000";
    colorSurface.fillRect(0, 0, 1, 1);
    colorSurface.fillStyle = color;
    colorSurface.fillRect(0, 0, 1, 1);
    const pixel = colorSurface.getImageData(0, 0, 1, 1).data;
    floats = [pixel[0] / 255, pixel[1] / 255, pixel[2] / 255, pixel[3] / 255];
  }
  colorTable.set(color, floats);
  return floats;
}

function compile(gl: WebGL2RenderingContext, type: number, source: string): WebGLShader {
  const shader = gl.createShader(type);
  if (!shader) throw new Error("Unable to create WebGL program");
  gl.shaderSource(shader, source);
  gl.compileShader(shader);
  if (!gl.getShaderParameter(shader, gl.COMPILE_STATUS)) {
    const log = gl.getShaderInfoLog(shader) || "unknown compile error";
    gl.deleteShader(shader);
    throw new Error(`Unable to compile WebGL shader: ${log}`);
  }
  return shader;
}

function createBuffer(gl: WebGL2RenderingContext): WebGLBuffer {
  const buffer = gl.createBuffer();
  if (!buffer) throw new Error("Unable to create WebGL buffer");
  return buffer;
}

function createProgram(
  gl: WebGL2RenderingContext,
  vertex: string,
  fragment: string,
  corners: readonly number[],
  uniformNames: readonly string[],
  attributeNames: readonly string[],
): ProgramState {
  const program = gl.createProgram();
  if (!program) throw new Error("Unable to create WebGL program");
  gl.attachShader(program, compile(gl, gl.VERTEX_SHADER, vertex));
  gl.attachShader(program, compile(gl, gl.FRAGMENT_SHADER, fragment));
  gl.linkProgram(program);
  if (!gl.getProgramParameter(program, gl.LINK_STATUS)) {
    throw new Error(`Unable to link WebGL program: ${gl.getProgramInfoLog(program) || "unknown link error"}`);
  }
  const uniforms: Record<string, WebGLUniformLocation> = {};
  for (const name of uniformNames) {
    const location = gl.getUniformLocation(program, name);
    if (location === null) throw new Error(`Missing WebGL uniform: ${name}`);
    uniforms[name] = location;
  }
  const attributes: Record<string, number> = {};
  for (const name of attributeNames) {
    const location = gl.getAttribLocation(program, name);
    if (location < 0) throw new Error(`Missing WebGL attribute: ${name}`);
    attributes[name] = location;
  }
  const cornerBuffer = createBuffer(gl);
  gl.bindBuffer(gl.ARRAY_BUFFER, cornerBuffer);
  gl.bufferData(gl.ARRAY_BUFFER, new Float32Array(corners), gl.STATIC_DRAW);
  return { program, corners: cornerBuffer, instances: { buffer: createBuffer(gl), capacity: 0 }, uniforms, attributes };
}

function createRenderer(canvas: HTMLCanvasElement): RendererState | null {
  const gl = canvas.getContext("webgl2", {
    alpha: true,
    antialias: true,
    depth: false,
    stencil: false,
    premultipliedAlpha: false,
  });
  if (!gl) return null;
  const bands = createProgram(gl, BAND_VERTEX, BAND_FRAGMENT, [0, 0, 1, 0, 0, 1, 1, 1], ["uViewport"], [
    "aCorner",
    "aRect",
    "aColor",
  ]);
  const points = createProgram(gl, POINT_VERTEX, POINT_FRAGMENT, [-1, -1, 1, -1, -1, 1, 1, 1], ["uViewport", "uDomainMillis"], [
    "aCorner",
    "aTimeYRadius",
    "aFillColor",
    "aRingColor",
    "aRingBounds",
    "aOverlayColor",
  ]);
  return { gl, bands, points, uploadedPoints: null, uploadedPointBytes: 0, pointCache: null };
}

/** Writes data into an instance buffer, growing it to the next power of two bytes when too small. */
function upload(gl: WebGL2RenderingContext, target: InstanceBuffer, data: Float32Array): boolean {
  gl.bindBuffer(gl.ARRAY_BUFFER, target.buffer);
  let resized = false;
  if (data.byteLength > target.capacity) {
    let capacity = 1;
    while (capacity < data.byteLength) capacity *= 2;
    gl.bufferData(gl.ARRAY_BUFFER, capacity, gl.DYNAMIC_DRAW);
    target.capacity = capacity;
    resized = true;
  }
  if (data.byteLength > 0) gl.bufferSubData(gl.ARRAY_BUFFER, 0, data);
  return resized;
}

/** One instanced triangle-strip draw; the instance attributes are laid out in the given order. */
function drawInstances(
  gl: WebGL2RenderingContext,
  state: ProgramState,
  layout: readonly [string, number][],
  floatsPerInstance: number,
  count: number,
) {
  if (count === 0) return;
  const corner = state.attributes.aCorner;
  gl.bindBuffer(gl.ARRAY_BUFFER, state.corners);
  gl.enableVertexAttribArray(corner);
  gl.vertexAttribPointer(corner, 2, gl.FLOAT, false, 0, 0);
  gl.vertexAttribDivisor(corner, 0);
  gl.bindBuffer(gl.ARRAY_BUFFER, state.instances.buffer);
  const stride = floatsPerInstance * 4;
  let offset = 0;
  for (const [name, size] of layout) {
    const location = state.attributes[name];
    gl.enableVertexAttribArray(location);
    gl.vertexAttribPointer(location, size, gl.FLOAT, false, stride, offset);
    gl.vertexAttribDivisor(location, 1);
    offset += size * 4;
  }
  gl.drawArraysInstanced(gl.TRIANGLE_STRIP, 0, 4, count);
  for (const [name] of layout) {
    gl.vertexAttribDivisor(state.attributes[name], 0);
    gl.disableVertexAttribArray(state.attributes[name]);
  }
  gl.disableVertexAttribArray(corner);
}

function rowSignature(input: ScatterWebglInput, rows: ReturnType<typeof visibleRowsOf>): string {
  let signature = String(input.virtualRows.length);
  for (const { top, row } of rows) signature += `|${row.sourceIndex}:${top}`;
  return signature;
}

function cacheMatches(cache: PointCache | null, input: ScatterWebglInput, signature: string, foreground: readonly number[]) {
  return (
    cache !== null &&
    cache.rowSignature === signature &&
    cache.detectionsByRow === input.detectionsByRow &&
    cache.opacity === input.detectionOpacity &&
    cache.highlightedTransmitters === input.highlightedTransmitters &&
    cache.highlightColorByTransmitter === input.highlightColorByTransmitter &&
    cache.highlightedReceivers === input.highlightedReceivers &&
    cache.colorByTransmitter === input.colorByTransmitter &&
    cache.foreground.every((value, i) => value === foreground[i])
  );
}

function buildPoints(
  input: ScatterWebglInput,
  rows: ReturnType<typeof visibleRowsOf>,
  signature: string,
  foregroundText: string,
  foreground: readonly number[],
): PointCache {
  let sourceCount = 0;
  let timeBase = Infinity;
  for (const { row } of rows) {
    const markers = input.detectionsByRow.get(row.sourceIndex);
    if (!markers) continue;
    sourceCount += markers.length;
    for (const marker of markers) if (marker.timeMicros < timeBase) timeBase = marker.timeMicros;
  }
  const data = new Float32Array(sourceCount * POINT_FLOATS);
  let highlightedCount = 0;
  let mutedCount = 0;
  let o = 0;
  for (const { top, row } of rows) {
    for (const marker of input.detectionsByRow.get(row.sourceIndex) ?? []) {
      const style = pointStyle(marker, input.detectionOpacity, input, foregroundText, foreground[3]);
      const fill = colorFloats(style.fillColor);
      const ring = style.ringColor === null ? foreground : colorFloats(style.ringColor);
      data[o++] = (marker.timeMicros - timeBase) / 1000;
      data[o++] = top + DETECTION_ROW_CENTER + jitterOffsetPx(marker.jitterUnit);
      data[o++] = POINT_RADIUS;
      data[o++] = fill[0];
      data[o++] = fill[1];
      data[o++] = fill[2];
      data[o++] = style.fillAlpha;
      data[o++] = ring[0];
      data[o++] = ring[1];
      data[o++] = ring[2];
      data[o++] = style.highlighted ? input.detectionOpacity : 0;
      data[o++] = POINT_RADIUS;
      data[o++] = style.highlighted ? RING_OUTER_RADIUS : POINT_RADIUS;
      data[o++] = foreground[0];
      data[o++] = foreground[1];
      data[o++] = foreground[2];
      data[o++] = style.crossAlpha;
      if (style.highlighted) highlightedCount += 1;
      if (style.muted) mutedCount += 1;
    }
  }
  return {
    rowSignature: signature,
    detectionsByRow: input.detectionsByRow,
    opacity: input.detectionOpacity,
    highlightedTransmitters: input.highlightedTransmitters,
    highlightColorByTransmitter: input.highlightColorByTransmitter,
    highlightedReceivers: input.highlightedReceivers,
    colorByTransmitter: input.colorByTransmitter,
    foreground,
    data,
    timeBaseMicros: sourceCount > 0 ? timeBase : 0,
    sourceCount,
    highlightedCount,
    mutedCount,
  };
}

function acquire(canvas: HTMLCanvasElement): { state: RendererState | null; created: boolean } {
  const existing = renderers.get(canvas);
  if (existing) return { state: existing, created: false };
  if (failedCanvases.has(canvas)) return { state: null, created: false };
  try {
    const state = createRenderer(canvas);
    if (state) renderers.set(canvas, state);
    return { state, created: state !== null };
  } catch (error) {
    failedCanvases.add(canvas);
    console.warn("Falling back to Canvas2D detection rendering", error);
    return { state: null, created: false };
  }
}

/** Draws the bands and points of the visible rows; false when it cannot draw (the caller falls back). */
export function drawScatterBodyWebgl(input: ScatterWebglInput): boolean {
  const started = now();
  const { canvas } = input;
  const span = input.domainEndMicros - input.domainStartMicros;
  if (!canvas || !(input.plotWidth > 0) || !(input.canvasHeight > 0) || !(span > 0)) return false;

  const { state, created } = acquire(canvas);
  if (!state) return false;
  const acquired = now();
  const { gl } = state;
  const { dpr, width, height } = sizeCanvasForRatio(canvas, input.plotWidth, input.canvasHeight);
  const resized = now();
  if (gl.isContextLost()) {
    renderers.delete(canvas);
    return false;
  }

  const { noData, foreground: foregroundText } = readMatrixColors(canvas);
  const noDataFloats = colorFloats(noData);
  const foreground = colorFloats(foregroundText);
  const styled = now();

  const rows = visibleRowsOf(input);
  const bandData = new Float32Array(rows.length * BAND_FLOATS);
  rows.forEach(({ top }, i) => {
    bandData.set(
      [0, top + ROW_BAND_OFFSET, input.plotWidth, ROW_BAND_HEIGHT, noDataFloats[0], noDataFloats[1], noDataFloats[2], noDataFloats[3]],
      i * BAND_FLOATS,
    );
  });
  const bandsBuilt = now();

  const signature = rowSignature(input, rows);
  const cacheHit = cacheMatches(state.pointCache, input, signature, foreground);
  const points = cacheHit ? state.pointCache! : buildPoints(input, rows, signature, foregroundText, foreground);
  state.pointCache = points;
  const pointsBuilt = now();

  gl.viewport(0, 0, width, height);
  gl.clearColor(0, 0, 0, 0);
  gl.clear(gl.COLOR_BUFFER_BIT);
  gl.enable(gl.BLEND);
  gl.blendFunc(gl.SRC_ALPHA, gl.ONE_MINUS_SRC_ALPHA);

  gl.useProgram(state.bands.program);
  gl.uniform2f(state.bands.uniforms.uViewport, input.plotWidth, input.canvasHeight);
  const rectResized = upload(gl, state.bands.instances, bandData);
  drawInstances(gl, state.bands, [["aRect", 4], ["aColor", 4]], BAND_FLOATS, rows.length);

  const pointCount = points.data.length / POINT_FLOATS;
  gl.useProgram(state.points.program);
  gl.uniform2f(state.points.uniforms.uViewport, input.plotWidth, input.canvasHeight);
  gl.uniform2f(
    state.points.uniforms.uDomainMillis,
    (input.domainStartMicros - points.timeBaseMicros) / 1000,
    span / 1000,
  );
  let pointResized = false;
  const uploadNeeded = state.uploadedPoints !== points.data || state.uploadedPointBytes !== points.data.byteLength;
  if (uploadNeeded) {
    pointResized = upload(gl, state.points.instances, points.data);
    state.uploadedPoints = points.data;
    state.uploadedPointBytes = points.data.byteLength;
  }
  drawInstances(
    gl,
    state.points,
    [["aTimeYRadius", 3], ["aFillColor", 4], ["aRingColor", 4], ["aRingBounds", 2], ["aOverlayColor", 4]],
    POINT_FLOATS,
    pointCount,
  );
  const submitted = now();

  input.onStats?.({
    renderer: "webgl2",
    total_ms: submitted - started,
    renderer_acquire_ms: acquired - started,
    context_created: created,
    canvas_resize_ms: resized - acquired,
    style_ms: styled - resized,
    row_band_build_ms: bandsBuilt - styled,
    point_build_ms: pointsBuilt - bandsBuilt,
    gpu_submit_ms: submitted - pointsBuilt,
    visible_row_count: rows.length,
    row_band_count: rows.length,
    source_detection_count: points.sourceCount,
    point_count: pointCount,
    highlighted_point_count: points.highlightedCount,
    muted_point_count: points.mutedCount,
    point_cache_hit: cacheHit,
    rect_buffer_bytes: state.bands.instances.capacity,
    point_buffer_bytes: state.points.instances.capacity,
    rect_buffer_resized: rectResized,
    point_buffer_resized: pointResized,
    point_buffer_uploaded: uploadNeeded,
    dpr,
    canvas_width_px: width,
    canvas_height_px: height,
  });
  return true;
}
