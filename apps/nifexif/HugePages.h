// Large pictures need large buffers: a 24-megapixel rotation holds about 150 MB of transform
// coefficients, which the kernel would otherwise hand out and clear one 4 KiB page at a time.
#pragma once

namespace nifexif {

// Makes the C library's allocator ask for transparent huge pages for its large blocks. The
// allocator reads that setting once, when the program starts, so this runs the program again with
// it set (same arguments, same environment plus the setting) and only returns when that is not
// possible or not useful: the setting is already there, the system gives no huge pages on request,
// or the program cannot be found again. Call first thing in main().
void useHugePagesForLargeBuffers(char** argv);

}  // namespace nifexif
