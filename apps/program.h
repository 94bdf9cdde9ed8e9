// The entry of a native program's code. Each app file is built as a shared
// module, lib<program>-main.so in the library folder, that defines it; the
// executable <program> is the launcher (launcher.cpp), which loads that
// module and calls the entry with main's arguments. Its return value is the
// exit status.
#pragma once

extern "C" __attribute__((visibility("default"))) int orvane_program_main(int argc, char** argv);
