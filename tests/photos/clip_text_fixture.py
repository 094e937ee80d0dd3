"""Writes a small CLIP text-tower fixture into a folder: vocab.json and merges.txt
built the way CLIP builds its own from a list of merges, a tiny model.onnx with
the real input and output names and shapes, and expected.json with the token ids
that CLIP's own tokenizer rules give (written here with the regex module, as CLIP
does) and the model's normalised output for each text, computed with numpy.

    python3 clip_text_fixture.py OUT_DIR
"""
import json
import os
import sys

import numpy as np
import onnx
import regex as re
from onnx import TensorProto, helper, numpy_helper


def bytes_to_unicode():
    bs = list(range(ord("!"), ord("~") + 1)) + list(range(ord("¡"), ord("¬") + 1)) + list(range(ord("®"), ord("ÿ") + 1))
    cs = bs[:]
    n = 0
    for b in range(2 ** 8):
        if b not in bs:
            bs.append(b)
            cs.append(2 ** 8 + n)
            n += 1
    return dict(zip(bs, [chr(c) for c in cs]))


def get_pairs(word):
    pairs = set()
    prev = word[0]
    for char in word[1:]:
        pairs.add((prev, char))
        prev = char
    return pairs


def whitespace_clean(text):
    text = re.sub(r"\s+", " ", text)
    return text.strip()


class SimpleTokenizer:
    """CLIP's tokenizer without its ftfy and HTML-entity clean-up."""

    def __init__(self, merges):
        self.byte_encoder = bytes_to_unicode()
        vocab = list(self.byte_encoder.values())
        vocab = vocab + [v + "</w>" for v in vocab]
        for merge in merges:
            vocab.append("".join(merge))
        vocab.extend(["<|startoftext|>", "<|endoftext|>"])
        self.encoder = dict(zip(vocab, range(len(vocab))))
        self.bpe_ranks = dict(zip(merges, range(len(merges))))
        self.cache = {"<|startoftext|>": "<|startoftext|>", "<|endoftext|>": "<|endoftext|>"}
        self.pat = re.compile(r"""<\|startoftext\|>|<\|endoftext\|>|'s|'t|'re|'ve|'m|'ll|'d|[\p{L}]+|[\p{N}]|[^\s\p{L}\p{N}]+""",
                              re.IGNORECASE)

    def bpe(self, token):
        if token in self.cache:
            return self.cache[token]
        word = tuple(token[:-1]) + (token[-1] + "</w>",)
        pairs = get_pairs(word)
        if not pairs:
            return token + "</w>"
        while True:
            bigram = min(pairs, key=lambda pair: self.bpe_ranks.get(pair, float("inf")))
            if bigram not in self.bpe_ranks:
                break
            first, second = bigram
            new_word = []
            i = 0
            while i < len(word):
                try:
                    j = word.index(first, i)
                    new_word.extend(word[i:j])
                    i = j
                except ValueError:
                    new_word.extend(word[i:])
                    break
                if word[i] == first and i < len(word) - 1 and word[i + 1] == second:
                    new_word.append(first + second)
                    i += 2
                else:
                    new_word.append(word[i])
                    i += 1
            word = tuple(new_word)
            if len(word) == 1:
                break
            pairs = get_pairs(word)
        word = " ".join(word)
        self.cache[token] = word
        return word

    def encode(self, text):
        bpe_tokens = []
        text = whitespace_clean(text.strip()).lower()
        for token in re.findall(self.pat, text):
            token = "".join(self.byte_encoder[b] for b in token.encode("utf-8"))
            bpe_tokens.extend(self.encoder[t] for t in self.bpe(token).split(" "))
        return bpe_tokens

    def tokenize(self, text, context_length=77):
        sot, eot = self.encoder["<|startoftext|>"], self.encoder["<|endoftext|>"]
        tokens = [sot] + self.encode(text) + [eot]
        if len(tokens) > context_length:
            tokens = tokens[:context_length]
            tokens[-1] = eot
        return tokens + [0] * (context_length - len(tokens))


