// Writes tests/preview/outside/receipt-printer-encoder.bin: a ticket as an outside ESC/POS
// encoder, the npm package @point-of-sale/receipt-printer-encoder (MIT), writes it, with the
// package's licence beside it. The preview test reads the bytes; this script only remakes them.
//
//   mkdir -p /tmp/enc && (cd /tmp/enc && npm install @point-of-sale/receipt-printer-encoder@4.0.1)
//   node scripts/gen_outside_stream.mjs /tmp/enc/node_modules/@point-of-sale/receipt-printer-encoder
import fs from 'node:fs';
import path from 'node:path';
import { fileURLToPath, pathToFileURL } from 'node:url';

const pkg = process.argv[2];
if (!pkg) {
  console.error('usage: node scripts/gen_outside_stream.mjs <package dir>');
  process.exit(2);
}
const { default: ReceiptPrinterEncoder } = await import(pathToFileURL(path.join(pkg, 'dist/receipt-printer-encoder.mjs')));

// The encoder takes pictures as ImageData (RGBA), which Node does not have.
class ImageData {
  constructor(width, height) {
    this.width = width;
    this.height = height;
    this.data = new Uint8ClampedArray(width * height * 4).fill(255);
  }
}
function picture(width, height, ink) {
  const img = new ImageData(width, height);
  for (let y = 0; y < height; y++)
    for (let x = 0; x < width; x++)
      if (ink(x, y)) img.data.fill(0, (y * width + x) * 4, (y * width + x) * 4 + 3);
  return img;
}
const checker = picture(96, 48, (x, y) => ((x >> 3) + (y >> 3)) % 2 === 0);
const ring = picture(64, 48, (x, y) => { const d = Math.hypot(x - 32, y - 24); return d > 14 && d < 22; });

const out = new ReceiptPrinterEncoder({ language: 'esc-pos', columns: 48, codepageMapping: 'epson' })
  .initialize()
  .align('center').size(2, 2).line('TIENDA').size(1, 1)
  .line('Calle Mayor 1').newline()
  .align('left')
  .codepage('auto').line('Café con leche   2,50 €').line('Crème brûlée     4,00 €')
  .codepage('cp437')
  .bold(true).line('Negrita').bold(false)
  .italic(true).line('Cursiva').italic(false)
  .underline(true).line('Subrayado').underline(false)
  .invert(true).line(' Invertido ').invert(false)
  .rule()
  .table([{ width: 30, align: 'left' }, { width: 17, align: 'right' }],
         [['Total', '6,50'], ['Efectivo', '10,00']])
  .newline()
  .align('center')
  .barcode('DEV-000123', 'code128', { height: 60, width: 2, text: 'below' })
  .barcode('590123412345', 'ean13', { height: 60, width: 2, text: 'below' })
  .qrcode('https://example.com/ticket/0042', { model: 2, size: 5, errorlevel: 'm' })
  .image(checker, 96, 48, 'threshold')
  .newline()
  .align('left')
  .cut()
  .encode();

const root = path.dirname(path.dirname(fileURLToPath(import.meta.url)));
const dir = path.join(root, 'tests/preview/outside');
fs.mkdirSync(dir, { recursive: true });
fs.writeFileSync(path.join(dir, 'receipt-printer-encoder.bin'), out);
const raster = new ReceiptPrinterEncoder({ language: 'esc-pos', columns: 48, imageMode: 'raster' })
  .initialize().image(ring, 64, 48, 'threshold').encode();
fs.writeFileSync(path.join(dir, 'receipt-printer-encoder-raster.bin'), raster);
fs.copyFileSync(path.join(pkg, 'LICENSE'), path.join(dir, 'LICENSE.receipt-printer-encoder'));
