"""Writes two tiny ONNX models shaped like the face models the page loads.

usage: make_face_models.py <folder>

<folder>/face_detection_yunet_2023mar.onnx
    input "input" (float [1, 3, 640, 640]); outputs cls_<s>, obj_<s> ([1, n, 1]),
    bbox_<s> ([1, n, 4]) and kps_<s> ([1, n, 10]) for the strides 8, 16 and 32,
    holding planted anchors whatever the image: one face of 128 x 128 centred
    at (208, 176) on stride 32, one weak anchor (score 0.5) on stride 8.
<folder>/face_recognition_sface_2021dec.onnx
    input "data" (float [1, 3, 112, 112]); output "fc1" ([1, 128]): an average
    pool to 8 x 8 per channel and a fixed random projection.
<folder>/planted.json
    the planted face's box and five landmarks in the 640 x 640 input.
"""
import json
import os
import sys

import numpy as np
import onnx
from onnx import TensorProto, helper, numpy_helper

SIZE = 640
FACE = {"cx": 208.0, "cy": 176.0, "w": 128.0, "h": 128.0}
LANDMARKS = [(178.0, 156.0), (238.0, 156.0), (208.0, 181.0), (183.0, 211.0), (233.0, 211.0)]


def detector():
    inp = helper.make_tensor_value_info("input", TensorProto.FLOAT, [1, 3, SIZE, SIZE])
    nodes = [helper.make_node("ReduceMean", ["input"], ["mean"], keepdims=0),
             helper.make_node("Mul", ["mean", "zero"], ["nil"])]
    inits = [numpy_helper.from_array(np.array(0.0, dtype=np.float32), "zero")]
    outs = []
    for stride in (8, 16, 32):
        cols = SIZE // stride
        n = cols * cols
        cls = np.zeros((1, n, 1), np.float32)
        obj = np.zeros((1, n, 1), np.float32)
        bbox = np.zeros((1, n, 4), np.float32)
        kps = np.zeros((1, n, 10), np.float32)
        if stride == 32:
            col, row = int(FACE["cx"] // stride), int(FACE["cy"] // stride)
            i = row * cols + col
            cls[0, i, 0], obj[0, i, 0] = 0.95, 0.9
            bbox[0, i] = [FACE["cx"] / stride - col, FACE["cy"] / stride - row, np.log(FACE["w"] / stride), np.log(FACE["h"] / stride)]
            for p, (x, y) in enumerate(LANDMARKS):
                kps[0, i, 2 * p] = x / stride - col
                kps[0, i, 2 * p + 1] = y / stride - row
        if stride == 8:
            cls[0, 100, 0], obj[0, 100, 0] = 0.5, 0.5
        for name, arr in (("cls", cls), ("obj", obj), ("bbox", bbox), ("kps", kps)):
            key = f"{name}_{stride}"
            inits.append(numpy_helper.from_array(arr, f"{key}_c"))
            nodes.append(helper.make_node("Add", [f"{key}_c", "nil"], [key]))
            outs.append(helper.make_tensor_value_info(key, TensorProto.FLOAT, list(arr.shape)))
    graph = helper.make_graph(nodes, "yunet_shaped", [inp], outs, inits)
    return helper.make_model(graph, opset_imports=[helper.make_opsetid("", 13)], ir_version=8)


def recogniser():
    rng = np.random.default_rng(11)
    proj = (rng.standard_normal((192, 128)) / 14.0).astype(np.float32)
    inp = helper.make_tensor_value_info("data", TensorProto.FLOAT, [1, 3, 112, 112])
    out = helper.make_tensor_value_info("fc1", TensorProto.FLOAT, [1, 128])
    nodes = [
        helper.make_node("AveragePool", ["data"], ["pooled"], kernel_shape=[14, 14], strides=[14, 14]),
        helper.make_node("Flatten", ["pooled"], ["flat"], axis=1),
        helper.make_node("MatMul", ["flat", "proj"], ["fc1"]),
    ]
    graph = helper.make_graph(nodes, "sface_shaped", [inp], [out], [numpy_helper.from_array(proj, "proj")])
    return helper.make_model(graph, opset_imports=[helper.make_opsetid("", 13)], ir_version=8)


def main():
    folder = sys.argv[1]
    os.makedirs(folder, exist_ok=True)
    for name, model in (("face_detection_yunet_2023mar.onnx", detector()), ("face_recognition_sface_2021dec.onnx", recogniser())):
        onnx.checker.check_model(model)
        onnx.save(model, os.path.join(folder, name))
    with open(os.path.join(folder, "planted.json"), "w") as f:
        x, y = FACE["cx"] - FACE["w"] / 2, FACE["cy"] - FACE["h"] / 2
        json.dump({"box": {"x": x, "y": y, "width": FACE["w"], "height": FACE["h"]}, "landmarks": LANDMARKS}, f)


if __name__ == "__main__":
    main()
