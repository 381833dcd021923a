#!/usr/bin/env node
// Draws the demo's icon, a white "V" on a rounded sky-blue square, and writes it as a Windows
// icon with 16x16 and 32x32 images to assets/assets/images/favicon.ico beside this script.
//
// Usage: node demo/make-favicon.mjs

import { writeFileSync } from 'node:fs';
import { dirname, join } from 'node:path';
import { fileURLToPath } from 'node:url';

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
      const offset = 40 + ((size - 1 - row) * size + column) * 4; // rows are stored bottom-up
      image[offset] = rgb[2];
      image[offset + 1] = rgb[1];
      image[offset + 2] = rgb[0];
      image[offset + 3] = Math.round(alpha * 255);
    }
  }
  return image;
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
