// Path rewriting.
#pragma once

#include <cstddef>

// Size of the destination of vnNormalisePath: at most 779 characters and a NUL.
inline constexpr size_t vnNormalisedPathSize = 780;

// Rewrites `source` into `destination` with '/' as the only separator and
// without "." components; ".." removes the named component before it and
// stays when there is none. A leading "/" or "//" is kept, and a trailing
// separator is kept when anything else remains. An upper-case drive letter
// ("C:/") becomes lower case. Characters beyond 779 are dropped silently.
// `destination` may be the same buffer as `source`.
void vnNormalisePath(char (&destination)[vnNormalisedPathSize], const char* source);
