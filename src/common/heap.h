// How the process's heap treats memory that network passes free.
#pragma once

namespace orvane {

// Keeps freed memory in the process for reuse instead of handing it back to
// the kernel after every network pass. By default the C library unmaps
// blocks of a few MB and trims the heap top once a pass frees its
// activations, so the next pass faults every page in again (thousands of
// faults per pass, whose kernel work serialises the threads and grows with
// the machine's load): a yolov8n pass at 4 threads took 45-110 ms instead of
// a steady 37 ms. Blocks up to 32 MB then come from the heap, and up to
// 1 GB of free heap top is kept. Process-wide; called once prediction
// starts; idempotent and thread-safe. No effect outside the GNU C library.
void retain_freed_memory();

}  // namespace orvane
