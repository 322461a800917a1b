#!/usr/bin/env python3
"""Writes a generated network in the folder form of the real-network checker: net.prototxt,
seeded.json (shape and range of each blob) and facts.json. Maps of 16 channels of 16 x 16.

usage: bench/chains.py OUT KIND LAYERS
KIND: convolution, relu (a convolution and a ReLU in place), pooling, eltwise (two convolutions
summed), residual (a convolution, a ReLU and a convolution added to the step's input), concat (two
convolutions joined), wide (one map read by LAYERS convolutions, all joined) or skips (a chain
whose every map is joined at the end).
"""
import json
import sys
from pathlib import Path

CHANNELS, SIDE = 16, 16


class Net:
    def __init__(self):
        self.lines = [f'layer {{ name: "x" type: "Input" top: "x" input_param {{ shape {{ dim: 1 '
                      f'dim: {CHANNELS} dim: {SIDE} dim: {SIDE} }} }} }}']
        self.blobs = {}

    def layer(self, kind, name, bottoms, params=""):
        tops = name if kind not in ("ReLU",) else bottoms[0]
        self.lines.append(f'layer {{ name: "{name}" type: "{kind}" '
                          + "".join(f'bottom: "{b}" ' for b in bottoms) + f'top: "{tops}" {params}}}')
        return tops

    def conv(self, name, bottom, inputs, outputs=CHANNELS):
        limit = (6 / (inputs * 9 + outputs)) ** 0.5
        self.blobs[name] = [[[outputs, inputs, 3, 3], -limit, limit], [[outputs], -0.1, 0.1]]
        return self.layer("Convolution", name, [bottom],
                          f"convolution_param {{ num_output: {outputs} pad: 1 kernel_size: 3 }} ")

    def join(self, name, bottoms):
        return self.layer("Concat", name, bottoms)


def build(kind, layers):
    net, top, i = Net(), "x", 0
    if kind in ("wide", "skips"):
        tops = []
        for i in range(layers - 1):
            source = "x" if kind == "wide" or i == 0 else top
            top = net.conv(f"c{i}", source, CHANNELS if source == "x" else 1, 1)
            tops.append(top)
        return net, net.join("joined", tops), layers - 1
    if kind == "pooling":
        top = net.conv("c", top, CHANNELS)
    while i < layers:
        if kind == "convolution":
            top, i = net.conv(f"c{i}", top, CHANNELS), i + 1
        elif kind == "relu":
            top = net.layer("ReLU", f"r{i}", [net.conv(f"c{i}", top, CHANNELS)])
            i += 2
        elif kind == "pooling":
            top = net.layer("Pooling", f"p{i}", [top],
                            "pooling_param { pool: MAX kernel_size: 3 stride: 1 pad: 1 } ")
            i += 1
        elif kind == "eltwise":
            a, b = net.conv(f"a{i}", top, CHANNELS), net.conv(f"b{i}", top, CHANNELS)
            top, i = net.layer("Eltwise", f"e{i}", [a, b]), i + 3
        elif kind == "residual":
            a = net.layer("ReLU", f"r{i}", [net.conv(f"a{i}", top, CHANNELS)])
            top, i = net.layer("Eltwise", f"e{i}", [top, net.conv(f"b{i}", a, CHANNELS)]), i + 4
        elif kind == "concat":
            a, b = net.conv(f"a{i}", top, CHANNELS, CHANNELS // 2), net.conv(f"b{i}", top, CHANNELS, CHANNELS // 2)
            top, i = net.join(f"j{i}", [a, b]), i + 3
        else:
            sys.exit(f"unknown kind {kind}")
    return net, top, CHANNELS


def main():
    out, kind, layers = Path(sys.argv[1]), sys.argv[2], int(sys.argv[3])
    net, top, channels = build(kind, layers)
    folder = out / f"{kind}{layers}"
    folder.mkdir(parents=True, exist_ok=True)
    (folder / "net.prototxt").write_text(f'name: "{kind}{layers}"\n' + "\n".join(net.lines) + "\n")
    (folder / "seeded.json").write_text(json.dumps(net.blobs))
    (folder / "facts.json").write_text(json.dumps({
        "source": "generated", "input": [1, CHANNELS, SIDE, SIDE], "recurrent": False, "roi_layers": 0,
        "multiply_adds": 0, "output_values": {top: channels * SIDE * SIDE}}))


if __name__ == "__main__":
    main()
