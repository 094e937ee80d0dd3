// The package's own Node example loop (demo/node-wasm.js of @vladmandic/face-api):
// its node-wasm build on TensorFlow.js's WebAssembly back end, each image
// decoded by @canvas/image as the example does, then detection, 68-point
// landmarks and descriptors. Only the nets the face scan uses are loaded and
// asked for. Prints one JSON line: photos, descriptors, milliseconds from the
// second photo on (the first one pays for the back end's warm-up).
// usage: node faces_baseline.cjs <web/node_modules> <image>...
const fs = require("fs");
const path = require("path");
const nm = path.resolve(process.argv[2]);
const image = require(path.join(nm, "@canvas/image"));
const tf = require(path.join(nm, "@tensorflow/tfjs"));
const wasm = require(path.join(nm, "@tensorflow/tfjs-backend-wasm"));
const faceapi = require(path.join(nm, "@vladmandic/face-api/dist/face-api.node-wasm.js"));

async function readImage(imageFile) {
  const buffer = fs.readFileSync(imageFile);
  const canvas = await image.imageFromBuffer(buffer);
  const imageData = image.getImageData(canvas);
  const tensor = tf.tidy(() => {
    const data = tf.tensor(Array.from(imageData?.data || []), [canvas.height, canvas.width, 4], "int32");
    const channels = tf.split(data, 4, 2);
    const rgb = tf.stack([channels[0], channels[1], channels[2]], 2);
    return tf.squeeze(rgb);
  });
  return tensor;
}

async function main() {
  // The binaries from the installed package, not a network address.
  wasm.setWasmPaths(path.join(nm, "@tensorflow/tfjs-backend-wasm/dist/"));
  await tf.setBackend("wasm");
  await tf.ready();
  const model = path.join(nm, "@vladmandic/face-api/model");
  await faceapi.nets.ssdMobilenetv1.loadFromDisk(model);
  await faceapi.nets.faceLandmark68Net.loadFromDisk(model);
  await faceapi.nets.faceRecognitionNet.loadFromDisk(model);
  const options = new faceapi.SsdMobilenetv1Options({ minConfidence: 0.5 });
  let descriptors = 0;
  let t0 = 0;
  const files = process.argv.slice(3);
  for (let i = 0; i < files.length; i++) {
    if (i === 1) t0 = performance.now();
    const tensor = await readImage(files[i]);
    const result = await faceapi.detectAllFaces(tensor, options).withFaceLandmarks().withFaceDescriptors();
    tf.dispose(tensor);
    if (i >= 1) descriptors += result.length;
  }
  console.log(JSON.stringify({ backend: tf.getBackend(), photos: files.length - 1, descriptors, ms: performance.now() - t0 }));
}

main().catch((e) => {
  console.error(e);
  process.exit(1);
});
