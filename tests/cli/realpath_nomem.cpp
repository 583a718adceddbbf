// Test helper linked into a second zelvodc: realpath always fails as if memory ran out.
//
// A lack of memory cannot be brought about reliably in a real run, so this program
// replaces the C library's realpath (the definition in the executable comes first);
// everything else is the real zelvodc.
#include <cerrno>
#include <cstdlib>

extern "C" char *realpath(const char *, char *) noexcept
{
    errno = ENOMEM;
    return nullptr;
}
