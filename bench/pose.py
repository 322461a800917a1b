#!/usr/bin/env python3
"""Writes a pose network of the common two-branch kind in the folder form of the real-network
checker: net.prototxt, seeded.json (shape and range of each blob) and facts.json. The first ten
3 x 3 layers of VGG-19, two 3 x 3 layers that narrow them to 128 planes, a first stage of two
branches of 3 x 3 layers and two more stages of two branches of 7 x 7 layers, each stage reading
the two maps of the one before beside the front's: 26.0 million weights over a 368 x 656 picture,
a network whose maps outweigh its weights.

usage: bench/pose.py OUT
"""
import json
import sys
from pathlib import Path

HEIGHT, WIDTH = 368, 656
PARTS, LIMBS = 19, 38  # the planes of the two branches' outputs


class Net:
    def __init__(self):
        self.lines = [f'layer {{ name: "image" type: "Input" top: "image" input_param {{ shape {{ '
                      f'dim: 1 dim: 3 dim: {HEIGHT} dim: {WIDTH} }} }} }}']
        self.blobs = {}
        self.multiply_adds = 0
        self.side = (HEIGHT, WIDTH)

    def layer(self, text):
        self.lines.append(f"layer {{ {text} }}")

    def conv(self, name, bottom, inputs, outputs, kernel, relu=True):
        limit = (6 / (inputs * kernel * kernel + outputs)) ** 0.5
        self.blobs[name] = [[[outputs, inputs, kernel, kernel], -limit, limit], [[outputs], -0.1, 0.1]]
        self.multiply_adds += outputs * inputs * kernel * kernel * self.side[0] * self.side[1]
        self.layer(f'name: "{name}" type: "Convolution" bottom: "{bottom}" top: "{name}" '
                   f"convolution_param {{ num_output: {outputs} pad: {kernel // 2} "
                   f"kernel_size: {kernel} }}")
        if relu:
            self.layer(f'name: "{name}_relu" type: "ReLU" bottom: "{name}" top: "{name}"')
        return name

    def pool(self, name, bottom):
        self.side = (self.side[0] // 2, self.side[1] // 2)
        self.layer(f'name: "{name}" type: "Pooling" bottom: "{bottom}" top: "{name}" '
                   f"pooling_param {{ pool: MAX kernel_size: 2 stride: 2 }}")
        return name

    def concat(self, name, bottoms):
        self.layer(f'name: "{name}" type: "Concat" '
                   + "".join(f'bottom: "{b}" ' for b in bottoms) + f'top: "{name}"')
        return name


def build():
    net = Net()
    top, inputs = "image", 3
    for block, (outputs, count) in enumerate([(64, 2), (128, 2), (256, 4), (512, 2)], start=1):
        if block > 1:
            top = net.pool(f"pool{block - 1}", top)
        for i in range(1, count + 1):
            top, inputs = net.conv(f"conv{block}_{i}", top, inputs, outputs, 3), outputs
    top = net.conv("conv4_3_narrow", top, 512, 256, 3)
    front = net.conv("conv4_4_narrow", top, 256, 128, 3)

    stage_input, channels, outputs = front, 128, []
    for stage in range(1, 4):
        kernel, depth, width = (3, 3, 512) if stage == 1 else (7, 5, 128)
        outputs = []
        for branch, planes in ((1, LIMBS), (2, PARTS)):
            top, inputs = stage_input, channels
            for i in range(1, depth + 1):
                top, inputs = net.conv(f"stage{stage}_branch{branch}_{i}", top, inputs, 128, kernel), 128
            top = net.conv(f"stage{stage}_branch{branch}_{depth + 1}", top, 128, width, 1)
            outputs.append(net.conv(f"stage{stage}_branch{branch}_out", top, width, planes, 1,
                                    relu=False))
        if stage < 3:
            stage_input, channels = net.concat(f"stage{stage}_join", [*outputs, front]), LIMBS + PARTS + 128
    return net, outputs


def main():
    out = Path(sys.argv[1])
    net, outputs = build()
    out.mkdir(parents=True, exist_ok=True)
    (out / "net.prototxt").write_text('name: "pose"\n' + "\n".join(net.lines) + "\n")
    (out / "seeded.json").write_text(json.dumps(net.blobs, indent=0) + "\n")
    side = net.side[0] * net.side[1]
    facts = {"source": "bench/pose.py", "input": [1, 3, HEIGHT, WIDTH], "recurrent": False,
             "roi_layers": 0, "multiply_adds": net.multiply_adds,
             "output_values": {name: planes * side for name, planes in zip(outputs, (LIMBS, PARTS))}}
    (out / "facts.json").write_text(json.dumps(facts) + "\n")
    weights = sum(shape[0] * shape[1] * shape[2] * shape[3] for (shape, *_), *_ in net.blobs.values())
    print(f"{weights / 1e6:.2f} million weights")


if __name__ == "__main__":
    main()
