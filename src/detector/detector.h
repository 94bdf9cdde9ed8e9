// The detector layer: YOLOv8-style detection and instance-segmentation
// models, their architecture descriptions and checkpoints, and prediction.
#pragma once

#include "detector/checkpoint.h"
#include "detector/description.h"
#include "detector/letterbox.h"
#include "detector/logger.h"
#include "detector/masks.h"
#include "detector/model.h"
#include "detector/nms.h"
#include "detector/results.h"
#include "detector/version.h"
#include "detector/yolo.h"
