/*
 * Takes a fixed buffer from scrambled to readable to zeroed, with its last byte showing whether
 * the XOR is still due.
 */
#include "scrambledstring.h"

void ScrambledHolder::fillFrom(const char *scrambled, unsigned char key)
{
    for (std::size_t i = 0; i < size; ++i)
        bytes[i] = scrambled[i];
    this->key = key;
    filled = true;
}

const char *ScrambledHolder::unscramble()
{
    // A second XOR would scramble the text again, so a plain holder is left alone; an empty one
    // reads as "".
    if (bytes[size - 1] != 0) {
        for (std::size_t i = 0; i < size; ++i)
            bytes[i] = static_cast<char>(static_cast<unsigned char>(bytes[i]) ^ key);
    }
    return bytes;
}

void ScrambledHolder::wipe()
{
    // volatile: memory that is never read again must still really be cleared
    volatile char *p = bytes;
    for (std::size_t i = 0; i < size; ++i)
        p[i] = 0;
    filled = false;
}

ScrambledHolder::State ScrambledHolder::state() const
{
    // Empty and plain holders both end in a zero byte; only filled tells them apart.
    if (!filled)
        return Empty;
    return bytes[size - 1] != 0 ? Scrambled : Plain;
}
