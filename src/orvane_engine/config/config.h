// The engine's configuration store: one process-wide set of 99 upper-case
// knobs, each starting from its built-in default or (35 of them) from an
// environment variable read once, when the store is first used; a training
// call then changes knobs through apply_overrides. Reads see the latest
// write; writes store values unconverted (a knob may change its kind).
//
// The store initialises on the first call of any function below except
// is_knob and knob_names, never at library load. A failed initialisation
// (an unconvertible float variable, a vanished working directory) throws
// and leaves no store: the next use runs it again.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/value.h"

namespace orvane::config {

// An override mapping: knob name (any letter case) to value, applied in order.
using Overrides = std::vector<std::pair<std::string, Value>>;

// Whether `name` is a knob (exact, upper case); does not initialise the store.
bool is_knob(std::string_view name);
// Every knob name in ascending order; does not initialise the store.
const std::vector<std::string>& knob_names();

// Initialises the store when it is not yet.
void ensure_initialised();

// The current value; KeyError when `name` is no knob.
Value get(std::string_view name);
// Stores `value` unconverted; KeyError when `name` is no knob (the set of
// knobs never changes).
void set(std::string_view name, Value value);
// Every knob with its value, in ascending order of name.
std::vector<std::pair<std::string, Value>> list();

// Typed reads for the engine's modules. TypeError when the knob's current
// value is not of that kind (int is accepted for a float; bool for an int).
std::string get_str(std::string_view name);
int64_t get_int(std::string_view name);
double get_float(std::string_view name);
// get_float(name) when `name` is a knob, else `fallback`: the readers of
// optional thresholds that a store may not define.
double get_float_or(std::string_view name, double fallback);
// The host's truth value of the knob.
bool get_bool(std::string_view name);
std::vector<double> get_floats(std::string_view name);
std::vector<std::string> get_strs(std::string_view name);

// Sets DATASET_PATH / IMG_DIR verbatim when given, SAVE_DIR (made absolute
// and normalised) and the nine derived paths when save_dir is given, then
// each override entry in order: a None value is skipped, the key upper-cased,
// an unknown key reported by one WARNING line on standard error and ignored.
// "_BASE_BUNDLE_DIR" counts as unknown here: only the run sets it (set()).
void apply_overrides(const std::optional<std::string>& dataset, const std::optional<std::string>& images,
                     const std::optional<std::string>& save_dir, const Overrides& overrides);

// Whether the polygon head is trained by the segmentation network (true) or
// by the YOLO instance-segmentation trainer (false), from POLYGON_USE_SEG
// and, for "auto", CUDA's availability and DEVICE. Never throws.
bool use_polygon_seg();

// The environment rules of the store (module-private in spirit; exposed for
// tests): the variable `key` read by the boolean or the integer rule, or
// `fallback` unchanged when it is absent.
Value env_bool(const std::string& key, const Value& fallback);
Value env_int(const std::string& key, const Value& fallback);

// The typing of a `--set KEY=VALUE` value: "true"/"false" in any case (blanks
// around allowed) give a bool, else the host's int syntax an int, else its
// float syntax a float, else the text exactly as typed.
Value parse_set_value(std::string_view raw);

// Drops the store so that the next use initialises it again (tests only).
void reset_for_testing();

}  // namespace orvane::config
