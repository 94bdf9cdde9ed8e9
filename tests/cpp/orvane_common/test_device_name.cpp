// The device texts training takes: what the knob check admits is what every
// head can name, on a machine with CUDA and on one without.
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "common/device_name.h"
#include "common/errors.h"

namespace {

namespace device_name = orvane::device_name;

TEST(DeviceName, ReadsAsTheTensorLibrarySpellsIt) {
  struct Case {
    const char* text;
    const char* with_cuda;     // nullptr: refused
    const char* without_cuda;  // nullptr: refused
  };
  // A bare index list names its first entry, so "2,3" gives cuda:2, and 127 is the highest index
  // taken here. Blank text leaves the choice to the machine: cuda with CUDA, cpu without. A text
  // that names cuda stays cuda even on a machine without it.
  const Case cases[] = {
      {"cpu", "cpu", "cpu"},
      {" CPU ", "cpu", "cpu"},
      {"cpu:0", "cpu:0", "cpu:0"},
      {"cuda", "cuda", "cuda"},
      {"Cuda:1", "cuda:1", "cuda:1"},
      {"0", "cuda:0", "cuda:0"},
      {"2,3", "cuda:2", "cuda:2"},
      {"127", "cuda:127", "cuda:127"},
      {"", "cuda", "cpu"},
      {"  ", "cuda", "cpu"},
      {"cpuu", nullptr, nullptr},
      {"gpu", nullptr, nullptr},
      {"mps", nullptr, nullptr},
      {"cuda:", nullptr, nullptr},
      {"cuda:x", nullptr, nullptr},
      {"cuda:01", nullptr, nullptr},
      {"cuda:128", nullptr, nullptr},
      {"cuda:-1", nullptr, nullptr},
      {"01", nullptr, nullptr},
      {",1", nullptr, nullptr},
      {"cuda 0", nullptr, nullptr},
  };
  for (const Case& c : cases) {
    const std::optional<std::string> parsed = device_name::parse(c.text);
    // Only presence is compared: blank text must parse too, though its device depends on the
    // machine.
    EXPECT_EQ(parsed.has_value(), c.with_cuda != nullptr) << "'" << c.text << "'";
    if (c.with_cuda == nullptr) {
      EXPECT_THROW(device_name::for_machine(c.text, true), orvane::ValueError) << c.text;
      // A refused text has no expected device, and comparing a string with the null pointer below
      // would be undefined.
      continue;
    }
    EXPECT_EQ(device_name::for_machine(c.text, true), c.with_cuda) << "'" << c.text << "'";
    EXPECT_EQ(device_name::for_machine(c.text, false), c.without_cuda) << "'" << c.text << "'";
  }
}

}  // namespace
