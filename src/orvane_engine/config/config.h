// The engine's configuration store: one process-wide set of 99 upper-case
// knobs, each starting from its built-in default or (35 of them) from an
// environment variable read once, when the store is first used; a training
// call then changes knobs through apply_overrides. Reads see the latest
// write; writes store values unconverted (a knob may change its kind). What
// each knob's value must be, and the conversion into it, is knob_limits.h's.
//
// A variable of the environment is read by its knob's kind (knob_limits.h),
// as a `--set` text is: one that its knob does not take is not dropped; the
// knob is refused, every read of it raising the ValueError that names the
// variable ("environment variable KP_SEG_INPUT_SIZE: ..."), until a write
// gives it a value. A run that sets the knob never reads the variable.
//
// The store initialises on the first call of any function below except
// is_knob and knob_names, never at library load. A failed initialisation
// (a vanished working directory) throws and leaves no store: the next use
// runs it again.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/value.h"

namespace orvane::config {

// The warm-start folder's knob: set by the run alone, never by a mapping.
inline constexpr std::string_view kBaseBundleDir = "_BASE_BUNDLE_DIR";

// An override mapping: knob name (any letter case) to value, applied in order.
using Overrides = std::vector<std::pair<std::string, Value>>;

// Whether `name` is a knob (exact, upper case); does not initialise the store.
bool is_knob(std::string_view name);
// Every knob name in ascending order; does not initialise the store.
const std::vector<std::string>& knob_names();

// The variable of the environment a knob takes its first value from ("" for
// none); does not initialise the store.
const std::string& env_variable(std::string_view name);

// Initialises the store when it is not yet.
void ensure_initialised();

// The current value; KeyError when `name` is no knob, ValueError when the
// knob's variable of the environment was refused.
Value get(std::string_view name);
// Stores `value` unconverted; KeyError when `name` is no knob (the set of
// knobs never changes).
void set(std::string_view name, Value value);
// Every knob with its value, in ascending order of name; get()'s ValueError
// for a refused variable.
std::vector<std::pair<std::string, Value>> list();

// Typed reads for the engine's modules: the current value converted into
// its knob's kind (config::get_typed: ValueError naming the knob when it
// cannot be, "TAG_EPOCHS must be a whole number from 1 to 1000000, got 0"),
// then TypeError when that kind is not the one asked for (an int is read as
// a float too).
std::string get_str(std::string_view name);
int64_t get_int(std::string_view name);
double get_float(std::string_view name);
// get_float(name) when `name` is a knob, else `fallback`: the readers of
// optional thresholds that a store may not define.
double get_float_or(std::string_view name, double fallback);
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

// The variable `key` read as a flag or as a whole number (as the store reads
// its knobs' variables), or `fallback` unchanged when it is absent;
// ValueError "environment variable KEY: KEY must be ..." for a text of
// another kind, the empty text included (exposed for tests).
Value env_bool(const std::string& key, const Value& fallback);
Value env_int(const std::string& key, const Value& fallback);

// The typing of a `--set KEY=VALUE` value: "true"/"false" in any case (blanks
// around allowed) give a bool, else the host's int syntax an int, else its
// float syntax a float, else the text exactly as typed.
Value parse_set_value(std::string_view raw);

// Drops the store so that the next use initialises it again (tests only).
void reset_for_testing();

}  // namespace orvane::config
