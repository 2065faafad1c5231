// Editing a compiled stream for a reprint. A stream is read the way the printer reads it,
// command by command with each command's full length, so bytes that are parameters or image
// data (a raster row may well hold 1B 70) are never taken for commands of their own. The
// lengths are those the preview's interpreter follows, except that ESC ( has its function
// byte before the length, as GS ( does.
#include <algorithm>

#include "escpos/escpos.h"

namespace qvx::escpos {
namespace {

constexpr std::uint8_t ESC = 0x1B, GS = 0x1D, FS = 0x1C, DLE = 0x10;

class Walker {
public:
    Walker(std::span<const std::uint8_t> s, std::size_t pos) : s_(s), start_(pos) {}

    // The command's length, counted as if the stream went on for ever (so it may exceed what
    // is left), or 0 for ESC D, whose end depends on bytes that are there.
    std::uint64_t length() {
        const std::uint8_t b = at(0);
        switch (b) {
            case ESC: return escape(at(1));
            case GS: return groupSeparator(at(1));
            case FS: return fileSeparator(at(1));
            case DLE: return dataLinkEscape();
            default: return 1;
        }
    }

private:
    // A byte past the end reads as 0: the length it gives is then beyond the end anyway.
    std::uint8_t at(std::size_t i) const { return start_ + i < s_.size() ? s_[start_ + i] : 0; }
    std::uint64_t word(std::size_t i) const { return at(i) | static_cast<std::uint64_t>(at(i + 1)) << 8; }

    std::uint64_t escape(std::uint8_t c) {
        switch (c) {
            case '@': case '2': case 'i': case 'm': case 'L': case 'S': case '<': case 'v': case 0x0C: return 2;
            case 'a': case 'E': case 'G': case '-': case '!': case 'M': case ' ': case '3': case 'J': case 'd':
            case 't': case '%': case '?': case 'R': case 'U': case 'V': case '{': case '=': case 'r': case 'T':
            case 'e': case 'K': case 'u':
                return 3;
            case '$': case '\\': case 'c': return 4;
            case 'p': return 5;
            case 'W': return 10;
            // ESC ( fn pL pH d1...dn: the function byte comes before the length.
            case '(': return 5 + word(3);
            case '*': {
                const std::uint8_t m = at(2);
                if (m != 0 && m != 1 && m != 32 && m != 33) return 3;
                return 5 + word(3) * (m >= 32 ? 3 : 1);
            }
            case 'D': return tabStops();
            case '&': return userCharacters();
            default: return 2;
        }
    }

    // ESC D n1...nk NUL: a value not above the one before ends the list without being part of it.
    std::uint64_t tabStops() const {
        std::size_t i = 2;
        int previous = -1;
        for (int k = 0; k < 32; ++k, ++i) {
            if (start_ + i >= s_.size()) return i + 1;  // cut short
            const std::uint8_t n = at(i);
            if (n == 0) return i + 1;
            if (n <= previous) return i;
            previous = n;
        }
        return i;
    }

    // ESC & y c1 c2 [x d1...d(y*x)]...
    std::uint64_t userCharacters() const {
        const std::uint64_t y = at(2);
        const int c1 = at(3), c2 = at(4);
        std::uint64_t n = 5;
        for (int c = c1; c <= c2; ++c) {
            if (start_ + n >= s_.size()) return n + 1;
            n += 1 + at(static_cast<std::size_t>(n)) * y;
        }
        return n;
    }

