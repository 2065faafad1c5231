// Writes ticket.b64: a ticket as a front-end's own encoder makes it, for the tests that send
// it through EnviarBytesEnBase64. Run `npm install` here, then `node gen.mjs > ticket.b64`.
// The encoder (@point-of-sale/receipt-printer-encoder, MIT licence) is used, not copied: only
// its output is checked in.
import ReceiptPrinterEncoder from '@point-of-sale/receipt-printer-encoder';

// The encoder knows images by their class name, as a browser's canvas gives them.
class ImageData {
  constructor(data, width, height) {
    this.data = data;
    this.width = width;
    this.height = height;
  }
}

// A 48 x 16 picture: a frame with a diagonal, so that rows differ from one another.
function logo() {
  const w = 48, h = 16;
  const data = new Uint8ClampedArray(w * h * 4);
  for (let y = 0; y < h; y++) {
    for (let x = 0; x < w; x++) {
      const ink = y === 0 || y === h - 1 || x === 0 || x === w - 1 || x === y * 3;
      const i = (y * w + x) * 4;
      data[i] = data[i + 1] = data[i + 2] = ink ? 0 : 255;
      data[i + 3] = 255;
    }
  }
  return new ImageData(data, w, h);
}

const encoder = new ReceiptPrinterEncoder({ language: 'esc-pos', columns: 48, imageMode: 'raster' });
const bytes = encoder
  .initialize()
  .codepage('cp858')
  .align('center')
  .bold(true)
  .line('Panadería Quorvex')
  .bold(false)
  .line('Ticket 1234 · 12,50 €')
  .image(logo(), 48, 16, 'threshold')
  .qrcode('https://quorvex.example/t/1234', 2, 6, 'm')
  .align('left')
  .line('Gracias por su visita')
  .pulse()
  .cut()
  .encode();

process.stdout.write(Buffer.from(bytes).toString('base64') + '\n');
