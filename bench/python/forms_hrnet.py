"""HRNet-W18 feature extractor and the per-class segmentation network,
written plainly in Python torch the way the public backbone library lays
them out: the same modules, parameter names and order as our C++ networks,
run the ordinary way (no batch-norm folding, no channels-last, the fuse as
upsample + concat + 1x1 conv). Used only by bench_vs_torch.py."""

import torch
import torch.nn as nn
import torch.nn.functional as F


def conv3x3(cin, cout, stride=1):
    return nn.Conv2d(cin, cout, 3, stride, 1, bias=False)


def conv1x1(cin, cout):
    return nn.Conv2d(cin, cout, 1, 1, 0, bias=False)


class BasicBlock(nn.Module):
    def __init__(self, cin, planes):
        super().__init__()
        self.conv1 = conv3x3(cin, planes)
        self.bn1 = nn.BatchNorm2d(planes)
        self.conv2 = conv3x3(planes, planes)
        self.bn2 = nn.BatchNorm2d(planes)
        self.relu = nn.ReLU(inplace=True)

    def forward(self, x):
        out = self.relu(self.bn1(self.conv1(x)))
        out = self.bn2(self.conv2(out))
        out += x
        return self.relu(out)


class Bottleneck(nn.Module):
    expansion = 4

    def __init__(self, cin, planes):
        super().__init__()
        out = planes * self.expansion
        self.conv1 = conv1x1(cin, planes)
        self.bn1 = nn.BatchNorm2d(planes)
        self.conv2 = conv3x3(planes, planes)
        self.bn2 = nn.BatchNorm2d(planes)
        self.conv3 = conv1x1(planes, out)
        self.bn3 = nn.BatchNorm2d(out)
        self.relu = nn.ReLU(inplace=True)
        self.downsample = nn.Sequential(conv1x1(cin, out), nn.BatchNorm2d(out)) if cin != out else None

    def forward(self, x):
        shortcut = x if self.downsample is None else self.downsample(x)
        out = self.relu(self.bn1(self.conv1(x)))
        out = self.relu(self.bn2(self.conv2(out)))
        out = self.bn3(self.conv3(out))
        out += shortcut
        return self.relu(out)


class HighResolutionModule(nn.Module):
    def __init__(self, channels, blocks):
        super().__init__()
        n = len(channels)
        self.branches = nn.ModuleList(
            nn.Sequential(*[BasicBlock(c, c) for _ in range(blocks)]) for c in channels)
        self.fuse_layers = nn.ModuleList()
        for i in range(n):
            row = nn.ModuleList()
            for j in range(n):
                if j > i:
                    row.append(nn.Sequential(conv1x1(channels[j], channels[i]), nn.BatchNorm2d(channels[i]),
                                             nn.Upsample(scale_factor=2 ** (j - i), mode="nearest")))
                elif j == i:
                    row.append(nn.Identity())
                else:
                    chain = []
                    for k in range(i - j):
                        if k == i - j - 1:
                            chain.append(nn.Sequential(conv3x3(channels[j], channels[i], 2),
                                                       nn.BatchNorm2d(channels[i])))
                        else:
                            chain.append(nn.Sequential(conv3x3(channels[j], channels[j], 2),
                                                       nn.BatchNorm2d(channels[j]), nn.ReLU(inplace=False)))
                    row.append(nn.Sequential(*chain))
            self.fuse_layers.append(row)
        self.relu = nn.ReLU(inplace=False)

    def forward(self, xs):
        xs = [branch(x) for branch, x in zip(self.branches, xs)]
        out = []
        for row in self.fuse_layers:
            y = row[0](xs[0])
            for j in range(1, len(xs)):
                y = y + row[j](xs[j])
            out.append(self.relu(y))
        return out


def transition(pre, cur):
    layers = nn.ModuleList()
    for i, c in enumerate(cur):
        if i < len(pre):
            layers.append(nn.Sequential(conv3x3(pre[i], c), nn.BatchNorm2d(c), nn.ReLU(inplace=True))
                          if c != pre[i] else nn.Identity())
        else:
            chain = []
            for j in range(i + 1 - len(pre)):
                out = c if j == i - len(pre) else pre[-1]
                chain.append(nn.Sequential(conv3x3(pre[-1], out, 2), nn.BatchNorm2d(out), nn.ReLU(inplace=True)))
            layers.append(nn.Sequential(*chain))
    return layers


class HRNetFeatures(nn.Module):
    """Features-only HRNet: the stride-2 stem map, then the four branch maps
    through their bottleneck heads (128, 256, 512, 1024 channels)."""

    def __init__(self, width=18):
        super().__init__()
        ch = [width, 2 * width, 4 * width, 8 * width]
        self.conv1 = conv3x3(3, 64, 2)
        self.bn1 = nn.BatchNorm2d(64)
        self.act1 = nn.ReLU(inplace=True)
        self.conv2 = conv3x3(64, 64, 2)
        self.bn2 = nn.BatchNorm2d(64)
        self.act2 = nn.ReLU(inplace=True)
        self.layer1 = nn.Sequential(*[Bottleneck(64 if k == 0 else 256, 64) for k in range(4)])
        pre = [256]
        for s, modules in zip((2, 3, 4), (1, 4, 3)):
            cur = ch[:s]
            setattr(self, f"transition{s - 1}", transition(pre, cur))
            setattr(self, f"stage{s}", nn.Sequential(*[HighResolutionModule(cur, 4) for _ in range(modules)]))
            pre = cur
        self.incre_modules = nn.ModuleList(
            nn.Sequential(Bottleneck(c, planes)) for c, planes in zip(ch, (32, 64, 128, 256)))

    def forward(self, x):
        x = self.act1(self.bn1(self.conv1(x)))
        feats = [x]
        x = self.act2(self.bn2(self.conv2(x)))
        xs = [self.layer1(x)]
        for s in (2, 3, 4):
            trans = getattr(self, f"transition{s - 1}")
            xs = [t(xs[i] if i < len(xs) else xs[-1]) for i, t in enumerate(trans)]
            xs = getattr(self, f"stage{s}")(xs)
        return feats + [incre(x) for incre, x in zip(self.incre_modules, xs)]


class HRNetSegModel(nn.Module):
    def __init__(self, num_classes):
        super().__init__()
        self.encoder = HRNetFeatures(18)
        fuse_in = 128 + 256 + 512 + 1024
        self.fuse = nn.Sequential(nn.Conv2d(fuse_in, 256, 1, bias=False), nn.BatchNorm2d(256),
                                  nn.ReLU(inplace=True), nn.Dropout2d(0.1))
        self.classifier = nn.Conv2d(256, num_classes, 1)

    def forward(self, x):
        feats = self.encoder(x)[1:]
        size = feats[0].shape[-2:]
        ups = [feats[0]] + [F.interpolate(f, size=size, mode="bilinear", align_corners=False) for f in feats[1:]]
        y = self.classifier(self.fuse(torch.cat(ups, 1)))
        return F.interpolate(y, size=x.shape[-2:], mode="bilinear", align_corners=False)
