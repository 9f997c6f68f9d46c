#pragma once

#include <cstddef>

// A text stored XOR-ed with a one-byte key and made readable in place on first use.
// The last byte tells the states apart: a scrambled NUL is non-zero (keys are never zero),
// a plain text ends with its NUL, an empty holder is all zero.
class ScrambledHolder
{
public:
    enum State { Empty, Scrambled, Plain };

    // Turns the holder plain if it is still scrambled; returns the NUL-terminated text.
    const char *unscramble();
    // Zeroes every byte; registered to run at process exit.
    void wipe();

    State state() const;
    const char *data() const { return bytes; }
    std::size_t capacity() const { return size; }

    ScrambledHolder(const ScrambledHolder &) = delete;
    ScrambledHolder &operator=(const ScrambledHolder &) = delete;

protected:
    ScrambledHolder(char *storage, std::size_t capacity)
        : bytes(storage)
        , size(capacity)
    {
    }
    ~ScrambledHolder() = default;

    void fillFrom(const char *scrambled, unsigned char key);

private:
    char *bytes;
    std::size_t size;
    unsigned char key = 0;
    bool filled = false;
};

template<std::size_t Capacity>
struct ScrambledBytes
{
    char bytes[Capacity] = {};
};

// Evaluated at compile time, so only the scrambled bytes reach the executable.
template<std::size_t Capacity>
constexpr ScrambledBytes<Capacity> scrambleText(const char (&text)[Capacity], unsigned char key)
{
    ScrambledBytes<Capacity> out{};
    for (std::size_t i = 0; i < Capacity; ++i)
        out.bytes[i] = static_cast<char>(static_cast<unsigned char>(text[i]) ^ key);
    return out;
}

template<std::size_t Capacity>
class ScrambledString : public ScrambledHolder
{
    static_assert(Capacity > 0, "a holder needs room for the terminating NUL");

public:
    ScrambledString()
        : ScrambledHolder(storage, Capacity)
    {
    }

    void fill(const ScrambledBytes<Capacity> &scrambled, unsigned char key)
    {
        fillFrom(scrambled.bytes, key);
    }

private:
    char storage[Capacity] = {};
};
