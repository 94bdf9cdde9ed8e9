"""EfficientNet-B0 trunk and the multi-label tag network, written plainly in
Python torch the way the public vision library lays them out (features.0
stem, features.1..7 MBConv stages, features.8 head conv, average pool, the
trunk's classifier replaced by an identity) with our tag head on top. Same
parameter names and order as our C++ networks. Used only by
bench_vs_torch.py."""

import torch
import torch.nn as nn

# expand ratio, kernel, stride, in, out, layers
STAGES = [(1, 3, 1, 32, 16, 1), (6, 3, 2, 16, 24, 2), (6, 5, 2, 24, 40, 2), (6, 3, 2, 40, 80, 3),
          (6, 5, 1, 80, 112, 3), (6, 5, 2, 112, 192, 4), (6, 3, 1, 192, 320, 1)]


class ConvNormActivation(nn.Sequential):
    def __init__(self, cin, cout, k, stride=1, groups=1, act=True):
        layers = [nn.Conv2d(cin, cout, k, stride, (k - 1) // 2, groups=groups, bias=False), nn.BatchNorm2d(cout)]
        if act:
            layers.append(nn.SiLU(inplace=True))
        super().__init__(*layers)


class SqueezeExcitation(nn.Module):
    def __init__(self, ch, squeeze):
        super().__init__()
        self.avgpool = nn.AdaptiveAvgPool2d(1)
        self.fc1 = nn.Conv2d(ch, squeeze, 1)
        self.fc2 = nn.Conv2d(squeeze, ch, 1)
        self.activation = nn.SiLU()
        self.scale_activation = nn.Sigmoid()

    def forward(self, x):
        scale = self.scale_activation(self.fc2(self.activation(self.fc1(self.avgpool(x)))))
        return scale * x


class StochasticDepth(nn.Module):
    """Drops whole samples of the residual branch while training."""

    def __init__(self, p):
        super().__init__()
        self.p = p

    def forward(self, x):
        if not self.training or self.p == 0.0:
            return x
        keep = 1.0 - self.p
        noise = torch.empty([x.shape[0]] + [1] * (x.dim() - 1), dtype=x.dtype, device=x.device).bernoulli_(keep)
        return x * noise.div_(keep)


class MBConv(nn.Module):
    def __init__(self, cin, cout, expand, k, stride, drop):
        super().__init__()
        self.use_res_connect = stride == 1 and cin == cout
        mid = cin * expand
        layers = []
        if mid != cin:
            layers.append(ConvNormActivation(cin, mid, 1))
        layers.append(ConvNormActivation(mid, mid, k, stride, groups=mid))
        layers.append(SqueezeExcitation(mid, max(1, cin // 4)))
        layers.append(ConvNormActivation(mid, cout, 1, act=False))
        self.block = nn.Sequential(*layers)
        self.stochastic_depth = StochasticDepth(drop)

    def forward(self, x):
        result = self.block(x)
        if self.use_res_connect:
            result = self.stochastic_depth(result)
            result += x
        return result


class EfficientNetB0(nn.Module):
    def __init__(self):
        super().__init__()
        total = sum(s[-1] for s in STAGES)
        layers = [ConvNormActivation(3, 32, 3, 2)]
        block_id = 0
        for expand, k, stride, cin, cout, n in STAGES:
            stage = []
            for i in range(n):
                stage.append(MBConv(cin if i == 0 else cout, cout, expand, k, stride if i == 0 else 1,
                                    0.2 * block_id / total))
                block_id += 1
            layers.append(nn.Sequential(*stage))
        layers.append(ConvNormActivation(320, 1280, 1))
        self.features = nn.Sequential(*layers)
        self.avgpool = nn.AdaptiveAvgPool2d(1)
        self.classifier = nn.Identity()  # the trunk's own classifier, replaced

    def forward(self, x):
        x = self.avgpool(self.features(x))
        return self.classifier(torch.flatten(x, 1))


class TagClassifier(nn.Module):
    def __init__(self, num_tags):
        super().__init__()
        self.backbone = EfficientNetB0()
        self.head = nn.Sequential(nn.Dropout(0.3), nn.Linear(1280, 256), nn.ReLU(inplace=True), nn.Dropout(0.2),
                                  nn.Linear(256, num_tags))

    def forward(self, x):
        return self.head(self.backbone(x))
