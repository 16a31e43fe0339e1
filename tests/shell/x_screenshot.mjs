// A PNG of a window of the X display, read with `xwd` (the window's own snapshot is not available
// through WebKitWebDriver once scripts have run under Xvfb).

import { execFileSync } from "node:child_process";
import { deflateSync } from "node:zlib";

function crc32(bytes) {
  let crc = ~0;
  for (const b of bytes) {
    crc ^= b;
    for (let k = 0; k < 8; k += 1) crc = (crc >>> 1) ^ (0xedb88320 & -(crc & 1));
  }
  return ~crc >>> 0;
}

function chunk(type, data) {
  const head = Buffer.alloc(8);
  head.writeUInt32BE(data.length, 0);
  head.write(type, 4, "ascii");
  const tail = Buffer.alloc(4);
  tail.writeUInt32BE(crc32(Buffer.concat([head.subarray(4), data])), 0);
  return Buffer.concat([head, data, tail]);
}

function shift(mask) {
  let s = 0;
  while (mask && !(mask & 1)) {
    mask >>>= 1;
    s += 1;
  }
  return s;
}

// The window whose title is `title`, as the X server holds its pixels.
export function windowScreenshotPng(title, { width, height }) {
  // xwd now and then fails with an X error while the server is busy with another window (BadColor
  // on the colormap query): a second read of the same window succeeds.
  for (let attempt = 1; ; attempt += 1) {
    try {
      const xwd = execFileSync("xwd", ["-name", title, "-silent"], { maxBuffer: 1 << 28, stdio: ["ignore", "pipe", "pipe"] });
      return xwdToPng(xwd, { x: 0, y: 0, width, height });
    } catch (error) {
      if (attempt === 3) throw error;
      Atomics.wait(new Int32Array(new SharedArrayBuffer(4)), 0, 0, 500);
    }
  }
}

function xwdToPng(xwd, { x, y, width, height }) {
  const field = (i) => xwd.readUInt32BE(i * 4);
  const headerSize = field(0);
  const [byteOrder, bpp, bytesPerLine] = [field(7), field(11), field(12)];
  const [redMask, greenMask, blueMask] = [field(14), field(15), field(16)];
  const [screenWidth, screenHeight] = [field(4), field(5)];
  const bytesPerPixel = bpp / 8;
  if (bytesPerPixel !== 4 && bytesPerPixel !== 3) throw new Error(`unsupported xwd pixel size ${bpp}`);
  const pixels = headerSize + field(19) * 12;
  const w = Math.min(width, screenWidth - x);
  const h = Math.min(height, screenHeight - y);
  const raw = Buffer.alloc((w * 3 + 1) * h);
  for (let row = 0; row < h; row += 1) {
    raw[row * (w * 3 + 1)] = 0;
    for (let col = 0; col < w; col += 1) {
      const at = pixels + (y + row) * bytesPerLine + (x + col) * bytesPerPixel;
      const value = byteOrder === 0 ? xwd.readUIntLE(at, bytesPerPixel) : xwd.readUIntBE(at, bytesPerPixel);
      const out = row * (w * 3 + 1) + 1 + col * 3;
      raw[out] = (value & redMask) >>> shift(redMask);
      raw[out + 1] = (value & greenMask) >>> shift(greenMask);
      raw[out + 2] = (value & blueMask) >>> shift(blueMask);
    }
  }
  const header = Buffer.alloc(13);
  header.writeUInt32BE(w, 0);
  header.writeUInt32BE(h, 4);
  header[8] = 8;
  header[9] = 2;
  const signature = Buffer.from([137, 80, 78, 71, 13, 10, 26, 10]);
  return Buffer.concat([signature, chunk("IHDR", header), chunk("IDAT", deflateSync(raw)), chunk("IEND", Buffer.alloc(0))]);
}
