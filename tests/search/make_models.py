"""Writes tiny ONNX models with the real models' input and output names and
shapes, and what numpy computes for the same graphs, for the embedder tests.

usage: make_models.py <folder>

<folder>/onnx/bge-small-en-v1.5/model.onnx + vocab.txt
    inputs input_ids, attention_mask, token_type_ids (int64 [1, n]);
    output last_hidden_state (float [1, n, 384])
<folder>/onnx/clip-vit-b32-image/model.onnx
    input pixel_values (float [1, 3, 224, 224]); output image_embeds (float [1, 512])
<folder>/onnx/argmax.onnx
    input x (float [1, 5]); output index (int64 [1])
<folder>/expected.json
    {"text": {<text>: [384 floats after CLS pooling and L2 norm]},
     "image": {"input": "constant" fill, "output": [512 floats, normalised]},
     "raw_image": [512 floats before normalisation]}
"""
import json
import os
import sys

import numpy as np
import onnx
from onnx import TensorProto, helper, numpy_helper

DIM = 384
IMAGE_DIM = 512
VOCAB = ["[PAD]", "[UNK]", "[CLS]", "[SEP]", "[MASK]", "the", "cat", "sat", "on", "mat", "hello", "world",
         ",", "!", "?", "run", "##ning", "##s", "dog", "e", "-", "mail", "don", "'", "t"]
# The texts the test embeds, with the ids an uncased WordPiece gives them here.
TEXTS = {
    "The cat sat on the mat": ["the", "cat", "sat", "on", "the", "mat"],
    "Hello, World!": ["hello", ",", "world", "!"],
    "running dogs": ["run", "##ning", "dog", "##s"],
    "zebra": ["[UNK]"],
    "": [],
}

rng = np.random.default_rng(7)
word_emb = rng.standard_normal((len(VOCAB), DIM)).astype(np.float32)
type_emb = rng.standard_normal((2, DIM)).astype(np.float32)
mix = (rng.standard_normal((DIM, DIM)) / np.sqrt(DIM)).astype(np.float32)
proj = rng.standard_normal((3, IMAGE_DIM)).astype(np.float32)
bias = rng.standard_normal((IMAGE_DIM,)).astype(np.float32)


def text_model():
    ids = helper.make_tensor_value_info("input_ids", TensorProto.INT64, [1, "n"])
    mask = helper.make_tensor_value_info("attention_mask", TensorProto.INT64, [1, "n"])
    types = helper.make_tensor_value_info("token_type_ids", TensorProto.INT64, [1, "n"])
    out = helper.make_tensor_value_info("last_hidden_state", TensorProto.FLOAT, [1, "n", DIM])
    nodes = [
        helper.make_node("Gather", ["word_emb", "input_ids"], ["e"]),
        helper.make_node("Gather", ["type_emb", "token_type_ids"], ["t"]),
        helper.make_node("Add", ["e", "t"], ["et"]),
        helper.make_node("Cast", ["attention_mask"], ["maskf"], to=TensorProto.FLOAT),
        helper.make_node("Unsqueeze", ["maskf", "axis_last"], ["mask3"]),
        helper.make_node("Mul", ["et", "mask3"], ["masked"]),
        helper.make_node("ReduceMean", ["masked"], ["ctx"], axes=[1], keepdims=1),
        helper.make_node("Add", ["et", "ctx"], ["mixed"]),
        helper.make_node("MatMul", ["mixed", "mix"], ["h"]),
        helper.make_node("Tanh", ["h"], ["last_hidden_state"]),
    ]
    inits = [numpy_helper.from_array(word_emb, "word_emb"), numpy_helper.from_array(type_emb, "type_emb"),
             numpy_helper.from_array(mix, "mix"), numpy_helper.from_array(np.array([-1], dtype=np.int64), "axis_last")]
    graph = helper.make_graph(nodes, "tiny-bge", [ids, mask, types], [out], inits)
    return helper.make_model(graph, opset_imports=[helper.make_opsetid("", 13)], ir_version=7)


def image_model():
    px = helper.make_tensor_value_info("pixel_values", TensorProto.FLOAT, [1, 3, 224, 224])
    out = helper.make_tensor_value_info("image_embeds", TensorProto.FLOAT, [1, IMAGE_DIM])
    nodes = [
        helper.make_node("ReduceMean", ["pixel_values"], ["pooled"], axes=[2, 3], keepdims=0),
        helper.make_node("MatMul", ["pooled", "proj"], ["p"]),
        helper.make_node("Add", ["p", "bias"], ["image_embeds"]),
    ]
    inits = [numpy_helper.from_array(proj, "proj"), numpy_helper.from_array(bias, "bias")]
    graph = helper.make_graph(nodes, "tiny-clip", [px], [out], inits)
    return helper.make_model(graph, opset_imports=[helper.make_opsetid("", 13)], ir_version=7)


def argmax_model():
    x = helper.make_tensor_value_info("x", TensorProto.FLOAT, [1, 5])
    out = helper.make_tensor_value_info("index", TensorProto.INT64, [1])
    nodes = [helper.make_node("ArgMax", ["x"], ["index"], axis=1, keepdims=0)]
    graph = helper.make_graph(nodes, "argmax", [x], [out])
    return helper.make_model(graph, opset_imports=[helper.make_opsetid("", 13)], ir_version=7)


def expected_text(pieces):
    ids = np.array([[VOCAB.index("[CLS]")] + [VOCAB.index(p) for p in pieces] + [VOCAB.index("[SEP]")]])
    et = word_emb[ids] + type_emb[np.zeros_like(ids)]
    ctx = et.mean(axis=1, keepdims=True)  # the mask is all ones
    h = np.tanh((et + ctx) @ mix)
    cls = h[0, 0].astype(np.float64)
    return (cls / np.linalg.norm(cls)).tolist()


def main():
    root = sys.argv[1]
    text_dir = os.path.join(root, "onnx", "bge-small-en-v1.5")
    image_dir = os.path.join(root, "onnx", "clip-vit-b32-image")
    os.makedirs(text_dir, exist_ok=True)
    os.makedirs(image_dir, exist_ok=True)
    onnx.save(text_model(), os.path.join(text_dir, "model.onnx"))
    with open(os.path.join(text_dir, "vocab.txt"), "w") as f:
        f.write("\n".join(VOCAB) + "\n")
    onnx.save(image_model(), os.path.join(image_dir, "model.onnx"))
    onnx.save(argmax_model(), os.path.join(root, "onnx", "argmax.onnx"))

    # The image test feeds pixel_values filled per channel with 0.5, -1.0, 2.0.
    pooled = np.array([0.5, -1.0, 2.0], dtype=np.float32)
    raw = pooled @ proj + bias
    out = raw.astype(np.float64) / np.linalg.norm(raw.astype(np.float64))
    # A plain red picture after CLIP's normalisation.
    mean = np.array([0.48145466, 0.4578275, 0.40821073], dtype=np.float32)
    std = np.array([0.26862954, 0.26130258, 0.27577711], dtype=np.float32)
    red = (np.array([1.0, 0.0, 0.0], dtype=np.float32) - mean) / std
    red_raw = (red @ proj + bias).astype(np.float64)
    expected = {"text": {t: expected_text(p) for t, p in TEXTS.items()},
                "image": out.tolist(), "raw_image": raw.astype(np.float64).tolist(),
                "red_image": (red_raw / np.linalg.norm(red_raw)).tolist()}
    with open(os.path.join(root, "expected.json"), "w") as f:
        json.dump(expected, f)


if __name__ == "__main__":
    main()
