#!/usr/bin/env node
// Draws the demo's icon, a white "V" on a rounded sky-blue square, and writes it as a Windows
// icon with 16x16 and 32x32 images to assets/assets/images/favicon.ico beside this script, or,
// with --png, as a PNG image of the given size (the Debian package's desktop icons).
//
// Usage: node demo/make-favicon.mjs
//        node demo/make-favicon.mjs --png SIZE FILE

import { writeFileSync } from 'node:fs';
import { dirname, join } from 'node:path';
import { fileURLToPath } from 'node:url';
import { deflateSync } from 'node:zlib';

const SIZES = [16, 32];
const BACKGROUND = [0x03, 0x69, 0xa1]; // sky-700
const FOREGROUND = [0xff, 0xff, 0xff];
const SUBSAMPLES = 4; // per axis, for smooth edges
const output = join(dirname(fileURLToPath(import.meta.url)), 'assets/assets/images/favicon.ico');

/** Distance from point p to the segment a-b, all in unit coordinates. */
function distanceToSegment([px, py], [ax, ay], [bx, by]) {
  const [dx, dy] = [bx - ax, by - ay];
  const t = Math.max(0, Math.min(1, ((px - ax) * dx + (py - ay) * dy) / (dx * dx + dy * dy)));
  return Math.hypot(px - (ax + t * dx), py - (ay + t * dy));
}

/** Coverage of the square and of the letter at a point of the unit square (0..1 each axis). */
function sample(x, y) {
  const radius = 0.2;
  const cx = Math.min(Math.max(x, radius), 1 - radius);
  const cy = Math.min(Math.max(y, radius), 1 - radius);
  const inSquare = Math.hypot(x - cx, y - cy) <= radius;
  const stroke = 0.09;
  const inLetter =
    distanceToSegment([x, y], [0.25, 0.24], [0.5, 0.78]) <= stroke ||
    distanceToSegment([x, y], [0.75, 0.24], [0.5, 0.78]) <= stroke;
  return { inSquare, inLetter: inSquare && inLetter };
}

/** The colour of one pixel of a `size` square image, as [red, green, blue, alpha]. */
function pixel(size, row, column) {
  let square = 0;
  let letter = 0;
  for (let sy = 0; sy < SUBSAMPLES; ++sy) {
    for (let sx = 0; sx < SUBSAMPLES; ++sx) {
      const { inSquare, inLetter } = sample((column + (sx + 0.5) / SUBSAMPLES) / size,
                                            (row + (sy + 0.5) / SUBSAMPLES) / size);
      square += inSquare;
      letter += inLetter;
    }
  }
  const alpha = square / SUBSAMPLES ** 2;
  const mix = square === 0 ? 0 : letter / square;
  const rgb = BACKGROUND.map((b, i) => Math.round(b + (FOREGROUND[i] - b) * mix));
  return [...rgb, Math.round(alpha * 255)];
}

/** One icon image: a BITMAPINFOHEADER, BGRA pixels bottom-up, and an all-clear AND mask. */
function renderImage(size) {
  const maskRowBytes = Math.ceil(size / 32) * 4;
  const image = Buffer.alloc(40 + size * size * 4 + maskRowBytes * size);
  image.writeUInt32LE(40, 0); // header size
  image.writeInt32LE(size, 4); // width
  image.writeInt32LE(size * 2, 8); // height of colour and mask images together
  image.writeUInt16LE(1, 12); // planes
  image.writeUInt16LE(32, 14); // bits per pixel
  image.writeUInt32LE(size * size * 4 + maskRowBytes * size, 20); // image size
  for (let row = 0; row < size; ++row) {
    for (let column = 0; column < size; ++column) {
      const [red, green, blue, alpha] = pixel(size, row, column);
      const offset = 40 + ((size - 1 - row) * size + column) * 4; // rows are stored bottom-up
      image[offset] = blue;
      image[offset + 1] = green;
      image[offset + 2] = red;
      image[offset + 3] = alpha;
    }
  }
  return image;
}

const CRC_TABLE = Array.from({ length: 256 }, (_, n) => {
  let c = n;
  for (let k = 0; k < 8; ++k) c = c & 1 ? 0xedb88320 ^ (c >>> 1) : c >>> 1;
  return c >>> 0;
});

function crc32(bytes) {
  let c = 0xffffffff;
  for (const byte of bytes) c = CRC_TABLE[(c ^ byte) & 0xff] ^ (c >>> 8);
  return (c ^ 0xffffffff) >>> 0;
}

function pngChunk(type, data) {
  const typed = Buffer.concat([Buffer.from(type, 'ascii'), data]);
  const length = Buffer.alloc(4);
  length.writeUInt32BE(data.length);
  const crc = Buffer.alloc(4);
  crc.writeUInt32BE(crc32(typed));
  return Buffer.concat([length, typed, crc]);
}

/** The icon as a PNG image: 8-bit RGBA, rows top-down, each behind filter byte 0. */
function renderPng(size) {
  const header = Buffer.alloc(13);
  header.writeUInt32BE(size, 0);
  header.writeUInt32BE(size, 4);
  header[8] = 8; // bit depth
  header[9] = 6; // colour type: RGBA
  const rows = Buffer.alloc(size * (1 + size * 4));
  for (let row = 0; row < size; ++row) {
    for (let column = 0; column < size; ++column) {
      rows.set(pixel(size, row, column), row * (1 + size * 4) + 1 + column * 4);
    }
  }
  return Buffer.concat([
    Buffer.from([0x89, 0x50, 0x4e, 0x47, 0x0d, 0x0a, 0x1a, 0x0a]),
    pngChunk('IHDR', header),
    pngChunk('IDAT', deflateSync(rows, { level: 9 })),
    pngChunk('IEND', Buffer.alloc(0)),
  ]);
}

if (process.argv[2] === '--png') {
  const size = Number(process.argv[3]);
  const file = process.argv[4];
  if (!Number.isInteger(size) || size < 1 || !file) {
    console.error('usage: node demo/make-favicon.mjs --png SIZE FILE');
    process.exit(2);
  }
  writeFileSync(file, renderPng(size));
  process.exit(0);
}

const images = SIZES.map(renderImage);
const header = Buffer.alloc(6 + 16 * images.length);
header.writeUInt16LE(0, 0); // reserved
header.writeUInt16LE(1, 2); // type: icon
header.writeUInt16LE(images.length, 4);
let offset = header.length;
images.forEach((image, i) => {
  const entry = 6 + 16 * i;
  header[entry] = SIZES[i] % 256; // width, 0 meaning 256
  header[entry + 1] = SIZES[i] % 256; // height
  header.writeUInt16LE(1, entry + 4); // colour planes
  header.writeUInt16LE(32, entry + 6); // bits per pixel
  header.writeUInt32LE(image.length, entry + 8);
  header.writeUInt32LE(offset, entry + 12);
  offset += image.length;
});
writeFileSync(output, Buffer.concat([header, ...images]));
console.log(`wrote ${output}`);