    std::uint64_t groupSeparator(std::uint8_t c) const {
        switch (c) {
            case '!': case 'B': case 'w': case 'h': case 'H': case '/': case 'E': case 'I': case 'T': case 'a':
            case 'b': case 'f': case 'j': case 'r':
                return 3;
            case 'L': case 'W': case '$': case '\\': case 'P': return 4;
            case '^': case 'z': return 5;
            case 'g': return 6;
            case ':': case 'c': return 2;
            case 'V': {
                const std::uint8_t m = at(2);
                if (m == 65 || m == 97 || m == 103 || m == 66 || m == 98 || m == 104) return 4;
                return 3;
            }
            case 'v': {
                // GS v 0 m xL xH yL yH d1...dk
                if (at(2) != '0') return 3;
                return 8 + word(4) * word(6);
            }
            case 'k': {
                const std::uint8_t m = at(2);
                if (m <= 6) {
                    std::size_t i = 3;
                    while (start_ + i < s_.size() && at(i) != 0) ++i;
                    return i + 1;
                }
                if (m >= 65 && m <= 79) return 4 + static_cast<std::uint64_t>(at(3));
                return 3;
            }
            case '(': return 5 + word(3);
            case '8': return 7 + (word(3) | word(5) << 16);
            case '*': return 4 + static_cast<std::uint64_t>(at(2)) * at(3) * 8;
            default: return 2;
        }
    }

    std::uint64_t fileSeparator(std::uint8_t c) const {
        switch (c) {
            case '&': case '.': return 2;
            case '!': case '-': case 'C': case 'W': return 3;
            case 'S': case 'p': return 4;
            case '2': return 76;
            case '(': return 5 + word(3);
            default: return 2;
        }
    }

    // Real-time commands; any other DLE is a control byte of its own.
    std::uint64_t dataLinkEscape() const {
        if (start_ + 1 >= s_.size()) return 1;
        switch (at(1)) {
            case 0x04: return (at(2) == 7 || at(2) == 8) ? 4 : 3;
            case 0x05: return 3;
            case 0x14:
                switch (at(2)) {
                    case 8: return 10;
                    case 7: return 4;
                    default: return 5;
                }
            default: return 1;
        }
    }

    std::span<const std::uint8_t> s_;
    std::size_t start_;
};

// ESC p m t1 t2 and DLE DC4 1 m t, also cut short at the end of the stream, where the next
// job's first bytes would complete them.
bool isDrawerPulse(std::span<const std::uint8_t> command) {
    if (command.size() >= 2 && command[0] == ESC && command[1] == 'p') return true;
    if (command.size() >= 2 && command[0] == DLE && command[1] == 0x14)
        return command.size() == 2 || command[2] == 1;
    return false;
}

// ESC a 1, the line, LF, ESC a 0.
constexpr std::string_view kCopyLine("\x1B" "a\x01*** COPIA ***\n\x1B" "a\x00", 20);

}  // namespace

std::size_t CommandLength(std::span<const std::uint8_t> stream, std::size_t pos) {
    if (pos >= stream.size()) return 0;
    const std::uint64_t n = Walker(stream, pos).length();
    return static_cast<std::size_t>(std::min<std::uint64_t>(n, stream.size() - pos));
}

std::vector<std::uint8_t> WithoutDrawerPulses(std::span<const std::uint8_t> stream, std::size_t* removed) {
    std::vector<std::uint8_t> out;
    out.reserve(stream.size());
    std::size_t count = 0;
    for (std::size_t pos = 0; pos < stream.size();) {
        const std::size_t n = CommandLength(stream, pos);
        auto command = stream.subspan(pos, n);
        if (isDrawerPulse(command)) {
            ++count;
        } else {
            out.insert(out.end(), command.begin(), command.end());
        }
        pos += n;
    }
    if (removed != nullptr) *removed = count;
    return out;
}

std::vector<std::uint8_t> MarkedAsCopy(std::span<const std::uint8_t> stream) {
    // After a leading ESC @ the line prints in the printer's default state, whatever the job
    // before left behind.
    const std::size_t at = stream.size() >= 2 && stream[0] == ESC && stream[1] == '@' ? 2 : 0;
    const std::string_view line = kCopyLine;
    std::vector<std::uint8_t> out(stream.size() + line.size());
    auto next = std::copy(stream.begin(), stream.begin() + static_cast<std::ptrdiff_t>(at), out.begin());
    next = std::copy(line.begin(), line.end(), next);
    std::copy(stream.begin() + static_cast<std::ptrdiff_t>(at), stream.end(), next);
    return out;
}

}  // namespace qvx::escpos
