// Checks on memory a caller hands over by address: the control reads and
// writes caller blocks only where the pages say it may.
#pragma once
#include <cstddef>
#include <string>

namespace devctl {

bool Readable(const void* p, std::size_t n);
bool Writable(void* p, std::size_t n);
// The NUL-terminated string at p (at most max characters); false when it
// is unreadable or unterminated.
bool ReadCString(const char* p, std::size_t max, std::string* out);

}  // namespace devctl
