// Writes RGBA pixels as a PNG, and reads an X window dump (as `xwd -root` writes it) into pixels.
import { deflateSync } from "node:zlib";

const CRC_TABLE = Array.from({ length: 256 }, (_, n) => {
  let c = n;
  for (let k = 0; k < 8; k += 1) c = c & 1 ? 0xedb88320 ^ (c >>> 1) : c >>> 1;
  return c >>> 0;
});
const crc32 = (bytes) => {
  let c = 0xffffffff;
  for (const b of bytes) c = CRC_TABLE[(c ^ b) & 255] ^ (c >>> 8);
  return (c ^ 0xffffffff) >>> 0;
};
function chunk(type, data) {
  const length = Buffer.alloc(4);
  length.writeUInt32BE(data.length);
  const body = Buffer.concat([Buffer.from(type), data]);
  const crc = Buffer.alloc(4);
  crc.writeUInt32BE(crc32(body));
  return Buffer.concat([length, body, crc]);
}

export function encodePng(width, height, rgba) {
  const raw = Buffer.alloc((width * 4 + 1) * height);
  for (let y = 0; y < height; y += 1) rgba.copy(raw, y * (width * 4 + 1) + 1, y * width * 4, (y + 1) * width * 4);
  const header = Buffer.alloc(13);
  header.writeUInt32BE(width, 0);
  header.writeUInt32BE(height, 4);
  header[8] = 8;
  header[9] = 6;
  const signature = Buffer.from([137, 80, 78, 71, 13, 10, 26, 10]);
  return Buffer.concat([signature, chunk("IHDR", header), chunk("IDAT", deflateSync(raw)), chunk("IEND", Buffer.alloc(0))]);
}

/** A 24/32-bit TrueColor dump; other formats are refused. */
export function decodeXwd(bytes) {
  const field = (i) => bytes.readUInt32BE(i * 4);
  const [headerSize, , , depth, width, height, , byteOrder, , , , bitsPerPixel, bytesPerLine] = Array.from(
    { length: 13 },
    (_, i) => field(i),
  );
  const ncolors = field(19);
  if ((bitsPerPixel !== 32 && bitsPerPixel !== 24) || depth < 24) {
    throw new Error(`unsupported window dump: ${depth}/${bitsPerPixel} bits`);
  }
  const step = bitsPerPixel / 8;
  const start = headerSize + ncolors * 12;
  const rgba = Buffer.alloc(width * height * 4);
  for (let y = 0; y < height; y += 1) {
    for (let x = 0; x < width; x += 1) {
      const at = start + y * bytesPerLine + x * step;
      const pixel = byteOrder === 0 ? bytes.readUIntLE(at, step) : bytes.readUIntBE(at, step) >>> (8 * (step - 3));
      rgba.set([(pixel >>> 16) & 255, (pixel >>> 8) & 255, pixel & 255, 255], (y * width + x) * 4);
    }
  }
  return { width, height, rgba };
}
