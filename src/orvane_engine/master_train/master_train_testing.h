// Test hooks of the training run: swap the installed services for fakes and
// point the per-task child at a stand-in program. Production code never
// includes this header.
#pragma once

#include <string>

#include "orvane_engine/master_train/master_train.h"

namespace orvane::master_train {

// Replaces the whole installed table; returns the previous one.
Services set_services(Services table);

namespace detail {
// Where the per-task child program lives; an empty path restores the
// default, found beside the loaded core library.
void set_child_program(const std::string& path);
}  // namespace detail

}  // namespace orvane::master_train