MERGES = [("t", "h"), ("th", "e</w>"), ("a", "n"), ("an", "d</w>"), ("c", "a"), ("ca", "t</w>"), ("d", "o"),
          ("do", "g</w>"), ("b", "e"), ("be", "a"), ("bea", "c"), ("beac", "h</w>"), ("o", "n"), ("on", "</w>"),
          ("s", "u"), ("su", "n"), ("i", "n"), ("in", "g</w>"), ("e", "r"), ("'", "s</w>"), ("Ã", "©"),
          ("c", "af"), ("a", "f"), ("caf", "Ã©</w>"), ("1", "</w>"), ("Ġ", "Ġ")]

TEXTS = [
    "the cat",
    "A Dog on the Beach",
    "  sunset\tover\n\nthe   sea  ",
    "the cat's toy; they're here and we'll see",
    "café 2024 — 1st!!",
    "ÅNGSTRÖM İstanbul Σίσυφος",
    "<|startoftext|>the<|endoftext|>",
    "emoji 🐈‍⬛ and 中文字符",
    "",
    " ".join(["cat"] * 100),
    "a-b_c.d/e",
    "x'" + "sss 'd 'll 've 're 'm 't",
]

WIDTH = 512


def main(out):
    os.makedirs(out, exist_ok=True)
    tok = SimpleTokenizer(MERGES)
    with open(os.path.join(out, "merges.txt"), "w", encoding="utf-8") as f:
        f.write("#version: 0.2\n")
        for a, b in MERGES:
            f.write(f"{a} {b}\n")
    with open(os.path.join(out, "vocab.json"), "w", encoding="utf-8") as f:
        json.dump(tok.encoder, f, ensure_ascii=False)

    # The model: a table of token vectors, summed over the positions the mask keeps.
    vocab_size = max(tok.encoder.values()) + 1
    rng = np.random.default_rng(7)
    table = rng.standard_normal((vocab_size, WIDTH)).astype(np.float32)
    ids = helper.make_tensor_value_info("input_ids", TensorProto.INT64, [1, 77])
    mask = helper.make_tensor_value_info("attention_mask", TensorProto.INT64, [1, 77])
    out_v = helper.make_tensor_value_info("text_embeds", TensorProto.FLOAT, [1, WIDTH])
    nodes = [
        helper.make_node("Gather", ["table", "input_ids"], ["gathered"], axis=0),
        helper.make_node("Cast", ["attention_mask"], ["maskf"], to=TensorProto.FLOAT),
        helper.make_node("Unsqueeze", ["maskf", "axis2"], ["mask3"]),
        helper.make_node("Mul", ["gathered", "mask3"], ["masked"]),
        helper.make_node("ReduceSum", ["masked", "axis1"], ["text_embeds"], keepdims=0),
    ]
    graph = helper.make_graph(nodes, "clip_text_tiny", [ids, mask], [out_v],
                              initializer=[numpy_helper.from_array(table, "table"),
                                           numpy_helper.from_array(np.array([2], dtype=np.int64), "axis2"),
                                           numpy_helper.from_array(np.array([1], dtype=np.int64), "axis1")])
    model = helper.make_model(graph, opset_imports=[helper.make_opsetid("", 13)])
    model.ir_version = 8
    onnx.checker.check_model(model)
    onnx.save(model, os.path.join(out, "model.onnx"))

    expected = {"texts": [], "ids": [], "embeds": []}
    eot = tok.encoder["<|endoftext|>"]
    for t in TEXTS:
        ids_ = tok.tokenize(t)
        m = np.zeros(77, dtype=np.float32)
        for i, v in enumerate(ids_):
            m[i] = 1
            if v == eot:
                break
        v = (table[np.array(ids_)] * m[:, None]).sum(axis=0, dtype=np.float32)
        v = v / np.linalg.norm(v)
        expected["texts"].append(t)
        expected["ids"].append(ids_)
        expected["embeds"].append([float(x) for x in v])
    with open(os.path.join(out, "expected.json"), "w", encoding="utf-8") as f:
        json.dump(expected, f, ensure_ascii=False)


if __name__ == "__main__":
    main(sys.argv[1])
