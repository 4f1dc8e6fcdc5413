#include "TemporaryName.h"

#include <random>

namespace kestrune {

std::string TemporaryName(std::string_view prefix) {
    static constexpr char kLetters[] =
        "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
    // Seeded once a thread from the system's randomness; each name costs no system call.
    thread_local std::minstd_rand random(std::random_device{}());
    std::string name(prefix);
    for (int i = 0; i < 6; ++i) name.push_back(kLetters[random() % (sizeof kLetters - 1)]);
    return name;
}

}  // namespace kestrune
