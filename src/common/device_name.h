// The devices training takes, as text: "cpu", "cuda", "cuda:<index>", or
// CUDA indices alone ("0", "0,1": the first is used), blanks around and
// letter case aside; an empty text leaves the choice to the machine. One
// reading for the configuration's check and the detector, so a device the
// check lets through is one the detector can name.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace orvane::device_name {

// The device `text` names, as the tensor library spells it ("cpu", "cpu:0",
// "cuda", "cuda:1"; "" for an empty text); nullopt for a text that names no
// such device ("cpuu", "gpu", "cuda:x", "mps"). Whether the machine has it is
// not asked.
std::optional<std::string> parse(std::string_view text);

// The device a head trains on, as the tensor library spells it: parse()'s
// answer, the machine's choice ("cuda" where `cuda_available`, else "cpu")
// for an empty text. Throws orvane::ValueError for a text parse() refuses.
std::string for_machine(std::string_view text, bool cuda_available);

// What parse() takes, as a refusal says it.
const char* accepted();

}  // namespace orvane::device_name
