// zelvodc_input: reads everything from a descriptor (standard input) into one buffer.
//
// The buffer grows geometrically, so reading n bytes costs O(n) copying at most (large
// blocks are moved by the allocator without copying). The InputBuffer owns its memory
// and releases it when destroyed or reset. Single-threaded.
#pragma once

#include <cstddef>
#include <cstdint>

// Longest input the scan request can carry (its size field is unsigned 32-bit).
inline constexpr std::size_t ZELVODC_INPUT_MAX = 0xFFFFFFFFu;

class InputBuffer {
public:
    InputBuffer() = default;
    ~InputBuffer() { reset(); }
    InputBuffer(const InputBuffer &) = delete;
    InputBuffer &operator=(const InputBuffer &) = delete;

    // The bytes read, or null when nothing was read.
    const char *data() const { return size_ > 0 ? data_ : nullptr; }
    std::size_t size() const { return size_; }
    // Releases the memory.
    void reset();

    // Reads fd to its end. Returns 0, or a client error code after logging why:
    // -9 when memory ran out, -3 when reading failed or the input is longer than
    // ZELVODC_INPUT_MAX bytes. On failure the buffer is released.
    int32_t read_all(int fd, std::size_t limit = ZELVODC_INPUT_MAX);

private:
    bool grow(std::size_t min_free, std::size_t limit);

    char *data_ = nullptr;
    std::size_t size_ = 0;
    std::size_t capacity_ = 0;
};
